// SPDX-License-Identifier: MIT
// The NO_PROXY matcher: a list and a host, compared after both are put in
// canonical form (trailing dot, numeric IPv4 forms, IPv4-mapped IPv6).
//
// Input layout: the list up to the first NUL byte, the host after it (cut
// at the next NUL, as a C string is).  Beyond not crashing, the matcher must
// give the same answer for every spelling of the same host.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "http/proxy_env.h"

using namespace orvfetch;

namespace {

// Keeps one call quick: a list of this size has thousands of entries.
constexpr size_t kMaxInput = 16 * 1024;

// True for a host made of labels of letters, digits and "-", separated by
// single dots, one label starting with a letter (so that it is a name, not
// a numeric address): one that names itself as a NO_PROXY entry.
bool plain_name(std::string_view host)
{
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return false;
    bool letter_first = false;
    for (size_t i = 0; i < host.size(); i++)
        if ((i == 0 || host[i - 1] == '.') && ((host[i] >= 'a' && host[i] <= 'z') || (host[i] >= 'A' && host[i] <= 'Z')))
            letter_first = true;
    if (!letter_first)
        return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// True for a dotted quad of four decimal numbers without leading zeros.
bool dotted_quad(std::string_view host)
{
    int labels = 0;
    while (true) {
        size_t dot = host.find('.');
        std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 3 || (label.size() > 1 && label[0] == '0'))
            return false;
        int v = 0;
        for (char c : label) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255)
            return false;
        labels++;
        if (dot == std::string_view::npos)
            break;
        host.remove_prefix(dot + 1);
    }
    return labels == 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string list = input.substr(0, nul);
    std::string host = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    host = host.substr(0, host.find('\0'));

    bool matched = http_noproxy_list_matches(list, host);

    // A trailing dot is no way around an entry, nor into one.
    if (host.empty() || host.back() != '.')
        FUZZ_CHECK(http_noproxy_list_matches(list, host + ".") == matched);
    // An IPv4 address in its IPv4-mapped IPv6 spelling is the same host.
    if (dotted_quad(host))
        FUZZ_CHECK(http_noproxy_list_matches(list, "::ffff:" + host) == matched);
    // "*" covers everything; a plain name covers itself and what is below it.
    FUZZ_CHECK(http_noproxy_list_matches("*", host));
    if (plain_name(host)) {
        FUZZ_CHECK(http_noproxy_list_matches(host, host));
        FUZZ_CHECK(http_noproxy_list_matches(list + "," + host, "below." + host));
    }
    // Adding entries never uncovers a host.
    if (matched)
        FUZZ_CHECK(http_noproxy_list_matches(list + " extra.test", host));
    return 0;
}
