// SPDX-License-Identifier: MIT
// A certificate authority made at run time for TLS tests.
//
// Keys are EC P-256 (fast to generate, accepted by OpenSSL, nginx and squid).
// Typical use:
//
//     orvtest::TestCa ca;                                   // the trusted CA
//     orvtest::TestCert leaf = ca.issue({.dns_names = {"localhost"},
//                                        .ip_addresses = {"127.0.0.1"}});
//     orvtest::TempDir dir;
//     std::string ca_file = ca.write_pem(dir.path() + "/ca.pem");
//     orvtest::ScopedEnv trust("SSL_CERT_FILE", ca_file);   // client trusts ca
//     orvtest::LoopbackServer server(handler, {.tls = &leaf});
//
// Every object owns its OpenSSL objects; copies share them.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

// What goes into a certificate.  Validity is relative to the moment of issue:
// an expired certificate has both offsets negative, one not yet valid has
// both positive.
struct CertOptions {
    std::string common_name = "localhost";
    std::vector<std::string> dns_names = {};    // subjectAltName DNS entries
    std::vector<std::string> ip_addresses = {}; // subjectAltName IP entries, "127.0.0.1" or "::1"
    std::chrono::seconds not_before = -std::chrono::hours(24);
    std::chrono::seconds not_after = std::chrono::hours(24 * 30);
};

// A certificate with its private key and the chain a server sends after it
// (the issuing CA; empty for a self-signed certificate).
class TestCert {
public:
    X509 *cert() const { return cert_.get(); }
    EVP_PKEY *key() const { return key_.get(); }

    std::string cert_pem() const; // the certificate followed by its chain
    std::string key_pem() const;  // PKCS#8, unencrypted

    // Writes <dir>/<name>.crt (certificate and chain) and <dir>/<name>.key.
    // Returns the two paths; throws std::runtime_error when a write fails.
    std::pair<std::string, std::string> write_pem(const std::string &dir, const std::string &name) const;

    // Returns a new server context presenting this certificate and chain
    // (TLS 1.2 and up).  The caller frees it with SSL_CTX_free.
    SSL_CTX *server_ctx() const;

private:
    friend class TestCa;
    std::shared_ptr<X509> cert_;
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> issuer_; // NULL when self-signed
};

// A self-signed CA certificate with its key.  Two instances are unrelated:
// a client that trusts one rejects certificates issued by the other.
class TestCa {
public:
    explicit TestCa(const std::string &common_name = "orvfetch test CA");

    // Issues a server certificate (serverAuth) signed by this CA.
    TestCert issue(const CertOptions &options) const;

    // Returns a server certificate signed by its own key, with no CA behind it.
    static TestCert self_signed(const CertOptions &options);

    X509 *cert() const { return ca_.cert(); }
    std::string cert_pem() const { return ca_.cert_pem(); }

    // Writes the CA certificate to path (for SSL_CERT_FILE or a server's
    // client-CA file).  Returns path; throws std::runtime_error on failure.
    std::string write_pem(const std::string &path) const;

private:
    TestCert ca_;
};

} // namespace orvtest
