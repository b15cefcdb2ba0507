// SPDX-License-Identifier: MIT
// Host texts: IP literals and the legacy numeric IPv4 forms.
#include "fetch/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fetch/fetch.h"

namespace orvfetch {

namespace {

constexpr size_t kMaxLabels = 4;

// Reads one label as a number: "0x" + hex digits (none means 0), "0" +
// octal digits, or decimal digits.  Returns false when the label is not a
// number in any of these forms, or too large to be part of an address.
bool label_number(std::string_view label, uint64_t *value)
{
    unsigned base = 10;
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        base = 16;
        label.remove_prefix(2);
    } else if (label.size() >= 2 && label[0] == '0') {
        base = 8;
        label.remove_prefix(1);
    } else if (label.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char ch : label) {
        unsigned d;
        if (ch >= '0' && ch <= '9')
            d = unsigned(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            d = unsigned(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            d = unsigned(ch - 'A' + 10);
        else
            return false;
        if (d >= base)
            return false;
        v = v * base + d;
        // Past 2^32 no label can be part of an address; stop before overflow.
        if (v > UINT32_MAX)
            v = uint64_t(UINT32_MAX) + 1;
    }
    *value = v;
    return true;
}

} // namespace

FetchNumericHost fetch_host_numeric_ipv4(std::string_view host, char (&out)[FETCH_IPV4_TEXT_SIZE])
{
    if (host.size() > 1 && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty())
        return FETCH_HOST_NAME;

    uint64_t parts[kMaxLabels + 1];
    size_t count = 0;
    bool too_many = false;
    for (;;) {
        size_t dot = host.find('.');
        std::string_view label = host.substr(0, dot);
        uint64_t v;
        if (!label_number(label, &v))
            return FETCH_HOST_NAME;
        if (count < kMaxLabels)
            parts[count++] = v;
        else
            too_many = true;
        if (dot == std::string_view::npos)
            break;
        host.remove_prefix(dot + 1);
    }
    if (too_many)
        return FETCH_HOST_BAD_NUMBER;
    // Every label but the last is one byte; the last fills what is left.
    for (size_t i = 0; i + 1 < count; i++)
        if (parts[i] > 255)
            return FETCH_HOST_BAD_NUMBER;
    uint64_t last_limit = uint64_t(1) << (8 * (kMaxLabels + 1 - count));
    if (parts[count - 1] >= last_limit)
        return FETCH_HOST_BAD_NUMBER;
    uint32_t addr = uint32_t(parts[count - 1]);
    for (size_t i = 0; i + 1 < count; i++)
        addr |= uint32_t(parts[i]) << (8 * (kMaxLabels - 1 - i));
    snprintf(out, sizeof out, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
             addr & 255);
    return FETCH_HOST_NUMERIC;
}

bool fetch_host_is_ipv6_literal(const char *host)
{
    in6_addr addr;
    return inet_pton(AF_INET6, host, &addr) == 1;
}

bool fetch_host_needs_brackets(const char *host)
{
    return strchr(host, ':') != nullptr;
}

bool fetch_host_is_ip_literal(const char *host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

void fetch_host_port(const char *host, int port, char *out, size_t size)
{
    bool brackets = fetch_host_needs_brackets(host);
    const char *open = brackets ? "[" : "";
    const char *close = brackets ? "]" : "";
    if (port != 0)
        snprintf(out, size, "%s%s%s:%d", open, host, close, port);
    else
        snprintf(out, size, "%s%s%s", open, host, close);
}

bool fetch_host_valid(std::string_view host)
{
    if (host.size() >= FETCH_URL_HOST_LEN)
        return false;
    if (host.find(':') != std::string_view::npos) {
        char text[FETCH_URL_HOST_LEN];
        memcpy(text, host.data(), host.size());
        text[host.size()] = '\0';
        // inet_pton reads up to a NUL: one inside the view would hide the rest.
        return strlen(text) == host.size() && fetch_host_is_ipv6_literal(text);
    }
    for (char ch : host) {
        bool name_char = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (!name_char)
            return false;
    }
    return true;
}

} // namespace orvfetch
