// SPDX-License-Identifier: MIT
// A byte-driven scanner that picks the double-quoted href values of a tags
// out of an HTML page.  It reads nothing else of the page's structure; of
// HTML's escapes it decodes the character references inside those values.
#include "http/links.h"
#include "fetch/ascii.h"

#include <cstring>
#include <fnmatch.h>

#include "fetch/list.h"
#include "fetch/url_internal.h"

namespace orvfetch {

namespace {

// One step of spelling "href": the expected letter (either case) leads to
// next, white space back to where an attribute may begin, a quote into a
// quoted value, anything else into some other attribute.
HttpScanState spell_href(unsigned char c, unsigned char letter, HttpScanState next)
{
    if (c == '"')
        return SCAN_QUOTED_VALUE;
    if (ascii::is_space(c))
        return SCAN_A_ATTRIBUTES;
    return ascii::to_lower(c) == letter ? next : SCAN_OTHER_ATTRIBUTE;
}

// The state after byte c in any state but SCAN_HREF_VALUE.
HttpScanState next_state(HttpScanState state, unsigned char c)
{
    const bool space = ascii::is_space(c);
    const unsigned char lower = ascii::to_lower(c);

    // Outside a tag only '<' matters; inside any tag '>' ends it.
    if (state == SCAN_TEXT)
        return c == '<' ? SCAN_TAG_START : SCAN_TEXT;
    if (c == '>')
        return SCAN_TEXT;

    switch (state) {
    case SCAN_TAG_START:
        if (space)
            return SCAN_TAG_START;
        return lower == 'a' ? SCAN_A_TAG : SCAN_OTHER_TAG;
    case SCAN_A_TAG:
        if (c == '"')
            return SCAN_QUOTED_VALUE;
        return space ? SCAN_A_ATTRIBUTES : SCAN_OTHER_TAG;
    case SCAN_A_ATTRIBUTES:
        if (c == '"')
            return SCAN_QUOTED_VALUE;
        if (space)
            return SCAN_A_ATTRIBUTES;
        return lower == 'h' ? SCAN_ATTR_H : SCAN_OTHER_ATTRIBUTE;
    case SCAN_ATTR_H:
        return spell_href(c, 'r', SCAN_ATTR_HR);
    case SCAN_ATTR_HR:
        return spell_href(c, 'e', SCAN_ATTR_HRE);
    case SCAN_ATTR_HRE:
        return spell_href(c, 'f', SCAN_ATTR_HREF);
    case SCAN_ATTR_HREF:
        if (c == '"')
            return SCAN_QUOTED_VALUE;
        if (space)
            return SCAN_ATTR_HREF;
        return c == '=' ? SCAN_HREF_EQUALS : SCAN_OTHER_ATTRIBUTE;
    case SCAN_HREF_EQUALS:
        // Only a double-quoted value counts; anything else ends the attribute.
        if (c == '"')
            return SCAN_HREF_VALUE;
        return space ? SCAN_HREF_EQUALS : SCAN_A_ATTRIBUTES;
    case SCAN_OTHER_ATTRIBUTE:
        if (c == '"')
            return SCAN_QUOTED_VALUE;
        return space ? SCAN_A_ATTRIBUTES : SCAN_OTHER_ATTRIBUTE;
    case SCAN_QUOTED_VALUE:
        return c == '"' ? SCAN_A_ATTRIBUTES : SCAN_QUOTED_VALUE;
    default: // SCAN_OTHER_TAG: everything up to '>'
        return state;
    }
}

// Named character references an index page writes into an href: the
// characters that HTML escapes in attribute values.
struct NamedReference {
    const char *name; // without '&' and ';'
    char value;
};
constexpr NamedReference NAMED_REFERENCES[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
};

// Largest Unicode code point; numeric references beyond it stay as written.
constexpr unsigned long MAX_CODE_POINT = 0x10FFFF;

bool is_digit(unsigned char c, int base)
{
    if (c >= '0' && c <= '9')
        return true;
    unsigned char lower = ascii::to_lower(c);
    return base == 16 && lower >= 'a' && lower <= 'f';
}

// Writes code point cp as UTF-8 at out; returns the end.  A reference that
// yields k bytes is always longer than k, so decoding in place never
// overtakes the reader.
char *put_utf8(char *out, unsigned long cp)
{
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the character reference that starts at in (just after its '&')
// into out.  Returns the byte after its ';' and sets *out_end, or NULL when
// in does not start a reference this decoder knows (the '&' then stands for
// itself).  Code points that are not characters (0, surrogates, beyond
// MAX_CODE_POINT) are not decoded either.
const char *decode_reference(const char *in, char *out, char **out_end)
{
    if (*in == '#') {
        int base = 10;
        const char *p = in + 1;
        if (*p == 'x' || *p == 'X') {
            base = 16;
            p++;
        }
        const char *digits = p;
        unsigned long cp = 0;
        for (; is_digit(static_cast<unsigned char>(*p), base); p++) {
            cp = cp * static_cast<unsigned long>(base) +
                 static_cast<unsigned long>(fetch_hex_value(static_cast<unsigned char>(*p)));
            if (cp > MAX_CODE_POINT)
                return nullptr;
        }
        if (p == digits || *p != ';' || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
            return nullptr;
        *out_end = put_utf8(out, cp);
        return p + 1;
    }
    for (const NamedReference &r : NAMED_REFERENCES) {
        size_t n = strlen(r.name);
        if (strncmp(in, r.name, n) == 0 && in[n] == ';') {
            *out = r.value;
            *out_end = out + 1;
            return in + n + 1;
        }
    }
    return nullptr;
}

// Replaces the character references of the NUL-terminated value in place.
void decode_references(char *value)
{
    const char *in = value;
    char *out = value;
    while (*in != '\0') {
        char *end = nullptr;
        const char *next = *in == '&' ? decode_reference(in + 1, out, &end) : nullptr;
        if (next != nullptr) {
            in = next;
            out = end;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// The name an href value gives a child of the listed directory, or NULL
// when the link points elsewhere on the same page (a query such as an
// index's sort order, or a fragment).  A leading "./" only restates that the
// target is relative to the directory.
const char *child_name(char *value)
{
    decode_references(value);
    if (value[0] == '?' || value[0] == '#')
        return nullptr;
    while (value[0] == '.' && value[1] == '/')
        value += 2;
    return value;
}

// Takes an href value that starts at buf if its closing quote is among the
// len bytes.  The quote becomes the value's NUL terminator; the value is
// decoded in place.
Result<size_t> take_href_value(HttpLinkScanner *scanner, char *buf, size_t len)
{
    char *quote = static_cast<char *>(memchr(buf, '"', len));
    if (quote == nullptr)
        return size_t(0);
    *quote = '\0';
    scanner->state = SCAN_A_ATTRIBUTES;
    const char *name = child_name(buf);
    bool wanted = name != nullptr && (scanner->pattern == nullptr || fnmatch(scanner->pattern, name, 0) == 0);
    // Link values are written percent-quoted in the page already.
    if (wanted) {
        if (Status added = fetch_list_add_entry(scanner->target, scanner->base, name, 1); !added.ok())
            return added;
    }
    return size_t(quote - buf + 1);
}

} // namespace

Result<size_t> http_scan_links(HttpLinkScanner *scanner, char *buf, size_t len)
{
    if (scanner->state == SCAN_HREF_VALUE)
        return take_href_value(scanner, buf, len);
    scanner->state = next_state(scanner->state, static_cast<unsigned char>(buf[0]));
    return size_t(1);
}

} // namespace orvfetch
