// SPDX-License-Identifier: MIT
// A response head read from a connection: the status line, the header
// lines up to the end of the head, and the value parsers on every value.
#include <cstring>

#include "fetch/fetch.h"
#include "fuzz_common.h"
#include "http/reply_head.h"
#include "net/conn.h"

using namespace orvfetch;

namespace {

bool all_digits(const char *s)
{
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Applies the value parsers to text and checks what a success promises.
void parse_values(const char *text)
{
    int64_t n = -7;
    if (http_parse_decimal(text, &n) == 0)
        FUZZ_CHECK(n >= 0 && all_digits(text));
    else
        FUZZ_CHECK(n == -7);

    int64_t offset = -7, length = -7, size = -7;
    if (http_parse_content_range(text, &offset, &length, &size) == 0) {
        if (offset == -1) {
            FUZZ_CHECK(length == 0 && size >= 1);
        } else {
            FUZZ_CHECK(offset >= 0 && length >= 1 && size >= length);
        }
    } else {
        FUZZ_CHECK(offset == -7 && length == -7 && size == -7);
    }

    int64_t t = -7;
    if (http_parse_date(text, &t) != 0)
        FUZZ_CHECK(t == -7);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FetchConnPtr owned = fetch_conn_new(fuzz_peer(data, size));
    FetchConn *conn = owned.get();
    FUZZ_CHECK(conn != nullptr);

    // A malformed line fails and leaves the version untouched; a well-formed
    // one gives three digits and version 1.0 or 1.1.
    HttpHeaderReader fields(conn);
    int version = -5;
    Result<int> read = http_read_status(&fields, &version);
    if (read.ok())
        FUZZ_CHECK(read.value() >= 0 && read.value() <= 999 && (version == 10 || version == 11));
    else
        FUZZ_CHECK(version == -5);

    // Every line is read through the header reader, whatever the status
    // line was; the memory file ends, so this ends too.
    for (;;) {
        const char *value = reinterpret_cast<const char *>(1);
        Result<HttpHeaderKind> line_kind = http_read_header(&fields, &value);
        if (!line_kind.ok() || line_kind.value() == HTTP_HEADER_END) {
            FUZZ_CHECK(value == reinterpret_cast<const char *>(1));
            break;
        }
        HttpHeaderKind kind = line_kind.value();
        const char *line = fields.field;
        // A field is one line however it was folded: no line break, and
        // never longer than the head may be.
        FUZZ_CHECK(fields.field_len > 0 && line[fields.field_len] == '\0');
        FUZZ_CHECK(fields.field_len <= HTTP_HEAD_MAX_BYTES);
        FUZZ_CHECK(memchr(line, '\n', fields.field_len) == nullptr);
        FUZZ_CHECK(line[0] != ' ' && line[0] != '\t');
        if (kind == HTTP_HEADER_OTHER) {
            FUZZ_CHECK(value == nullptr);
            parse_values(line);
            continue;
        }
        FUZZ_CHECK(kind >= HTTP_HEADER_CONNECTION && kind <= HTTP_HEADER_WWW_AUTHENTICATE);
        FUZZ_CHECK(value > line && value <= line + fields.field_len);
        FUZZ_CHECK(http_header_match(http_header_names[kind - HTTP_HEADER_CONNECTION].name, line) == value);
        parse_values(value);
    }
    return 0;
}
