/*
 * Decides which paths the pages may use, and keeps the folders and files the owner granted. A path
 * from a page is first made canonical, then held against the protected folders, the app's own
 * content and the grants; the ensure_ methods hand back the canonical path, so the caller works
 * with the path that was judged. Comparison goes by whole path components, through inside(). The
 * two folder lists are saved in the private folder, each under its own mutex, while single granted
 * files live in memory. new_state() loads the saved lists before anyone shares the object.
 */
#include "korvelith_lib/access/access.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::access {

namespace fsguard = korvelith_core::fsguard;

namespace {

// Owner content the app keeps there and the pages reveal, trash or read: the meeting
// recordings and the default models folder.
constexpr std::array<std::string_view, 2> kOwnerContent = {"recordings", "models"};
// The folders that hold many of the owner's things at once (models, recordings, chats,
// archived chats): what goes to the Trash lies at least one level below them.
constexpr std::array<std::string_view, 4> kOwnerFolders = {"recordings", "models", "workspaces", "archive"};

// The first component below the configuration folder, or nothing for the folder itself
// and paths outside it.
std::optional<std::string> first_below(const fs::path& canonical, const fs::path& config);

// Splits a path for comparison by name. "/a/b/" and "/a/b" both give "/", "a", "b", so a trailing
// separator cannot make two spellings of one folder differ.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Puts the resolver's failure into this module's Error, so the ensure_ methods can return it as it
// is.
std::expected<fs::path, Error> resolve(std::string_view path) {
  auto r = fsguard::resolve(fs::path(path));
  if (!r) return std::unexpected(Error::from(r.error()));
  return *r;
}

// The configuration folder made canonical, or nothing when it cannot be found.
std::optional<fs::path> config_folder() {
  // Both failures end as nothing, without a reason. is_protected() answers that by refusing, so
  // callers that ask it first have already turned the path away.
  auto root = fsguard::config_root();
  if (!root) return std::nullopt;
  auto canonical = fsguard::resolve(*root);
  if (!canonical) return std::nullopt;
  return *canonical;
}

// The mirrors whose account folders the page moves to the Trash once it has forgotten
// the account.
constexpr std::array<std::string_view, 2> kMirrors = {"gmail", "calendar"};

// `path` names one account folder of a mirror, `integrations/<mirror>/<account id>` in
// the configuration folder: the folder itself under its own name, reached through no link
// below the configuration folder (neither it nor its parents are links) and not a file.
// Everything else under `integrations/` stays the core's own.
std::optional<fs::path> mirror_account_folder(std::string_view path) {
  std::string given(path);
  // "dir/" would make lstat follow a link named dir.
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  // The resolver follows links and the text in `given` does not. The steps below compare the two
  // views: where they differ, a link or a ".." lies on the way.
  auto canonical = fsguard::resolve(fs::path(given));
  auto config = config_folder();
  if (!canonical || !config) return std::nullopt;
  const std::string name = canonical->filename().string();
  // Taken from the text as given: for "<config>/integrations/gmail/a1", folder is the whole path,
  // mirror ends in "gmail" and integrations in "integrations".
  const fs::path folder(given), mirror = folder.parent_path(), integrations = mirror.parent_path();
  // The names must be the canonical ones. "gmail/x/../a1" resolves to the right folder, but its
  // textual parent is named "..", so it is refused.
  if (!korvelith_agent::mailbox::usable_account_id(name) || folder.filename() != name ||
      integrations.filename() != "integrations" || mirror.filename() != canonical->parent_path().filename())
    return std::nullopt;
  // An exact match on the parent fixes the depth: the mirror folder itself and anything inside an
  // account folder have another parent and fail here.
  if (std::ranges::none_of(kMirrors, [&](std::string_view m) {
        return canonical->parent_path() == *config / "integrations" / std::string(m);
      }))
    return std::nullopt;
  // The names match the canonical ones; what is left is that each is the real folder:
  // lstat sees a link as a link, and the configuration folder above them is the one.
  for (const fs::path& step : {integrations, mirror, folder}) {
    struct stat st {};
    // S_ISDIR is false for a link, even one that leads to a folder, because lstat describes the
    // link itself. A step that cannot be examined refuses the path too.
    if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  // Above `integrations` links are accepted, as long as they end at the configuration folder.
  auto above = fsguard::resolve(integrations.parent_path());
  if (!above || *above != *config) return std::nullopt;
  // Last, the given path and the canonical one must be the same object on disk: equal device and
  // inode numbers.
  struct stat seen {}, real {};
  if (::lstat(folder.c_str(), &seen) != 0 || ::lstat(canonical->c_str(), &real) != 0 || seen.st_dev != real.st_dev ||
      seen.st_ino != real.st_ino)
    return std::nullopt;
  return *canonical;
}

}  // namespace

// The text the page sees. `io` is read for Kind::Io alone; the other kinds have fixed texts.
std::string Error::message() const {
  switch (kind) {
    case Kind::Io: return "io: " + fsguard::io_text(io);
    case Kind::NotAbsolute: return "path must be absolute";
    case Kind::Traversal: return "path escapes its parent via '..'";
    case Kind::NotAuthorized: return "path is not inside a folder you have opened in Korvelith";
    case Kind::NoHome: return "no home directory";
    case Kind::ContainsNul: return std::string(fsguard::kContainsNul);
    case Kind::WholeFolder: return "path is a whole folder you have opened in Korvelith, not something inside it";
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return "";
}

// Carries the system error code along for Io and leaves it empty otherwise. The resolver's
// EscapesParent is called Traversal here.
Error Error::from(const fsguard::ResolveError& e) {
  using K = fsguard::ResolveError::Kind;
  switch (e.kind) {
    case K::Io: return Error{Kind::Io, e.io};
    case K::NotAbsolute: return Error{Kind::NotAbsolute, {}};
    case K::EscapesParent: return Error{Kind::Traversal, {}};
    case K::NoHome: return Error{Kind::NoHome, {}};
    case K::ContainsNul: return Error{Kind::ContainsNul, {}};
  }
  // A kind the switch does not handle becomes a refusal, never a pass.
  return not_authorized();
}

// Whether the folder's components begin the path's. "/a/bc" is not inside "/a/b", which a plain
// text prefix would claim, and a folder counts as inside itself. Nothing is looked up on disk, so
// both paths should be canonical already. The size test comes first because std::equal would
// otherwise read past the end of a shorter path.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = components(path);
  auto f = components(folder);
  // A trailing separator shows up as one empty component; components() drops it.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// Where the app's private folder is, or would be: a missing folder is no error and nothing is
// created here.
std::expected<fs::path, Error> native_root() {
  auto home = fsguard::home_dir();
  if (!home) return std::unexpected(Error{Error::Kind::NoHome, {}});
  auto canonical_home = fsguard::resolve(*home);
  if (!canonical_home) return std::unexpected(Error::from(canonical_home.error()));
  fs::path root = *canonical_home / ".korvelith-native";
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    // A link or a file under this name is refused, so the grant lists are not read from or written
    // to wherever a link might lead.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::not_authorized());
  } else if (errno != ENOENT) {
    // Any failure other than "does not exist" leaves unknown what is there, so it is reported
    // instead of taken as absent.
    return std::unexpected(Error{Error::Kind::Io, std::error_code(errno, std::system_category())});
  }
  return root;
}

// A list, so that callers loop over it and need no change if it grows. An error means the private
// folder could not be determined; the callers below then refuse everything.
std::expected<std::vector<fs::path>, Error> protected_paths() {
  auto root = native_root();
  if (!root) return std::unexpected(root.error());
  auto canonical = fsguard::resolve(*root);
  if (!canonical) return std::unexpected(Error::from(canonical.error()));
  return std::vector<fs::path>{*canonical};
}

bool is_private(const fs::path& canonical) {
  auto paths = protected_paths();
  // With the private folder unknown, any path might be in it, so the answer is yes.
  if (!paths) return true;
  return std::ranges::any_of(*paths, [&](const fs::path& p) { return inside(canonical, p); });
}

// Wider than is_private(): it also covers the folders above the private folder, and the
// configuration folder with those above it. With the home folder at /home/u, /home/u itself is
// protected because it contains the private folder, while /home/u/docs is not.
bool is_protected(const fs::path& canonical) {
  auto paths = protected_paths();
  if (!paths) return true;
  for (const auto& p : *paths)
    if (inside(canonical, p) || inside(p, canonical)) return true;
  auto config = config_folder();
  if (!config) return true;
  // The arguments run from the configuration folder to the path: true for that folder and its
  // ancestors, false for what lies below it, which later checks judge.
  return inside(*config, canonical);
}

// Pairs a folder with the private paths a tool must not enter, which matters when the folder, such
// as a granted home folder, contains them.
korvelith_agent::tools::workspace::Root confined_root(const fs::path& canonical) {
  korvelith_agent::tools::workspace::Root root{canonical, {}};
  if (auto paths = protected_paths()) return std::move(root).deny(std::move(*paths));
  // Without a list of what to deny, the whole root is closed rather than handed out with no
  // exceptions.
  root.deny_all = true;
  return root;
}

namespace {
// With a configuration folder /c, "/c/recordings/x/y" gives "recordings". Equal lengths mean the
// path is the folder itself, as inside() has already matched the components; past that test p is
// longer, so the index below is in range.
std::optional<std::string> first_below(const fs::path& canonical, const fs::path& config) {
  if (!inside(canonical, config)) return std::nullopt;
  auto p = components(canonical);
  auto c = components(config);
  if (p.size() == c.size()) return std::nullopt;
  return p[c.size()].string();
}
}  // namespace

// Judged by the first component alone, so whatever lies at any depth below a listed name counts
// too.
bool is_ui_storage(const fs::path& canonical, const fs::path& config) {
  auto first = first_below(canonical, config);
  return first && (std::ranges::find(kUiFiles, *first) != kUiFiles.end() ||
                   std::ranges::find(kUiFolders, *first) != kUiFolders.end());
}

// UI storage plus the recordings and models folders. ensure_allowed() lets these through without a
// grant.
bool is_app_content(const fs::path& canonical, const fs::path& config) {
  if (is_ui_storage(canonical, config)) return true;
  auto first = first_below(canonical, config);
  return first && std::ranges::find(kOwnerContent, *first) != kOwnerContent.end();
}

std::shared_ptr<AccessState> AccessState::new_state() {
  auto state = std::make_shared<AccessState>();
  state->load();
  return state;
}

void AccessState::load() {
  load(roots_);
  load(model_roots_);
}

// Rebuilds one list from its saved file. The file and the folders are examined without the lock,
// which is held just for the swap. If the private folder cannot be found, the list ends up empty.
void AccessState::load(Folders& folders) {
  std::vector<fs::path> kept;
  if (auto root = native_root()) {
    for (const auto& stored : load_registry<std::string>(*root / folders.file_name)) {
      // Kept only while the stored path is still canonical and still a folder: a link,
      // rename or replacement since it was granted drops it.
      auto now = fsguard::resolve(fs::path(stored));
      // The error_code form makes a failed lookup answer false instead of throwing, so one
      // unreadable entry cannot stop the load.
      std::error_code ec;
      // A repeated entry is kept once, at its first place. Nothing is written here: a dropped
      // entry leaves the saved file when the list is next persisted.
      if (now && *now == fs::path(stored) && fs::is_directory(*now, ec) &&
          std::ranges::find(kept, *now) == kept.end())
        kept.push_back(*now);
    }
  }
  std::lock_guard lock(folders.mutex);
  folders.list = std::move(kept);
}

// Writes the whole list given, not folders.list, so grant() can save a longer list before adopting
// it. The caller holds folders.mutex.
std::expected<void, std::string> AccessState::persist(const Folders& folders,
                                                      const std::vector<fs::path>& list) {
  auto root = native_root();
  if (!root) return std::unexpected(std::string(folders.what) + ": " + root.error().message());
  std::vector<std::string> paths;
  for (const auto& p : list) paths.push_back(p.string());
  auto saved = persist_registry(*root / folders.file_name, paths);
  if (!saved) return std::unexpected(std::string(folders.what) + ": " + saved.error());
  return {};
}

std::expected<void, std::string> AccessState::grant(Folders& folders, const fs::path& canonical) {
  std::lock_guard lock(folders.mutex);
  // A folder already granted succeeds without touching the disk.
  if (std::ranges::find(folders.list, canonical) != folders.list.end()) return {};
  auto next = folders.list;
  next.push_back(canonical);
  // Held across the write so two saves of one file never interleave.
  auto saved = persist(folders, next);
  if (!saved) return saved;
  // Memory changes after the save has succeeded, so a failed grant leaves the list as it was and
  // the owner sees the error.
  folders.list = std::move(next);
  return {};
}

// The reverse order of grant(): the folder leaves memory first, so access ends at once in this
// process even when the write fails and its error is returned. A folder that was not listed is no
// error.
std::expected<void, std::string> AccessState::forget(Folders& folders, const fs::path& canonical) {
  std::lock_guard lock(folders.mutex);
  std::erase(folders.list, canonical);
  return persist(folders, folders.list);
}

std::expected<void, std::string> AccessState::grant_root(const fs::path& canonical) {
  return grant(roots_, canonical);
}
std::expected<void, std::string> AccessState::grant_model_root(const fs::path& canonical) {
  return grant(model_roots_, canonical);
}
std::expected<void, std::string> AccessState::forget_root(const fs::path& canonical) {
  return forget(roots_, canonical);
}
std::expected<void, std::string> AccessState::forget_model_root(const fs::path& canonical) {
  return forget(model_roots_, canonical);
}

// Lasts as long as this object: unlike folder grants, it is not saved. Inserting the same file
// twice changes nothing.
void AccessState::grant_file(const fs::path& canonical) {
  std::lock_guard lock(files_mutex_);
  files_.insert(canonical);
}

// Returns a copy made under the lock, so a caller can loop over it without holding the mutex.
std::vector<fs::path> AccessState::roots() const {
  std::lock_guard lock(roots_.mutex);
  return roots_.list;
}

std::vector<fs::path> AccessState::model_roots() const {
  std::lock_guard lock(model_roots_.mutex);
  return model_roots_.list;
}

// Accepts opened folders and what is in them; app content and singly granted files do not count
// here.
std::expected<fs::path, Error> AccessState::ensure_root(std::string_view path) const {
  auto canonical = resolve(path);
  if (!canonical) return canonical;
  // is_private(), not is_protected(): a granted folder that contains the private one still passes,
  // and confined_root() supplies the deny list for it.
  if (is_private(*canonical)) return std::unexpected(Error::not_authorized());
  std::lock_guard lock(roots_.mutex);
  for (const auto& root : roots_.list)
    if (inside(*canonical, root)) return canonical;
  return std::unexpected(Error::not_authorized());
}

std::expected<fs::path, Error> AccessState::ensure_allowed(std::string_view path) const {
  auto canonical = resolve(path);
  if (!canonical) return canonical;
  // Must come before the grants: a granted home folder would otherwise take in the private folder
  // below it.
  if (is_protected(*canonical)) return std::unexpected(Error::not_authorized());
  if (auto config = config_folder(); config && is_app_content(*canonical, *config)) return canonical;
  {
    // The block ends this lock before files_mutex_ is taken, so the two are never held together
    // here.
    std::lock_guard lock(roots_.mutex);
    for (const auto& root : roots_.list)
      if (inside(*canonical, root)) return canonical;
  }
  std::lock_guard lock(files_mutex_);
  // An exact match: granting a file opens nothing beside it.
  if (files_.contains(*canonical)) return canonical;
  return std::unexpected(Error::not_authorized());
}

// What may go to the Trash: anything ensure_allowed() accepts except whole folders, plus the
// account folders of the mirrors.
std::expected<fs::path, Error> AccessState::ensure_removable(std::string_view path) const {
  auto canonical = ensure_allowed(path);
  if (!canonical) {
    // Only a plain refusal leads to the mirror exception; a malformed or unreadable path keeps its
    // own error.
    if (canonical.error().kind != Error::Kind::NotAuthorized) return canonical;
    // Gets the path as given, because the link checks there need the original spelling.
    if (auto account = mirror_account_folder(path); account && !is_protected(*account)) return *account;
    return canonical;
  }
  const auto whole = std::unexpected(Error{Error::Kind::WholeFolder, {}});
  // Equality, not inside(): with /d/photos granted, /d/photos is refused and /d/photos/a.jpg goes
  // through.
  for (const auto& root : roots()) if (*canonical == root) return whole;
  for (const auto& root : model_roots()) if (*canonical == root) return whole;
  if (auto models = korvelith_core::paths::models_root()) {
    auto where = fsguard::resolve(*models);
    if (where && *canonical == *where) return whole;
  }
  if (auto config = config_folder()) {
    for (auto content : kOwnerFolders)
      if (*canonical == *config / content) return whole;
  }
  return canonical;
}

// Models have their own grants: the default models folder and the folders picked for models. An
// opened workspace folder gives no access here.
std::expected<fs::path, Error> AccessState::ensure_model_path(std::string_view path) const {
  auto canonical = resolve(path);
  if (!canonical) return canonical;
  if (is_protected(*canonical)) return std::unexpected(Error::not_authorized());
  if (auto models = korvelith_core::paths::models_root()) {
    // Made canonical here too: a models folder that is a link holds its files elsewhere.
    auto where = fsguard::resolve(*models);
    if (where && inside(*canonical, *where)) return canonical;
  }
  std::lock_guard lock(model_roots_.mutex);
  for (const auto& root : model_roots_.list)
    if (inside(*canonical, root)) return canonical;
  return std::unexpected(Error::not_authorized());
}

// The narrowest check: UI storage alone. Neither grants nor the recordings and models folders help
// a path through.
std::expected<fs::path, Error> AccessState::ensure_app_managed(std::string_view path) const {
  auto canonical = resolve(path);
  if (!canonical) return canonical;
  if (is_protected(*canonical)) return std::unexpected(Error::not_authorized());
  // Resolved step by step instead of through config_folder(), so the page learns why the folder
  // could not be found.
  auto root = fsguard::config_root();
  if (!root) return std::unexpected(Error::from(root.error()));
  auto config = fsguard::resolve(*root);
  if (!config) return std::unexpected(Error::from(config.error()));
  if (is_ui_storage(*canonical, *config)) return canonical;
  return std::unexpected(Error::not_authorized());
}

std::expected<std::string, std::string> AccessState::confine_model(std::string_view path) const {
  auto ok = ensure_model_path(path);
  if (!ok)
    return std::unexpected(std::string(path) + ": " + ok.error().message() +
                           ". Pick a models folder with Browse in Settings \u2192 Connections.");
  return korvelith_core::utf8::lossy(ok->string());
}

// ensure_allowed() with its error as plain text, led by the path as the page gave it.
std::expected<fs::path, std::string> AccessState::confine_import(std::string_view path) const {
  auto ok = ensure_allowed(path);
  if (!ok) return std::unexpected(std::string(path) + ": " + ok.error().message());
  return *ok;
}

void install_access_commands(ipc::Dispatcher& d, AppState&) {
  d.handle(
      "forget_models_folder",
      [](ipc::Call&, std::shared_ptr<AccessState> access,
         std::string path) -> std::expected<void, std::string> {
        // Grants are stored canonical, so the path must be resolved before it can equal one. No
        // access check is needed to give a grant up.
        auto canonical = fsguard::resolve(fs::path(path));
        if (!canonical) return std::unexpected(Error::from(canonical.error()).message());
        return access->forget_model_root(*canonical);
      },
      ipc::state<AccessState>("access"), ipc::arg<std::string>("path"));
}

}  // namespace korvelith_lib::access
