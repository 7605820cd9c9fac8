// The keyring on Linux: the freedesktop Secret Service through libsecret. Secrets are
// stored as binary values ("application/octet-stream") in the default collection.

#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "korvelith_native/keyring.hpp"

namespace korvelith_native::keyring {

namespace {

// One schema for every item of the app: the service and account names identify it.
const SecretSchema kSchema = {
    "com.korvelith.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

Error take_error(GError* error, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return Error{std::move(text)};
}

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<std::optional<korvelith_core::SecretString>, Error> read(
      std::string_view service, std::string_view account) override {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    Attributes attrs(service, account);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(*svc, &kSchema, attrs.table, nullptr, &error);
    g_object_unref(*svc);
    if (error != nullptr) return std::unexpected(take_error(error, "keyring lookup failed"));
    if (value == nullptr) return std::optional<korvelith_core::SecretString>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    korvelith_core::SecretString secret(std::string_view(bytes, length));
    // libsecret keeps the value in its own non-pageable memory and wipes it on release.
    secret_value_unref(value);
    return std::optional<korvelith_core::SecretString>(std::move(secret));
  }

  std::expected<void, Error> write(std::string_view service, std::string_view account,
                                   std::string_view label,
                                   std::span<const unsigned char> secret) override {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    Attributes attrs(service, account);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    std::string label_text(label);
    GError* error = nullptr;
    gboolean ok = secret_service_store_sync(*svc, &kSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                            label_text.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(*svc);
    if (!ok) return std::unexpected(take_error(error, "keyring store failed"));
    return {};
  }

  std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    Attributes attrs(service, account);
    GError* error = nullptr;
    secret_service_clear_sync(*svc, &kSchema, attrs.table, nullptr, &error);
    g_object_unref(*svc);
    // FALSE without an error only means there was nothing to remove.
    if (error != nullptr) return std::unexpected(take_error(error, "keyring removal failed"));
    return {};
  }

 private:
  static std::expected<SecretService*, Error> connect() {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (svc == nullptr) return std::unexpected(take_error(error, "keyring is not available"));
    return svc;
  }
};

}  // namespace

Keyring& system_keyring() {
  static SecretServiceKeyring keyring;
  return keyring;
}

}  // namespace korvelith_native::keyring
