// The last-error pair: the three error tables, the errno mapping, the
// 255-character bound and the diagnostic writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fetch/error.h"

namespace {

// The pair as the process started, read before any test can set it.  Both
// globals are constant-initialised, so this dynamic initialiser sees them
// untouched.
const int kStartCode = fetchLastErrCode;
const std::string kStartText = fetchLastErrString;

struct Row {
    int number;
    int category;
    const char *text;
};

// Compares a whole table, end row included, row by row and in order.
void expect_table(const FetchErrEntry *table, const std::vector<Row> &expected)
{
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(table[i].number, expected[i].number);
        EXPECT_EQ(table[i].category, expected[i].category);
        EXPECT_STREQ(table[i].text, expected[i].text);
        if (table[i].number == -1) {
            EXPECT_EQ(i + 1, expected.size()) << "the table ends early";
            return;
        }
    }
    ADD_FAILURE() << "the table goes on past its expected end row";
}

// Puts something recognisable into the pair so a test sees that it changed.
void scribble_on_last_error()
{
    fetchLastErrCode = -42;
    snprintf(fetchLastErrString, sizeof fetchLastErrString, "%s", "stale text");
}

TEST(LastError, StartsWithNoCategoryAndEmptyText)
{
    EXPECT_EQ(kStartCode, 0);
    EXPECT_EQ(kStartText, "");
}

TEST(ErrorTables, UrlErrorsAsWritten)
{
    expect_table(url_errors, {
                                 {1, FETCH_E_URL, "Malformed URL"},
                                 {2, FETCH_E_URL, "Invalid URL scheme"},
                                 {3, FETCH_E_URL, "Invalid server port"},
                                 {-1, FETCH_E_UNKNOWN, "Unknown parser error"},
                             });
}

TEST(ErrorTables, ResolverErrorsAsWritten)
{
    // The numbers are the platform's getaddrinfo codes, in this row order.
    EXPECT_EQ(EAI_NODATA, -5);
    EXPECT_EQ(EAI_AGAIN, -3);
    EXPECT_EQ(EAI_FAIL, -4);
    EXPECT_EQ(EAI_NONAME, -2);
    expect_table(resolver_errors, {
                                      {-5, FETCH_E_RESOLV, "Host not found"},
                                      {-3, FETCH_E_TEMP, "Transient resolver failure"},
                                      {-4, FETCH_E_RESOLV, "Non-recoverable resolver failure"},
                                      {-2, FETCH_E_RESOLV, "No address record"},
                                      {EAI_ADDRFAMILY, FETCH_E_RESOLV, "No address of the requested family"},
                                      {-1, FETCH_E_UNKNOWN, "Unknown resolver error"},
                                  });
}

TEST(ErrorTables, HttpErrorsAsWritten)
{
    expect_table(http_errors, {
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
                                  {999, FETCH_E_PROTO, "Protocol error"},
                                  {-1, FETCH_E_UNKNOWN, "Unknown HTTP error"},
                              });
}

TEST(ErrorCategories, NumericValues)
{
    const int values[] = {FETCH_E_ABORT,  FETCH_E_AUTH,    FETCH_E_DOWN,    FETCH_E_EXISTS,
                          FETCH_E_FULL,   FETCH_E_INFO,    FETCH_E_MEMORY,  FETCH_E_MOVED,
                          FETCH_E_NETWORK, FETCH_E_OK,     FETCH_E_PROTO,   FETCH_E_RESOLV,
                          FETCH_E_SERVER, FETCH_E_TEMP,    FETCH_E_TIMEOUT, FETCH_E_UNAVAIL,
                          FETCH_E_UNKNOWN, FETCH_E_URL};
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(values[i], i + 1);
    EXPECT_EQ(FETCH_E_UNCHANGED, 20);
}

// fetch_set_error: a listed number takes its own row, anything else the end
// row of that table (the end row's -1 included).
TEST(SetError, LooksUpTheRowOrFallsToTheEndRow)
{
    struct Case {
        const char *table_name;
        const FetchErrEntry *table;
        int number;
        int category;
        const char *text;
    };
    const Case cases[] = {
        {"url", url_errors, 1, FETCH_E_URL, "Malformed URL"},
        {"url", url_errors, 3, FETCH_E_URL, "Invalid server port"},
        {"url", url_errors, 0, FETCH_E_UNKNOWN, "Unknown parser error"},
        {"url", url_errors, 4, FETCH_E_UNKNOWN, "Unknown parser error"},
        {"url", url_errors, -1, FETCH_E_UNKNOWN, "Unknown parser error"},
        {"resolver", resolver_errors, EAI_NONAME, FETCH_E_RESOLV, "No address record"},
        {"resolver", resolver_errors, EAI_AGAIN, FETCH_E_TEMP, "Transient resolver failure"},
        {"resolver", resolver_errors, -1, FETCH_E_UNKNOWN, "Unknown resolver error"},
        {"resolver", resolver_errors, EAI_SYSTEM, FETCH_E_UNKNOWN, "Unknown resolver error"},
        {"resolver", resolver_errors, 0, FETCH_E_UNKNOWN, "Unknown resolver error"},
        {"http", http_errors, 404, FETCH_E_UNAVAIL, "Not Found"},
        {"http", http_errors, 999, FETCH_E_PROTO, "Protocol error"},
        {"http", http_errors, 306, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, 418, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, 499, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, 506, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, 998, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, 0, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, -1, FETCH_E_UNKNOWN, "Unknown HTTP error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table_name) + " " + std::to_string(c.number));
        const FetchErrEntry *row = fetch_find_error(c.table, c.number);
        EXPECT_EQ(row->category, c.category);
        EXPECT_STREQ(row->text, c.text);

        scribble_on_last_error();
        fetch_set_error(c.table, c.number);
        EXPECT_EQ(fetchLastErrCode, c.category);
        EXPECT_STREQ(fetchLastErrString, c.text);
    }
}

TEST(SetError, TakesTheFirstOfTwoEqualRows)
{
    const FetchErrEntry table[] = {
        {7, FETCH_E_TEMP, "first"},
        {7, FETCH_E_DOWN, "second"},
        {-1, FETCH_E_UNKNOWN, "end"},
    };
    fetch_set_error(table, 7);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TEMP);
    EXPECT_STREQ(fetchLastErrString, "first");
}

// A message longer than the text buffer is cut to 255 characters and a NUL.
TEST(SetError, CutsLongTextsTo255Characters)
{
    const std::string long_text = std::string(200, 'a') + std::string(200, 'b');
    const FetchErrEntry table[] = {
        {1, FETCH_E_SERVER, long_text.c_str()},
        {-1, FETCH_E_UNKNOWN, "end"},
    };
    // Poison the bytes past the bound to see that the NUL lands at 255.
    memset(fetchLastErrString, 'x', sizeof fetchLastErrString);
    fetch_set_error(table, 1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_SERVER);
    EXPECT_EQ(fetchLastErrString[255], '\0');
    EXPECT_EQ(std::string(fetchLastErrString), long_text.substr(0, 255));

    fetch_set_error_text(FETCH_E_PROTO, long_text.c_str());
    EXPECT_EQ(fetchLastErrCode, FETCH_E_PROTO);
    EXPECT_EQ(std::string(fetchLastErrString), long_text.substr(0, 255));

    const std::string exact(255, 'c');
    fetch_set_error_text(FETCH_E_PROTO, exact.c_str());
    EXPECT_EQ(std::string(fetchLastErrString), exact);
}

// The errno mapping, with strerror's text; 0 is "success", unmapped numbers
// (EINVAL, 122, numbers the platform does not know) are "unknown".
TEST(SetSysError, MapsErrnoToCategoryWithTheSystemText)
{
    struct Case {
        int err;
        int category;
    };
    const Case cases[] = {
        {0, FETCH_E_OK},
        {EPERM, FETCH_E_AUTH},
        {EACCES, FETCH_E_AUTH},
        {EROFS, FETCH_E_AUTH},
        {ENOENT, FETCH_E_UNAVAIL},
        {EISDIR, FETCH_E_UNAVAIL},
        {EAGAIN, FETCH_E_TEMP},
        {EWOULDBLOCK, FETCH_E_TEMP},
        {EBUSY, FETCH_E_TEMP},
        {ENOMEM, FETCH_E_MEMORY},
        {EEXIST, FETCH_E_EXISTS},
        {ENOSPC, FETCH_E_FULL},
        {EADDRINUSE, FETCH_E_NETWORK},
        {EADDRNOTAVAIL, FETCH_E_NETWORK},
        {ENETDOWN, FETCH_E_NETWORK},
        {ENETUNREACH, FETCH_E_NETWORK},
        {ENETRESET, FETCH_E_NETWORK},
        {EHOSTUNREACH, FETCH_E_NETWORK},
        {ECONNABORTED, FETCH_E_ABORT},
        {ECONNRESET, FETCH_E_ABORT},
        {ETIMEDOUT, FETCH_E_TIMEOUT},
        {ECONNREFUSED, FETCH_E_DOWN},
        {EHOSTDOWN, FETCH_E_DOWN},
        {EINVAL, FETCH_E_UNKNOWN},
        {EPIPE, FETCH_E_UNKNOWN},
        {EFBIG, FETCH_E_UNKNOWN},
        {122, FETCH_E_UNKNOWN},
        {9999, FETCH_E_UNKNOWN},
        {-3, FETCH_E_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        const std::string system_text = strerror(c.err);
        scribble_on_last_error();
        errno = c.err;
        fetch_set_syserror();
        EXPECT_EQ(fetchLastErrCode, c.category);
        EXPECT_EQ(std::string(fetchLastErrString), system_text);
        EXPECT_EQ(fetch_errno_category(c.err), c.category);
    }
}

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        fclose(file_);
    }
    std::string text()
    {
        restore();
        std::string out;
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_;
    int saved_;
};

TEST(Warn, WritesOneLineWithoutPrefix)
{
    struct Case {
        const char *expected;
        void (*emit)();
    };
    const Case cases[] = {
        {"looking up example.org\n", [] { fetch_warn("looking up %s", "example.org"); }},
        {"port 8080 of 3 tries\n", [] { fetch_warn("port %d of %u tries", 8080, 3u); }},
        {"\n", [] { fetch_warn("%s", ""); }},
        {"100%\n", [] { fetch_warn("100%%"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        StderrCapture capture;
        c.emit();
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST(Warn, LeavesTheLastErrorAlone)
{
    fetch_set_error(http_errors, 404);
    StderrCapture capture;
    fetch_warn("something %s", "verbose");
    EXPECT_EQ(capture.text(), "something verbose\n");
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, "Not Found");
}

} // namespace
