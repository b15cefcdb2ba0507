// A byte-driven scanner that picks the double-quoted href values of a tags
// out of an HTML page.  It reads nothing else of the page's structure.
#include "http/links.h"

#include <cstring>
#include <fnmatch.h>

#include "fetch/list.h"

namespace {

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

unsigned char to_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// One step of spelling "href": the expected letter (either case) leads to
// next, white space back to where an attribute may begin, a quote into a
// quoted value, anything else into some other attribute.
HttpScanState spell_href(unsigned char c, unsigned char letter, HttpScanState next)
{
    if (c == '"')
        return SCAN_QUOTED_VALUE;
    if (is_space(c))
        return SCAN_A_ATTRIBUTES;
    return to_lower(c) == letter ? next : SCAN_OTHER_ATTRIBUTE;
}

// The state after byte c in any state but SCAN_HREF_VALUE.
HttpScanState next_state(HttpScanState state, unsigned char c)
{
    const bool space = is_space(c);
    const unsigned char lower = to_lower(c);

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

// Takes an href value that starts at buf if its closing quote is among the
// len bytes.  The quote becomes the value's NUL terminator.
ssize_t take_href_value(HttpLinkScanner *scanner, char *buf, size_t len)
{
    char *quote = static_cast<char *>(memchr(buf, '"', len));
    if (quote == nullptr)
        return 0;
    *quote = '\0';
    scanner->state = SCAN_A_ATTRIBUTES;
    bool wanted = scanner->pattern == nullptr || fnmatch(scanner->pattern, buf, 0) == 0;
    // Link values are written percent-quoted in the page already.
    if (wanted && fetch_list_add_entry(scanner->target, scanner->base, buf, 1) < 0)
        return -1;
    return quote - buf + 1;
}

} // namespace

extern "C" {

ssize_t http_scan_links(HttpLinkScanner *scanner, char *buf, size_t len)
{
    if (scanner->state == SCAN_HREF_VALUE)
        return take_href_value(scanner, buf, len);
    scanner->state = next_state(scanner->state, static_cast<unsigned char>(buf[0]));
    return 1;
}
}
