#pragma once

// The desktop's credential store: small secrets kept by the operating system for the
// logged-in owner, addressed by a service and an account name. On Linux this is the
// Secret Service (gnome-keyring, KWallet, ...) reached over the session bus.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvelith_core/secret.hpp"

namespace korvelith_native::keyring {

struct Error {
  std::string message;
};

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The item's secret bytes; nothing when the store has no such item.
  virtual std::expected<std::optional<korvelith_core::SecretString>, Error> read(
      std::string_view service, std::string_view account) = 0;
  // Creates the item, or replaces its secret. `label` is what the store shows the owner.
  virtual std::expected<void, Error> write(std::string_view service, std::string_view account,
                                           std::string_view label,
                                           std::span<const unsigned char> secret) = 0;
  // Removes the item; removing an absent item succeeds.
  virtual std::expected<void, Error> remove(std::string_view service, std::string_view account) = 0;
};

// The platform's keyring, shared by the whole process. Safe to call from any thread.
Keyring& system_keyring();

}  // namespace korvelith_native::keyring
