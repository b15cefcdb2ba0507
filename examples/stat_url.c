/* SPDX-License-Identifier: MIT */
/*
 * stat_url: prints the size and modification time of each URL's object.
 * Over HTTP this is one HEAD request per URL.
 *
 *     stat_url https://example.org/big.tar.gz /etc/hostname
 */
#include <fetch/fetch.h>

#include <stdio.h>
#include <time.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        FetchUrlInfo info;
        if (fetchStatStr(argv[i], &info, NULL) < 0) {
            fprintf(stderr, "%s: %s\n", argv[i], fetchLastErrString);
            status = 1;
            continue;
        }
        char size[32] = "unknown size", when[32] = "unknown time";
        if (info.size >= 0)
            snprintf(size, sizeof size, "%lld bytes", (long long)info.size);
        if (info.mtime > 0) {
            time_t t = (time_t)info.mtime;
            struct tm tm;
            strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&t, &tm));
        }
        printf("%s\t%s\t%s\n", argv[i], size, when);
    }
    return status;
}
