// Whisper model files in a folder.

#include <sys/stat.h>

#include <algorithm>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/folder_walk.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_speech/whisper.hpp"

namespace korvelith_speech::whisper {

namespace fs = std::filesystem;
namespace walk = korvelith_core::detail;
using korvelith_core::utf8::lossy;

OrderedJson WhisperModelInfo::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["path"] = path;
  j["name"] = name;
  j["size_bytes"] = size_bytes;
  j["loaded"] = loaded;
  return j;
}

bool is_whisper_model(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !korvelith_core::utf8::valid(name)) return false;
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "bin") return false;
  return name.starts_with("ggml-") || name.find("whisper") != std::string::npos;
}

std::vector<WhisperModelInfo> list_models(const fs::path& root) {
  std::vector<WhisperModelInfo> out;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return out;
  walk::WalkPolicy policy{walk::Unreadable::Skip};
  policy.on_skipped = [](const fs::path& folder, std::error_code ec) {
    korvelith_core::log::info("whisper", "skipping unreadable dir {}: {}", lossy(folder.native()), ec.message());
  };
  // As for the GGUF models: a link that leads out of the folder would make a model of any
  // file it names, so a row is only what lies inside, judged by where its path leads.
  std::error_code root_ec;
  const fs::path inside = fs::canonical(root, root_ec);
  if (root_ec) return out;
  walk::walk_folder(root, policy, [&](const walk::WalkEntry& e) {
    if (e.folder || !is_whisper_model(e.path)) return walk::Visit::Next;
    std::error_code ec;
    const fs::path target = fs::canonical(e.path, ec);
    if (ec || !korvelith_core::catalog::path_within(target, inside)) return walk::Visit::Next;
    struct stat own {};
    const std::uint64_t size = ::lstat(e.path.c_str(), &own) == 0 ? static_cast<std::uint64_t>(own.st_size) : 0;
    out.push_back({lossy(e.path.native()), lossy(e.relative), size, false});
    return walk::Visit::Next;
  });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace korvelith_speech::whisper
