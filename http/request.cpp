// SPDX-License-Identifier: MIT
// The HTTP request engine and the http/https scheme operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include "fetch/error.h"
#include "fetch/handles.h"
#include "fetch/host.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"
#include "fetch/url_resolve.h"
#include "http/auth.h"
#include "http/body.h"
#include "http/flags.h"
#include "http/proxy_env.h"
#include "http/reply_head.h"
#include "http/request.h"
#include "http/request_head.h"
#include "http/transport.h"
#include "net/io.h"
#include "orvfetch_version.h"

namespace orvfetch {

namespace {

constexpr int kMaxAttempts = 5;
// Host string: "[" host "]:" port and the NUL.
constexpr size_t kHostStringSize = FETCH_URL_HOST_LEN + 8;
// The body of an error reply is read and dropped, so that its connection
// can serve the next request, when it is at most this long; a longer one
// closes the connection instead.
constexpr int64_t kErrorBodyMax = 64 * 1024;
constexpr size_t kDrainBufferSize = 4096;
constexpr char kDefaultUserAgent[] = ORVFETCH_DEFAULT_USER_AGENT;
// A URL with its password replaced, for diagnostics.
constexpr size_t kRedactedUrlSize = 1024;

// What a final status means for the request; the one place that says so.
enum class StatusAction {
    Deliver,      // 200, 206: the body is the object (or the part asked for)
    NotModified,  // 304: the conditional get found nothing newer
    Redirect,     // 301, 302, 303, 307, 308: follow Location
    Authenticate, // 401: retry once with credentials
    ProxyAuth,    // 407: the proxy refused us; fail
    RangeEnd,     // 416: fine only when the caller already holds everything
    Refuse,       // anything else: fail with the status's own error
};

StatusAction status_action(int status)
{
    switch (status) {
    case 200:
    case 206:
        return StatusAction::Deliver;
    case 304:
        return StatusAction::NotModified;
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        return StatusAction::Redirect;
    case 401:
        return StatusAction::Authenticate;
    case 407:
        return StatusAction::ProxyAuth;
    case 416:
        return StatusAction::RangeEnd;
    default:
        return StatusAction::Refuse;
    }
}

int effective_port(const FetchUrl *u) { return u->port != 0 ? u->port : fetch_scheme_port(u->scheme); }

// Same scheme, host (both any case) and port: credentials for one may go to the other.
bool same_origin(const FetchUrl *a, const FetchUrl *b)
{
    return strcasecmp(a->scheme, b->scheme) == 0 && strcasecmp(a->host, b->host) == 0 &&
           effective_port(a) == effective_port(b);
}

// A host goes into the request line, the Host header and a proxy's CONNECT
// as it is: a record filled by hand or by fetchUrlMake may hold bytes that
// end or split a line there, or that a proxy reads as the end of the host
// ("/", "@", "?", "#"), so only what fetch_host_valid lets through is sent,
// and a host that fills its field without a NUL is refused too.  A host
// written in a legacy numeric form becomes the dotted quad it stands for, as
// the parser does for URL strings.  Returns success, or "Malformed URL".
Status settle_host(FetchUrl *url)
{
    auto malformed = [] { return Status::from_table(url_errors, FETCH_URL_MALFORMED); };
    size_t len = strnlen(url->host, sizeof url->host);
    if (len == sizeof url->host || !fetch_host_valid(std::string_view(url->host, len)))
        return malformed();
    if (fetch_host_needs_brackets(url->host))
        return {};
    char quad[FETCH_IPV4_TEXT_SIZE];
    switch (fetch_host_numeric_ipv4(url->host, quad)) {
    case FETCH_HOST_NUMERIC:
        snprintf(url->host, sizeof url->host, "%s", quad);
        break;
    case FETCH_HOST_BAD_NUMBER:
        return malformed();
    case FETCH_HOST_NAME:
        break;
    }
    return {};
}

void set_socket_option(FetchConn *conn, int option, int value)
{
    setsockopt(conn->socket_fd, IPPROTO_TCP, option, &value, sizeof value);
}

// One call of the engine: the URLs it holds and the connection of the attempt.
class Request {
public:
    Request(FetchUrl *url, const char *method, FetchUrlInfo *info, const char *flags)
        : caller_url_(url), method_(method), info_(info), flags_(flags)
    {
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    Result<FetchStreamPtr> run();

private:
    FetchUrl *url() const { return redirected_ ? redirected_.get() : caller_url_; }
    bool head_request() const { return strcmp(method_, "HEAD") == 0; }
    Status choose_credentials(const HttpRequestEnv &env);
    Status write_request(const HttpRequestEnv &env, const char *host, const char *doc);
    Result<FetchUrlPtr> take_location(const HttpReplyHead &head);
    Result<FetchStreamPtr> deliver(HttpReplyHead &head, int64_t range_offset, int64_t range_length, int64_t total);
    Result<FetchStreamPtr> deliver_nothing(const HttpReplyHead &head, int64_t size);
    Status refuse(const HttpReplyHead &head);
    void discard_body(const HttpReplyHead &head);
    void close_conn();

    FetchUrl *caller_url_;
    FetchUrlPtr redirected_; // the current URL after a redirect
    const char *method_;
    FetchUrlInfo *info_;
    FetchUrlPtr proxy_; // the proxy of the current URL, NULL for none
    HttpFlags flags_;
    FetchConnPtr conn_; // the connection of this attempt
    bool need_auth_ = false;
    // Where this attempt's Authorization line comes from.
    enum class Credentials { None, Url, Env, Callback } credentials_ = Credentials::None;
};

void Request::close_conn() { conn_.reset(); }

Result<FetchStreamPtr> Request::run()
{
    int limit = flags_.one_request ? 1 : kMaxAttempts;
    int attempts = 0;

    for (;;) {
        FetchUrl *u = url();
        if (u->port == 0)
            u->port = fetch_scheme_port(u->scheme);
        if (Status settled = settle_host(u); !settled.ok())
            return settled;
        // Each URL of a redirect chain gets its own choice, on its settled
        // host: a redirect may lead to a host NO_PROXY excludes, or away
        // from one.
        proxy_.reset();
        if (!flags_.direct) {
            Result<FetchUrlPtr> chosen = http_proxy_from_env(u, nullptr);
            if (!chosen.ok())
                return chosen.status();
            proxy_ = chosen.take();
        }
        // Header values from the environment are checked before anything
        // is sent, so a bad one sends nothing at all.
        HttpRequestEnv env;
        if (Status read = http_request_env(&env); !read.ok())
            return read;
        if (Status chosen = choose_credentials(env); !chosen.ok())
            return chosen;

        bool cached = false;
        Result<FetchConnPtr> opened = http_transport_open(u, proxy_.get(), env.proxy_auth, flags_, &cached);
        if (!opened.ok())
            return opened.status();
        conn_ = opened.take();

        char host[kHostStringSize];
        http_host_string(u, host, sizeof host);
        char *doc = http_wire_document(u->document);
        if (doc == nullptr)
            return Status::from_errno(ENOMEM);
        if (flags_.verbose)
            fetch_warn("requesting %s://%s%s", u->scheme, host, doc);
        // One deadline for writing the request and reading the whole head:
        // a server that drips header lines cannot stretch the call.
        fetch_conn_set_deadline(conn_.get());
        Status written = write_request(env, host, doc);
        free(doc);
        if (!written.ok())
            return written;

        HttpReplyHead head;
        if (Status read = http_read_reply_head(conn_.get(), &head); !read.ok()) {
            if (cached && !head.answered) {
                // The server closed the idle connection; try again on a new one.
                close_conn();
                continue;
            }
            return read;
        }
        fetch_conn_clear_deadline(conn_.get());

        int status = head.status;
        switch (status_action(status)) {
        case StatusAction::Deliver:
        case StatusAction::NotModified:
            if (status != 206)
                return deliver(head, 0, -1, -1);
            // A partial answer is the object only from where it was asked
            // for; anything else would be stored at the wrong place.
            if (!head.has_range || head.range_offset != u->offset)
                return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR);
            return deliver(head, head.range_offset, head.range_length, head.total_size);
        case StatusAction::RangeEnd:
            // Restarting at the very end: the refusal's "bytes */N" confirms
            // that the caller already has everything.
            if (head.has_range && head.range_offset == -1 && u->offset == head.total_size && u->length == 0)
                return deliver_nothing(head, head.total_size);
            return Status::from_table(http_errors, 416);
        case StatusAction::Authenticate:
            if (need_auth_)
                return Status::from_table(http_errors, 401);
            if (flags_.verbose)
                fetch_warn("server requires authorization");
            need_auth_ = true;
            close_conn();
            if (++attempts < limit)
                continue;
            return Status::from_table(http_errors, 401);
        case StatusAction::ProxyAuth:
        case StatusAction::Refuse:
            return refuse(head);
        case StatusAction::Redirect: {
            Result<FetchUrlPtr> target = take_location(head);
            if (!target.ok())
                return target.status();
            close_conn();
            need_auth_ = false;
            if (target.value() == nullptr || ++attempts >= limit)
                return Status::from_table(http_errors, status);
            redirected_ = target.take();
            continue;
        }
        }
    }
}

// Decides where the Authorization line comes from: the URL's credentials
// go with every request, the environment's and the callback's only after a
// 401.  Returns success, or 401 "Unauthorized" when a 401 must be answered
// and no source has credentials: nothing is sent then.
Status Request::choose_credentials(const HttpRequestEnv &env)
{
    FetchUrl *u = url();
    credentials_ = Credentials::None;
    if (u->user[0] != '\0' || u->password[0] != '\0')
        credentials_ = Credentials::Url;
    else if (!need_auth_)
        return {};
    // The environment's credentials belong to the server the caller named;
    // a redirect to another server must not collect them.
    else if (env.auth != nullptr && same_origin(u, caller_url_))
        credentials_ = Credentials::Env;
    else if (fetchAuthMethod != nullptr && fetchAuthMethod(u) == 0)
        credentials_ = Credentials::Callback;
    else
        return Status::from_table(http_errors, 401);
    return {};
}

// Writes the request head in one piece.  Returns success, or the failure
// when memory ran out; write failures show in the status read.
Status Request::write_request(const HttpRequestEnv &env, const char *host, const char *doc)
{
    FetchUrl *u = url();
    HttpHeadBuffer head;
    // The request line and the proxy's credentials follow the connection
    // actually used: only a connection to a forwarding proxy gets them.
    bool to_proxy = conn_->route_kind == FETCH_ROUTE_PROXY;
    bool ok = to_proxy ? head.add("%s %s://%s%s HTTP/1.1\r\n", method_, u->scheme, host, doc)
                       : head.add("%s %s HTTP/1.1\r\n", method_, doc);
    char date[HTTP_DATE_SIZE];
    if (flags_.conditional && u->last_modified > 0 &&
        http_format_date(static_cast<time_t>(u->last_modified), date))
        ok = ok && head.add("If-Modified-Since: %s\r\n", date);
    ok = ok && head.add("Host: %s\r\n", host);
    if (ok && to_proxy && proxy_ != nullptr && http_proxy_has_auth(proxy_.get(), env.proxy_auth))
        ok = head.add_line(http_proxy_auth_line(proxy_.get(), env.proxy_auth));
    // A URL's credentials are written percent-quoted; the callback's are
    // plain text.
    if (ok && credentials_ == Credentials::Url)
        ok = head.add_line(http_url_auth_line("Authorization", u->user, u->password));
    else if (ok && credentials_ == Credentials::Callback)
        ok = head.add_line(http_basic_auth_line("Authorization", u->user, u->password));
    else if (ok && credentials_ == Credentials::Env && http_auth_param_valid(env.auth))
        ok = head.add_line(http_auth_param_line("Authorization", env.auth));
    if (ok && env.referer != nullptr) {
        if (strcasecmp(env.referer, "auto") == 0)
            ok = head.add("Referer: %s://%s%s\r\n", u->scheme, host, doc);
        else
            ok = head.add("Referer: %s\r\n", env.referer);
    }
    ok = ok && head.add("User-Agent: %s\r\n", env.user_agent != nullptr ? env.user_agent : kDefaultUserAgent);
    if (u->offset > 0)
        ok = ok && head.add("Range: bytes=%lld-\r\n", static_cast<long long>(u->offset));
    ok = ok && head.add("\r\n");
    if (!ok)
        return Status::from_errno(ENOMEM);
    // A failed write shows as a failed read of the reply: a server that
    // answered and closed early still has its answer read.
    (void)head.send(conn_.get());
    set_socket_option(conn_.get(), TCP_NODELAY, 1);
    return {};
}

// Returns the redirect target from the reply's Location, resolved against
// the URL of the request (NULL when the reply names none: an empty value
// names the request itself, and following that would only repeat it), or
// the failure when the value is no usable URL.
Result<FetchUrlPtr> Request::take_location(const HttpReplyHead &head)
{
    if (head.location == nullptr || head.location[0] == '\0')
        return FetchUrlPtr();
    FetchUrl *u = url();
    const char *value = head.location;
    if (flags_.verbose) {
        char shown[kRedactedUrlSize];
        fetch_url_redact(value, shown, sizeof shown);
        fetch_warn("%d redirect to %s", head.status, shown);
    }
    Result<FetchUrlPtr> parsed = url_resolve(u, value);
    if (!parsed.ok())
        return parsed;
    FetchUrlPtr t = parsed.take();
    // A server may send us elsewhere on the web, never into local files.
    if (strcasecmp(t->scheme, "http") != 0 && strcasecmp(t->scheme, "https") != 0)
        return Status::from_table(url_errors, FETCH_URL_BAD_SCHEME);
    // Leaving https would let anyone on the path answer the rest of the chain.
    if (flags_.stay_https && strcasecmp(u->scheme, "https") == 0 && strcasecmp(t->scheme, "https") != 0)
        return Status::from_table(url_errors, FETCH_URL_LEAVES_HTTPS);
    // Credentials are never handed to another server.
    if (t->user[0] == '\0' && t->password[0] == '\0' && same_origin(t.get(), u)) {
        memcpy(t->user, u->user, sizeof t->user);
        memcpy(t->password, u->password, sizeof t->password);
    }
    t->offset = u->offset;
    t->length = u->length;
    return t;
}

// Hands the body of a 200, 206 or 304 reply (or of a HEAD request) to the
// caller, after checking that the announced lengths agree.  range_offset,
// range_length and total come from the Content-Range of a partial answer.
Result<FetchStreamPtr> Request::deliver(HttpReplyHead &head, int64_t range_offset, int64_t range_length, int64_t total)
{
    bool head_request = this->head_request();
    int status = head.status;
    bool reusable = true;
    int64_t clength = head.has_length ? head.content_length : -1;
    // Chunked coding together with a Content-Length is how request
    // smuggling starts: trust the chunks alone and drop the connection.
    if (head.chunked && head.has_length) {
        clength = -1;
        reusable = false;
    }
    int64_t end = range_length;
    if (clength != -1 && end != -1 && clength != end)
        return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR);
    if (clength == -1)
        clength = end;
    // A range whose end lies beyond what a size can hold describes no object.
    if (clength != -1 && __builtin_add_overflow(range_offset, clength, &end))
        return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR);
    if (end != -1 && total != -1 && end != total)
        return Status::from_table(http_errors, HTTP_PROTOCOL_ERROR);
    if (total == -1)
        total = end;
    if (info_ != nullptr) {
        info_->size = total;
        info_->mtime = head.mtime;
        info_->atime = head.mtime;
    }
    caller_url_->offset = range_offset;
    caller_url_->length = clength;

    // A body without length or chunks ends when the server closes; a HEAD
    // reply and a 304 have no body at all, so their connection stays usable.
    bool bodiless = head_request || status == 304;
    bool framed = bodiless || head.chunked || clength != -1;
    bool reuse = head.keep_alive && reusable && framed;

    if (status == 304) {
        http_transport_return(std::move(conn_), reuse, true);
        return Status::from_table(http_errors, 304);
    }
    return bodiless ? http_body_open(std::move(conn_), false, reuse, 0)
                    : http_body_open(std::move(conn_), head.chunked, reuse, clength);
}

// The read callback of a stream that has nothing to hand out.
ssize_t read_nothing(void *, void *, size_t) { return 0; }

// Ends the call with an empty stream for a reply that says the caller
// already holds all size bytes of the object: offset size, length 0, and
// the reply's own body (servers send an HTML page with a 416) dropped, never
// handed out.  Returns the stream, or the out-of-memory failure.
Result<FetchStreamPtr> Request::deliver_nothing(const HttpReplyHead &head, int64_t size)
{
    discard_body(head);
    FetchStreamPtr empty(fetchStreamOpen(nullptr, read_nothing, nullptr, nullptr));
    if (empty == nullptr)
        return Status::from_errno(ENOMEM);
    if (info_ != nullptr) {
        info_->size = size;
        info_->mtime = head.mtime;
        info_->atime = head.mtime;
    }
    caller_url_->offset = size;
    caller_url_->length = 0;
    return empty;
}

// Ends the call for an error reply with the status's own error, its body
// dropped as discard_body does.  Returns the status's failure.
Status Request::refuse(const HttpReplyHead &head)
{
    discard_body(head);
    return Status::from_table(http_errors, head.status);
}

// Drops the body of a reply that is not the object.  A short, well-framed
// body is read first, so that the connection can serve again; anything else
// closes it.  With or without diagnostics the connection is treated alike.
// The call's connection is gone afterwards.
void Request::discard_body(const HttpReplyHead &head)
{
    int status = head.status;
    bool bodiless = head_request() || status == 204 || status == 304;
    int64_t length = head.chunked ? -1 : head.has_length ? head.content_length : bodiless ? 0 : -2;
    bool drain = head.keep_alive && !(head.chunked && head.has_length) && length != -2 &&
                 length <= kErrorBodyMax;
    if (drain) {
        Result<FetchStreamPtr> body = bodiless ? http_body_open(std::move(conn_), false, true, 0)
                                               : http_body_open(std::move(conn_), head.chunked, true, length);
        if (body.ok()) {
            HttpBodyReader *reader = http_body_reader(body.value().get());
            char buf[kDrainBufferSize];
            int64_t total = 0;
            for (;;) {
                Result<size_t> n = http_body_take(reader, buf, sizeof buf);
                if (!n.ok() || n.value() == 0 || (total += int64_t(n.value())) > kErrorBodyMax)
                    break;
            }
            // Closing the body hands its connection back to the transport,
            // which keeps it only when the body was read to its end.
        }
    }
    close_conn();
}

} // namespace

Result<FetchStreamPtr> http_run_request(FetchUrl *url, const char *method, FetchUrlInfo *info, const char *flags)
{
    Request request(url, method, info, flags);
    return request.run();
}

Result<FetchStreamPtr> http_get(FetchUrl *url, FetchUrlInfo *info, const char *flags)
{
    return http_run_request(url, "GET", info, flags);
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

FetchAuthMethod fetchAuthMethod = nullptr;

FetchStream *fetchGetHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags) noexcept
{
    fetch_info_reset(info);
    return guard(nullptr, [&] { return publish(http_get(url, info, flags)); });
}

FetchStream *fetchGetHTTPSimple(FetchUrl *url, const char *flags) noexcept
{
    return fetchGetHTTP(url, nullptr, flags);
}

FetchStream *fetchPutHTTP(FetchUrl *, const char *) noexcept
{
    fputs("fetchPutHTTP(): not implemented\n", stderr);
    return nullptr;
}

int fetchStatHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags) noexcept
{
    fetch_info_reset(info);
    return guard(-1, [&] {
        Result<FetchStreamPtr> stream = http_run_request(url, "HEAD", info, flags);
        return publish(stream.status());
    });
}

} // extern "C"
