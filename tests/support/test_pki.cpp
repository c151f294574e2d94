/*
 * Builds a throw-away PKI with OpenSSL: a self-signed P-256 CA and a localhost server certificate
 * signed by it, all returned as PEM text. make_test_pki generates both keys, then calls make_cert
 * twice, once with no issuer for the root and once with the CA as issuer. It then writes each
 * object through a memory BIO. Every OpenSSL object is held by a Ptr with the Free deleter, so a
 * failed check, which throws, still frees everything made so far.
 */
#include "support/test_pki.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace arv::test {
namespace {

// One overload per OpenSSL type lets a single deleter serve every Ptr alias.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Turns an OpenSSL failure into an exception that names the failing step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Ptr<EVP_PKEY> make_key() {
  // Returns null on failure, which check turns into a throw.
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Supplying issuer and subject lets extensions that read them, such as key identifiers, resolve.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext stores its own copy, so ext still frees the one made here.
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Ptr<X509> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Ptr<X509> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 means X.509 version 3, which the extensions below require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  Ptr<BIGNUM> serial(BN_new());
  // A random 64-bit serial number.
  check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  // Valid from one hour (3600 s) before now to seven days (604800 s) after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: it names itself as issuer and signs with its
  // own key.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  if (issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  } else {
    // Root: a CA that may sign certificates and CRLs. Its subject key identifier is what the
    // leaf's authority key identifier refers to.
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  // The leaf is signed with the CA key, and the root with its own key.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // write must return 1, as the PEM_write_bio functions do on success.
  check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // The memory buffer is not null-terminated, so the length is used. The string copies the data
  // before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestPki make_test_pki() {
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), "Arvelune Test CA", nullptr, nullptr);
  auto key = make_key();
  // Made after the CA, because it needs both the CA certificate and the CA key.
  auto cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get());
  TestPki pki;
  pki.ca_cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  pki.server_cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  pki.server_key_pem = to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

}  // namespace arv::test
