#pragma once

// What the attachment commands share: the media-type sniffer, the lowercase hex encoder
// behind content-hash file names, their two reply records and their errors.

#include "korvelith_core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvelith_lib::assets {

// One of "image/png", "image/jpeg", "image/gif", "image/webp" from the content's leading
// bytes; otherwise from the path's extension (ASCII case-insensitive); otherwise
// "application/octet-stream". The content wins over the extension.
std::string_view sniff_media_type(std::span<const std::byte> content, std::string_view path);
std::string_view sniff_media_type(std::string_view content, std::string_view path);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const std::byte> bytes);
std::string hex_encode(std::string_view bytes);

// Reply of read_file_base64.
struct FileBase64 {
  std::string media_type;
  std::string data_base64;  // standard alphabet with "=" padding, no line breaks
  std::uint64_t size = 0;   // bytes encoded
};

// Reply of save_image_asset.
struct SavedAsset {
  std::string file_name;  // no folder
  std::string media_type;
  std::uint64_t size = 0;  // bytes stored
};

void to_json(korvelith_core::json::OrderedJson& j, const FileBase64& v);
void to_json(korvelith_core::json::OrderedJson& j, const SavedAsset& v);

class Error {
 public:
  enum class Kind { Io, TooLarge, InvalidBase64, Access };

  static Error io(std::string io_error_text) { return Error(Kind::Io, std::move(io_error_text)); }
  static Error too_large(std::uint64_t size, std::uint64_t max) {
    Error e(Kind::TooLarge, {});
    e.size_ = size;
    e.max_ = max;
    return e;
  }
  static Error invalid_base64() { return Error(Kind::InvalidBase64, {}); }
  // A folder-grant refusal, shown as its own text.
  static Error access(std::string grant_error_text) { return Error(Kind::Access, std::move(grant_error_text)); }

  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t max() const { return max_; }
  // The display text the page receives.
  std::string message() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace korvelith_lib::assets

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::assets {

// The most file content either command holds, and the longest base64 text of it.
inline constexpr std::uint64_t kMaxBytes = 20'971'520;
inline constexpr std::uint64_t kMaxBase64Chars = (kMaxBytes + 2) / 3 * 4;

// Installs save_image_asset (a picture the page holds, stored under its content hash in
// the page's storage) and read_file_base64 (a granted file's bytes for the page).
void install_asset_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::assets
