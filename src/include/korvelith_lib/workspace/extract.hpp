#pragma once

// The extract_document_text command: a granted document's text for the page.

#include <string>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::extract {

// What the page receives when the command fails: the grant refusal or the extractor's
// error, each as its own text.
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

// Installs extract_document_text, and finds the PDF text helper once (there, or beside
// the app, or in the build's helper folder).
void install_extract_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::extract
