/* SPDX-License-Identifier: MIT */
/* Compiles the public header as C and makes a few calls through it. */
#include <fetch/fetch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives the public interface from C and returns 1 on any mismatch. A URL with credentials, a port
   and a space must parse with the space escaped and format back to the same escaped text. A gopher
   URL must fail with FETCH_E_URL. */
int main(void)
{
    FetchUrl *u = fetchUrlParse("http://user:pw@example.org:8080/a b");
    if (u == NULL || strcmp(u->host, "example.org") != 0 || u->port != 8080 ||
        strcmp(u->document, "/a%20b") != 0) {
        fprintf(stderr, "parse failed\n");
        return 1;
    }
    char *s = fetchUrlFormat(u);
    int ok = s != NULL && strcmp(s, "http://user:pw@example.org:8080/a%20b") == 0;
    /* The formatted string is the caller's to release with free, while the parsed URL goes back
       through fetchUrlFree. */
    free(s);
    fetchUrlFree(u);
    if (!ok)
        return 1;

    FetchUrlList list;
    fetchUrlListInit(&list);
    fetchUrlListFree(&list);

    if (fetchGetStr("gopher://x/", NULL, NULL) != NULL || fetchLastErrCode != FETCH_E_URL)
        return 1;
    fetchTimeout = 0;
    fetchRestartCalls = 1;
    fetchAuthMethod = NULL;
    fetchCacheSetLimits(0, 0);
    fetchCacheCloseAll();
    puts("C interface works");
    return 0;
}
