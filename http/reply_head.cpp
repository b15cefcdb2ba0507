// SPDX-License-Identifier: MIT
// Reading a response head: status line, header lines, the values the
// client acts on (lengths, byte ranges, dates), and a reply's whole head.
#include "http/reply_head.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "fetch/ascii.h"

#include "fetch/error.h"
#include "net/io.h"

namespace orvfetch {

namespace {

// Reads a run of digits at *p into *value, advancing *p past it; an empty
// run is 0.  Returns false when the number does not fit an int64_t.
bool scan_digits(const char **p, int64_t *value)
{
    int64_t v = 0;
    const char *s = *p;
    for (; ascii::is_digit(static_cast<unsigned char>(*s)); s++) {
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
bool count_head_line(HttpHeaderReader *r)
{
    r->head_bytes += r->conn->line_len + 1;
    r->head_lines++;
    return r->head_bytes <= HTTP_HEAD_MAX_BYTES && r->head_lines <= HTTP_HEAD_MAX_LINES;
}

Status protocol_error() { return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR); }

// True when a line of len bytes starts with SP or HTAB: it continues the
// field before it.
bool starts_fold(const char *line, size_t len) { return len != 0 && (line[0] == ' ' || line[0] == '\t'); }

// The length of line without the white space (and CR) at its end.
size_t trimmed_length(const char *line, size_t len)
{
    while (len != 0 && ascii::is_space(static_cast<unsigned char>(line[len - 1])))
        len--;
    return len;
}

// True when line is a field: a name, then a colon right after it.  White
// space before the colon would make the name one thing to this reader and
// another to the next.
bool is_field_line(const char *line)
{
    const char *colon = strchr(line, ':');
    return colon != nullptr && memchr(line, ' ', size_t(colon - line)) == nullptr &&
           memchr(line, '\t', size_t(colon - line)) == nullptr;
}

// Makes conn->line the next line of the head: the one the reader holds, or
// a new one, counted against the head's limits and checked for control
// bytes.  Returns success or the failure.
Status next_head_line(HttpHeaderReader *r)
{
    if (r->holds_line) {
        r->holds_line = false;
        return {};
    }
    FetchConn *conn = r->conn;
    if (Status read = fetch_conn_getline(conn); !read.ok())
        return http_line_failure(read);
    // A head cut short by the end of the stream is no head: its last lines,
    // a length or a coding among them, never arrived.
    if (conn->line_at_eof || !count_head_line(r) || has_control_byte(conn->line, conn->line_len))
        return protocol_error();
    return {};
}

// Appends n bytes of text to the reader's copy of the field, after a space
// when with_space, and makes the copy the field.  Returns false when out of
// memory.
bool copy_append(HttpHeaderReader *r, const char *text, size_t n, bool with_space)
{
    size_t used = r->field == r->copy ? r->field_len : 0;
    size_t need = used + (with_space ? 1 : 0) + n + 1;
    if (need > r->copy_cap) {
        size_t cap = r->copy_cap * 2 > need ? r->copy_cap * 2 : need;
        auto *grown = static_cast<char *>(realloc(r->copy, cap));
        if (grown == nullptr)
            return false;
        r->copy = grown;
        r->copy_cap = cap;
    }
    if (with_space)
        r->copy[used++] = ' ';
    memcpy(r->copy + used, text, n);
    used += n;
    r->copy[used] = '\0';
    r->field = r->copy;
    r->field_len = used;
    return true;
}

} // namespace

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

Result<int> http_read_status(HttpHeaderReader *r, int *version)
{
    FetchConn *conn = r->conn;
    if (Status read = fetch_conn_getline(conn); !read.ok())
        return http_line_failure(read);
    if (!count_head_line(r) || has_control_byte(conn->line, conn->line_len))
        return protocol_error();
    const char *p = conn->line;
    if (strncmp(p, "HTTP", 4) != 0)
        return protocol_error();
    p += 4;
    int line_version = 11;
    if (*p == '/') {
        if (p[1] != '1' || p[2] != '.' || (p[3] != '0' && p[3] != '1'))
            return protocol_error();
        line_version = 10 + (p[3] - '0');
        p += 4;
    }
    if (*p != ' ')
        return protocol_error();
    p++;
    for (int i = 0; i < 3; i++)
        if (!ascii::is_digit(static_cast<unsigned char>(p[i])))
            return protocol_error();
    // Exactly three digits: "2000" is not 200 with a reason of "0".
    if (p[3] != ' ' && p[3] != '\r' && p[3] != '\0')
        return protocol_error();
    *version = line_version;
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

const char *http_header_match(const char *name, const char *line)
{
    const unsigned char *n = reinterpret_cast<const unsigned char *>(name);
    const unsigned char *l = reinterpret_cast<const unsigned char *>(line);
    for (; *n != '\0'; n++, l++)
        if (ascii::to_lower(*n) != ascii::to_lower(*l))
            return nullptr;
    if (*l != ':')
        return nullptr;
    for (l++; ascii::is_space(*l); l++)
        ;
    return reinterpret_cast<const char *>(l);
}

HttpHeaderReader::~HttpHeaderReader() { free(copy); }

Result<HttpHeaderKind> http_read_header(HttpHeaderReader *r, const char **value)
{
    FetchConn *conn = r->conn;
    if (Status line = next_head_line(r); !line.ok())
        return line;
    // Every fold was taken in with the field before it, so a line that
    // starts with white space here has no field to continue.
    if (starts_fold(conn->line, conn->line_len))
        return protocol_error();
    size_t len = trimmed_length(conn->line, conn->line_len);
    conn->line[len] = '\0';
    if (len == 0)
        return HTTP_HEADER_END;
    if (!is_field_line(conn->line))
        return protocol_error();
    r->field = conn->line;
    r->field_len = len;

    // The field ends where a line that is no fold begins.  Read-ahead bytes
    // usually tell that at once; otherwise the next line is read, which may
    // move this one, so the field goes on in the reader's own copy.
    while (conn->pending_len == 0 || starts_fold(conn->pending, conn->pending_len)) {
        if (r->field != r->copy && !copy_append(r, r->field, r->field_len, false))
            return Status::from_errno(ENOMEM);
        if (Status line = next_head_line(r); !line.ok())
            return line;
        if (!starts_fold(conn->line, conn->line_len)) {
            r->holds_line = true;
            break;
        }
        // The fold, with the white space around it, becomes one space.
        const char *text = conn->line;
        size_t n = trimmed_length(text, conn->line_len);
        while (n != 0 && (*text == ' ' || *text == '\t')) {
            text++;
            n--;
        }
        if (n != 0 && !copy_append(r, text, n, true))
            return Status::from_errno(ENOMEM);
    }

    const HttpHeaderName *row = http_header_names;
    for (; row->name != nullptr; row++) {
        *value = http_header_match(row->name, r->field);
        if (*value != nullptr)
            return row->kind;
    }
    *value = nullptr;
    return row->kind;
}

int http_parse_date(const char *text, int64_t *t)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT", read with the English names whatever
    // locale the program runs in, and without changing the locale: another
    // thread of the program may be using it.
    static const char kWeekdays[] = "sunmontuewedthufrisat";
    static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    auto name = [&p](const char *table, int count) {
        for (int i = 0; i < count; i++) {
            if (ascii::to_lower(p[0]) == table[3 * i] && ascii::to_lower(p[1]) == table[3 * i + 1] &&
                ascii::to_lower(p[2]) == table[3 * i + 2]) {
                p += 3;
                return i;
            }
        }
        return -1;
    };
    auto number = [&p](int min_digits, int max_digits, int *value) {
        int n = 0, v = 0;
        while (n < max_digits && ascii::is_digit(*p)) {
            v = v * 10 + (*p++ - '0');
            n++;
        }
        *value = v;
        return n >= min_digits;
    };
    auto spaces = [&p] {
        const unsigned char *start = p;
        while (*p == ' ' || *p == '\t')
            p++;
        return p != start;
    };
    struct tm tm = {};
    int day, year, hour, minute, second;
    spaces();
    if (name(kWeekdays, 7) < 0 || *p++ != ',')
        return -1;
    spaces();
    if (!number(1, 2, &day) || !spaces() || (tm.tm_mon = name(kMonths, 12)) < 0 || !spaces() ||
        !number(4, 4, &year) || !spaces() || !number(1, 2, &hour) || *p++ != ':' || !number(2, 2, &minute) ||
        *p++ != ':' || !number(2, 2, &second) || !spaces() || p[0] != 'G' || p[1] != 'M' || p[2] != 'T')
        return -1;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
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
        if (ascii::to_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i]))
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

Status http_line_failure(const Status &read)
{
    if (read.sys_errno() == EMSGSIZE)
        return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR);
    return read;
}

namespace {

// Calls fn for each element of a comma-separated header value, without
// the white space around it; empty elements are skipped.
template <class Fn> void for_each_element(const char *value, Fn fn)
{
    std::string_view rest(value);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            fn(item);
    }
}

bool equals_nocase(std::string_view a, const char *b)
{
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Reads header lines up to the empty line.  With head NULL the lines are
// only checked (an interim head of the given HTTP version).  Returns
// success or the failure.
Status read_fields(HttpHeaderReader *fields, HttpReplyHead *head, int version)
{
    int codings = 0;           // Transfer-Encoding elements in all
    bool last_is_chunked = false;
    bool conn_close = false, conn_keep_alive = false;
    for (;;) {
        const char *value = nullptr;
        Result<HttpHeaderKind> line = http_read_header(fields, &value);
        if (!line.ok())
            return line.status();
        HttpHeaderKind kind = line.value();
        if (kind == HTTP_HEADER_END)
            break;
        if (head == nullptr)
            continue;
        switch (kind) {
        case HTTP_HEADER_CONNECTION:
            for_each_element(value, [&](std::string_view token) {
                if (equals_nocase(token, "close"))
                    conn_close = true;
                else if (equals_nocase(token, "keep-alive"))
                    conn_keep_alive = true;
            });
            break;
        case HTTP_HEADER_CONTENT_LENGTH: {
            // An invalid length cannot be recovered from: where the body
            // ends, and the next response starts, is unknown.
            int64_t length = -1;
            if (value[0] == '\0' || http_parse_decimal(value, &length) < 0)
                return protocol_error();
            // Two different lengths leave the end of the body in doubt: the
            // server and a proxy in between could each believe another one.
            if (head->has_length && length != head->content_length)
                return protocol_error();
            head->has_length = true;
            head->content_length = length;
            break;
        }
        case HTTP_HEADER_CONTENT_RANGE:
            if (http_parse_content_range(value, &head->range_offset, &head->range_length,
                                         &head->total_size) == 0)
                head->has_range = true;
            break;
        case HTTP_HEADER_LAST_MODIFIED:
            http_parse_date(value, &head->mtime);
            break;
        case HTTP_HEADER_LOCATION:
            free(head->location);
            head->location = strdup(value);
            if (head->location == nullptr)
                return Status::from_errno(ENOMEM);
            break;
        case HTTP_HEADER_TRANSFER_ENCODING:
            for_each_element(value, [&](std::string_view coding) {
                codings++;
                last_is_chunked = equals_nocase(coding, "chunked");
            });
            break;
        case HTTP_HEADER_WWW_AUTHENTICATE:
            head->www_authenticate = true;
            break;
        default:
            break;
        }
    }
    if (head == nullptr)
        return {};
    // Only a body in exactly the chunked coding can be read; any other
    // coding, or chunked under another one, would hand the caller encoded
    // bytes as if they were the object.
    if (codings != 0 && !(codings == 1 && last_is_chunked))
        return protocol_error();
    head->chunked = codings == 1;
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 only when
    // asked to.
    head->keep_alive = version >= 11 ? !conn_close : conn_keep_alive && !conn_close;
    return {};
}

} // namespace

HttpReplyHead::~HttpReplyHead() { free(location); }

Status http_read_reply_head(FetchConn *conn, HttpReplyHead *head)
{
    HttpHeaderReader reader(conn);
    for (;;) {
        int version = 11;
        Result<int> line = http_read_status(&reader, &version);
        if (!line.ok())
            return line.status();
        int status = line.value();
        head->answered = true;
        if (status == 101)
            return protocol_error();
        if (status >= 100 && status <= 199) {
            // An interim answer (100 Continue, 103 Early Hints): its own
            // head, then the real one.
            if (Status interim = read_fields(&reader, nullptr, version); !interim.ok())
                return interim;
            continue;
        }
        head->status = status;
        head->version = version;
        return read_fields(&reader, head, version);
    }
}

} // namespace orvfetch
