#pragma once

// Errors of the workspace file commands (list_dir, file_size, list_all_files,
// list_files_under, read_text_file, search_in_files), as the page receives them.

#include <string>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::workspace {

class Error {
 public:
  enum class Kind { Access, Tool };

  // A folder-grant refusal, shown as its own text with no prefix.
  static Error access(std::string grant_error_text) { return Error(Kind::Access, std::move(grant_error_text)); }
  // The workspace file tool's failure, shown as its own text.
  static Error tool(std::string tool_error_text) { return Error(Kind::Tool, std::move(tool_error_text)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return detail_; }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Installs list_dir, file_size, list_all_files, list_files_under, read_text_file and
// search_in_files.
void install_workspace_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::workspace
