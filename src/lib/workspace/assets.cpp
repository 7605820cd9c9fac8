#include "korvelith_lib/workspace/assets.hpp"

#include "korvelith_core/hex.hpp"

#include <fmt/format.h>

#include <array>

namespace korvelith_lib::assets {
namespace {

bool starts_with(std::span<const std::byte> content, std::string_view prefix) {
  if (content.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (content[i] != static_cast<std::byte>(prefix[i])) return false;
  return true;
}

// The part of the last path component after its last dot; none (empty view, false) when
// the component has no dot or its only dot leads it, as in ".png".
bool extension_of(std::string_view path, std::string_view& ext) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  ext = name.substr(dot + 1);
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view sniff_media_type(std::span<const std::byte> content, std::string_view path) {
  using namespace std::string_view_literals;
  if (starts_with(content, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(content, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(content, "GIF87a"sv) || starts_with(content, "GIF89a"sv)) return "image/gif";
  if (content.size() >= 12 && starts_with(content, "RIFF"sv) && starts_with(content.subspan(8), "WEBP"sv))
    return "image/webp";
  std::string_view ext;
  if (extension_of(path, ext)) {
    if (ascii_iequals(ext, "png")) return "image/png";
    if (ascii_iequals(ext, "jpg") || ascii_iequals(ext, "jpeg")) return "image/jpeg";
    if (ascii_iequals(ext, "gif")) return "image/gif";
    if (ascii_iequals(ext, "webp")) return "image/webp";
  }
  return "application/octet-stream";
}

std::string_view sniff_media_type(std::string_view content, std::string_view path) {
  return sniff_media_type(std::as_bytes(std::span(content.data(), content.size())), path);
}

std::string hex_encode(std::span<const std::byte> bytes) { return korvelith_core::hex::encode(bytes); }

std::string hex_encode(std::string_view bytes) { return korvelith_core::hex::encode(bytes); }

void to_json(korvelith_core::json::OrderedJson& j, const FileBase64& v) {
  j = korvelith_core::json::OrderedJson::object();
  j["media_type"] = v.media_type;
  j["data_base64"] = v.data_base64;
  j["size"] = v.size;
}

void to_json(korvelith_core::json::OrderedJson& j, const SavedAsset& v) {
  j = korvelith_core::json::OrderedJson::object();
  j["file_name"] = v.file_name;
  j["media_type"] = v.media_type;
  j["size"] = v.size;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + detail_;
    case Kind::TooLarge:
      return fmt::format("file too large: {} bytes (max {})", size_, max_);
    case Kind::InvalidBase64:
      return "invalid base64";
    case Kind::Access:
      return detail_;
  }
  return detail_;
}

}  // namespace korvelith_lib::assets
