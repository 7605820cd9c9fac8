/*
 * Converts the thinking dialect to and from its text name, and keeps credentials in memory behind
 * a size check. SecretStore::set checks the size and only then hands over to store, which itself
 * checks nothing. The in-memory store holds its mutex for the length of each get, remove and
 * store.
 */
#include "korvelith_agent/host.hpp"

namespace korvelith_agent::host {

namespace {
// Indexed by the numeric value of ThinkingDialect in both directions, so the order here must
// follow the enum; a new dialect also needs adding to the error text below.
constexpr std::string_view kDialects[] = {"none", "enable_thinking", "reasoning_effort", "reasoning_strength"};
}

std::string_view to_string(ThinkingDialect dialect) { return kDialects[static_cast<size_t>(dialect)]; }

// The match is exact and case-sensitive; the position found becomes the enum value.
std::expected<ThinkingDialect, std::string> parse_thinking_dialect(std::string_view text) {
  for (size_t i = 0; i < std::size(kDialects); ++i)
    if (text == kDialects[i]) return static_cast<ThinkingDialect>(i);
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `none`, `enable_thinking`, `reasoning_effort`, `reasoning_strength`");
}

std::expected<void, util::IoError> check_secret_size(std::size_t bytes) {
  // A credential of exactly kMaxSecretBytes still passes.
  if (bytes > kMaxSecretBytes)
    return std::unexpected(util::IoError::other("Secure credential storage: credential exceeds the size limit"));
  return {};
}

std::expected<void, util::IoError> SecretStore::set(std::string_view name,
                                                    const korvelith_core::SecretString& value) const {
  if (auto ok = check_secret_size(value.size()); !ok) return ok;
  return store(name, value);
}

std::expected<std::optional<korvelith_core::SecretString>, util::IoError> MemorySecretStore::get(
    std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(name);
  // An absent name is a successful result holding nothing, distinct from an IoError.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, util::IoError> MemorySecretStore::remove(std::string_view name) const {
  std::lock_guard lock(mu_);
  // Removing a name that is not held succeeds too, so repeating a removal is harmless.
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  return {};
}

std::expected<void, util::IoError> MemorySecretStore::store(std::string_view name,
                                                            const korvelith_core::SecretString& value) const {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(name), value);
  return {};
}

}  // namespace korvelith_agent::host
