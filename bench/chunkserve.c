/* SPDX-License-Identifier: MIT */
/*
 * A loopback HTTP server for the small-chunks benchmark row: it answers
 * every GET with one pre-encoded chunked body, sent with sendfile, so that
 * the server costs next to nothing and the client's decoding is what is
 * measured.
 *
 *   chunkserve encode CHUNK IN OUT   writes IN in chunked coding, CHUNK
 *                                    bytes per chunk, to OUT
 *   chunkserve serve FILE PORTFILE   listens on 127.0.0.1 (a free port,
 *                                    written to PORTFILE) and sends FILE as
 *                                    the body of every response; runs
 *                                    until killed
 *
 * One connection at a time, one response per connection (Connection: close).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Largest request head read before the response goes out. */
#define HEAD_MAX 16384

static int encode(size_t chunk, const char *in_path, const char *out_path)
{
    FILE *in = fopen(in_path, "rb");
    FILE *out = fopen(out_path, "wb");
    if (in == NULL || out == NULL) {
        perror("chunkserve: open");
        return 1;
    }
    char *buf = malloc(chunk);
    if (buf == NULL)
        return 1;
    size_t n;
    while ((n = fread(buf, 1, chunk, in)) > 0) {
        fprintf(out, "%zx\r\n", n);
        fwrite(buf, 1, n, out);
        fputs("\r\n", out);
    }
    fputs("0\r\n\r\n", out);
    free(buf);
    fclose(in);
    return fclose(out) == 0 ? 0 : 1;
}

/* Reads until the end of the request head (or of the stream). */
static void read_head(int fd)
{
    char head[HEAD_MAX];
    size_t have = 0;
    while (have < sizeof head) {
        ssize_t n = read(fd, head + have, sizeof head - have);
        if (n <= 0)
            return;
        have += (size_t)n;
        if (memmem(head, have, "\r\n\r\n", 4) != NULL)
            return;
    }
}

static int serve(const char *body_path, const char *port_path)
{
    int body = open(body_path, O_RDONLY);
    struct stat st;
    if (body < 0 || fstat(body, &st) != 0) {
        perror("chunkserve: body");
        return 1;
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof addr;
    if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, (struct sockaddr *)&addr, &len) != 0) {
        perror("chunkserve: listen");
        return 1;
    }
    FILE *pf = fopen(port_path, "w");
    if (pf == NULL || fprintf(pf, "%d\n", ntohs(addr.sin_port)) < 0 || fclose(pf) != 0) {
        perror("chunkserve: port file");
        return 1;
    }
    static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            perror("chunkserve: accept");
            return 1;
        }
        read_head(fd);
        if (write(fd, head, sizeof head - 1) == (ssize_t)(sizeof head - 1)) {
            off_t off = 0;
            while (off < st.st_size && sendfile(fd, body, &off, (size_t)(st.st_size - off)) > 0)
                ;
        }
        close(fd);
    }
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "encode") == 0)
        return encode((size_t)strtoul(argv[2], NULL, 10), argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "serve") == 0)
        return serve(argv[2], argv[3]);
    fprintf(stderr, "usage: chunkserve encode CHUNK IN OUT | chunkserve serve FILE PORTFILE\n");
    return 2;
}
