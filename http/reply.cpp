// Reading the head of a response into what the request engine acts on.
#include "http/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "fetch/error.h"
#include "http/response.h"

namespace orvfetch {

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

Status protocol_error() { return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR); }

// Reads header lines up to the empty line.  With head NULL the lines are
// only checked (an interim head).  Returns success or the failure.
Status read_fields(FetchConn *conn, HttpReplyHead *head, int version)
{
    int codings = 0;           // Transfer-Encoding elements in all
    bool last_is_chunked = false;
    bool conn_close = false, conn_keep_alive = false;
    HttpHeaderReader fields(conn);
    for (;;) {
        const char *value = nullptr;
        Result<HttpHeaderKind> line = http_read_header(&fields, &value);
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
    http_head_begin(conn);
    for (;;) {
        Result<int> line = http_read_status(conn);
        if (!line.ok())
            return line.status();
        int status = line.value();
        if (status == HTTP_PROTOCOL_ERROR)
            return protocol_error();
        head->answered = true;
        if (status == 101)
            return protocol_error();
        if (status >= 100 && status <= 199) {
            // An interim answer (100 Continue, 103 Early Hints): its own
            // head, then the real one.
            if (Status interim = read_fields(conn, nullptr, conn->reply_version); !interim.ok())
                return interim;
            continue;
        }
        head->status = status;
        return read_fields(conn, head, conn->reply_version);
    }
}

} // namespace orvfetch
