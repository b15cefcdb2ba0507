/* SPDX-License-Identifier: MIT */
/*
 * list_url: lists a directory (a local one, or the links of an HTML page)
 * and prints each entry's name and URL, optionally only the names that match
 * a shell pattern.
 *
 *     list_url https://example.org/releases/ '*.tar.gz'
 */
#include <fetch/fetch.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s URL [PATTERN]\n", argv[0]);
        return 2;
    }
    const char *pattern = argc == 3 ? argv[2] : NULL;

    FetchUrlList list;
    fetchUrlListInit(&list);
    int status = 0;
    if (fetchListStr(&list, argv[1], pattern, NULL) < 0) {
        /* Entries found before a failure are still in the list. */
        fprintf(stderr, "%s: %s\n", argv[1], fetchLastErrString);
        status = 1;
    }
    for (size_t i = 0; i < list.count; i++) {
        char *name = fetchUrlDecodeFilename(&list.entries[i]);
        char *text = fetchUrlFormat(&list.entries[i]);
        if (name != NULL && text != NULL)
            printf("%s\t%s\n", name, text);
        free(name);
        free(text);
    }
    fetchUrlListFree(&list);
    return status;
}
