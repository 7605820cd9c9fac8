// korvelithctl hosts the same core as the desktop app, without windows:
//   korvelithctl list                        the command names, one a line
//   korvelithctl invoke <command> ['<json>'] the JSON result on stdout, or the error on
//                                            stderr with exit status 1; '-' reads the
//                                            JSON from stdin (for secrets: a command
//                                            line is readable by every local user)
//       --follow EVENT [--until KEYS] [--timeout S]
//                                            then keeps running (a download, a load) and
//                                            prints every EVENT as {"event", "payload"}
//                                            until one whose payload has one of the
//                                            comma-separated KEYS true (default "done");
//                                            exit status 3 after S seconds without that
//   korvelithctl shell [--events]            one "<command> <json args>" a line from
//                                            stdin, one {"ok": ...} or {"err": "..."}
//                                            line each; --events adds every event as
//                                            {"event": name, "payload": ...}
// Main-thread commands run on this program's own thread, which stands in for the main
// loop that it does not have.

#include "korvelith_core/json.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/shutdown.hpp"
#include "korvelith_lib/ipc/command_table.hpp"
#include "korvelith_lib/shell/setup.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <iostream>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace ipc = korvelith_lib::ipc;
namespace json = korvelith_core::json;
using Json = ipc::Json;

// Lines from event sinks (runtime threads) and replies (this thread) never interleave.
std::mutex out_mutex;

void print_line(const std::string& text) {
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::expected<Json, std::string> parse_args(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto trimmed = text;
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return Json::object();
  auto parsed = json::parse_arguments(trimmed);
  if (!parsed) return std::unexpected("invalid JSON arguments: " + parsed.error().message);
  return std::move(*parsed);
}

// The whole of standard input, read with read(2) so no stream buffer keeps a copy; each
// buffer outgrown is wiped, as the text may hold a secret.
std::expected<std::string, std::string> read_stdin_args() {
  std::string text;
  text.reserve(4096);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      korvelith_core::secure_zero(text);
      return std::unexpected(std::string("read arguments from stdin: ") + std::strerror(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > json::kMaxArgumentBytes) {
      korvelith_core::secure_zero(text);
      korvelith_core::secure_zero(buf, sizeof buf);
      return std::unexpected("invalid JSON arguments: JSON text larger than " +
                             std::to_string(json::kMaxArgumentBytes) + " bytes");
    }
    if (text.size() + static_cast<size_t>(n) > text.capacity()) {
      std::string grown;
      grown.reserve(2 * (text.size() + static_cast<size_t>(n)));
      grown.append(text);
      korvelith_core::secure_zero(text);
      text = std::move(grown);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  korvelith_core::secure_zero(buf, sizeof buf);
  return text;
}

// Channel arguments: any string or number names a channel; its messages are printed
// with the events.
ipc::ChannelOpener channel_opener(bool print) {
  return [print](const Json& value) -> std::optional<ipc::Channel> {
    std::string id;
    if (value.is_string()) id = value.get<std::string>();
    else if (value.is_number_integer()) id = json::dump(value);
    else return std::nullopt;
    return ipc::Channel(id, [print, id](const Json& message) {
      if (!print) return;
      Json line = Json::object();
      line["channel"] = id;
      line["message"] = message;
      print_line(json::dump(line));
    });
  };
}

int run_list() {
  for (const auto& spec : ipc::command_table()) print_line(std::string(spec.name));
  return 0;
}

Json event_line(const korvelith_lib::Event& event) {
  Json line = Json::object();
  line["event"] = event.name;
  line["payload"] = event.payload;
  if (event.target) line["target"] = *event.target;
  return line;
}

// The events of one name, kept from before the command runs so none is missed.
class Follower {
 public:
  Follower(korvelith_lib::Core& core, std::string name, const std::string& until) : core_(core), name_(std::move(name)) {
    std::stringstream keys(until);
    for (std::string key; std::getline(keys, key, ',');)
      if (!key.empty()) until_.push_back(key);
    // The queue outlives this object: a sink already running may still push to it.
    id_ = core_.app().events().subscribe([queue = queue_, name = name_](const korvelith_lib::Event& event) {
      if (event.name != name) return;
      std::lock_guard lock(queue->mutex);
      queue->events.push_back(event);
      queue->ready.notify_one();
    });
  }
  ~Follower() { core_.app().events().unsubscribe(id_); }

  // Prints the events until the last one; false when `timeout` (if any) passed first.
  bool print_until_last(std::optional<std::chrono::seconds> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(24 * 365));
    for (;;) {
      std::unique_lock lock(queue_->mutex);
      if (!queue_->ready.wait_until(lock, deadline, [this] { return !queue_->events.empty(); })) return false;
      auto event = std::move(queue_->events.front());
      queue_->events.pop_front();
      lock.unlock();
      print_line(json::dump(event_line(event)));
      for (const auto& key : until_) {
        auto it = event.payload.find(key);
        if (it != event.payload.end() && it->is_boolean() && it->get<bool>()) return true;
      }
    }
  }

 private:
  korvelith_lib::Core& core_;
  std::string name_;
  std::vector<std::string> until_;
  korvelith_lib::Events::SubscriptionId id_ = 0;
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<korvelith_lib::Event> events;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

struct FollowOptions {
  std::string event;  // empty: return with the result
  std::string until = "done";
  int timeout_seconds = 0;
};

int run_invoke(korvelith_lib::Core& core, const std::string& command, std::string args_text,
               const std::string& window, const FollowOptions& follow) {
  if (args_text == "-") {
    auto read = read_stdin_args();
    if (!read) {
      std::cerr << read.error() << '\n';
      return 2;
    }
    args_text = std::move(*read);
  }
  auto args = parse_args(args_text);
  korvelith_core::secure_zero(args_text);
  if (!args) {
    std::cerr << args.error() << '\n';
    return 2;
  }
  std::optional<Follower> follower;
  if (!follow.event.empty()) follower.emplace(core, follow.event, follow.until);
  auto reply = core.call_blocking(command, std::move(*args), window, channel_opener(false));
  if (!reply) {
    std::cerr << reply.error() << '\n';
    return 1;
  }
  print_line(json::dump(*reply));
  if (!follower) return 0;
  std::optional<std::chrono::seconds> timeout;
  if (follow.timeout_seconds > 0) timeout = std::chrono::seconds(follow.timeout_seconds);
  if (!follower->print_until_last(timeout)) {
    std::cerr << "no " << follow.event << " event ended it within " << follow.timeout_seconds << " s\n";
    return 3;
  }
  return 0;
}

// One line of the shell, read without holding more than `max` bytes of it: a longer line
// is read to its end and dropped. False at the end of the input.
bool read_line(std::istream& in, std::string& line, size_t max, bool& too_long) {
  line.clear();
  too_long = false;
  auto take = [&](const char* p, size_t n) {
    if (too_long || line.size() + n > max) too_long = true;
    else line.append(p, n);
  };
  static char buf[1 << 16];
  for (;;) {
    in.getline(buf, sizeof buf);
    const auto got = static_cast<size_t>(in.gcount());
    if (in.bad()) return false;
    if (in.eof()) {
      take(buf, got);
      return got > 0 || !line.empty() || too_long;
    }
    if (in.fail()) {  // the buffer filled before the line ended
      in.clear();
      take(buf, got);
      continue;
    }
    take(buf, got - 1);  // the line feed was counted, not stored
    return true;
  }
}

int run_shell(korvelith_lib::Core& core, bool events, const std::string& window) {
  std::optional<korvelith_lib::Events::SubscriptionId> sub;
  if (events) {
    sub = core.app().events().subscribe([](const korvelith_lib::Event& event) {
      print_line(json::dump(event_line(event)));
    });
  }
  auto opener = channel_opener(events);
  // Room for the command's name in front of the largest argument text.
  constexpr size_t kMaxLine = json::kMaxArgumentBytes + 1024;
  std::string text;
  bool too_long = false;
  while (read_line(std::cin, text, kMaxLine, too_long)) {
    if (too_long) {
      Json line = Json::object();
      line["err"] = "invalid JSON arguments: JSON text larger than " + std::to_string(json::kMaxArgumentBytes) + " bytes";
      print_line(json::dump(line));
      continue;
    }
    std::string_view rest = text;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest == "\r" || rest.front() == '#') continue;
    auto space = rest.find_first_of(" \t\r");
    std::string command(rest.substr(0, space));
    auto args = parse_args(space == std::string_view::npos ? std::string_view{} : rest.substr(space));
    Json line = Json::object();
    if (!args) {
      line["err"] = args.error();
    } else {
      auto reply = core.call_blocking(command, std::move(*args), window, opener);
      if (reply) line["ok"] = std::move(*reply);
      else line["err"] = reply.error();
    }
    print_line(json::dump(line));
  }
  if (sub) core.app().events().unsubscribe(*sub);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drive the Korvelith core without its windows"};
  app.require_subcommand(1);
  std::string window = "main";
  app.add_option("--window", window, "label of the calling window")->capture_default_str();

  auto* list = app.add_subcommand("list", "print the command names, one a line");

  auto* invoke = app.add_subcommand("invoke", "run one command and print its JSON result");
  std::string command;
  std::string args_text = "{}";
  invoke->add_option("command", command, "command name")->required();
  invoke->add_option("args", args_text, "JSON object of camelCase arguments; - reads it from stdin")
      ->capture_default_str();
  FollowOptions follow;
  invoke->add_option("--follow", follow.event, "then print the events of this name until the last one");
  invoke->add_option("--until", follow.until, "payload keys (comma-separated) whose true value ends --follow")
      ->capture_default_str();
  invoke->add_option("--timeout", follow.timeout_seconds, "give --follow up after this many seconds (status 3)");

  auto* shell = app.add_subcommand("shell", "run one \"<command> <json args>\" a line from stdin");
  bool events = false;
  shell->add_flag("--events", events, "also print every event the core emits");

  CLI11_PARSE(app, argc, argv);

  if (list->parsed()) return run_list();

  int status = 0;
  {
    std::optional<korvelith_lib::Core> made;
    try {
      made.emplace();
    } catch (const korvelith_lib::StartupError& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
    korvelith_lib::Core& core = *made;
    if (auto set_up = korvelith_lib::setup::run(core.app(), {}); !set_up) {
      std::cerr << set_up.error() << "\n";
      status = 1;
    } else if (invoke->parsed()) {
      status = run_invoke(core, command, std::move(args_text), window, follow);
    } else if (shell->parsed()) {
      status = run_shell(core, events, window);
    }
    // At the end, the core shuts down as the app does and under the same deadline: its own
    // steps first, then the runtime that their tasks ran on.
    korvelith_lib::shut_down_within(core.app(), korvelith_lib::kShutdownLimit, status);
  }
  return status;
}
