// SPDX-License-Identifier: MIT
// The last-error pair, the error tables, the errno mapping and the
// failures that carry them to the public edge.
#include "fetch/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "fetch/result.h"

namespace orvfetch {

// Rows for the numbers of the URL enum. A redirect that leaves https is filed under FETCH_E_AUTH
// rather than FETCH_E_URL.
const FetchErrEntry url_errors[] = {
    {FETCH_URL_MALFORMED, FETCH_E_URL, "Malformed URL"},
    {FETCH_URL_BAD_SCHEME, FETCH_E_URL, "Invalid URL scheme"},
    {FETCH_URL_BAD_PORT, FETCH_E_URL, "Invalid server port"},
    {FETCH_URL_LEAVES_HTTPS, FETCH_E_AUTH, "Redirect from https to another scheme refused"},
    {-1, FETCH_E_UNKNOWN, "Unknown parser error"},
};

// Keyed by the EAI_* codes of getaddrinfo. EAI_AGAIN maps to FETCH_E_TEMP because a later attempt
// may succeed.
const FetchErrEntry resolver_errors[] = {
    {EAI_NODATA, FETCH_E_RESOLV, "Host not found"},
    {EAI_AGAIN, FETCH_E_TEMP, "Transient resolver failure"},
    {EAI_FAIL, FETCH_E_RESOLV, "Non-recoverable resolver failure"},
    {EAI_NONAME, FETCH_E_RESOLV, "No address record"},
    {EAI_ADDRFAMILY, FETCH_E_RESOLV, "No address of the requested family"},
    {EAI_MEMORY, FETCH_E_MEMORY, "Cannot allocate memory"},
    {-1, FETCH_E_UNKNOWN, "Unknown resolver error"},
};

// Keyed by HTTP status. A status with no row falls to the end row: 418 walks the whole table and
// gives FETCH_E_UNKNOWN "Unknown HTTP error". HTTP_PROTOCOL_ERROR (999) holds the library's own
// malformed-response failure.
const FetchErrEntry http_errors[] = {
    {100, FETCH_E_OK, "Continue"},
    {101, FETCH_E_OK, "Switching Protocols"},
    {200, FETCH_E_OK, "OK"},
    {201, FETCH_E_OK, "Created"},
    {202, FETCH_E_OK, "Accepted"},
    {203, FETCH_E_INFO, "Non-Authoritative Information"},
    {204, FETCH_E_OK, "No Content"},
    {205, FETCH_E_OK, "Reset Content"},
    {206, FETCH_E_OK, "Partial Content"},
    {300, FETCH_E_MOVED, "Multiple Choices"},
    {301, FETCH_E_MOVED, "Moved Permanently"},
    {302, FETCH_E_MOVED, "Moved Temporarily"},
    {303, FETCH_E_MOVED, "See Other"},
    {304, FETCH_E_UNCHANGED, "Not Modified"},
    {305, FETCH_E_INFO, "Use Proxy"},
    {307, FETCH_E_MOVED, "Temporary Redirect"},
    {400, FETCH_E_PROTO, "Bad Request"},
    {401, FETCH_E_AUTH, "Unauthorized"},
    {402, FETCH_E_AUTH, "Payment Required"},
    {403, FETCH_E_AUTH, "Forbidden"},
    {404, FETCH_E_UNAVAIL, "Not Found"},
    {405, FETCH_E_PROTO, "Method Not Allowed"},
    {406, FETCH_E_PROTO, "Not Acceptable"},
    {407, FETCH_E_AUTH, "Proxy Authentication Required"},
    {408, FETCH_E_TIMEOUT, "Request Time-out"},
    {409, FETCH_E_EXISTS, "Conflict"},
    {410, FETCH_E_UNAVAIL, "Gone"},
    {411, FETCH_E_PROTO, "Length Required"},
    {412, FETCH_E_SERVER, "Precondition Failed"},
    {413, FETCH_E_PROTO, "Request Entity Too Large"},
    {414, FETCH_E_PROTO, "Request-URI Too Large"},
    {415, FETCH_E_PROTO, "Unsupported Media Type"},
    {416, FETCH_E_UNAVAIL, "Requested Range Not Satisfiable"},
    {417, FETCH_E_SERVER, "Expectation Failed"},
    {500, FETCH_E_SERVER, "Internal Server Error"},
    {501, FETCH_E_PROTO, "Not Implemented"},
    {502, FETCH_E_SERVER, "Bad Gateway"},
    {503, FETCH_E_TEMP, "Service Unavailable"},
    {504, FETCH_E_TIMEOUT, "Gateway Time-out"},
    {505, FETCH_E_PROTO, "HTTP Version not supported"},
    {HTTP_PROTOCOL_ERROR, FETCH_E_PROTO, "Protocol error"},
    {-1, FETCH_E_UNKNOWN, "Unknown HTTP error"},
};

// A linear scan that stops at the first row with the number or at the -1 end row. For example, 404
// in http_errors gives FETCH_E_UNAVAIL "Not Found". The end row is also what a search for -1
// itself returns.
const FetchErrEntry *fetch_find_error(const FetchErrEntry *table, int number)
{
    while (table->number != -1 && table->number != number)
        table++;
    return table;
}

// Groups system error numbers into categories. Anything not listed falls to FETCH_E_UNKNOWN; for
// example, EINTR from an interrupted wait becomes FETCH_E_UNKNOWN.
int fetch_errno_category(int err)
{
    switch (err) {
    case 0:
        return FETCH_E_OK;
    case EPERM:
    case EACCES:
    case EROFS:
        return FETCH_E_AUTH;
    case ENOENT:
    case EISDIR:
        return FETCH_E_UNAVAIL;
    case EAGAIN:
    case EBUSY:
        return FETCH_E_TEMP;
    case ENOMEM:
        return FETCH_E_MEMORY;
    case EEXIST:
        return FETCH_E_EXISTS;
    case ENOSPC:
        return FETCH_E_FULL;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTUNREACH:
        return FETCH_E_NETWORK;
    case ECONNABORTED:
    case ECONNRESET:
        return FETCH_E_ABORT;
    case ETIMEDOUT:
        return FETCH_E_TIMEOUT;
    case ECONNREFUSED:
    case EHOSTDOWN:
        return FETCH_E_DOWN;
    default:
        return FETCH_E_UNKNOWN;
    }
}

// Passing the text through "%s" keeps any "%" in it from being read as a conversion. A text longer
// than the buffer is cut.
Status Status::failure(int category, const char *text)
{
    Status s;
    s.failed_ = true;
    s.category_ = category;
    snprintf(s.text_, sizeof s.text_, "%s", text);
    return s;
}

// Formats into the fixed buffer; output beyond it is cut, not an error.
Status Status::failuref(int category, const char *fmt, ...)
{
    Status s;
    s.failed_ = true;
    s.category_ = category;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s.text_, sizeof s.text_, fmt, ap);
    va_end(ap);
    return s;
}

namespace {

// Room for a system error's text.
constexpr size_t kErrnoTextLen = 128;

// The text strerror_r gave: the GNU version returns it, the POSIX one
// writes it into the buffer and returns 0.
[[maybe_unused]] const char *errno_text(const char *text, const char *) { return text; }
// Overload resolution on strerror_r's return type picks this form for the POSIX variant. A
// non-zero result means the buffer was not filled, so a fixed text is used.
[[maybe_unused]] const char *errno_text(int rc, const char *buf) { return rc == 0 ? buf : "Unknown error"; }

} // namespace

Status Status::from_errno(int err)
{
    char buf[kErrnoTextLen];
    // failure copies the text into the Status, so the local buffer may end with this function.
    // errno_ is set after the copy, keeping the original number alongside the category.
    Status s = failure(fetch_errno_category(err), errno_text(strerror_r(err, buf, sizeof buf), buf));
    s.errno_ = err;
    return s;
}

// An unknown number takes the end row's category and text rather than failing.
Status Status::from_table(const FetchErrEntry *table, int number)
{
    const FetchErrEntry *row = fetch_find_error(table, number);
    return failure(row->category, row->text);
}

// Overwrites both of the calling thread's last-error values; nothing here ever clears them.
void Status::publish() const
{
    fetchLastErrCode = category_;
    memcpy(fetchLastErrString, text(), strlen(text()) + 1);
}

// Gives callers the library's return convention: 0 for success with the last error untouched, -1
// after publishing.
int publish(const Status &status)
{
    if (status.ok())
        return 0;
    status.publish();
    return -1;
}

// ENOMEM maps to FETCH_E_MEMORY with the system's text.
void publish_out_of_memory() noexcept { Status::from_errno(ENOMEM).publish(); }

void fetch_warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    // One line per call: the newline is added here, so the formats carry none.
    fputc('\n', stderr);
}

} // namespace orvfetch

extern "C" {

// Each thread has its own copy: 0 and an empty text until something fails in that thread.
FETCH_THREAD_LOCAL int fetchLastErrCode = 0;
FETCH_THREAD_LOCAL char fetchLastErrString[FETCH_ERR_STRING_LEN] = "";

} // extern "C"
