#pragma once

// A multipart/form-data body for the HTTP client: file parts and text fields, in the
// order they are added, behind a random boundary.
//
//   http::MultipartForm form;
//   if (auto ok = form.file("file", "audio.wav", "audio/wav", wav); !ok) return ok.error();
//   form.text("language", "auto");
//   http::Request req("POST", url, {{"Content-Type", form.content_type()}}, std::move(form).body());

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_core::http {

class MultipartForm {
 public:
  MultipartForm();

  // Errors: a field name or file name holding CR, LF, '"' or NUL ("invalid field name …",
  // "invalid file name …"), or a content type that is not type/subtype with token
  // characters ("invalid content type …").
  std::expected<void, std::string> file(std::string_view name, std::string_view file_name,
                                        std::string_view content_type, std::string_view bytes);
  std::expected<void, std::string> text(std::string_view name, std::string_view value);

  // "multipart/form-data; boundary=…", for the request's Content-Type header; valid for
  // the body that body() returns.
  std::string content_type() const;
  // The whole body. A boundary that occurs in a part is replaced before it is written.
  std::string body();

  const std::string& boundary() const { return boundary_; }

 private:
  struct Part {
    std::string headers;  // without the boundary line
    std::string content;
  };
  std::vector<Part> parts_;
  std::string boundary_;
};

// True when `content_type` is "type/subtype" with both halves HTTP tokens.
bool valid_content_type(std::string_view content_type);

}  // namespace korvelith_core::http
