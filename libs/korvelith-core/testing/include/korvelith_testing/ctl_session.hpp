#pragma once

// One `korvelithctl shell --events` session driven line by line, as a person types into
// it: a command goes in, and the test takes replies and events as they come. The session
// keeps its state (a loaded model, a running download, a serving daemon) between lines.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvelith_testing {

class CtlSession {
 public:
  using Json = nlohmann::json;

  // korvelithctl with the test's environment changed by `env`, written as env(1) takes it.
  // `prefix` runs first and execs the rest (for example "ip netns exec NAME"). `program`
  // replaces the built korvelithctl, e.g. the one in the stand-in folder, whose sidecars
  // are the stand-ins.
  explicit CtlSession(const std::vector<std::string>& env, const std::vector<std::string>& prefix = {},
                      const std::filesystem::path& program = {});
  // The korvelithctl of the stand-in folder.
  static std::filesystem::path standin_program();
  // Ends a session still running as end() does, killing it after 30 s.
  ~CtlSession();
  CtlSession(const CtlSession&) = delete;
  CtlSession& operator=(const CtlSession&) = delete;

  // The environment of a session on `home`: HOME, and its own data folder (so its own
  // Trash), never the real ones.
  static std::vector<std::string> home_env(const std::filesystem::path& home);

  void send(const std::string& command, const std::string& args = "{}");
  // The first line not taken yet that `want` accepts, or null after `limit`. Lines passed
  // over stay for later calls: an event may come before the reply it follows.
  Json next(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The next reply ({"ok": ...} or {"err": ...}).
  Json reply(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // `command` sent and its reply's value; any other reply fails the test (naming the
  // command, its arguments and the reply) and gives null.
  Json ok(const std::string& command, const Json& args = Json::object(),
          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // `command` sent and its reply's error text; a success fails the test and gives "".
  std::string err(const std::string& command, const Json& args = Json::object(),
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The payload of the next event `name` for which `want` holds, or null.
  Json event(const std::string& name, const std::function<bool(const Json&)>& want = {},
             std::chrono::milliseconds limit = std::chrono::seconds(60));
  // `line` sent, then every line printed up to and including its reply, in order.
  std::vector<Json> exchange(const std::string& line);

  // The line last taken, as printed (its keys in the order written).
  const std::string& last_text() const { return last_text_; }

  // Closes standard input and waits for the exit status (-1 when it did not exit).
  int end();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::deque<std::pair<Json, std::string>> pending_;  // parsed, as printed
  std::string last_text_;
  bool eof_ = false;
};

}  // namespace korvelith_testing
