// SPDX-License-Identifier: MIT
// The netrc lookup over a file from the input, found through $NETRC, checked
// against a reading of the same file written here: entries, values, macro
// bodies and the size limit.
//
// Input layout: the host to look up (up to the first newline, at most 64
// bytes), then the file's text.
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include "fetch/fetch.h"
#include "fuzz_common.h"
#include "net/netrc.h"

using namespace orvfetch;

namespace {

constexpr size_t kMaxHost = 64;
constexpr char kUserBefore[] = "user-before";
constexpr char kPasswordBefore[] = "password-before";

int netrc_fd = -1;

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The file's words as the reader sees them: runs of non-white-space cut
// into pieces of at most NETRC_WORD_SIZE - 1 bytes, each compared as a C
// string (up to a NUL byte inside it); a macro body is skipped by lines.
class Words {
public:
    explicit Words(const std::string &text) : text_(text) {}

    bool next(std::string *word)
    {
        while (at_ < text_.size() && is_space(static_cast<unsigned char>(text_[at_])))
            at_++;
        if (at_ == text_.size())
            return false;
        size_t start = at_;
        while (at_ < text_.size() && !is_space(static_cast<unsigned char>(text_[at_])) &&
               at_ - start < NETRC_WORD_SIZE - 1)
            at_++;
        std::string piece = text_.substr(start, at_ - start);
        *word = piece.substr(0, piece.find('\0'));
        return true;
    }

    // The rest of the current line, then lines up to an empty one.
    void skip_macro()
    {
        for (bool body = false; at_ < text_.size(); body = true) {
            size_t nl = text_.find('\n', at_);
            std::string line = text_.substr(at_, nl == std::string::npos ? std::string::npos : nl - at_);
            at_ = nl == std::string::npos ? text_.size() : nl + 1;
            if (body && (line.empty() || line == "\r"))
                return;
        }
    }

private:
    const std::string &text_;
    size_t at_ = 0;
};

struct Expected {
    int result;
    std::string user, password;
};

void store(std::string &field, const std::string &value, size_t cap)
{
    field = value.size() < cap ? value : "";
}

Expected expected_lookup(const std::string &file, const char *host)
{
    Expected e{-1, kUserBefore, kPasswordBefore};
    if (file.size() > NETRC_FILE_MAX)
        return e;
    Words words(file);
    bool found = false, in_entry = false, incomplete = false;
    std::optional<std::string> user, password;
    for (std::string word; words.next(&word);) {
        if (word == "machine") {
            std::string name;
            in_entry = false;
            if (!words.next(&name))
                break;
            if (!found && strcasecmp(name.c_str(), host) == 0)
                found = in_entry = true;
        } else if (word == "default") {
            in_entry = !found;
            found = true;
        } else if (word == "macdef") {
            in_entry = false;
            std::string name;
            if (words.next(&name))
                words.skip_macro();
        } else if (word == "login" || word == "password" || word == "account") {
            std::string value;
            if (!words.next(&value)) {
                incomplete = in_entry;
                break;
            }
            if (in_entry && word == "login")
                user = value;
            else if (in_entry && word == "password")
                password = value;
        } else {
            in_entry = false;
        }
    }
    if (!found)
        return e;
    if (user)
        store(e.user, *user, FETCH_URL_USER_LEN);
    if (password)
        store(e.password, *password, FETCH_URL_PASSWORD_LEN);
    e.result = incomplete ? -1 : 0;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The file lives in memory; $NETRC names it through /proc so that every
    // open starts at its beginning.
    netrc_fd = memfd_create("fuzz-netrc", MFD_CLOEXEC);
    FUZZ_CHECK(netrc_fd >= 0);
    // The user's own and private, as a netrc holding passwords must be.
    FUZZ_CHECK(fchmod(netrc_fd, 0600) == 0);
    std::string name = "/proc/self/fd/" + std::to_string(netrc_fd);
    setenv("NETRC", name.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nl = input.find('\n');
    size_t host_end = nl == std::string::npos || nl > kMaxHost ? (size < kMaxHost ? size : kMaxHost) : nl;
    std::string host = input.substr(0, host_end);
    std::string file = input.substr(host_end == nl ? nl + 1 : host_end);

    FUZZ_CHECK(ftruncate(netrc_fd, 0) == 0);
    FUZZ_CHECK(pwrite(netrc_fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));

    FetchUrl *url = fetchUrlMake("http", host.c_str(), 0, "/", kUserBefore, kPasswordBefore);
    if (url == nullptr) {
        // A host no URL can hold is refused before any lookup.
        FUZZ_CHECK(strcmp(fetchLastErrString, "Malformed URL") == 0);
        return 0;
    }
    Expected e = expected_lookup(file, url->host);
    int result = fetch_netrc_lookup(url, nullptr);
    FUZZ_CHECK(memchr(url->user, '\0', sizeof url->user) != nullptr);
    FUZZ_CHECK(memchr(url->password, '\0', sizeof url->password) != nullptr);
    FUZZ_CHECK(result == e.result);
    FUZZ_CHECK(url->user == e.user && url->password == e.password);
    fetchUrlFree(url);
    return 0;
}
