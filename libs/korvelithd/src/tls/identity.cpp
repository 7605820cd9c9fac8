// The identity's generation, its files and the two TLS configurations made from pins and
// keys.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>

#include <system_error>

#include "korvelithd/tls.hpp"
#include "text_file.hpp"

namespace korvelithd::tls {
namespace {

namespace atomic_file = korvelith_core::atomic_file;

// The newest queued OpenSSL error as text (the queue is emptied).
std::string openssl_error() {
  // ERR_get_error hands out the oldest entry first, so the loop keeps the last one it sees.
  // Emptying the queue also stops a leftover from being reported for a later, unrelated failure.
  unsigned long code = ERR_get_error();
  unsigned long next;
  while ((next = ERR_get_error()) != 0) code = next;
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The free function is a template argument, so the deleter holds no data and the smart pointers
// below stay as small as raw ones.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Given a null pointer, the i2d functions allocate the output themselves. That buffer belongs to
// OpenSSL's allocator, so it is copied into the string and released with OPENSSL_free. A length of
// zero or less means the encoding failed.
template <class T, int (*I2d)(const T*, unsigned char**)>
std::optional<std::string> der_of(T* object) {
  unsigned char* out = nullptr;
  int len = I2d(object, &out);
  if (len <= 0) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string os_text(int error) { return korvelith_core::fsguard::io_text({error, std::system_category()}); }

// The stored ALPN list of a server context, in wire form, freed with the context.
void free_alpn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }
// One slot number for the whole process, reserved on first use together with free_alpn, which
// deletes the list when its context is freed.
int alpn_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_alpn);
  return index;
}

// The server's list is passed first, so its order wins: with "h2" before "http/1.1" here, a client
// offering both the other way round still gets "h2". With nothing in common the handshake goes on
// without a protocol.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, bytes_of(*wire), static_cast<unsigned int>(wire->size()), in, in_len) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<Identity, std::string> Identity::from_der(std::string certificate, std::string private_key) {
  Identity id{std::move(certificate), std::move(private_key), {}};
  // Taken from the member, as the parameter has just been moved from.
  id.pin = pin_of(id.certificate);
  // The configuration is built only as a test and thrown away: it fails if either part does not
  // parse or the key does not belong to the certificate.
  if (auto config = id.server_config(); !config) return std::unexpected(config.error());
  return id;
}

std::expected<Identity, std::string> Identity::generate() {
  auto fail = [](std::string_view) { return std::unexpected("certificate: " + openssl_error()); };
  Key key(EVP_EC_gen("P-384"));
  if (!key) return fail("key");
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("new");
  Bn serial(BN_new());
  // A positive random 127-bit serial, as certificate profiles ask.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail("serial");
  // UTCTime for 1975, GeneralizedTime for 4096: the setter picks the form each needs.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return fail("validity");
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("key");
  // The name belongs to the certificate and must not be freed. Setting it as the issuer too makes
  // the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(kCommonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes_of(cn), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return fail("name");
  std::string names = "DNS:localhost,DNS:" + std::string(kLocalName);
  Ext san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str()));
  // X509_add_ext stores its own copy, so the extension here is still freed by its pointer.
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return fail("names");
  // Signing comes last because the signature covers every field set above. It returns the
  // signature's length, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha384()) <= 0) return fail("sign");

  auto cert_der = der_of<X509, i2d_X509>(cert.get());
  // The key is wrapped as PKCS#8 because that is the form server_config reads back.
  P8 p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return fail("pkcs8");
  auto key_der = der_of<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(p8.get());
  if (!cert_der || !key_der) return fail("der");
  // A new identity passes through the same check as one loaded from disk.
  return from_der(std::move(*cert_der), std::move(*key_der));
}

std::expected<Identity, std::string> Identity::load_or_create(const std::filesystem::path& folder,
                                                              std::string_view name) {
  const std::filesystem::path cert_path = folder / (std::string(name) + ".crt");
  const std::filesystem::path key_path = folder / (std::string(name) + ".key");
  auto cert = detail::read_bytes(cert_path);
  auto key = detail::read_bytes(key_path);
  // The stored pair is used only if both files can be read and fit together. Otherwise, even if
  // just one is missing, both are replaced, and the pin changes with them.
  if (cert && key)
    if (auto id = from_der(std::move(*cert), std::move(*key))) return id;
  auto id = generate();
  if (!id) return id;
  if (auto made = atomic_file::ensure_dir(folder, atomic_file::Mode::Private); !made)
    return std::unexpected(folder.string() + ": " +
                           (made.error().error ? os_text(made.error().error) : made.error().message));
  // The key goes first. If the daemon stops between the two writes, a new key lies beside an old
  // certificate or none; from_der refuses such a pair, and the next call makes a fresh one.
  if (auto ok = write_private(key_path, id->private_key); !ok) return std::unexpected(ok.error());
  if (auto ok = write_private(cert_path, id->certificate); !ok) return std::unexpected(ok.error());
  return id;
}

std::expected<ServerConfig, std::string> Identity::server_config(const std::vector<std::string>& alpn) const {
  auto refuse = [] { return std::unexpected("tls key: " + openssl_error()); };
  ServerConfig config;
  try {
    config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("tls key: ") + e.what());
  }
  SSL_CTX* ctx = config->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  const unsigned char* p = bytes_of(certificate);
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
  // d2i moves p past what it has parsed. Ending anywhere but at the last byte means trailing data,
  // which is refused; the error queue may then be empty and the text read "unknown error".
  if (!cert || p != bytes_of(certificate) + certificate.size()) return refuse();
  const unsigned char* q = bytes_of(private_key);
  P8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(private_key.size())));
  if (!p8 || q != bytes_of(private_key) + private_key.size()) return refuse();
  Key key(EVP_PKCS82PKEY(p8.get()));
  // The context takes its own references, so the local pointers may let go at the end of the
  // function. The last call catches a key that belongs to another certificate.
  if (!key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return refuse();

  auto* wire = new std::string;
  for (const std::string& proto : alpn) {
    // The wire form gives each name a one-byte length, so only 1 to 255 bytes fit and other names
    // are left out. "h2" becomes the byte 2 followed by the two letters.
    if (proto.empty() || proto.size() > 255) continue;
    wire->push_back(static_cast<char>(proto.size()));
    *wire += proto;
  }
  // From here the context owns the list, even an empty one. The callback is set only when there is
  // something to choose from.
  SSL_CTX_set_ex_data(ctx, alpn_index(), wire);
  if (!wire->empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, wire);
  return config;
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes) {
  // "a.key" and "a.crt" both become "a.tmp", so the two files of one identity must be written one
  // after the other, as load_or_create does.
  const std::filesystem::path tmp = std::filesystem::path(path).replace_extension("tmp");
  atomic_file::WriteOptions options{.mode = atomic_file::Mode::Private, .temp_name = tmp.filename().string()};
  auto ok = atomic_file::write(path, bytes, options);
  if (ok) return {};
  const auto& e = ok.error();
  std::string why = e.error ? os_text(e.error) : e.message;
  // The wording of the error decides which path is named: the temporary file if it could not be
  // created, the target if it could not be replaced. Other failures carry no path.
  if (e.message.starts_with("cannot create")) return std::unexpected(tmp.string() + ": " + why);
  if (e.message.starts_with("cannot replace")) return std::unexpected(path.string() + ": " + why);
  return std::unexpected(why);
}

std::shared_ptr<asio::ssl::context> pinned_client_config(std::string pin) {
  // Failing to make the context throws here, whereas server_config turns that into an error text.
  auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // The system's trust store, for certificates that do not carry the pin.
  SSL_CTX_set_default_verify_paths(ctx);
  korvelith_core::cert_pin::require(ctx, std::move(pin));
  return config;
}

}  // namespace korvelithd::tls
