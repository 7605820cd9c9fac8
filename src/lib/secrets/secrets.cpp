/*
 * Keeps small secrets in one sealed vault file, grouped by namespace. The coroutine operate hands
 * its work to rt::blocking, while VaultSecretStore calls operate_blocking directly; both end in
 * vault_operation, which runs under the process mutex and a lock on vault.lock. There the key is
 * fetched from the keyring or a key file, the snapshot is opened, changed in memory and written
 * back whole by save. A Get leaves the decrypted entries in a cache that later Gets use while the
 * file's fingerprint is unchanged. A new key is made only while no vault exists.
 */
#include "korvelith_lib/secrets/secrets.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_native/keyring.hpp"
#include "core/uuid.hpp"
#include "snapshot.hpp"

namespace korvelith_lib::secrets {

namespace fs = std::filesystem;
using korvelith_core::SecretString;
using snapshot::GuardedKey;
using snapshot::KeyStore;

namespace {

constexpr std::string_view kPrefix = "Secure credential storage: ";
constexpr std::string_view kNotRegular = "vault path is not a regular file";
constexpr std::string_view kTooLarge = "vault exceeds the size limit";
constexpr std::string_view kKeyFileName = "vault.key";

template <typename T>
using Expected = std::expected<T, std::string>;

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// What identifies one written state of the vault file. The nonce in the header is fresh
// for every save, so a rewrite is seen even when the file system reuses the inode number
// and the new file has the old size and time stamp.
struct Fingerprint {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  // Stays all zero when the file is shorter than a header; the other fields still take part in the
  // comparison.
  std::array<unsigned char, snapshot::kNonceBytes> nonce{};
  bool operator==(const Fingerprint&) const = default;
};

// The decrypted entries of every namespace, valid while the vault file still has the
// fingerprint it had when they were read.
struct ReadCache {
  std::map<std::pair<Namespace, std::string>, SecretString, std::less<>> values;
  Fingerprint fingerprint;

  // A missing entry gives an empty optional, not an error. The UTF-8 check is made here, on
  // reading, so an entry with other bytes can sit in the vault and fails only when it is asked
  // for.
  Result get(Namespace ns, std::string_view id) const {
    auto it = values.find(std::pair<Namespace, std::string>(ns, std::string(id)));
    if (it == values.end()) return std::optional<std::string>();
    std::string_view value = it->second.view();
    if (!korvelith_core::utf8::valid(value)) return std::unexpected(error("credential is not UTF-8"));
    return std::optional<std::string>(std::string(value));
  }
};

// The process-wide vault mutex and the data it guards.
struct Vault {
  std::mutex mutex;
  std::optional<ReadCache> cache;
  // Not owned. Null means the system keyring; use_keyring sets it, and the object must live as
  // long as it is set here.
  korvelith_native::keyring::Keyring* keyring = nullptr;
};

Vault& vault_state() {
  static Vault vault;
  return vault;
}

// Reads the shared state without locking. The caller already holds the vault mutex, which is not
// recursive, so locking here would deadlock.
korvelith_native::keyring::Keyring& keyring() {
  auto* k = vault_state().keyring;
  return k != nullptr ? *k : korvelith_native::keyring::system_keyring();
}

// Absent (nothing), present (its size), or refused.
Expected<std::optional<off_t>> regular_exists(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a symlink, even a dangling one, is refused as not regular and
  // is not taken for an absent vault.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<off_t>();
    return std::unexpected(errno_text("vault", errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxVaultFileBytes)
    return std::unexpected(std::string(kTooLarge));
  // An empty file gives an optional holding 0, which still tests as true: it counts as a present
  // vault, and no new one is made over it.
  return std::optional<off_t>(st.st_size);
}

// Returns a raw descriptor that the caller must close; the callers hand it to an fsguard::File at
// once. The mode matters only together with O_CREAT.
Expected<int> open_regular_nofollow(const fs::path& path, int flags, mode_t mode = 0) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put at this path; the fstat below then
  // refuses it. O_NOFOLLOW makes a symlink as the last path component fail with ELOOP.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string(kNotRegular));
    return std::unexpected(errno_text(path.filename().string(), errno));
  }
  struct stat st {};
  // The type is checked on the open descriptor, so the answer is about the very file that will be
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegular));
  }
  return fd;
}

// Reads a whole vault-like file (the vault, a temporary snapshot, the key file).
Expected<std::string> read_file(const fs::path& path, std::size_t limit) {
  auto fd = open_regular_nofollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  korvelith_core::fsguard::File guard(*fd);
  std::string bytes;
  char buf[65536];
  // Clears the stack buffer on every way out of the function, early error returns included.
  struct Wipe {
    char* data;
    std::size_t size;
    ~Wipe() { korvelith_core::secure_zero(data, size); }
  } wipe{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(guard.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("read vault", errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so the limit holds even if the file grows while it is read. A file
    // of exactly the limit passes; with a limit of 4096, a 5000-byte file is refused after its
    // first chunk.
    if (bytes.size() > limit) return std::unexpected(std::string(kTooLarge));
  }
  return bytes;
}

Expected<Fingerprint> fingerprint(const fs::path& path) {
  auto fd = open_regular_nofollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  korvelith_core::fsguard::File guard(*fd);
  struct stat st {};
  if (::fstat(guard.fd(), &st) != 0) return std::unexpected(errno_text("vault", errno));
  char header[snapshot::kHeaderBytes];
  // pread takes the header from offset 0 without decrypting anything, so checking the cache needs
  // no key.
  ssize_t n = ::pread(guard.fd(), header, sizeof header, 0);
  if (n < 0) return std::unexpected(errno_text("read vault", errno));
  Fingerprint fp;
  fp.inode = st.st_ino;
  fp.size = st.st_size;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
  fp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (static_cast<std::size_t>(n) == sizeof header)
    std::memcpy(fp.nonce.data(), header + snapshot::kHeaderBytes - snapshot::kNonceBytes,
                snapshot::kNonceBytes);
  return fp;
}

// Used only while there is no vault; an existing one names its key store in its header. An unset
// variable means the keyring, and a spelling such as "File" is an error, not a fallback.
Expected<KeyStore> configured_key_store() {
  const char* value = std::getenv(kKeyStoreSetting);
  std::string_view v = value != nullptr ? value : "";
  if (v.empty() || v == "keyring") return KeyStore::Keyring;
  if (v == "file") return KeyStore::KeyFile;
  return std::unexpected(std::string(kKeyStoreSetting) + " must be \"keyring\" or \"file\"");
}

Expected<GuardedKey> guard(const SecretString& bytes, std::string_view invalid) {
  // The length must match exactly and nothing is trimmed, so a key file with an added newline is
  // refused.
  if (bytes.size() != snapshot::kKeyBytes) return std::unexpected(std::string(invalid));
  auto key = GuardedKey::from(std::span(reinterpret_cast<const unsigned char*>(bytes.view().data()),
                                        bytes.size()));
  if (!key) return std::unexpected(key.error());
  return std::move(*key);
}

// The key of a vault kept in the keyring; made (once) when there is no vault yet.
Expected<GuardedKey> keyring_key(bool vault_exists) {
  auto& ring = keyring();
  auto found = ring.read(kKeyringService, kKeyringAccount);
  if (!found) {
    // The hint about the setting is left out here: an existing vault follows its header, so
    // changing the setting would not help.
    if (vault_exists) return std::unexpected(found.error().message);
    return std::unexpected(found.error().message + " (on a computer without a keyring, set " +
                           kKeyStoreSetting + "=file to keep the vault key in a file)");
  }
  if (!*found) {
    // Making a new key here would not open the existing vault, so the loss is reported and the
    // keyring is left as it was.
    if (vault_exists)
      return std::unexpected(std::string(
          "vault key is missing from the OS credential store; restore it to unlock existing "
          "credentials"));
    unsigned char fresh[snapshot::kKeyBytes];
    randombytes_buf(fresh, sizeof fresh);
    auto stored = ring.write(kKeyringService, kKeyringAccount, "Korvelith secret vault key",
                             std::span<const unsigned char>(fresh));
    if (!stored) {
      korvelith_core::secure_zero(fresh, sizeof fresh);
      return std::unexpected(stored.error().message);
    }
    // The key is read back before anything is sealed with it. If the keyring accepted the write
    // but did not keep it, the vault would be unreadable at the next start.
    auto back = ring.read(kKeyringService, kKeyringAccount);
    // The size is compared first, because sodium_memcmp reads the full key length from both sides.
    bool same = back && *back && (*back)->size() == sizeof fresh &&
                sodium_memcmp((*back)->view().data(), fresh, sizeof fresh) == 0;
    korvelith_core::secure_zero(fresh, sizeof fresh);
    if (!back) return std::unexpected(back.error().message);
    if (!same) return std::unexpected(std::string("OS credential store did not retain the vault key"));
    found = std::move(back);
  }
  return guard(**found, "invalid vault key in the OS credential store; restore the original key");
}

// The key of a vault whose owner chose a key file over the keyring.
Expected<GuardedKey> key_file_key(const fs::path& folder, bool vault_exists) {
  const fs::path path = folder / kKeyFileName;
  struct stat st {};
  // Only ENOENT may lead to a new key. A dangling symlink is found by lstat, so it goes on to
  // read_file and is refused there.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_text("vault key file", errno));
    if (vault_exists)
      return std::unexpected(
          std::string("vault key file is missing; restore it to unlock existing credentials"));
    unsigned char fresh[snapshot::kKeyBytes];
    randombytes_buf(fresh, sizeof fresh);
    auto written = korvelith_core::atomic_file::write(
        path, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh),
        korvelith_core::atomic_file::Mode::Private);
    korvelith_core::secure_zero(fresh, sizeof fresh);
    if (!written) return std::unexpected(written.error().message);
  }
  // A key just written takes the same way as an old one: it is read from the file again and
  // checked.
  auto bytes = read_file(path, 4096);
  if (!bytes) {
    // The errors are told apart by comparing their whole text with the constants, so read_file
    // must return those two messages without additions.
    if (bytes.error() == kNotRegular) return std::unexpected(std::string("vault key file is not a regular file"));
    if (bytes.error() == kTooLarge) return std::unexpected(std::string("invalid vault key file; restore the original key"));
    return std::unexpected(bytes.error());
  }
  SecretString key(std::move(*bytes));
  return guard(key, "invalid vault key file; restore the original key");
}

// Writes the store as the new vault: a verified temporary snapshot renamed into place.
Expected<void> save(const fs::path& vault, const snapshot::Store& store, KeyStore key_store,
                    const GuardedKey& key) {
  // Checked before any file is created, so a store that is too large leaves the old vault as it
  // is.
  if (store.payload_bytes() > kMaxTotalBytes)
    return std::unexpected(
        std::string("credential storage is full; remove unused credentials before adding more"));
  if (!vault.has_parent_path()) return std::unexpected(std::string("vault has no parent"));
  const fs::path folder = vault.parent_path();
  // The temporary file lies in the vault's own folder because rename cannot replace a file across
  // file systems.
  const fs::path tmp = folder / ("vault-" + uuid_v4() + ".tmp");

  // The steps run in a lambda so that each early return still reaches the unlink below. After a
  // successful rename the temporary name is gone, and the unlink finds nothing.
  auto result = [&]() -> Expected<void> {
    auto sealed = snapshot::seal(store, key_store, key);
    if (!sealed) return std::unexpected(sealed.error());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("create vault snapshot", errno));
    korvelith_core::fsguard::File out(fd);
    if (!korvelith_core::atomic_file::write_all(out.fd(), *sealed)) return std::unexpected(errno_text("write vault snapshot", errno));
    auto checked = regular_exists(tmp);
    if (!checked) return std::unexpected(checked.error());
    // The mode given to open is reduced by the umask; fchmod sets exactly 0600 whatever the umask
    // is.
    if (::fchmod(out.fd(), 0600) != 0) return std::unexpected(errno_text("vault snapshot mode", errno));
    // The data must reach the disk before the rename. Otherwise a crash could leave the vault's
    // name on a file with incomplete contents.
    if (::fdatasync(out.fd()) != 0) return std::unexpected(errno_text("sync vault snapshot", errno));
    // The snapshot is read back and opened with the same key before it replaces the vault, so one
    // that cannot be opened never takes the place of a good one.
    auto reread = read_file(tmp, kMaxVaultFileBytes);
    if (!reread) return std::unexpected(reread.error());
    auto verified = snapshot::open(*reread, key);
    if (!verified) return std::unexpected(verified.error());
    if (::rename(tmp.c_str(), vault.c_str()) != 0) return std::unexpected(errno_text("replace vault", errno));
    // Syncing the folder makes the rename itself durable. The new vault is already in place by
    // now, so a folder that cannot be opened does not turn the save into an error.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }();
  ::unlink(tmp.c_str());
  return result;
}

// Copies the entries and then takes the fingerprint from the file by its path. The two belong
// together only because the caller's locks keep other users of the vault from replacing it in
// between.
Expected<ReadCache> fill_cache(snapshot::Store& store, const fs::path& vault) {
  ReadCache cache;
  for (Namespace ns : kNamespaces)
    for (const auto& [id, value] : store.client(name(ns)))
      cache.values.emplace(std::pair<Namespace, std::string>(ns, id), value);
  auto fp = fingerprint(vault);
  if (!fp) return std::unexpected(fp.error());
  cache.fingerprint = *fp;
  return cache;
}

// One operation on the vault file; the caller holds the vault mutex and the lock file.
Result vault_operation(Vault& state, const fs::path& folder, Namespace ns, std::string_view id,
                       Operation& op) {
  const fs::path vault = folder / "vault";
  auto exists = regular_exists(vault);
  if (!exists) return std::unexpected(error(exists.error()));

  // The quick path: a Get whose fingerprint still matches is answered without the key or any
  // decryption. A save by another process changes the nonce and so fails the comparison.
  if (std::holds_alternative<Get>(op) && *exists && state.cache) {
    auto fp = fingerprint(vault);
    if (!fp) return std::unexpected(error(fp.error()));
    if (*fp == state.cache->fingerprint) return state.cache->get(ns, id);
  }
  // Dropped before the work starts, so a Set, a Delete or a failure further down cannot leave old
  // values behind. The next successful Get fills it again.
  state.cache.reset();

  std::string file;
  KeyStore key_store;
  if (*exists) {
    auto bytes = read_file(vault, kMaxVaultFileBytes);
    if (!bytes) return std::unexpected(error(bytes.error()));
    file = std::move(*bytes);
    auto header = snapshot::read_header(file);
    if (!header) return std::unexpected(error(header.error()));
    // The header decides, not the current setting: a vault made with the keyring keeps using it
    // even when the setting now says "file".
    key_store = header->key_store;
  } else {
    auto chosen = configured_key_store();
    if (!chosen) return std::unexpected(error(chosen.error()));
    key_store = *chosen;
    // Without a vault there is nothing to read or delete: the key and the vault are made
    // by the first write only, so a read at launch never asks the keyring for anything.
    if (!std::holds_alternative<Set>(op)) return std::optional<std::string>();
  }

  auto key = key_store == KeyStore::Keyring ? keyring_key(exists->has_value())
                                            : key_file_key(folder, exists->has_value());
  if (!key) return std::unexpected(error(key.error()));

  snapshot::Store store;
  if (*exists) {
    auto opened = snapshot::open(file, *key);
    if (!opened) return std::unexpected(error(opened.error()));
    store = std::move(*opened);
  } else {
    // Only a first Set gets here. The vault is saved once with no entries, then again below with
    // the new value, so the first write makes two saves.
    for (Namespace each : kNamespaces) store.client(name(each));
    auto saved = save(vault, store, key_store, *key);
    if (!saved) return std::unexpected(error(saved.error()));
  }

  auto& client = store.client(name(ns));
  if (std::holds_alternative<Get>(op)) {
    auto cache = fill_cache(store, vault);
    if (!cache) return std::unexpected(error(cache.error()));
    state.cache = std::move(*cache);
    return state.cache->get(ns, id);
  }
  if (auto* set = std::get_if<Set>(&op)) {
    // An id already in the namespace gets the new value. The value is moved out of the operation,
    // so op cannot be used for a second try.
    client.insert_or_assign(std::string(id), std::move(set->value));
  } else {
    auto it = client.find(id);
    // Nothing changed, so the file is not rewritten, and the caller sees the same answer as for a
    // real removal.
    if (it == client.end()) return std::optional<std::string>();
    client.erase(it);
  }
  auto saved = save(vault, store, key_store, *key);
  if (!saved) return std::unexpected(error(saved.error()));
  return std::optional<std::string>();
}

}  // namespace

// These strings are the keys under which entries are kept in the snapshot. Changing one would make
// the entries already stored under it impossible to find.
std::string_view name(Namespace ns) {
  switch (ns) {
    case Namespace::ProviderKeys: return "provider-keys";
    case Namespace::GmailTokens: return "gmail-tokens";
    case Namespace::AssistantSecrets: return "assistant-secrets";
    case Namespace::Huggingface: return "huggingface";
  }
  return "";
}

// Everything except ProviderKeys becomes GmailTokens, so a new SecretStore value needs its own
// case here.
Namespace namespace_of(SecretStore store) {
  return store == SecretStore::ProviderKeys ? Namespace::ProviderKeys : Namespace::GmailTokens;
}

// Adds the common prefix: error("invalid credential id") reads "Secure credential storage: invalid
// credential id". The helpers above return bare text, so the prefix is added once, where their
// error becomes a Result.
Error error(std::string_view detail) { return Error{std::string(kPrefix) + std::string(detail)}; }

// Counts bytes, not characters, and a value of exactly the limit is accepted.
std::expected<void, Error> check_value_size(std::string_view value) {
  if (value.size() > kMaxValueBytes) return std::unexpected(error("credential exceeds the size limit"));
  return {};
}

// Blocks on the mutex, the lock file, the disk and perhaps the keyring, so asynchronous code
// should go through operate.
Result operate_blocking(Namespace ns, std::string_view id, Operation op) {
  // `op` (and a set's value with it) is wiped when this frame ends, on every path.
  if (id.empty() || id.size() > kMaxIdBytes) return std::unexpected(error("invalid credential id"));
  // Can be called each time: sodium_init returns 1 when the library is already set up, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(error("the cryptography library did not start"));
  auto& state = vault_state();
  // The mutex orders the threads of this process and guards the cache; the file lock below orders
  // separate processes. The mutex is taken first and, being declared first, released last.
  std::lock_guard lock(state.mutex);

  auto folder = access::native_root();
  if (!folder) return std::unexpected(error(folder.error().message()));
  // A read or delete before the first write makes nothing, not even the private folder.
  if (!std::holds_alternative<Set>(op)) {
    struct stat st {};
    if (::lstat((*folder / "vault").c_str(), &st) != 0 && errno == ENOENT) {
      // The setting is checked even though there is nothing to read, so a wrong value shows up at
      // the first read and not only at the first write.
      auto chosen = configured_key_store();
      if (!chosen) return std::unexpected(error(chosen.error()));
      return std::optional<std::string>();
    }
  }
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(error(errno_text("create private folder", errno)));

  // The lock is a file of its own because save replaces the vault by rename. A lock on the vault
  // itself would stay with the old file, and another process could lock the new one at the same
  // time.
  auto lock_fd = open_regular_nofollow(*folder / "vault.lock", O_RDWR | O_CREAT, 0600);
  if (!lock_fd) return std::unexpected(error(lock_fd.error()));
  korvelith_core::fsguard::File lock_file(*lock_fd);
  // flock can be interrupted by a signal while it waits, and then it is simply tried again.
  while (::flock(lock_file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(error(errno_text("lock vault", errno)));
  }
  return vault_operation(state, *folder, ns, id, op);
}

korvelith_core::rt::Task<Result> operate(Namespace ns, std::string id, Operation op) {
  // A named callable: gcc 12 mishandles non-trivial temporaries inside co_await.
  auto work = [ns, id = std::move(id), op = std::move(op)]() mutable -> Result {
    return operate_blocking(ns, id, std::move(op));
  };
  Result result;
  try {
    result = co_await korvelith_core::rt::blocking(std::move(work));
  } catch (const std::exception& e) {
    // An exception from the work becomes an ordinary error, so callers have a single failure path
    // to handle.
    result = std::unexpected(error(e.what()));
  }
  co_return result;
}

// Null goes back to the system keyring. The cache is dropped as well, since its values were opened
// with a key from the former source and would otherwise still be served.
void use_keyring(korvelith_native::keyring::Keyring* keyring) {
  auto& state = vault_state();
  std::lock_guard lock(state.mutex);
  state.keyring = keyring;
  state.cache.reset();
}

namespace {
// The message already carries the storage prefix, so it is passed on unchanged.
korvelith_agent::util::IoError io_error(const Error& e) { return korvelith_agent::util::IoError::other(e.message); }
}  // namespace

std::expected<std::optional<SecretString>, korvelith_agent::util::IoError> VaultSecretStore::get(
    std::string_view name) const {
  // Runs on the calling thread and does not return until the vault is done. The namespace is
  // fixed, so these methods cannot reach the entries of the pages' stores.
  auto result = operate_blocking(Namespace::AssistantSecrets, name, Get{});
  if (!result) return std::unexpected(io_error(result.error()));
  if (!*result) return std::nullopt;
  // The plain string is moved into a SecretString at once, so the caller gets only the wrapped
  // form.
  SecretString value(std::move(**result));
  return value;
}

std::expected<void, korvelith_agent::util::IoError> VaultSecretStore::store(std::string_view name,
                                                                            const SecretString& value) const {
  // The operation takes a copy because it gives its value away to the store, while the caller's
  // secret is const and stays intact.
  auto result = operate_blocking(Namespace::AssistantSecrets, name, Set{value});
  if (!result) return std::unexpected(io_error(result.error()));
  return {};
}

std::expected<void, korvelith_agent::util::IoError> VaultSecretStore::remove(std::string_view name) const {
  // Removing a name that is not stored succeeds, so callers need not look it up first.
  auto result = operate_blocking(Namespace::AssistantSecrets, name, Delete{});
  if (!result) return std::unexpected(io_error(result.error()));
  return {};
}

}  // namespace korvelith_lib::secrets
