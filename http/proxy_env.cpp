// SPDX-License-Identifier: MIT
// The proxy a request takes, chosen from the environment: HTTP_PROXY,
// NO_PROXY and the proxy's credentials.
#include "http/proxy_env.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fetch/ascii.h"
#include "fetch/host.h"
#include "fetch/url_internal.h"
#include "http/auth.h"
#include "net/conn.h"

namespace orvfetch {

namespace {

// An IP address of either family, for NO_PROXY's comparisons.
struct IpAddress {
    int family = 0;
    unsigned char bytes[16] = {};
};

// Reads text as an IPv4 or IPv6 address literal.
bool parse_ip(std::string_view text, IpAddress *out)
{
    char buf[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buf || memchr(text.data(), '\0', text.size()) != nullptr)
        return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (inet_pton(AF_INET, buf, out->bytes) == 1) {
        out->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, buf, out->bytes) == 1) {
        out->family = AF_INET6;
        return true;
    }
    return false;
}

// True when the first bits of a and b agree.
bool same_prefix(const IpAddress &a, const IpAddress &b, int bits)
{
    int whole = bits / 8;
    if (memcmp(a.bytes, b.bytes, size_t(whole)) != 0)
        return false;
    int left = bits % 8;
    if (left == 0)
        return true;
    unsigned mask = (0xffu << (8 - left)) & 0xffu;
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool is_separator(unsigned char c)
{
    return c == ',' || ascii::is_space(c);
}

// Returns the value of name, or of fallback when name is not set at all.
const char *env_either(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr ? v : getenv(fallback);
}

// The same IPv4 address, written the IPv6 way: ::ffff:a.b.c.d.
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedPrefixBits = 96;

bool is_mapped(const IpAddress &a)
{
    return a.family == AF_INET6 && memcmp(a.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// Turns an IPv4-mapped IPv6 address into the IPv4 address it carries.
void unmap(IpAddress *a)
{
    memmove(a->bytes, a->bytes + sizeof kMappedPrefix, 4);
    memset(a->bytes + 4, 0, sizeof a->bytes - 4);
    a->family = AF_INET;
}

// Reads text as the address a connection to it would reach: a literal of
// either family, or a numeric IPv4 form the resolver reads as a dotted
// quad; an IPv4-mapped address as its IPv4 address.
bool read_address(std::string_view text, IpAddress *out)
{
    char quad[FETCH_IPV4_TEXT_SIZE];
    if (!parse_ip(text, out) &&
        !(fetch_host_numeric_ipv4(text, quad) == FETCH_HOST_NUMERIC && parse_ip(quad, out)))
        return false;
    if (is_mapped(*out))
        unmap(out);
    return true;
}

std::string_view without_trailing_dot(std::string_view text)
{
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

// Reads the prefix length of an address block: decimal digits, at most
// bits.  Returns false for anything else.
bool read_prefix(std::string_view text, int bits, int *out)
{
    if (text.empty() || text.size() > 3)
        return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    if (n > bits)
        return false;
    *out = n;
    return true;
}

// A host as NO_PROXY compares it: its name without a trailing dot, and the
// address it stands for when it is one.
struct NoProxyHost {
    std::string_view name;
    bool is_ip = false;
    IpAddress addr;
};

// One entry of a NO_PROXY list, without its leading dots.
bool entry_matches(std::string_view entry, const NoProxyHost &host)
{
    if (entry == "*")
        return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
        entry = entry.substr(1, entry.size() - 2);
    entry = without_trailing_dot(entry);
    if (entry.empty())
        return false;

    // An address, or an address block "a.b.c.d/n" (IPv6 too), matches
    // addresses only, and only by their numbers.  A block is written with a
    // literal address: "10/8" is no shorthand for 10.0.0.0/8.
    size_t slash = entry.find('/');
    IpAddress entry_addr;
    bool is_block = slash != std::string_view::npos;
    bool is_address = is_block ? parse_ip(entry.substr(0, slash), &entry_addr) : read_address(entry, &entry_addr);
    if (is_address) {
        int bits = entry_addr.family == AF_INET ? 32 : 128;
        if (is_block && !read_prefix(entry.substr(slash + 1), bits, &bits))
            return false;
        // A block of IPv4-mapped addresses is the IPv4 block they carry.
        if (is_mapped(entry_addr) && bits >= kMappedPrefixBits) {
            unmap(&entry_addr);
            bits -= kMappedPrefixBits;
        }
        if (!host.is_ip || host.addr.family != entry_addr.family)
            return false;
        return same_prefix(host.addr, entry_addr, bits);
    }
    // A name matches itself and the names below it, label by label.
    std::string_view name = host.name;
    if (name.size() == entry.size())
        return strncasecmp(name.data(), entry.data(), entry.size()) == 0;
    return name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
           strncasecmp(name.data() + name.size() - entry.size(), entry.data(), entry.size()) == 0;
}

} // namespace

bool http_noproxy_list_matches(std::string_view list, std::string_view host_text)
{
    NoProxyHost host;
    host.name = without_trailing_dot(host_text);
    host.is_ip = read_address(host.name, &host.addr);
    std::string_view rest = list;
    while (!rest.empty()) {
        size_t start = 0;
        while (start < rest.size() && is_separator(static_cast<unsigned char>(rest[start])))
            start++;
        size_t end = start;
        while (end < rest.size() && !is_separator(static_cast<unsigned char>(rest[end])))
            end++;
        std::string_view entry = rest.substr(start, end - start);
        rest.remove_prefix(end);
        while (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry_matches(entry, host))
            return true;
    }
    return false;
}

int fetch_noproxy_match(const char *host)
{
    const char *list = env_either("NO_PROXY", "no_proxy");
    return list != nullptr && http_noproxy_list_matches(list, host) ? 1 : 0;
}

bool http_proxy_has_auth(const FetchUrl *proxy, const char *env_param)
{
    return proxy->user[0] != '\0' || proxy->password[0] != '\0' ||
           (env_param != nullptr && http_auth_param_valid(env_param));
}

char *http_proxy_auth_line(const FetchUrl *proxy, const char *env_param)
{
    if (proxy->user[0] != '\0' || proxy->password[0] != '\0')
        return http_url_auth_line("Proxy-Authorization", proxy->user, proxy->password);
    if (env_param != nullptr)
        return http_auth_param_line("Proxy-Authorization", env_param);
    return nullptr;
}

Result<FetchUrlPtr> http_proxy_from_env(const FetchUrl *url, const char *flags)
{
    if (fetch_has_flag(flags, 'd') || fetch_noproxy_match(url->host))
        return FetchUrlPtr();
    // In a CGI program a client's "Proxy:" request header arrives as
    // HTTP_PROXY; honouring it would let that client pick our proxy.
    const char *value = getenv("REQUEST_METHOD") != nullptr ? getenv("http_proxy")
                                                            : env_either("HTTP_PROXY", "http_proxy");
    if (value == nullptr || *value == '\0')
        return FetchUrlPtr();
    // A setting that is no URL names no proxy.
    Result<FetchUrlPtr> parsed = url_parse(value);
    if (!parsed.ok() && parsed.status().category() == FETCH_E_MEMORY)
        return parsed.status();
    FetchUrlPtr proxy = parsed.take();
    if (proxy == nullptr || strcasecmp(proxy->scheme, "http") != 0)
        return FetchUrlPtr();
    if (proxy->port == 0)
        proxy->port = fetch_proxy_port(proxy->scheme);
    return proxy;
}

} // namespace orvfetch
