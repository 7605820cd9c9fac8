#pragma once

// One `korvelithctl shell --events` session, as a person types into it: a line in, the
// lines up to its reply out. The session keeps its state (a loaded model) between lines.

#include "korvelith_core/json.hpp"
#include "korvelith_core/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_lib::ctl_shell {

class Session {
 public:
  // On `home`, with a Trash of the test's own under it, never the real one.
  explicit Session(const std::filesystem::path& home);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Every line printed up to and including the reply to `line` (parsed).
  std::vector<korvelith_core::json::Json> send(const std::string& line);
  // The pid of the korvelithctl process.
  pid_t pid() const { return child_->pid(); }

 private:
  std::optional<std::string> read_line();

  std::optional<korvelith_core::process::Child> child_;
  korvelith_core::process::Fd in_, out_;
  std::string buffer_;
};

}  // namespace korvelith_lib::ctl_shell
