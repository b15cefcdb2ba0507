/* SPDX-License-Identifier: MIT */
/*
 * fetch_to_file: downloads a URL into a file and, when the file already
 * holds the beginning of the object (an interrupted earlier run), asks only
 * for the rest.
 *
 *     fetch_to_file https://example.org/big.tar.gz big.tar.gz
 */
#include <fetch/fetch.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT, 0666);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        perror(argv[2]);
        return 1;
    }

    FetchUrl *url = fetchUrlParse(argv[1]);
    if (url == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], fetchLastErrString);
        return 1;
    }
    /* Start after the bytes we already have. */
    url->offset = st.st_size;

    FetchUrlInfo info;
    FetchStream *stream = fetchGet(url, &info, NULL);
    if (stream == NULL) {
        /* Asking for bytes past the end fails; the file may be complete. */
        char why[FETCH_ERR_STRING_LEN];
        snprintf(why, sizeof why, "%s", fetchLastErrString);
        url->offset = 0;
        int complete = st.st_size > 0 && fetchStat(url, &info, NULL) == 0 && info.size == st.st_size;
        if (complete)
            printf("%s: already complete (%lld bytes)\n", argv[2], (long long)info.size);
        else
            fprintf(stderr, "%s: %s\n", argv[1], why);
        fetchUrlFree(url);
        close(fd);
        return !complete;
    }
    /*
     * The get wrote back where its data really begins: the offset asked for,
     * or 0 when the server sends the whole object again.  Whatever the file
     * holds from there on is replaced.
     */
    if (url->offset > 0)
        printf("resuming at byte %lld\n", (long long)url->offset);
    int failed = 0;
    if (ftruncate(fd, url->offset) < 0 || lseek(fd, url->offset, SEEK_SET) < 0) {
        perror(argv[2]);
        failed = 1;
    }

    char buf[16384];
    ssize_t n = 0;
    long long received = 0;
    while (!failed && (n = fetchStreamRead(stream, buf, sizeof buf)) > 0) {
        if (write(fd, buf, (size_t)n) != n) {
            perror(argv[2]);
            failed = 1;
            break;
        }
        received += n;
    }
    if (n < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], fetchLastErrString);
        failed = 1;
    }
    fetchStreamClose(stream);
    if (close(fd) < 0) {
        perror(argv[2]);
        failed = 1;
    }

    long long have = (long long)url->offset + received;
    printf("%s: %lld bytes received, %lld in the file", argv[2], received, have);
    if (info.size >= 0)
        printf(" of %lld", (long long)info.size);
    printf("\n");
    /* info.size is the whole object's size, -1 when the server did not say. */
    if (!failed && info.size >= 0 && have != info.size) {
        fprintf(stderr, "%s: incomplete; run again to resume\n", argv[2]);
        failed = 1;
    }
    fetchUrlFree(url);
    return failed;
}
