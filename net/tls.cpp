// Switching a connection to TLS.
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

int sock_write(BIO *bio, const char *data, size_t len, size_t *written)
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

int sock_read(BIO *bio, char *data, size_t len, size_t *readbytes)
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

long sock_ctrl(BIO *bio, int cmd, long, void *ptr)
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

bool is_ip_literal(const char *host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Prints a one-line distinguished name on standard output.
void print_name(const char *label, const X509_NAME *name)
{
    char *text = X509_NAME_oneline(name, nullptr, 0);
    printf("%s: %s\n", label, text != nullptr ? text : "");
    OPENSSL_free(text);
}

} // namespace

extern "C" {

int fetch_tls_start(FetchConn *conn, const FetchUrl *url, int verbose)
{
    if (OPENSSL_init_ssl(0, nullptr) == 0) {
        fprintf(stderr, "SSL library init failed\n");
        return -1;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    // A record is started once; starting it again would orphan its objects.
    if (conn->tls_context != nullptr || conn->tls_handle != nullptr) {
        fprintf(stderr, "SSL context creation failed\n");
        return -1;
    }
    conn->tls_method = TLS_client_method();
    conn->tls_context = SSL_CTX_new(conn->tls_method);
    if (SSL_CTX *ctx = conn->tls_context) {
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferLen);
        // The default locations honour SSL_CERT_FILE and SSL_CERT_DIR.  A
        // failure to load them leaves an empty store, which then fails
        // every verification.
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        conn->tls_handle = SSL_new(ctx);
    }
    SSL *ssl = conn->tls_handle;
    if (ssl == nullptr || !attach_socket(ssl, conn->socket_fd)) {
        ERR_clear_error();
        fprintf(stderr, "SSL context creation failed\n");
        return -1;
    }
    conn->wait_events = 0;

    const char *host = url->host;
    if (is_ip_literal(host)) {
        // Server name indication carries names only (RFC 6066); an address
        // is checked against the certificate's IP address entries.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1) {
            ERR_print_errors_fp(stderr);
            return -1;
        }
    } else {
        if (SSL_set_tlsext_host_name(ssl, host) != 1) {
            ERR_clear_error();
            fprintf(stderr, "TLS server name indication extension failed for host %s\n", host);
            return -1;
        }
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host) != 1) {
            ERR_print_errors_fp(stderr);
            return -1;
        }
    }

    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        long verify = SSL_get_verify_result(ssl);
        ERR_print_errors_fp(stderr);
        // The queued error only says that verification failed; say why.
        if (verify != X509_V_OK)
            fprintf(stderr, "SSL certificate verification failed: %s\n", X509_verify_cert_error_string(verify));
        return -1;
    }

    // From now on no OpenSSL call blocks: reads and writes wait in poll,
    // where fetchTimeout bounds them (net/io.cpp).
    int flags = fcntl(conn->socket_fd, F_GETFL);
    if (flags < 0 || fcntl(conn->socket_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "SSL connection setup failed: %s\n", strerror(errno));
        return -1;
    }

    if (!verbose)
        return 0;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    fprintf(stderr, "SSL connection established using %s\n", SSL_CIPHER_get_name(cipher));
    conn->tls_peer_cert = SSL_get1_peer_certificate(ssl);
    if (conn->tls_peer_cert != nullptr) {
        print_name("Certificate subject", X509_get_subject_name(conn->tls_peer_cert));
        print_name("Certificate issuer", X509_get_issuer_name(conn->tls_peer_cert));
    }
    return 0;
}
}
