/* SPDX-License-Identifier: MIT */
/*
 * A program outside the project that uses the installed library: parses the
 * URL given, gets it and prints what it learnt and the body.
 */
#include <fetch/fetch.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    FetchUrl *url = fetchUrlParse(argv[1]);
    if (url == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], fetchLastErrString);
        return 1;
    }
    printf("scheme %s, document %s\n", url->scheme, url->document);

    FetchUrlInfo info;
    FetchStream *stream = fetchGet(url, &info, NULL);
    fetchUrlFree(url);
    if (stream == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], fetchLastErrString);
        return 1;
    }
    printf("size %lld\n", (long long)info.size);
    char buf[4096];
    ssize_t n;
    while ((n = fetchStreamRead(stream, buf, sizeof buf)) > 0)
        fwrite(buf, 1, (size_t)n, stdout);
    fetchStreamClose(stream);
    return n < 0;
}
