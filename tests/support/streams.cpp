// SPDX-License-Identifier: MIT
#include "support/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

namespace orvtest {

std::string drain(FetchStream *s, bool *failed)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    // The loop stops on 0 (end of stream) or on a negative result (error). n keeps that last
    // result for the check below.
    while ((n = fetchStreamRead(s, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (failed != nullptr)
        *failed = n < 0;
    return out;
}

std::string random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string read_file(const std::string &path)
{
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<cannot open " + path + ">";
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

} // namespace orvtest
