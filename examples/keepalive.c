/* SPDX-License-Identifier: MIT */
/*
 * keepalive: fetches several URLs, normally from one server, over as few
 * connections as the server allows.  The connection cache is off until its
 * limits are set; with them, a connection whose reply was read to the end is
 * kept and the next request to the same server reuses it.
 *
 *     keepalive https://example.org/a.txt https://example.org/b.txt
 */
#include <fetch/fetch.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL...\n", argv[0]);
        return 2;
    }
    /* Keep up to 8 idle connections, at most 2 to any one server. */
    fetchCacheSetLimits(8, 2);
    /* Give up on a server that sends nothing for 30 seconds. */
    fetchTimeout = 30;

    int status = 0;
    for (int i = 1; i < argc; i++) {
        FetchStream *stream = fetchGetStrSimple(argv[i], NULL);
        if (stream == NULL) {
            fprintf(stderr, "%s: %s\n", argv[i], fetchLastErrString);
            status = 1;
            continue;
        }
        char buf[16384];
        long long total = 0;
        ssize_t n;
        while ((n = fetchStreamRead(stream, buf, sizeof buf)) > 0)
            total += n;
        if (n < 0) {
            fprintf(stderr, "%s: %s\n", argv[i], fetchLastErrString);
            status = 1;
        }
        /* Reading to the end lets the close hand the connection to the cache. */
        fetchStreamClose(stream);
        printf("%s\t%lld bytes\n", argv[i], total);
    }
    /* Idle connections stay open until closed; do it before leaving. */
    fetchCacheCloseAll();
    return status;
}
