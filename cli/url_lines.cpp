// SPDX-License-Identifier: MIT
// URLs read from a file, one a line (the -i option).
#include "cli/url_lines.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace orvfetch::cli {

namespace {

// Bytes read from the file per call.
constexpr size_t kReadChunk = 64 * 1024;

// Reads all of fd into *text; false with errno set on a read error.
bool read_all(int fd, std::string *text)
{
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            text->append(buf, static_cast<size_t>(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

} // namespace

std::vector<std::string> read_url_lines(std::istream &in)
{
    constexpr char kBlanks[] = " \t\r\v\f";
    std::vector<std::string> urls;
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(kBlanks);
        if (first == std::string::npos || line[first] == '#')
            continue;
        size_t last = line.find_last_not_of(kBlanks);
        urls.push_back(line.substr(first, last - first + 1));
    }
    return urls;
}

bool read_url_file(const std::string &path, std::vector<std::string> *urls, std::string *error)
{
    std::string text;
    bool ok;
    if (path == "-") {
        ok = read_all(STDIN_FILENO, &text);
    } else {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && read_all(fd, &text);
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    if (!ok) {
        *error = strerror(errno);
        return false;
    }
    std::istringstream in(text);
    std::vector<std::string> read = read_url_lines(in);
    urls->insert(urls->end(), read.begin(), read.end());
    return true;
}

} // namespace orvfetch::cli
