// Reading a response head: status line, header lines, and the values the
// client acts on (lengths, byte ranges, dates).
#include "http/response.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fetch/error.h"
#include "net/io.h"

namespace {

// Character classes of the C locale, on unsigned bytes, independent of
// whatever locale the process has set.
bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

unsigned char to_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Reads a run of digits at *p into *value, advancing *p past it; an empty
// run is 0.  Returns false when the number does not fit an int64_t.
bool scan_digits(const char **p, int64_t *value)
{
    int64_t v = 0;
    const char *s = *p;
    for (; is_digit(static_cast<unsigned char>(*s)); s++) {
        int digit = *s - '0';
        if (v > (INT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *p = s;
    *value = v;
    return true;
}

// True when line holds a control byte other than HTAB; a CR that ends it
// is the line's own terminator.
bool has_control_byte(const char *line, size_t len)
{
    if (len > 0 && line[len - 1] == '\r')
        len--;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

// Counts a line just read against the head's limits.  Returns false when
// the head has grown past them.
bool count_head_line(FetchConn *conn)
{
    conn->head_bytes += conn->line_len + 1;
    conn->head_lines++;
    return conn->head_bytes <= HTTP_HEAD_MAX_BYTES && conn->head_lines <= HTTP_HEAD_MAX_LINES;
}

} // namespace

extern "C" {

const HttpHeaderName http_header_names[] = {
    {HTTP_HEADER_CONNECTION, "Connection"},
    {HTTP_HEADER_CONTENT_LENGTH, "Content-Length"},
    {HTTP_HEADER_CONTENT_RANGE, "Content-Range"},
    {HTTP_HEADER_LAST_MODIFIED, "Last-Modified"},
    {HTTP_HEADER_LOCATION, "Location"},
    {HTTP_HEADER_TRANSFER_ENCODING, "Transfer-Encoding"},
    {HTTP_HEADER_WWW_AUTHENTICATE, "WWW-Authenticate"},
    {HTTP_HEADER_OTHER, nullptr},
};

void http_head_begin(FetchConn *conn)
{
    conn->head_bytes = 0;
    conn->head_lines = 0;
}

int http_read_status(FetchConn *conn)
{
    if (fetch_conn_getline(conn) == -1)
        return -1;
    if (!count_head_line(conn) || has_control_byte(conn->line, conn->line_len))
        return HTTP_PROTOCOL_ERROR;
    const char *p = conn->line;
    if (strncmp(p, "HTTP", 4) != 0)
        return HTTP_PROTOCOL_ERROR;
    p += 4;
    int version = 11;
    if (*p == '/') {
        if (p[1] != '1' || p[2] != '.' || (p[3] != '0' && p[3] != '1'))
            return HTTP_PROTOCOL_ERROR;
        version = 10 + (p[3] - '0');
        p += 4;
    }
    if (*p != ' ')
        return HTTP_PROTOCOL_ERROR;
    p++;
    for (int i = 0; i < 3; i++)
        if (!is_digit(static_cast<unsigned char>(p[i])))
            return HTTP_PROTOCOL_ERROR;
    // Exactly three digits: "2000" is not 200 with a reason of "0".
    if (p[3] != ' ' && p[3] != '\r' && p[3] != '\0')
        return HTTP_PROTOCOL_ERROR;
    conn->reply_code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    conn->reply_version = version;
    return conn->reply_code;
}

const char *http_header_match(const char *name, const char *line)
{
    const unsigned char *n = reinterpret_cast<const unsigned char *>(name);
    const unsigned char *l = reinterpret_cast<const unsigned char *>(line);
    for (; *n != '\0'; n++, l++)
        if (to_lower(*n) != to_lower(*l))
            return nullptr;
    if (*l != ':')
        return nullptr;
    for (l++; is_space(*l); l++)
        ;
    return reinterpret_cast<const char *>(l);
}

HttpHeaderKind http_read_header(FetchConn *conn, const char **value)
{
    if (fetch_conn_getline(conn) == -1)
        return HTTP_HEADER_READ_FAILED;
    // A head cut short by the end of the stream is no head: its last lines,
    // a length or a coding among them, never arrived.
    if (conn->line_at_eof || !count_head_line(conn) || has_control_byte(conn->line, conn->line_len))
        return HTTP_HEADER_MALFORMED;
    // A folded continuation line would add to the previous header a value
    // that another reader of the same bytes may not see.
    if (conn->line_len != 0 && (conn->line[0] == ' ' || conn->line[0] == '\t'))
        return HTTP_HEADER_MALFORMED;
    while (conn->line_len != 0 && is_space(static_cast<unsigned char>(conn->line[conn->line_len - 1])))
        conn->line_len--;
    conn->line[conn->line_len] = '\0';
    if (conn->line_len == 0)
        return HTTP_HEADER_END;
    const HttpHeaderName *row = http_header_names;
    for (; row->name != nullptr; row++) {
        *value = http_header_match(row->name, conn->line);
        if (*value != nullptr)
            return row->kind;
    }
    *value = nullptr;
    return row->kind;
}

int http_parse_date(const char *text, int64_t *t)
{
    // The month and day names must be the English ones whatever locale the
    // program runs in, so LC_TIME is switched to "C" for the parse and put
    // back afterwards.  Most locale names fit the stack buffer; a longer one
    // gets a heap copy so that it, too, is restored exactly.
    constexpr size_t LOCALE_NAME_INLINE = 64;
    char inline_name[LOCALE_NAME_INLINE];
    const char *current = setlocale(LC_TIME, nullptr);
    char *saved = nullptr;
    if (current != nullptr) {
        size_t size = strlen(current) + 1;
        saved = size <= sizeof inline_name ? inline_name : static_cast<char *>(malloc(size));
        if (saved == nullptr)
            return -1; // cannot restore what it cannot save: leave the locale alone
        memcpy(saved, current, size);
    }

    struct tm tm;
    memset(&tm, 0, sizeof tm);
    setlocale(LC_TIME, "C");
    const char *end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (saved != nullptr) {
        setlocale(LC_TIME, saved);
        if (saved != inline_name)
            free(saved);
    }
    if (end == nullptr)
        return -1;
    *t = static_cast<int64_t>(timegm(&tm));
    return 0;
}

int http_parse_decimal(const char *text, int64_t *value)
{
    int64_t v;
    if (!scan_digits(&text, &v) || *text != '\0')
        return -1;
    *value = v;
    return 0;
}

int http_parse_content_range(const char *text, int64_t *offset, int64_t *length, int64_t *size)
{
    static const char prefix[] = "bytes ";
    for (size_t i = 0; i < sizeof prefix - 1; i++)
        if (to_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i]))
            return -1;
    const char *p = text + sizeof prefix - 1;

    int64_t first, last, total;
    if (*p == '*') {
        first = last = -1;
        p++;
    } else {
        if (!scan_digits(&p, &first) || *p != '-')
            return -1;
        p++;
        if (!scan_digits(&p, &last))
            return -1;
    }
    if (first > last || *p != '/')
        return -1;
    p++;
    if (!scan_digits(&p, &total) || *p != '\0')
        return -1;
    // last - first + 1 would overflow only for the range 0-INT64_MAX.
    if (last - first == INT64_MAX || total < last - first + 1)
        return -1;
    *offset = first;
    *length = first == -1 ? 0 : last - first + 1;
    *size = total;
    return 0;
}

void http_set_read_error(void)
{
    if (errno == EMSGSIZE)
        fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
    else
        fetch_set_syserror();
}
}
