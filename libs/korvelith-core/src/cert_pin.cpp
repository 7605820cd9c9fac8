/*
 * Ties a TLS context to one expected server certificate, with the ordinary chain and host checks
 * as the fallback. require() stores pin and host in the context's ex-data and installs verify(),
 * which hashes the peer's leaf during the handshake and compares it with the stored pin. The
 * context owns the stored check and frees it through free_check.
 */
#include "korvelith_core/cert_pin.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>

#include "korvelith_core/base64.hpp"

namespace korvelith_core::cert_pin {
namespace {

struct Check {
  std::string pin;
  std::string host;
};

void free_check(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Check*>(ptr); }

int check_index() {
  // The slot is reserved once per process; a second reservation would give another index, under
  // which the stored check is not found.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_check);
  return index;
}

bool is_ip(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int verify(X509_STORE_CTX* store, void* arg) {
  const auto* check = static_cast<const Check*>(arg);
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len > 0) {
      std::string pin = pin_of(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
      if (same_pin(pin, check->pin)) {
        // A matching pin settles the handshake here: neither the chain nor the host is looked at,
        // so a self-signed leaf passes.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
  }
  if (!check->host.empty()) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    // Addresses and names are matched against different entries of a certificate, so each kind of
    // host needs its own setter.
    bool set = is_ip(check->host) ? X509_VERIFY_PARAM_set1_ip_asc(param, check->host.c_str()) == 1
                                  : X509_VERIFY_PARAM_set1_host(param, check->host.c_str(), check->host.size()) == 1;
    if (!set) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
  }
  return X509_verify_cert(store) == 1 ? 1 : 0;
}

}  // namespace

std::string pin_of(std::string_view der) {
  // The digest covers the whole DER certificate, so a renewed one has a new pin even when its key
  // is unchanged.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool same_pin(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void require(SSL_CTX* ctx, std::string pin, std::string host) {
  auto* check = new Check{std::move(pin), std::move(host)};
  // A context checked twice keeps only the newest check; the older one is freed here.
  if (auto* old = static_cast<Check*>(SSL_CTX_get_ex_data(ctx, check_index()))) delete old;
  SSL_CTX_set_ex_data(ctx, check_index(), check);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify, check);
}

}  // namespace korvelith_core::cert_pin
