#pragma once

// Errors of the bash_exec command, as the page receives them.

#include <cstddef>
#include <string>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::bash {

// Commands longer than this many bytes are refused before they reach the shell tool.
inline constexpr std::size_t kMaxCommandBytes = 8192;

class Error {
 public:
  enum class Kind { Tool, CommandTooLarge, CwdOutsideRoots };

  // The shell tool refused or failed; shown as the tool's own text.
  static Error tool(std::string tool_error_text) { return Error(Kind::Tool, std::move(tool_error_text)); }
  static Error command_too_large() { return Error(Kind::CommandTooLarge, {}); }
  // The working folder is not inside a granted folder; carries the grant refusal's text.
  static Error cwd_outside_roots(std::string grant_error_text) {
    return Error(Kind::CwdOutsideRoots, std::move(grant_error_text));
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Installs bash_exec.
void install_bash_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::bash
