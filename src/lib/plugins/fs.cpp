// The file-system and path plugins. Every path a page names is checked against the
// file-system scope on its canonical form before anything touches the disk, and the
// command then works on that canonical path, so a link swapped in afterwards by anyone
// but the page changes nothing the check did not see.

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/access/capabilities.hpp"
#include "impl.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace korvelith_lib::plugins {

namespace fs = std::filesystem;
namespace fsguard = korvelith_core::fsguard;

namespace {

// 268,435,456 bytes. It bounds what is loaded into memory, both for a plain read and for the old
// contents an append has to fetch first.
constexpr std::uint64_t kMaxTextFile = 256ull * 1024 * 1024;

std::string io_text(const std::error_code& ec) { return fsguard::io_text(ec); }

// The canonical path of the argument `key`, or the refusal.
std::expected<fs::path, std::string> scoped(const PluginCall& call, std::string_view key) {
  // A missing or mistyped argument comes back with string_arg's own error text, before the scope
  // is asked.
  auto path = string_arg(call, key);
  if (!path) return std::unexpected(path.error());
  // The short command name goes along with the raw text. Callers work on the path returned here
  // and not on the argument again, or the check and the disk access could mean different places.
  return capabilities::check_fs_path(short_name(call.command), *path);
}

Reply fs_exists(Plugins::State&, PluginCall& call) {
  auto path = scoped(call, "path");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // The link itself is looked at, not its target. A lookup that fails for another reason, such as
  // a folder that may not be searched, sets ec and so answers false instead of an error.
  return Json(fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec);
}

Reply fs_mkdir(Plugins::State&, PluginCall& call) {
  auto path = scoped(call, "path");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // With "recursive", missing parents are made too and a folder that is already there counts as
  // success. Without it, the parent must exist and an existing folder is an error.
  if (bool_option(options_of(call), "recursive")) {
    fs::create_directories(*path, ec);
  } else if (!fs::create_directory(*path, ec) && !ec) {
    // create_directory returns false with ec clear when the folder already exists, so the error is
    // filled in by hand; otherwise the page would be told that it had made the folder.
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) return std::unexpected(fmt::format("failed to create directory at path: {} with error: {}", path->string(), io_text(ec)));
  return Json(nullptr);
}

Reply fs_read_dir(Plugins::State&, PluginCall& call) {
  auto path = scoped(call, "path");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // The constructor opens the folder, so a missing path or one that is not a folder is reported
  // here, before the listing is begun.
  fs::directory_iterator it(*path, ec);
  if (ec) return std::unexpected(fmt::format("failed to read directory at path: {} with error: {}", path->string(), io_text(ec)));
  Json out = Json::array();
  for (const auto& entry : it) {
    // Errors on a single entry are not reported. An entry that vanishes meanwhile, or a link whose
    // target is gone, stays in the list with isDirectory and isFile both false.
    std::error_code e;
    auto link = entry.symlink_status(e);
    // status follows links and symlink_status does not, so a link to a folder is listed with
    // isDirectory and isSymlink both true.
    auto target = entry.status(e);
    // File names on Linux are plain bytes, while JSON text has to be UTF-8, so the name passes
    // through lossy before it goes into the reply.
    out.push_back({{"name", korvelith_core::utf8::lossy(entry.path().filename().string())},
                   {"isDirectory", fs::is_directory(target)},
                   {"isFile", fs::is_regular_file(target)},
                   {"isSymlink", fs::is_symlink(link)}});
  }
  return out;
}

Reply fs_read_text_file(Plugins::State&, PluginCall& call) {
  auto path = scoped(call, "path");
  if (!path) return std::unexpected(path.error());
  auto file = fsguard::open_regular(*path);
  if (!file) return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", path->string(), io_text(file.error())));
  // The read takes over the file just opened, so the path is not looked up a second time between
  // the check for a regular file and the reading.
  auto read = fsguard::read_bounded(std::move(*file), kMaxTextFile);
  if (!read) return std::unexpected(fmt::format("failed to read file at path: {} with error: {}", path->string(), io_text(read.error())));
  // A file over the limit is refused whole. Handing over the first part would let a page take it
  // for the full text and save it back.
  if (read->truncated) return std::unexpected(fmt::format("failed to read file at path: {} with error: file too large", path->string()));
  // The reply is a JSON string, which cannot carry arbitrary bytes, so a binary file ends in an
  // error here.
  if (!korvelith_core::utf8::valid(read->bytes))
    return std::unexpected(fmt::format("failed to read file at path: {} with error: stream did not contain valid UTF-8", path->string()));
  return Json(std::move(read->bytes));
}

// Always through a temporary sibling ("<name>.<8 base-36 chars>.tmp") and a rename, so a
// reader (or a crash) never sees half a file. With "createNew" only a new file is made:
// anything at the path, there before or come while the file was written, is left as it
// is and the write fails.
Reply fs_write_text_file(Plugins::State&, PluginCall& call) {
  auto path = scoped(call, "path");
  if (!path) return std::unexpected(path.error());
  // Checked before the disk is looked at, so a call without text leaves an existing file as it
  // was.
  auto data = string_arg(call, "data");
  if (!data) return std::unexpected(data.error());
  const Json& options = options_of(call);
  std::string text = std::move(*data);
  std::error_code ec;
  // An error while looking counts as absent, since exists then returns false and ec is not read.
  // The checks below all go by this one answer, and only the write itself notices a later change.
  bool present = fs::exists(*path, ec);
  // Anything at the path, a folder too, takes the name from a new file. (A link never gets
  // here: the path checked is its target, and a dangling one is refused.)
  const bool create_new = bool_option(options, "createNew");
  // An early refusal that saves writing the temporary file. It cannot rule out a file that appears
  // afterwards; the write below covers that case with replace set to false.
  if (create_new && present)
    return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", path->string(),
                                       io_text(std::make_error_code(std::errc::file_exists))));
  // The scope admits folders themselves (the home and configuration folders); the atomic
  // write would otherwise leave a temporary sibling behind before its rename fails.
  if (present && fs::is_directory(*path, ec))
    return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", path->string(),
                                       io_text(std::make_error_code(std::errc::is_a_directory))));
  // "create" counts as true when the page leaves it out, so only an explicit false demands an
  // existing file. "createNew" outranks it: with createNew true and create false, a new file is
  // still made.
  if (!create_new && !bool_option(options, "create", true) && !present)
    return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", path->string(),
                                       io_text(std::make_error_code(std::errc::no_such_file_or_directory))));
  // Appending rewrites the whole file, so that it keeps the same all-or-nothing rename: old
  // contents "ab" and data "cd" are written as "abcd". With nothing at the path, the step is
  // skipped and the data becomes the file.
  if (!create_new && bool_option(options, "append") && present) {
    auto file = fsguard::open_regular(*path);
    if (!file) return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", path->string(), io_text(file.error())));
    auto old = fsguard::read_bounded(std::move(*file), kMaxTextFile);
    // A cut-off read must stop here. Going on would replace the file with its first 256 MiB plus
    // the new text and lose the rest.
    if (!old || old->truncated) return std::unexpected(fmt::format("failed to read file at path: {}", path->string()));
    text = std::move(old->bytes) + text;
  }
  auto written = korvelith_core::atomic_file::write(
      *path, text, {.mode = korvelith_core::atomic_file::Mode::PrivateNew, .temp_name = {}, .replace = !create_new});
  // Something took the name after the check above. The page gets the same text as for a file that
  // was there from the start, so it need not tell the two apart.
  if (!written && written.error().error == EEXIST && create_new)
    return std::unexpected(fmt::format("failed to open file at path: {} with error: {}", path->string(),
                                       io_text(std::make_error_code(std::errc::file_exists))));
  if (!written) return std::unexpected(written.error().message);
  return Json(nullptr);
}

Reply fs_remove(Plugins::State&, PluginCall& call) {
  auto path = scoped(call, "path");
  if (!path) return std::unexpected(path.error());
  // The scope names the home folder and the configuration folders themselves; removing
  // one of those (or anything holding the private folder) from a page is never meant.
  if (access::is_protected(*path)) return std::unexpected(capabilities::forbidden_path_text(*string_arg(call, "path")));
  std::error_code ec;
  if (bool_option(options_of(call), "recursive")) {
    // remove_all reports no error for a path that does not exist, so a recursive removal of
    // something already gone succeeds.
    fs::remove_all(*path, ec);
  } else if (!fs::remove(*path, ec) && !ec) {
    // remove returns false with ec clear when nothing was there, which is turned into an error
    // here. A folder that still has entries sets ec itself and is left in place.
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return std::unexpected(fmt::format("failed to remove path: {} with error: {}", path->string(), io_text(ec)));
  return Json(nullptr);
}

Reply fs_rename(Plugins::State&, PluginCall& call) {
  auto from = scoped(call, "oldPath");
  if (!from) return std::unexpected(from.error());
  // Both ends pass the scope before anything moves, so a refused newPath leaves the old one
  // untouched.
  auto to = scoped(call, "newPath");
  if (!to) return std::unexpected(to.error());
  std::error_code ec;
  // On POSIX systems an existing file at the new path is replaced without asking, and a move to
  // another file system fails instead of falling back to a copy.
  fs::rename(*from, *to, ec);
  if (ec)
    return std::unexpected(fmt::format("failed to rename old path: {} to new path: {} with error: {}", from->string(),
                                       to->string(), io_text(ec)));
  return Json(nullptr);
}

// --- path ---------------------------------------------------------------------------

std::expected<fs::path, std::string> base_directory(const Json& which) {
  // Needed up front because the fallbacks below hang off it. Without a home folder even "temp"
  // answers "unknown path".
  auto home = fsguard::home_dir();
  if (!home) return std::unexpected(std::string("unknown path"));
  auto xdg = [&](const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    // An unset, empty or relative value is passed over: XDG_CACHE_HOME set to "cache" still gives
    // .cache under the home folder.
    return v && *v && fs::path(v).is_absolute() ? fs::path(v) : *home / fallback;
  };
  // The directory enumeration's names, or its numbers as the pages' path module sends them.
  static const char* const kByNumber[] = {nullptr,      "audio",    "cache",        "config",   "data",
                                          "localData",  "document", "download",     "picture",  "public",
                                          "video",      "resource", "temp",         "appConfig", "appData",
                                          "appLocalData", "appCache", "appLog",     "desktop",  "executable",
                                          "font",       "home",     "runtime",      "template"};
  // Stays empty for 0, a negative or too large number, or another JSON type, and then matches no
  // name below. Number 21 gives "home". Number 11 gives "resource", which has no folder here and
  // ends as "unknown path"; its slot keeps the later numbers in place.
  std::string name;
  if (which.is_number_integer() && which.get<std::int64_t>() > 0 &&
      which.get<std::int64_t>() < static_cast<std::int64_t>(std::size(kByNumber)))
    name = kByNumber[which.get<std::int64_t>()];
  else if (which.is_string())
    name = which.get<std::string>();
  const fs::path config = xdg("XDG_CONFIG_HOME", ".config");
  const fs::path data = xdg("XDG_DATA_HOME", ".local/share");
  const fs::path cache = xdg("XDG_CACHE_HOME", ".cache");
  if (name == "home") return *home;
  if (name == "config") return config;
  if (name == "data" || name == "localData") return data;
  if (name == "cache") return cache;
  if (name == "appConfig") return config / "com.korvelith.desktop";
  if (name == "appData" || name == "appLocalData") return data / "com.korvelith.desktop";
  if (name == "appCache") return cache / "com.korvelith.desktop";
  if (name == "appLog") return data / "com.korvelith.desktop" / "logs";
  if (name == "temp") return fs::temp_directory_path();
  if (name == "desktop") return *home / "Desktop";
  if (name == "document") return *home / "Documents";
  if (name == "download") return *home / "Downloads";
  if (name == "picture") return *home / "Pictures";
  if (name == "audio") return *home / "Music";
  if (name == "video") return *home / "Videos";
  if (name == "public") return *home / "Public";
  if (name == "template") return *home / "Templates";
  return std::unexpected(std::string("unknown path"));
}

std::string normalize_text(std::string_view path) {
  if (path.empty()) return ".";
  // Works on the text alone and never looks at the disk, so ".." removes the name before it even
  // where that name is a link: "a/../b/" becomes "b/", then "b" below.
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  // The length test keeps the root "/" from being trimmed to nothing.
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out.empty() ? "." : out;
}

Reply path_resolve_directory(Plugins::State&, PluginCall& call) {
  auto it = call.args.find("directory");
  if (it == call.args.end())
    return std::unexpected(ipc::invalid_args_text("directory", "resolve_directory",
                                                  ipc::missing_key_text("resolve_directory", "directory")));
  auto base = base_directory(*it);
  if (!base) return std::unexpected(base.error());
  // An absolute "path" replaces the base instead of being added to it, as the path operator does.
  // The result is only text and is not normalized.
  if (auto rest = optional_string(call.args, "path"); rest && !rest->empty()) *base /= *rest;
  return Json(base->string());
}

Reply path_join(Plugins::State&, PluginCall& call) {
  auto it = call.args.find("paths");
  if (it == call.args.end() || !it->is_array())
    return std::unexpected(ipc::invalid_args_text("paths", "join", ipc::missing_key_text("join", "paths")));
  fs::path out;
  for (const auto& part : *it) {
    if (!part.is_string()) return std::unexpected(ipc::invalid_args_text("paths", "join", ipc::invalid_type(part, "a string")));
    // An absolute part discards what came before it: "a", "/b" gives "/b", while "a", "..", "b"
    // gives "b". An empty list ends as ".".
    out /= part.get<std::string>();
  }
  return Json(normalize_text(out.string()));
}

Reply path_resolve(Plugins::State&, PluginCall& call) {
  auto it = call.args.find("paths");
  if (it == call.args.end() || !it->is_array())
    return std::unexpected(ipc::invalid_args_text("paths", "resolve", ipc::missing_key_text("resolve", "paths")));
  std::error_code ec;
  // Starting from the working directory is what makes relative parts absolute: in /home/u, the
  // parts "x" and "../y" give /home/u/y. If the directory cannot be read, out starts empty and the
  // result may stay relative.
  fs::path out = fs::current_path(ec);
  for (const auto& part : *it) {
    if (!part.is_string()) return std::unexpected(ipc::invalid_args_text("paths", "resolve", ipc::invalid_type(part, "a string")));
    out /= part.get<std::string>();
  }
  return Json(normalize_text(out.string()));
}

// Shared front of the commands that take a single "path". The text is not checked against the
// scope, since the callbacks below only take it apart. fn runs before this returns, so a callback
// may capture its caller's locals by reference.
Reply path_one(PluginCall& call, const std::function<Reply(const fs::path&)>& fn) {
  auto path = string_arg(call, "path");
  if (!path) return std::unexpected(path.error());
  return fn(fs::path(*path));
}

}  // namespace

void register_fs_and_path(Plugins::State& state) {
  auto& h = state.handlers;
  h["plugin:fs|exists"].sync = fs_exists;
  h["plugin:fs|mkdir"].sync = fs_mkdir;
  h["plugin:fs|read_dir"].sync = fs_read_dir;
  h["plugin:fs|read_text_file"].sync = fs_read_text_file;
  h["plugin:fs|write_text_file"].sync = fs_write_text_file;
  h["plugin:fs|remove"].sync = fs_remove;
  h["plugin:fs|rename"].sync = fs_rename;

  h["plugin:path|resolve_directory"].sync = path_resolve_directory;
  h["plugin:path|join"].sync = path_join;
  h["plugin:path|resolve"].sync = path_resolve;
  h["plugin:path|normalize"].sync = [](Plugins::State&, PluginCall& call) {
    return path_one(call, [](const fs::path& p) -> Reply { return Json(normalize_text(p.string())); });
  };
  h["plugin:path|dirname"].sync = [](Plugins::State&, PluginCall& call) {
    return path_one(call, [](const fs::path& p) -> Reply {
      // Normalized first, because the parent of "/a/b/" would otherwise be "/a/b"; this way it is
      // "/a".
      fs::path n = fs::path(normalize_text(p.string()));
      // The root needs its own test: it counts as having a parent path, namely itself. A bare name
      // such as "b" fails the first half.
      if (!n.has_parent_path() || n == n.root_path()) return std::unexpected(std::string("path does not have a parent"));
      return Json(n.parent_path().string());
    });
  };
  h["plugin:path|basename"].sync = [](Plugins::State&, PluginCall& call) {
    auto ext = optional_string(call.args, "ext");
    return path_one(call, [&](const fs::path& p) -> Reply {
      // Without the trimmed slash, "/a/b.txt/" would have an empty file name; normalized, it gives
      // "b.txt".
      std::string name = fs::path(normalize_text(p.string())).filename().string();
      if (name.empty() || name == "/") return std::unexpected(std::string("path does not have a basename"));
      // The ending is compared as plain text, dot included: "b.txt" loses ".txt" to become "b",
      // but with "txt" it becomes "b.". A name equal to the ending is kept whole, so the result is
      // never empty.
      if (ext && !ext->empty() && name.ends_with(*ext) && name.size() > ext->size()) name.resize(name.size() - ext->size());
      return Json(name);
    });
  };
  h["plugin:path|extname"].sync = [](Plugins::State&, PluginCall& call) {
    return path_one(call, [](const fs::path& p) -> Reply {
      // Only the last ending counts, so "b.tar.gz" gives "gz". A leading dot starts no extension,
      // so ".bashrc" is an error, as is a path ending in a slash, which is not normalized here.
      std::string ext = p.filename().extension().string();
      if (ext.empty()) return std::unexpected(std::string("path does not have an extension"));
      // Drops the dot. A name ending in a bare dot has the extension ".", so it answers with empty
      // text and not with the error.
      return Json(ext.substr(1));
    });
  };
  h["plugin:path|is_absolute"].sync = [](Plugins::State&, PluginCall& call) {
    return path_one(call, [](const fs::path& p) -> Reply { return Json(p.is_absolute()); });
  };
}

}  // namespace korvelith_lib::plugins
