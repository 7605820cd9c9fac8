#pragma once

// The vault's file format: a short clear header (magic, version, which store holds the
// key, nonce) followed by the namespaces' entries sealed with XChaCha20-Poly1305 under
// the 32-byte vault key; the header is authenticated with the entries. Only the key
// opens it; a wrong key and a damaged file are both refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "korvelith_core/secret.hpp"

namespace korvelith_lib::secrets::snapshot {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;

// Where the vault key is kept; recorded in the file's header.
enum class KeyStore : std::uint8_t { Keyring = 1, KeyFile = 2 };

// The key in memory the system never swaps out, readable only while in use and
// wiped when freed.
class GuardedKey {
 public:
  // Copies exactly kKeyBytes bytes; a failure to get guarded memory is an error text.
  static std::expected<GuardedKey, std::string> from(std::span<const unsigned char> bytes);
  GuardedKey(GuardedKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  GuardedKey& operator=(GuardedKey&&) = delete;
  GuardedKey(const GuardedKey&) = delete;
  ~GuardedKey();
  const unsigned char* data() const { return key_; }

 private:
  explicit GuardedKey(unsigned char* key) : key_(key) {}
  unsigned char* key_;
};

// One namespace: id -> value, both compared byte for byte.
using Client = std::map<std::string, korvelith_core::SecretString, std::less<>>;

struct Store {
  std::map<std::string, Client, std::less<>> clients;  // by namespace name

  // The named client, created empty when absent.
  Client& client(std::string_view name);
  // All ids plus all values, saturating.
  std::size_t payload_bytes() const;
};

struct Header {
  KeyStore key_store;
  std::array<unsigned char, kNonceBytes> nonce;
};
inline constexpr std::size_t kHeaderBytes = 8 + 1 + 1 + kNonceBytes;

// Reads the clear header ("vault file is damaged" when it is not one of ours).
std::expected<Header, std::string> read_header(std::string_view file);

// Decrypts and parses a vault file.
std::expected<Store, std::string> open(std::string_view file, const GuardedKey& key);

// Seals the store into the bytes of a vault file with a fresh nonce.
std::expected<std::string, std::string> seal(const Store& store, KeyStore key_store,
                                             const GuardedKey& key);

}  // namespace korvelith_lib::secrets::snapshot
