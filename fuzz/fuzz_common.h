// SPDX-License-Identifier: MIT
// Small helpers shared by the fuzz targets.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A property that must hold for every input: a violation is a finding, so
// it aborts and libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);        \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

// Largest input a fuzz target hands to fuzz_peer: it must fit in the
// socket's send buffer, since nothing reads while it is written.
constexpr size_t kFuzzPeerMax = 1 << 20;

// Returns a connected socket that reads back len bytes of data and then end
// of file, the way a server that sent them and closed looks to the line
// reader and the body reader (which read sockets without blocking).
// Aborts when it cannot be made.
inline int fuzz_peer(const void *data, size_t len)
{
    FUZZ_CHECK(len <= kFuzzPeerMax);
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    int room = int(kFuzzPeerMax) * 2;
    // Raising the buffer past the system's limit needs privilege; without
    // it the ordinary limit (over 200 KiB) still takes libFuzzer's inputs.
    if (setsockopt(ends[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        (void)setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(ends[1], p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        FUZZ_CHECK(n > 0);
        p += n;
        len -= static_cast<size_t>(n);
    }
    close(ends[1]);
    return ends[0];
}
