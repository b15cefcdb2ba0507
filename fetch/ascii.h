// SPDX-License-Identifier: MIT
// Character classes and case folding of the C locale on single bytes,
// whatever locale the process has set: the protocol texts read here (URLs,
// header lines, chunk sizes, HTML attributes) are ASCII.
#pragma once

namespace orvfetch::ascii {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Space, horizontal tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns the value 0..15 of a hexadecimal digit (either case), -1 for any
// other byte.
constexpr int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr bool is_hex(unsigned char c) { return hex_value(c) >= 0; }

constexpr unsigned char to_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace orvfetch::ascii
