/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into both programs of a benchmark run (LD_PRELOAD): at exit it
 * appends the process's anonymous resident memory (RssAnon of
 * /proc/self/status, in KiB) as one line to the file named by
 * $BENCH_ANON_FILE.  The same probe in both programs makes the figures
 * comparable; it maps no more than libc already does.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((destructor)) static void report_anon(void)
{
    const char *path = getenv("BENCH_ANON_FILE");
    if (path == NULL || *path == '\0')
        return;
    FILE *status = fopen("/proc/self/status", "r");
    if (status == NULL)
        return;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "RssAnon:", 8) == 0) {
            kib = strtol(line + 8, NULL, 10);
            break;
        }
    fclose(status);
    FILE *out = fopen(path, "a");
    if (out == NULL)
        return;
    fprintf(out, "%ld\n", kib);
    fclose(out);
}
