#pragma once

// The secret vault: every secret the app keeps for the owner (connection keys, Google
// tokens, the model hub token, the assistant's own keys) in one encrypted file in the
// private folder, its key held by the desktop keyring. One operation at a time, within
// the process (a mutex) and across processes (a lock file).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvelith_agent/host.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/secret.hpp"

namespace korvelith_native::keyring {
class Keyring;
}
namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::secrets {

// Namespaces of the vault, in index order.
enum class Namespace { ProviderKeys, GmailTokens, AssistantSecrets, Huggingface };
inline constexpr Namespace kNamespaces[] = {Namespace::ProviderKeys, Namespace::GmailTokens,
                                            Namespace::AssistantSecrets, Namespace::Huggingface};
// "provider-keys", "gmail-tokens", "assistant-secrets", "huggingface".
std::string_view name(Namespace ns);

// The namespaces the web pages may name; the other two are the app's own.
enum class SecretStore { ProviderKeys, GmailTokens };
Namespace namespace_of(SecretStore store);

struct Get {};
struct Set {
  korvelith_core::SecretString value;  // wiped when the operation goes, run or not
};
struct Delete {};
using Operation = std::variant<Get, Set, Delete>;

// One line for the owner, always beginning "Secure credential storage: ".
struct Error {
  std::string message;
};
inline std::string to_string(const Error& e) { return e.message; }
Error error(std::string_view detail);

// For a get the stored text or nothing; for set and delete nothing.
using Result = std::expected<std::optional<std::string>, Error>;

inline constexpr std::size_t kMaxIdBytes = 1024;
inline constexpr std::size_t kMaxValueBytes = 65536;
inline constexpr std::size_t kMaxTotalBytes = 16 * 1024 * 1024;  // all ids and values
inline constexpr std::size_t kMaxVaultFileBytes = 16 * 1024 * 1024;

// The keyring item that holds the vault key.
inline constexpr std::string_view kKeyringService = "com.korvelith.desktop.vault";
inline constexpr std::string_view kKeyringAccount = "snapshot-v1";

// Setting that chooses where a new vault's key goes: "keyring" (the default) or "file"
// (a 0600 file `vault.key` beside the vault, for machines without a keyring; the owner
// must ask for it). An existing vault records which of the two holds its key and keeps
// using that one, so a second key is never made.
inline constexpr const char* kKeyStoreSetting = "KORVELITH_VAULT_KEY_STORE";

// Checks a value against the per-value limit ("credential exceeds the size limit").
std::expected<void, Error> check_value_size(std::string_view value);

// Runs one operation on the calling thread; may block on the keyring and the lock file.
Result operate_blocking(Namespace ns, std::string_view id, Operation op);

// Runs one operation on the blocking pool and awaits it.
korvelith_core::rt::Task<Result> operate(Namespace ns, std::string id, Operation op);

// Replaces the keyring the vault uses (nullptr: the platform's). For tests that count or
// break keyring reads; call only while no vault operation runs.
void use_keyring(korvelith_native::keyring::Keyring* keyring);

// The assistant's secrets, kept in the namespace "assistant-secrets". Blocking; the
// agent calls it from its own blocking work.
class VaultSecretStore final : public korvelith_agent::host::SecretStore {
 public:
  std::expected<std::optional<korvelith_core::SecretString>, korvelith_agent::util::IoError> get(
      std::string_view name) const override;
  std::expected<void, korvelith_agent::util::IoError> remove(std::string_view name) const override;

 protected:
  std::expected<void, korvelith_agent::util::IoError> store(std::string_view name,
                                                            const korvelith_core::SecretString& value) const override;
};

// Installs `secrets_get`, `secrets_set` and `secrets_delete`.
void install_secret_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::secrets
