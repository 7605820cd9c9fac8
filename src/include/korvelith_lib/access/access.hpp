#pragma once

// The owner's folder grants: the one record of where the pages and the assistant may
// touch the owner's files (granted workspace folders, granted model folders, files
// picked in this run), and the private folder `.korvelith-native` that no grant reaches.

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/json.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_agent::tools::workspace {
struct Root;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::access {

namespace fs = std::filesystem;

struct Error {
  enum class Kind { Io, NotAbsolute, Traversal, NotAuthorized, NoHome, ContainsNul, WholeFolder };
  Kind kind;
  std::error_code io;  // set for Io only

  // "io: ...", "path must be absolute", "path escapes its parent via '..'",
  // "path is not inside a folder you have opened in Korvelith", "no home directory",
  // "invalid path: contains a NUL character",
  // "path is a whole folder you have opened in Korvelith, not something inside it".
  std::string message() const;
  static Error from(const korvelith_core::fsguard::ResolveError& e);
  static Error not_authorized() { return Error{Kind::NotAuthorized, {}}; }
};

// True when `folder`'s components are a prefix of `path`'s (the folder itself counts;
// /a/bc is not inside /a/b).
bool inside(const fs::path& path, const fs::path& folder);

// The private folder: the canonical home folder joined with ".korvelith-native". It need
// not exist, but anything at that name must be a real directory.
std::expected<fs::path, Error> native_root();
// The paths that are never granted: the private folder, made canonical.
std::expected<std::vector<fs::path>, Error> protected_paths();
// Inside the private folder (or the private folder cannot be determined).
bool is_private(const fs::path& canonical);
// Inside or above the private folder, or the configuration folder or above it (or
// either cannot be determined).
bool is_protected(const fs::path& canonical);

// The assistant's workspace root for a granted folder, with the protected paths kept out
// of its reach. When they cannot be determined the root denies itself, so it refuses
// every path (fail closed).
korvelith_agent::tools::workspace::Root confined_root(const fs::path& canonical);

// What of the configuration folder a check hands out. The rest (the assistant's state,
// the mail and calendar mirrors, the daemon's identity and files) is the core's own.
// The files and folders the web user interface stores there (`ensure_app_managed`); the
// pages' file-system scope is made from the same lists, so the two cannot drift apart.
inline constexpr std::array<std::string_view, 9> kUiFiles = {
    "providers.json",    "prefs.json",        "workspaces.json",   "workflows.json", "integrations.json",
    "contexts.json",     "daemon-hints.json", "sync-journal.json", "sync-state.json",
};
inline constexpr std::array<std::string_view, 2> kUiFolders = {"workspaces", "archive"};
bool is_ui_storage(const fs::path& canonical, const fs::path& config_folder);
// ... and also the recordings and the default models folder (`ensure_allowed`).
bool is_app_content(const fs::path& canonical, const fs::path& config_folder);

// Registry files: {"approved": [...]} in the private folder. A registry is read as empty
// when in doubt, so a damaged or planted file grants nothing.
inline constexpr std::size_t kMaxRegistryBytes = 1'048'576;

namespace detail {
struct ReadError {
  bool missing;  // no file at all: empty without a message
  std::string message;
};
std::expected<korvelith_core::json::Json, ReadError> read_registry(const fs::path& path);
void log_invalid(const fs::path& path, std::string_view why);
std::expected<void, std::string> write_registry(const fs::path& path,
                                                const korvelith_core::json::Json& approved);
}  // namespace detail

// The `approved` list; empty when the file is missing, and empty with one logged line
// when it is unreadable, too large, not a regular file or not valid. Never fails.
template <typename T>
std::vector<T> load_registry(const fs::path& path) {
  auto approved = detail::read_registry(path);
  if (!approved) {
    if (!approved.error().missing) detail::log_invalid(path, approved.error().message);
    return {};
  }
  try {
    std::vector<T> out;
    for (const auto& element : *approved) out.push_back(element.template get<T>());
    return out;
  } catch (const std::exception& e) {
    detail::log_invalid(path, e.what());
    return {};
  }
}

// Replaces the registry file (0600, its folder 0700) through a temporary sibling and a
// rename; on failure the old file stays and no temporary file is left.
template <typename T>
std::expected<void, std::string> persist_registry(const fs::path& path, const std::vector<T>& approved) {
  korvelith_core::json::Json list = korvelith_core::json::Json::array();
  try {
    for (const auto& element : approved) list.push_back(element);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return detail::write_registry(path, list);
}

// The grants, one shared object for the process.
class AccessState {
 public:
  // Reads the granted folders from the private folder; picked files start empty.
  static std::shared_ptr<AccessState> new_state();

  // Adds a canonical folder and saves the list; a failed save is returned and the grant
  // is not kept, so memory and disk never disagree.
  std::expected<void, std::string> grant_root(const fs::path& canonical);
  std::expected<void, std::string> grant_model_root(const fs::path& canonical);
  // Picked files last for this run only.
  void grant_file(const fs::path& canonical);
  // Removes every equal entry and saves; a failed save is returned (the revocation holds
  // in memory, but the caller must know it would come back at the next start).
  std::expected<void, std::string> forget_root(const fs::path& canonical);
  std::expected<void, std::string> forget_model_root(const fs::path& canonical);

  std::vector<fs::path> roots() const;
  std::vector<fs::path> model_roots() const;

  // Inside a granted workspace folder (even a protected one, but never the private folder).
  std::expected<fs::path, Error> ensure_root(std::string_view path) const;
  // Inside the app content of the configuration folder, a granted workspace folder, or a
  // picked file.
  std::expected<fs::path, Error> ensure_allowed(std::string_view path) const;
  // Inside the models storage folder or a granted model folder.
  std::expected<fs::path, Error> ensure_model_path(std::string_view path) const;
  // Inside the web interface's storage only (where the app keeps files for the pages).
  std::expected<fs::path, Error> ensure_app_managed(std::string_view path) const;
  // ensure_allowed for what may be moved to the Trash: never a granted workspace or model
  // folder itself, the models storage folder itself, nor the recordings, models,
  // workspaces or archive folder of the configuration folder itself; only what lies below
  // one of them. Also a mail or calendar mirror's account folder itself
  // (`integrations/gmail/<id>`, `integrations/calendar/<id>`), which the page trashes
  // after forgetting the account.
  std::expected<fs::path, Error> ensure_removable(std::string_view path) const;
  // ensure_model_path with the owner-facing message
  // "{path}: {reason}. Pick a models folder with Browse in Settings → Connections.".
  std::expected<std::string, std::string> confine_model(std::string_view path) const;
  // ensure_allowed with the message "{path}: {reason}".
  std::expected<fs::path, std::string> confine_import(std::string_view path) const;

  // For tests and start-up: the state of a given private folder's files.
  AccessState() = default;
  void load();

 private:
  struct Folders {
    mutable std::mutex mutex;
    std::vector<fs::path> list;
    const char* file_name;
    const char* what;  // in the error of a failed save
  };
  std::expected<void, std::string> grant(Folders& folders, const fs::path& canonical);
  std::expected<void, std::string> forget(Folders& folders, const fs::path& canonical);
  static std::expected<void, std::string> persist(const Folders& folders,
                                                  const std::vector<fs::path>& list);
  static void load(Folders& folders);

  Folders roots_{{}, {}, "authorized-roots.json", "persist authorized roots"};
  Folders model_roots_{{}, {}, "authorized-model-roots.json", "persist model folders"};
  mutable std::mutex files_mutex_;
  std::set<fs::path> files_;
};

// Installs `forget_models_folder`.
void install_access_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::access
