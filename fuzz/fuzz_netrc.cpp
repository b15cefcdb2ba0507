// The netrc lookup over a file from the input, found through $NETRC, checked
// against a word-by-word reading of the same file written here.
//
// Input layout: the host to look up (up to the first newline, at most 64
// bytes), then the file's text.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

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

// Words as the reader sees them: runs of non-white-space cut into pieces of
// at most NETRC_WORD_SIZE - 1 bytes, each compared as a C string (up to a
// NUL byte inside it).
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        if (is_space(static_cast<unsigned char>(text[i]))) {
            i++;
            continue;
        }
        size_t start = i;
        while (i < text.size() && !is_space(static_cast<unsigned char>(text[i])) &&
               i - start < NETRC_WORD_SIZE - 1)
            i++;
        std::string word = text.substr(start, i - start);
        words.push_back(word.substr(0, word.find('\0')));
    }
    return words;
}

struct Expected {
    int result;
    std::string user, password;
};

void store(std::string &field, const std::string &value, size_t cap)
{
    field = value.size() < cap ? value : "";
}

Expected expected_lookup(const std::vector<std::string> &w, const char *host)
{
    Expected e{-1, kUserBefore, kPasswordBefore};
    size_t i = 0;
    bool found = false;
    while (i < w.size() && !found) {
        const std::string &word = w[i++];
        if (word == "default")
            found = true;
        else if (word == "machine" && i < w.size())
            found = strcasecmp(w[i++].c_str(), host) == 0;
    }
    if (!found)
        return e;
    while (i < w.size()) {
        const std::string &key = w[i++];
        if (key != "login" && key != "password" && key != "account")
            break;
        if (i == w.size())
            return e; // a keyword without its value; what came before stays
        const std::string &value = w[i++];
        if (key == "login")
            store(e.user, value, FETCH_URL_USER_LEN);
        else if (key == "password")
            store(e.password, value, FETCH_URL_PASSWORD_LEN);
    }
    e.result = 0;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The file lives in memory; $NETRC names it through /proc so that every
    // open starts at its beginning.
    netrc_fd = memfd_create("fuzz-netrc", MFD_CLOEXEC);
    FUZZ_CHECK(netrc_fd >= 0);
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
    FUZZ_CHECK(url != nullptr);
    Expected e = expected_lookup(words_of(file), url->host);
    int result = fetch_netrc_lookup(url);
    FUZZ_CHECK(memchr(url->user, '\0', sizeof url->user) != nullptr);
    FUZZ_CHECK(memchr(url->password, '\0', sizeof url->password) != nullptr);
    FUZZ_CHECK(result == e.result);
    FUZZ_CHECK(url->user == e.user && url->password == e.password);
    fetchUrlFree(url);
    return 0;
}
