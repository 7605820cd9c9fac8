// The pages' small key-value store for secrets: the namespaces "provider-keys" and
// "gmail-tokens" of the vault, nothing else.

#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/secrets/secrets.hpp"

namespace korvelith_lib::ipc {

// Turns the page's JSON store name into a SecretStore. The table names two stores, so the other
// vault namespaces have no spelling a page could send here.
template <>
struct Decode<secrets::SecretStore> {
  static std::expected<secrets::SecretStore, std::string> from(const Json& value) {
    static constexpr EnumName<secrets::SecretStore> kNames[] = {
        {secrets::SecretStore::ProviderKeys, "provider-keys"},
        {secrets::SecretStore::GmailTokens, "gmail-tokens"},
    };
    return decode_enum(value, kNames);
  }
};

}  // namespace korvelith_lib::ipc

namespace korvelith_lib::secrets {

namespace rt = korvelith_core::rt;
using korvelith_core::SecretString;

namespace {

rt::Task<std::expected<std::optional<std::string>, Error>> secrets_get(ipc::Call&, SecretStore store,
                                                                        std::string id) {
  // The empty optional that operate gives for an unknown id goes back to the page as it is, so a
  // missing secret is a result and not an error.
  Operation op = Get{};
  auto task = operate(namespace_of(store), std::move(id), std::move(op));
  co_return co_await std::move(task);
}

rt::Task<std::expected<void, Error>> secrets_set(ipc::Call& call, SecretStore store, std::string id,
                                                 std::string value) {
  SecretString held(std::move(value));
  // A short value stays in the moved-from string's inline buffer.
  korvelith_core::secure_zero(value);
  // The call still holds its own copy of the argument. It is wiped before the size check so that a
  // refused value is cleared as well.
  ipc::wipe_argument(call, "value");
  if (auto ok = check_value_size(held.view()); !ok) co_return std::unexpected(ok.error());
  Operation op = Set{std::move(held)};
  auto task = operate(namespace_of(store), std::move(id), std::move(op));
  // operate answers every operation with an optional string. A write has nothing to return, so
  // success is reduced to void.
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(result.error());
  co_return std::expected<void, Error>();
}

rt::Task<std::expected<void, Error>> secrets_delete(ipc::Call&, SecretStore store, std::string id) {
  Operation op = Delete{};
  auto task = operate(namespace_of(store), std::move(id), std::move(op));
  // Deleting an id that is not stored also arrives here as success, because the vault answers it
  // with an empty optional.
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(result.error());
  co_return std::expected<void, Error>();
}

}  // namespace

// The arguments are listed in the order of each handler's parameters after the call. The name
// "value" must stay equal to the one secrets_set passes to wipe_argument.
void install_secret_commands(ipc::Dispatcher& d, AppState&) {
  d.handle("secrets_get", secrets_get, ipc::arg<SecretStore>("store"), ipc::arg<std::string>("id"));
  d.handle("secrets_set", secrets_set, ipc::arg<SecretStore>("store"), ipc::arg<std::string>("id"),
           ipc::arg<std::string>("value"));
  d.handle("secrets_delete", secrets_delete, ipc::arg<SecretStore>("store"), ipc::arg<std::string>("id"));
}

}  // namespace korvelith_lib::secrets
