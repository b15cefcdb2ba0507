// SPDX-License-Identifier: MIT
// Switching a connection to TLS.
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "fetch/error.h"
#include "fetch/host.h"
#include "fetch/result.h"
#include "net/io.h"

namespace orvfetch {

namespace {

// OpenSSL's record buffer.  Read-ahead lets one read of the socket fill it
// with as many records as have arrived, so a bulk download needs a fraction
// of the system calls that one record per read would cost.
constexpr size_t kTlsReadBufferLen = 256 * 1024;

// A socket BIO of our own: OpenSSL's writes the socket with write(2), which
// raises SIGPIPE when the peer has gone, killing a program that did not
// ignore it.  Sending with MSG_NOSIGNAL turns that into an EPIPE failure, as
// for plain connections.  The descriptor is not owned: fetch_close closes it.
int sock_fd(BIO *bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int sock_write(BIO *bio, const char *data, size_t len, size_t *written) noexcept
{
    BIO_clear_retry_flags(bio);
    ssize_t n = send(sock_fd(bio), data, len, MSG_NOSIGNAL);
    if (n < 0) {
        if (would_block(errno))
            BIO_set_retry_write(bio);
        return 0;
    }
    *written = static_cast<size_t>(n);
    return 1;
}

int sock_read(BIO *bio, char *data, size_t len, size_t *readbytes) noexcept
{
    BIO_clear_retry_flags(bio);
    ssize_t n = read(sock_fd(bio), data, len);
    if (n > 0) {
        *readbytes = static_cast<size_t>(n);
        return 1;
    }
    if (n == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF); // lets OpenSSL tell a cut stream from a closed one
    else if (would_block(errno))
        BIO_set_retry_read(bio);
    return 0;
}

long sock_ctrl(BIO *bio, int cmd, long, void *ptr) noexcept
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
        if (ptr != nullptr)
            *static_cast<int *>(ptr) = sock_fd(bio);
        return sock_fd(bio);
    default:
        return 0;
    }
}

const BIO_METHOD *socket_method()
{
    // Built once and kept for the life of the process.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "orvfetch socket");
        if (m != nullptr && (!BIO_meth_set_write_ex(m, sock_write) || !BIO_meth_set_read_ex(m, sock_read) ||
                             !BIO_meth_set_ctrl(m, sock_ctrl))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Attaches fd to ssl for reading and writing.  Returns 1, or 0.
int attach_socket(SSL *ssl, int fd)
{
    const BIO_METHOD *method = socket_method();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return 0;
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio); // one reference, owned by ssl
    return 1;
}

// Writes a one-line distinguished name on standard error.
void print_name(const char *label, const X509_NAME *name)
{
    char *text = X509_NAME_oneline(name, nullptr, 0);
    fetch_warn("%s: %s", label, text != nullptr ? text : "");
    OPENSSL_free(text);
}

// ---------------------------------------------------------------- context

// One client context serves every connection: loading the trust store
// costs more than a whole handshake.  It is made when the first connection
// needs it and made again when SSL_CERT_FILE or SSL_CERT_DIR has changed
// since.  Each connection holds its own reference, so a replaced context
// lives until its last connection closes.
//
// Threads share the context and the kept sessions; tls_state_lock guards
// process_ctx, kept_sessions and kept_count, and is held only to look up,
// insert or replace them: never across a handshake, a read or the loading
// of a trust store.  Whoever takes the context from process_ctx takes a
// reference under the lock, so a replacement by another thread never frees
// a context still in use.
struct TrustSetting {
    bool set;
    std::string value;

    static TrustSetting from_env(const char *name)
    {
        const char *v = getenv(name);
        return {v != nullptr, v != nullptr ? v : ""};
    }
    bool operator==(const TrustSetting &o) const { return set == o.set && value == o.value; }
};

struct ProcessContext {
    SSL_CTX *ctx = nullptr;
    TrustSetting cert_file, cert_dir;
};
ProcessContext process_ctx;
std::mutex tls_state_lock;

// --------------------------------------------------------------- sessions

// Sessions kept for resumption, one per host name and port, the newest
// last.  A resumed session skips the certificate check, which its first
// handshake passed for that same name; a name never gets another name's
// session.  Bounded: the oldest goes first.
constexpr size_t kTlsSessionsMax = 32;

// A session key, "host:port", held in place: the callback that keeps a
// session runs inside OpenSSL, where nothing may throw.
constexpr size_t kTlsSessionKeyLen = FETCH_URL_HOST_LEN + sizeof ":-2147483648";

struct KeptSession {
    char key[kTlsSessionKeyLen];
    SSL_SESSION *session;
};
KeptSession kept_sessions[kTlsSessionsMax];
size_t kept_count = 0;

void drop_session_at(size_t i)
{
    SSL_SESSION_free(kept_sessions[i].session);
    for (size_t j = i + 1; j < kept_count; j++)
        kept_sessions[j - 1] = std::move(kept_sessions[j]);
    kept_count--;
    kept_sessions[kept_count] = KeptSession{};
}

size_t find_session(const char *key)
{
    for (size_t i = 0; i < kept_count; i++)
        if (strcmp(kept_sessions[i].key, key) == 0)
            return i;
    return kept_count;
}

void forget_session(const char *key)
{
    size_t i = find_session(key);
    if (i < kept_count)
        drop_session_at(i);
}

void forget_all_sessions()
{
    while (kept_count > 0)
        drop_session_at(kept_count - 1);
}

// Where a connection's SSL object keeps its session key (a malloc'd
// string), for the callback that receives sessions (TLS 1.3 tickets arrive
// after the handshake).
int session_key_index()
{
    static int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) noexcept { free(ptr); });
    return index;
}

// OpenSSL hands over each new session here, on whichever thread reads the
// connection.  A copy is kept: freeing a connection that sent no
// close_notify (fetch_close sends none) marks its own session object as not
// resumable.  Returns 0: the reference passed in stays OpenSSL's.
int keep_session(SSL *ssl, SSL_SESSION *session) noexcept
{
    const auto *key = static_cast<const char *>(SSL_get_ex_data(ssl, session_key_index()));
    if (key == nullptr || !SSL_SESSION_is_resumable(session))
        return 0;
    SSL_SESSION *copy = SSL_SESSION_dup(session);
    if (copy == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(tls_state_lock);
    // A connection that outlived its context was verified against trust
    // that no longer holds: its sessions are not kept.  (Its own reference
    // keeps that context alive, so no new one can share its address.)
    if (SSL_get_SSL_CTX(ssl) != process_ctx.ctx) {
        SSL_SESSION_free(copy);
        return 0;
    }
    forget_session(key);
    if (kept_count == kTlsSessionsMax)
        drop_session_at(0);
    KeptSession &kept = kept_sessions[kept_count++];
    snprintf(kept.key, sizeof kept.key, "%s", key);
    kept.session = copy;
    return 0;
}

// OpenSSL 3.0 works out what a certificate's extensions say the first time
// a verification uses it, and later verifications check for that result
// without a lock.  The certificates loaded into the trust store are shared
// by every connection of the context, so that work is done here, before the
// context is shared (which happens under tls_state_lock).
void settle_trust_store(SSL_CTX *ctx)
{
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr || X509_STORE_lock(store) != 1)
        return;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++)
        if (X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(cert, -1, 0);
    X509_STORE_unlock(store);
}

// Returns a new client context with the trust store loaded from the
// default locations, or NULL when OpenSSL cannot make one.
SSL_CTX *new_context()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferLen);
    // The default locations honour SSL_CERT_FILE and SSL_CERT_DIR.  A
    // failure to load them leaves an empty store, which then fails every
    // verification.
    SSL_CTX_set_default_verify_paths(ctx);
    settle_trust_store(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
    ERR_clear_error();
    return ctx;
}

// Returns the process context for the current trust settings with one
// reference for the caller (who frees it with SSL_CTX_free), or NULL when
// OpenSSL cannot make one.  A context is made (and the trust store loaded,
// outside the lock) when there is none or the settings changed; replacing
// the old one drops its sessions and the process's reference to it.
SSL_CTX *acquire_context()
{
    TrustSetting file = TrustSetting::from_env("SSL_CERT_FILE");
    TrustSetting dir = TrustSetting::from_env("SSL_CERT_DIR");
    {
        std::lock_guard<std::mutex> lock(tls_state_lock);
        const ProcessContext &pc = process_ctx;
        if (pc.ctx != nullptr && pc.cert_file == file && pc.cert_dir == dir)
            return SSL_CTX_up_ref(pc.ctx) == 1 ? pc.ctx : nullptr;
    }

    SSL_CTX *made = new_context();
    if (made == nullptr)
        return nullptr;
    SSL_CTX *unused = made; // freed after the lock: the loser of a race, or the replaced context
    SSL_CTX *taken = nullptr;
    {
        std::lock_guard<std::mutex> lock(tls_state_lock);
        ProcessContext &pc = process_ctx;
        if (pc.ctx != nullptr && pc.cert_file == file && pc.cert_dir == dir) {
            // Another thread made one for the same settings meanwhile.
            taken = pc.ctx;
        } else {
            // Sessions were verified against the old trust: they go with it.
            forget_all_sessions();
            unused = std::exchange(pc, ProcessContext{made, std::move(file), std::move(dir)}).ctx;
            taken = made;
        }
        if (SSL_CTX_up_ref(taken) != 1)
            taken = nullptr;
    }
    SSL_CTX_free(unused);
    return taken;
}

// -------------------------------------------------------------- failures

// The failure (category, "<host>: <what>: <reason>").  The error queue goes
// to standard error in verbose mode only.
Status fail_tls(int category, const char *host, const char *what, const char *reason, int verbose)
{
    if (verbose)
        ERR_print_errors_fp(stderr);
    ERR_clear_error();
    return Status::failuref(category, "%s: %s: %s", host, what, reason);
}

// The failure of errno.
Status fail_sys(int verbose)
{
    int err = errno;
    if (verbose)
        ERR_print_errors_fp(stderr);
    ERR_clear_error();
    return Status::from_errno(err);
}

// Why SSL_connect failed with the given SSL_get_error result.
Status fail_handshake(SSL *ssl, int ssl_error, const char *host, int verbose)
{
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return fail_tls(FETCH_E_AUTH, host, "certificate verify failed", X509_verify_cert_error_string(verify),
                        verbose);
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0)
        return fail_sys(verbose);
    const char *reason = nullptr;
    if (unsigned long e = ERR_peek_last_error())
        reason = ERR_reason_error_string(e);
    if (reason == nullptr)
        reason = ssl_error == SSL_ERROR_SYSCALL ? "connection closed by the server" : "unknown error";
    return fail_tls(FETCH_E_PROTO, host, "TLS handshake failed", reason, verbose);
}

// Runs the handshake on the non-blocking socket, every wait in poll under
// one deadline of fetchTimeout seconds for the whole handshake (none when
// fetchTimeout is 0).  Returns success or the failure.
Status run_handshake(FetchConn *conn, const char *host, int verbose)
{
    SSL *ssl = conn->tls_handle;
    timeval deadline{};
    if (fetchTimeout != 0) {
        gettimeofday(&deadline, nullptr);
        deadline.tv_sec += fetchTimeout;
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_connect(ssl);
        if (rc == 1)
            return {};
        int err = SSL_get_error(ssl, rc);
        short events;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else if (err == SSL_ERROR_SYSCALL && errno == EINTR && fetchRestartCalls)
            continue;
        else
            return fail_handshake(ssl, err, host, verbose);

        pollfd pfd{conn->socket_fd, events, 0};
        if (Status waited = fetch_poll_wait(&pfd, 1, fetchTimeout != 0 ? &deadline : nullptr); !waited.ok()) {
            errno = waited.sys_errno();
            return fail_sys(verbose);
        }
    }
}

} // namespace

Status fetch_tls_start(FetchConn *conn, const FetchUrl *url, int verbose)
{
    const char *host = url->host;
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 0)
        return fail_tls(FETCH_E_UNKNOWN, host, "TLS start failed", "SSL library init failed", verbose);

    // A record is started once; starting it again would orphan its objects.
    if (conn->tls_handle != nullptr)
        return fail_tls(FETCH_E_UNKNOWN, host, "TLS start failed", "connection already started", verbose);

    SSL_CTX *ctx = acquire_context();
    if (ctx == nullptr)
        return fail_tls(FETCH_E_MEMORY, host, "TLS start failed", "SSL context creation failed", verbose);
    // The SSL object takes its own reference to the context, so the one
    // handed out here is dropped at once; a context replaced meanwhile by
    // another thread lives on in the SSL objects made from it.
    conn->tls_handle = SSL_new(ctx);
    SSL_CTX_free(ctx);
    SSL *ssl = conn->tls_handle;
    if (ssl == nullptr || !attach_socket(ssl, conn->socket_fd))
        return fail_tls(FETCH_E_MEMORY, host, "TLS start failed", "SSL object creation failed", verbose);
    conn->wait_events = 0;

    // Only the subjectAltName entries name the server: a Common Name that
    // looks like a host name is not taken as one when the certificate has
    // none (that fallback is retired, and browsers refuse it too).  A
    // certificate without a matching entry fails as "hostname mismatch".
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (fetch_host_is_ip_literal(host)) {
        // Server name indication carries names only (RFC 6066); an address
        // is checked against the certificate's IP address entries.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1)
            return fail_tls(FETCH_E_UNKNOWN, host, "TLS start failed", "cannot check the address", verbose);
    } else {
        if (SSL_set_tlsext_host_name(ssl, host) != 1)
            return fail_tls(FETCH_E_UNKNOWN, host, "TLS start failed", "server name indication refused", verbose);
        if (SSL_set1_host(ssl, host) != 1)
            return fail_tls(FETCH_E_UNKNOWN, host, "TLS start failed", "cannot check the host name", verbose);
    }

    // The session key goes with the SSL object; a kept session for the same
    // name and port is offered, as a copy for the same reason keep_session
    // keeps one, when the context is still the process's (the sessions kept
    // are those of the current trust).
    auto *key = static_cast<char *>(malloc(kTlsSessionKeyLen));
    if (key != nullptr)
        snprintf(key, kTlsSessionKeyLen, "%s:%d", host, url->port);
    if (key == nullptr || SSL_set_ex_data(ssl, session_key_index(), key) != 1) {
        free(key);
        return fail_tls(FETCH_E_MEMORY, host, "TLS start failed", "SSL object creation failed", verbose);
    }
    SSL_SESSION *offer = nullptr;
    {
        std::lock_guard<std::mutex> lock(tls_state_lock);
        size_t kept = find_session(key);
        if (ctx == process_ctx.ctx && kept < kept_count)
            offer = SSL_SESSION_dup(kept_sessions[kept].session);
    }
    if (offer != nullptr) {
        SSL_set_session(ssl, offer);
        SSL_SESSION_free(offer);
    }

    // No OpenSSL call blocks: the handshake and all later reads and writes
    // wait in poll, where fetchTimeout bounds them (net/io.cpp).
    int flags = fcntl(conn->socket_fd, F_GETFL);
    if (flags < 0 || fcntl(conn->socket_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail_sys(verbose);

    if (Status handshake = run_handshake(conn, host, verbose); !handshake.ok()) {
        // A session the server no longer takes must not fail the next try.
        std::lock_guard<std::mutex> lock(tls_state_lock);
        forget_session(key);
        return handshake;
    }

    if (!verbose)
        return {};
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    fetch_warn("SSL connection established using %s%s", SSL_CIPHER_get_name(cipher),
               SSL_session_reused(ssl) ? " (session resumed)" : "");
    conn->tls_peer_cert = SSL_get1_peer_certificate(ssl);
    if (conn->tls_peer_cert != nullptr) {
        print_name("Certificate subject", X509_get_subject_name(conn->tls_peer_cert));
        print_name("Certificate issuer", X509_get_issuer_name(conn->tls_peer_cert));
    }
    return {};
}

bool fetch_tls_is_current(const FetchConn *conn)
{
    if (conn->tls_handle == nullptr)
        return true;
    SSL_CTX *ctx = acquire_context();
    bool current = ctx != nullptr && SSL_get_SSL_CTX(conn->tls_handle) == ctx;
    SSL_CTX_free(ctx);
    return current;
}

void fetch_tls_forget(void)
{
    // Moved out whole, so that the text of the trust settings is freed with
    // the context (assigning an empty string would keep its buffer).
    ProcessContext old;
    {
        std::lock_guard<std::mutex> lock(tls_state_lock);
        forget_all_sessions();
        old = std::exchange(process_ctx, ProcessContext{});
    }
    SSL_CTX_free(old.ctx);
}

} // namespace orvfetch
