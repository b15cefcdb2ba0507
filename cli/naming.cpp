// SPDX-License-Identifier: MIT
// The name a downloaded file gets from its URL.
#include "cli/naming.h"

namespace orvfetch::cli {

namespace {

constexpr char kIndexName[] = "index.html";

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits become the byte they encode; any other "%"
// stays as it is.  A decoded NUL is kept: the caller replaces it.
std::string percent_decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int high = hex_value(s[i + 1]);
            int low = hex_value(s[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool is_utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string cut_utf8(std::string_view s, size_t max)
{
    if (s.size() <= max)
        return std::string(s);
    size_t end = max;
    // A byte at the cut that continues a character means the character
    // began up to three bytes before: it goes whole.  Bytes that are not
    // well-formed UTF-8 are cut where they stand.
    if (is_utf8_continuation(s[end])) {
        size_t lead = end;
        while (lead > 0 && end - lead < 3 && is_utf8_continuation(s[lead]))
            lead--;
        if (static_cast<unsigned char>(s[lead]) >= 0xC0)
            end = lead;
    }
    return std::string(s.substr(0, end));
}

std::string name_from_document(std::string_view document)
{
    size_t stop = document.find_first_of("?#");
    if (stop != std::string_view::npos)
        document = document.substr(0, stop);
    size_t slash = document.rfind('/');
    if (slash != std::string_view::npos)
        document = document.substr(slash + 1);

    std::string name = percent_decode(document);
    if (name.empty() || name == "." || name == "..")
        return kIndexName;
    for (char &c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f)
            c = '_';
    }
    if (name.front() == '-')
        name.insert(name.begin(), '_');
    return cut_utf8(name, kMaxNameBytes);
}

std::string part_name_for(std::string_view name)
{
    return cut_utf8(name, kMaxNameBytes - kPartSuffix.size()) + std::string(kPartSuffix);
}

bool split_output_path(std::string_view path, std::string *dir, std::string *name)
{
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return false;
    const std::string_view parent = slash == std::string_view::npos ? std::string_view(".")
                                    : slash == 0                    ? path.substr(0, 1)
                                                                    : path.substr(0, slash);
    dir->assign(parent.data(), parent.size());
    name->assign(base.data(), base.size());
    return true;
}

} // namespace orvfetch::cli
