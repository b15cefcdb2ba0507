// SPDX-License-Identifier: MIT
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace orvtest {
namespace {

// Every error queued by OpenSSL is appended to the message, which also empties the queue for the
// next call.
[[noreturn]] void fail(const std::string &what)
{
    std::string text = what;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    throw std::runtime_error(text);
}

// The X509_free deleter ties the certificate's lifetime to the last shared_ptr copy, which is how
// copies of TestCert share it.
std::shared_ptr<X509> own(X509 *x)
{
    if (x == nullptr)
        fail("X509_new");
    return {x, X509_free};
}

std::shared_ptr<EVP_PKEY> new_key()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr)
        fail("EVP_EC_gen");
    return {key, EVP_PKEY_free};
}

void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    // Both issuer and subject are given, so "hash" can compute the subject key identifier and
    // "keyid:always" can find the issuer's identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        fail("extension " + value);
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so the extension is freed here whether or not the add
    // worked.
    X509_EXTENSION_free(ext);
    if (!ok)
        fail("X509_add_ext");
}

void set_random_serial(X509 *cert)
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        fail("RAND_bytes");
    bytes[0] &= 0x7f; // keep it positive
    BIGNUM *bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    // The serial is written into the certificate's own serial field.
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr)
        fail("serial");
    BN_free(bn);
}

// Builds a certificate for key with the given subject.  issuer_cert and
// issuer_key sign it; both NULL makes it self-signed.
std::shared_ptr<X509> make_cert(EVP_PKEY *key, const std::string &cn, bool is_ca, const CertOptions &opt,
                                X509 *issuer_cert, EVP_PKEY *issuer_key)
{
    auto cert = own(X509_new());
    X509 *x = cert.get();
    // The value 2 selects X.509 v3. Versions count from zero, and v3 is needed for the extensions
    // added below.
    if (!X509_set_version(x, 2))
        fail("X509_set_version");
    set_random_serial(x);
    // Both bounds count from now. With the default not_before of -24 h, the certificate became
    // valid 86400 s ago.
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(opt.not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opt.not_after.count()));
    if (!X509_set_pubkey(x, key))
        fail("X509_set_pubkey");

    X509_NAME *name = X509_get_subject_name(x);
    auto text = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.c_str()); };
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("orvfetch tests"), -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(cn), -1, -1, 0))
        fail("subject name");
    // With no issuer the certificate signs itself, so its issuer name equals its own subject.
    X509 *signer = issuer_cert != nullptr ? issuer_cert : x;
    if (!X509_set_issuer_name(x, X509_get_subject_name(signer)))
        fail("issuer name");

    // The identifier is a hash of the public key, so this step must come after X509_set_pubkey.
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const auto &dns : opt.dns_names)
            san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
        for (const auto &ip : opt.ip_addresses)
            san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
        // With no names at all, no subjectAltName extension is added.
        if (!san.empty())
            add_ext(x, signer, NID_subject_alt_name, san);
    }
    // Only issued certificates point back to their signer's key. A self-signed one has no
    // authority identifier.
    if (issuer_cert != nullptr)
        add_ext(x, signer, NID_authority_key_identifier, "keyid:always");

    // Signing comes last because it covers every field and extension set above. Without
    // issuer_key, the certificate is signed with its own key.
    if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        fail("X509_sign");
    return cert;
}

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    // The pointer refers into the BIO's buffer, so the text is copied into s before the BIO is
    // freed.
    long len = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(len));
    BIO_free(bio);
    return s;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream state is checked after close, so an error while flushing the last bytes is
    // reported too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

std::string TestCert::cert_pem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    // The issuing CA follows the leaf in the output. A self-signed certificate yields a single
    // block.
    if (bio == nullptr || !PEM_write_bio_X509(bio, cert_.get()) ||
        (issuer_ && !PEM_write_bio_X509(bio, issuer_.get())))
        fail("PEM_write_bio_X509");
    return bio_text(bio);
}

std::string TestCert::key_pem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    // With no cipher and no password, the key is written unencrypted.
    if (bio == nullptr || !PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM_write_bio_PrivateKey");
    return bio_text(bio);
}

std::pair<std::string, std::string> TestCert::write_pem(const std::string &dir, const std::string &name) const
{
    std::string crt = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
    write_file(crt, cert_pem());
    write_file(key, key_pem());
    return {crt, key};
}

SSL_CTX *TestCert::server_ctx() const
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        fail("SSL_CTX_new");
    // SSL_CTX_add1_chain_cert takes its own reference, so the context remains usable after this
    // TestCert is gone.
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || SSL_CTX_use_certificate(ctx, cert_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1 ||
        (issuer_ && SSL_CTX_add1_chain_cert(ctx, issuer_.get()) != 1)) {
        // The context is freed before throwing, since the caller never receives it.
        SSL_CTX_free(ctx);
        fail("server context");
    }
    return ctx;
}

TestCa::TestCa(const std::string &common_name)
{
    CertOptions opt;
    // The CA's validity runs from 48 h ago to a year ahead. This covers the leaf defaults (from 24
    // h ago to 30 days ahead), so a leaf fails on its own dates, not the CA's.
    opt.not_before = -std::chrono::hours(48);
    opt.not_after = std::chrono::hours(24 * 365);
    ca_.key_ = new_key();
    ca_.cert_ = make_cert(ca_.key_.get(), common_name, true, opt, nullptr, nullptr);
}

TestCert TestCa::issue(const CertOptions &options) const
{
    TestCert leaf;
    leaf.key_ = new_key();
    // The CA's key signs the leaf, and the CA's subject becomes its issuer name.
    leaf.cert_ = make_cert(leaf.key_.get(), options.common_name, false, options, ca_.cert(), ca_.key());
    // The CA's X509 is shared, not copied, and it is what cert_pem() and server_ctx() send as the
    // chain.
    leaf.issuer_ = ca_.cert_;
    return leaf;
}

TestCert TestCa::self_signed(const CertOptions &options)
{
    TestCert leaf;
    leaf.key_ = new_key();
    // issuer_ stays empty, so this certificate is sent with no chain.
    leaf.cert_ = make_cert(leaf.key_.get(), options.common_name, false, options, nullptr, nullptr);
    return leaf;
}

std::string TestCa::write_pem(const std::string &path) const
{
    // Only the CA certificate is written; its key stays in memory.
    write_file(path, ca_.cert_pem());
    return path;
}

} // namespace orvtest
