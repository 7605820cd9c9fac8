#include "snapshot.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

namespace korvelith_lib::secrets::snapshot {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'L', 'T', 'S', 'N', 'A', 'P'};
constexpr unsigned char kVersion = 1;
constexpr std::string_view kDamaged = "vault file is damaged";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void put_u32(std::string& out, std::size_t n) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Reads length-prefixed fields of the decrypted payload.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& n) {
    if (data_.size() < 4) return false;
    n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool bytes(std::string_view& out) {
    std::uint32_t n = 0;
    if (!u32(n) || data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool done() const { return data_.empty(); }

 private:
  std::string_view data_;
};

}  // namespace

std::expected<GuardedKey, std::string> GuardedKey::from(std::span<const unsigned char> bytes) {
  if (!sodium_ready()) return std::unexpected(std::string("the cryptography library did not start"));
  if (bytes.size() != kKeyBytes) return std::unexpected(std::string("invalid key length"));
  auto* key = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
  if (key == nullptr) return std::unexpected(std::string("no guarded memory for the vault key"));
  std::memcpy(key, bytes.data(), kKeyBytes);
  sodium_mprotect_readonly(key);
  return GuardedKey(key);
}

GuardedKey::~GuardedKey() {
  // sodium_free wipes the memory before releasing it.
  if (key_ != nullptr) sodium_free(key_);
}

Client& Store::client(std::string_view name) {
  auto it = clients.find(name);
  if (it == clients.end()) it = clients.emplace(std::string(name), Client{}).first;
  return it->second;
}

std::size_t Store::payload_bytes() const {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  std::size_t total = 0;
  auto add = [&](std::size_t n) { total = n > kMax - total ? kMax : total + n; };
  for (const auto& [ns, client] : clients)
    for (const auto& [id, value] : client) {
      add(id.size());
      add(value.size());
    }
  return total;
}

std::expected<Header, std::string> read_header(std::string_view file) {
  if (file.size() < kHeaderBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      std::memcmp(file.data(), kMagic, sizeof kMagic) != 0 ||
      static_cast<unsigned char>(file[8]) != kVersion)
    return std::unexpected(std::string(kDamaged));
  auto store = static_cast<unsigned char>(file[9]);
  if (store != static_cast<unsigned char>(KeyStore::Keyring) &&
      store != static_cast<unsigned char>(KeyStore::KeyFile))
    return std::unexpected(std::string(kDamaged));
  Header header{static_cast<KeyStore>(store), {}};
  std::memcpy(header.nonce.data(), file.data() + 10, kNonceBytes);
  return header;
}

std::expected<Store, std::string> open(std::string_view file, const GuardedKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("the cryptography library did not start"));
  auto header = read_header(file);
  if (!header) return std::unexpected(header.error());
  const auto* ad = reinterpret_cast<const unsigned char*>(file.data());
  const auto* cipher = ad + kHeaderBytes;
  const std::size_t cipher_len = file.size() - kHeaderBytes;
  std::string plain(cipher_len - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, cipher, cipher_len, ad,
          kHeaderBytes, header->nonce.data(), key.data()) != 0) {
    korvelith_core::secure_zero(plain);
    return std::unexpected(std::string("vault cannot be opened: wrong key or damaged file"));
  }
  plain.resize(plain_len);

  Store store;
  Reader in(plain);
  bool ok = true;
  std::uint32_t clients = 0;
  ok = in.u32(clients);
  for (std::uint32_t c = 0; ok && c < clients; ++c) {
    std::string_view name;
    std::uint32_t entries = 0;
    ok = in.bytes(name) && in.u32(entries);
    Client* client = ok ? &store.client(name) : nullptr;
    for (std::uint32_t e = 0; ok && e < entries; ++e) {
      std::string_view id, value;
      ok = in.bytes(id) && in.bytes(value);
      if (ok) client->insert_or_assign(std::string(id), korvelith_core::SecretString(value));
    }
  }
  ok = ok && in.done();
  korvelith_core::secure_zero(plain);
  // Authenticated but unparsable: written by something that is not this vault.
  if (!ok) return std::unexpected(std::string(kDamaged));
  return store;
}

std::expected<std::string, std::string> seal(const Store& store, KeyStore key_store,
                                             const GuardedKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("the cryptography library did not start"));
  // Sized exactly up front: a growing buffer would leave unwiped copies behind.
  std::size_t size = 4;
  for (const auto& [name, client] : store.clients) {
    size += 8 + name.size();
    for (const auto& [id, value] : client) size += 8 + id.size() + value.size();
  }
  std::string plain;
  plain.reserve(size);
  put_u32(plain, store.clients.size());
  for (const auto& [name, client] : store.clients) {
    put_u32(plain, name.size());
    plain += name;
    put_u32(plain, client.size());
    for (const auto& [id, value] : client) {
      put_u32(plain, id.size());
      plain += id;
      put_u32(plain, value.size());
      plain += value.view();
    }
  }

  std::string file(kHeaderBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(out, kMagic, sizeof kMagic);
  out[8] = kVersion;
  out[9] = static_cast<unsigned char>(key_store);
  randombytes_buf(out + 10, kNonceBytes);
  unsigned long long cipher_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kHeaderBytes, &cipher_len,
                                             reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), out, kHeaderBytes, nullptr, out + 10,
                                             key.data());
  korvelith_core::secure_zero(plain);
  file.resize(kHeaderBytes + cipher_len);
  return file;
}

}  // namespace korvelith_lib::secrets::snapshot
