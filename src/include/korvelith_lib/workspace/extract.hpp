#pragma once

// Errors of the extract_document_text command, as the page receives them.

#include <string>

namespace korvelith_lib::extract {

class Error {
 public:
  enum class Kind { Access, Extract };

  // A folder-grant refusal, shown as its own text.
  static Error access(std::string grant_error_text) { return Error(Kind::Access, std::move(grant_error_text)); }
  // The document extractor's failure, shown as its own text.
  static Error extract(std::string extractor_error_text) {
    return Error(Kind::Extract, std::move(extractor_error_text));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return detail_; }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace korvelith_lib::extract
