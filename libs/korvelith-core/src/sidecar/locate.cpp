#include "korvelith_build_paths.h"
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::sidecar {

namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) { return utf8::lossy(p.string()); }

}  // namespace

namespace detail {

std::expected<fs::path, std::string> resolve_from(std::string_view name,
                                                  const std::expected<fs::path, std::string>& exe,
                                                  const fs::path& staged) {
  if (name == "llama-server") {
    if (const char* over = std::getenv("KORVELITH_LLAMA_SERVER")) return fs::path(over);
  }
  if (!exe) return std::unexpected(exe.error());
  fs::path folder = exe->parent_path();
  if (folder.empty() || folder == *exe) return std::unexpected("no parent dir for " + lossy(*exe));

  std::error_code ec;
  fs::path beside = folder / std::string(name);
  if (fs::exists(fs::symlink_status(beside, ec))) return beside;

  // The build stages the helper servers in one folder, under their plain names; a
  // platform-suffixed name ("llama-server-x86_64-...") is taken too.
  if (!staged.empty()) {
    const std::string prefix = std::string(name) + "-";
    fs::directory_iterator it(staged, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (!utf8::valid(file)) continue;
      if (file == name || file.starts_with(prefix)) return it->path();
    }
  }
  return std::unexpected("could not find the " + std::string(name) + " sidecar next to " + lossy(folder) +
                         " or in binaries/");
}

}  // namespace detail

std::expected<fs::path, std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("current_exe: " + fsguard::io_text(ec));
  return exe;
}

std::expected<fs::path, std::string> locate(std::string_view name, const std::expected<fs::path, std::string>& exe) {
#ifdef KORVELITH_DEVELOPMENT_BUILD
  // Only an executable that runs from its build tree takes the staged servers: a copy
  // taken elsewhere looks for them as an installed one does.
  fs::path staged(KORVELITH_SIDECAR_DIR);
  if (exe) {
    const fs::path tree = staged.parent_path().lexically_normal();
    const fs::path where = exe->parent_path().lexically_normal();
    auto [t, w] = std::mismatch(tree.begin(), tree.end(), where.begin(), where.end());
    if (t != tree.end()) staged.clear();
  }
#else
  // An installed program never reaches into the machine it was built on.
  const fs::path staged;
#endif
  return detail::resolve_from(name, exe, staged);
}

}  // namespace korvelith_core::sidecar
