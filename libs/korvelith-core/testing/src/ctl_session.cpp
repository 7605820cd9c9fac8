/*
 * Drives a command-line program in its shell mode through two pipes, with commands going in as
 * lines and JSON lines coming back. Whatever arrives is split into lines, parsed and queued, and a
 * caller takes the first queued line that fits its condition while the others wait for later
 * calls. Replies and events thus share one stream without getting lost. Replies carry no link to
 * their command here, so a command's reply should be taken before the next command is sent. The
 * session ends either through an explicit call that gives the exit code or in the destructor.
 */
#include "korvelith_testing/ctl_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

extern char** environ;

namespace korvelith_testing {

CtlSession::CtlSession(const std::vector<std::string>& env, const std::vector<std::string>& prefix,
                       const std::filesystem::path& program) {
  // A session that died answers a write with EPIPE, which send() reports, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the program, while the copies made on 0 and
  // 1 stay open. If it inherited the write end of its own input, it would never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The words end up as: prefix, "env", the settings, the program, "shell", "--events". The env
  // program applies the settings, so a prefix that is itself a launcher runs first.
  std::vector<std::string> words = prefix;
  words.push_back("env");
  words.insert(words.end(), env.begin(), env.end());
  words.push_back((program.empty() ? korvelithctl_path() : program).string());
  words.push_back("shell");
  words.push_back("--events");
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not change until the spawn is
  // done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The error is the return value, not errno. The program's pipe ends are closed here afterwards,
  // since an open copy of the output's write end would hide its end of file.
  int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + words.front());
  }
}

// After end() there is no process left to wait for. Otherwise the program gets 30 seconds from end
// of input before it is killed, and it is reaped in both cases.
CtlSession::~CtlSession() {
  if (pid_ > 0) {
    // As a person ends it: end of input, then time to shut down cleanly.
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

std::filesystem::path CtlSession::standin_program() { return binary_dir() / "standins/korvelithctl"; }

std::vector<std::string> CtlSession::home_env(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()};
}

// One command is one line, so `args` must not contain a line break; JSON from dump() without
// indentation has none.
void CtlSession::send(const std::string& command, const std::string& args) {
  std::string line = command + " " + args + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(to_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("korvelithctl stopped reading");
    done += static_cast<std::size_t>(n);
  }
}

// Returns null both when the time is up and when the program's output has ended. Lines that `want`
// turns down keep their order in `pending_`: an event that comes in while a reply is awaited is
// still there for event().
CtlSession::Json CtlSession::next(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // An incomplete last line stays in `buffer_` until the rest of it is read.
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      std::string text = buffer_.substr(0, nl);
      pending_.push_back({Json::parse(text), std::move(text)});
      buffer_.erase(0, nl + 1);
    }
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!want(it->first)) continue;
      Json line = std::move(it->first);
      last_text_ = std::move(it->second);
      pending_.erase(it);
      return line;
    }
    // This comes after the search of `pending_`, so lines received before the end of output can
    // still be taken.
    if (eof_) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{from_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    auto n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

CtlSession::Json CtlSession::reply(std::chrono::milliseconds limit) {
  return next([](const Json& l) { return l.is_object() && (l.contains("ok") || l.contains("err")); }, limit);
}

CtlSession::Json CtlSession::ok(const std::string& command, const Json& args, std::chrono::milliseconds limit) {
  send(command, args.dump());
  auto answer = reply(limit);
  // This marks the test as failed without stopping it; for an "err" answer the result is then
  // null.
  if (!answer.contains("ok")) ADD_FAILURE() << command << " " << args << ": " << answer;
  return answer.value("ok", Json());
}

std::string CtlSession::err(const std::string& command, const Json& args, std::chrono::milliseconds limit) {
  send(command, args.dump());
  auto answer = reply(limit);
  if (!answer.contains("err")) ADD_FAILURE() << command << " " << args << ": " << answer;
  return answer.value("err", "");
}

// An empty `want` accepts the first event of that name. A missing payload is passed to `want` as
// null.
CtlSession::Json CtlSession::event(const std::string& name, const std::function<bool(const Json&)>& want,
                                   std::chrono::milliseconds limit) {
  auto line = next(
      [&](const Json& l) {
        return l.is_object() && l.value("event", "") == name && (!want || want(l.value("payload", Json())));
      },
      limit);
  return line.is_null() ? line : line["payload"];
}

// Takes the queued lines too, so events from before this command come first. The last line is the
// answer, unless the wait ran out or the output ended.
std::vector<CtlSession::Json> CtlSession::exchange(const std::string& line) {
  const auto space = line.find(' ');
  // The first space ends the command, and a line without one is sent with "{}" as its arguments.
  send(line.substr(0, space), space == std::string::npos ? "{}" : line.substr(space + 1));
  std::vector<Json> lines;
  for (;;) {
    auto taken = next([](const Json&) { return true; });
    if (taken.is_null()) break;
    lines.push_back(taken);
    if (taken.is_object() && (taken.contains("ok") || taken.contains("err"))) break;
  }
  return lines;
}

// Waits for the program without a time limit, unlike the destructor. The result is -1 if a signal
// ended it.
int CtlSession::end() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (from_ >= 0) ::close(from_);
  from_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvelith_testing
