/*
 * Builds a multipart/form-data request body. Each added field is checked and stored as ready
 * header text plus its bytes, and body() joins them with a boundary that occurs in none of the
 * contents. Finding one may replace the boundary chosen by the constructor, so content_type() has
 * to be read after body(), or the header may name the wrong one.
 */
#include "korvelith_core/multipart.hpp"

#include <algorithm>

#include "korvelith_core/uuid.hpp"

namespace korvelith_core::http {

namespace {

std::string fresh_boundary() {
  std::string id = uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return "----korvelith" + id;
}

// A quote would end the quoted name early, and a CR or LF would start a new header line. The
// length 4 is given because the literal holds a NUL, where a plain string_view would stop.
bool header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\"\0", 4)) == std::string_view::npos;
}

bool token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

}  // namespace

// Type and subtype alone pass; "text/plain; charset=utf-8" is refused because a semicolon and a
// space are no token characters.
bool valid_content_type(std::string_view content_type) {
  const auto slash = content_type.find('/');
  if (slash == std::string_view::npos) return false;
  return token(content_type.substr(0, slash)) && token(content_type.substr(slash + 1));
}

MultipartForm::MultipartForm() : boundary_(fresh_boundary()) {}

std::expected<void, std::string> MultipartForm::file(std::string_view name, std::string_view file_name,
                                                     std::string_view content_type, std::string_view bytes) {
  if (!header_safe(name)) return std::unexpected("invalid field name " + std::string(name));
  if (!header_safe(file_name)) return std::unexpected("invalid file name " + std::string(file_name));
  if (!valid_content_type(content_type)) return std::unexpected("invalid content type " + std::string(content_type));
  parts_.push_back({"Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                        std::string(file_name) + "\"\r\nContent-Type: " + std::string(content_type) + "\r\n",
                    std::string(bytes)});
  return {};
}

// The value may hold any bytes, line breaks included, as body() picks the boundary around it.
std::expected<void, std::string> MultipartForm::text(std::string_view name, std::string_view value) {
  if (!header_safe(name)) return std::unexpected("invalid field name " + std::string(name));
  parts_.push_back({"Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", std::string(value)});
  return {};
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::body() {
  auto clashes = [&] {
    return std::any_of(parts_.begin(), parts_.end(),
                       [&](const Part& p) { return p.content.find(boundary_) != std::string::npos; });
  };
  while (clashes()) boundary_ = fresh_boundary();
  // The 8 bytes for each part are two dashes and three line breaks, 2 + 3 * 2.
  std::size_t size = boundary_.size() + 8;
  for (const auto& p : parts_) size += boundary_.size() + p.headers.size() + p.content.size() + 8;
  std::string out;
  out.reserve(size);
  for (const auto& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += p.headers;
    out += "\r\n";
    out += p.content;
    out += "\r\n";
  }
  out += "--" + boundary_ + "--\r\n";
  return out;
}

}  // namespace korvelith_core::http
