/*
 * Runs other programs for the tests and hands back what they wrote and how they ended. The general
 * runner feeds input and drains both outputs at the same time. The curl helpers build on it: one
 * makes the arguments and a configuration text, the runner passes that text on standard input, and
 * another splits the output into body and status. Apart from these, a check can run in a forked
 * child under a memory limit, and a descriptor can be read until a marker turns up.
 */
#include "korvelith_testing/command.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/testing.hpp"

namespace korvelith_testing {

std::filesystem::path korvelithctl_path() { return binary_dir() / "tools/korvelithctl/korvelithctl"; }

// The answer of f comes back as the child's exit status, 0 for true. A false result, an exception
// and death by a signal all give false here, and changes f makes to memory stay in the child.
bool in_child_with_memory_limit(std::uint64_t bytes, const std::function<bool()>& f) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The limit covers the whole address space, so `bytes` has to leave room for what the child
    // inherits from the test program.
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
    // Nothing may leave the child but its exit: an exception (bad_alloc under the limit
    // is the likely one) would otherwise unwind into the test runner, which would then
    // go on running the rest of the suite in this copy of the process.
    bool ok = false;
    try {
      ok = f();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and what was read so far is returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// A program that cannot be started is reported in `err`, with `status` left at its default.
CommandRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input) {
  korvelith_core::process::Command cmd(program.string());
  cmd.args(args);
  // The env(1) words: "-u NAME" unsets, "-C DIR" runs in DIR, "NAME=value" sets.
  for (std::size_t i = 0; i < env.size(); ++i) {
    // A "-u" or "-C" with no word after it falls through to the last branch and throws, since it
    // holds no '='.
    if (env[i] == "-u" && i + 1 < env.size()) {
      cmd.env_remove(env[++i]);
    } else if (env[i] == "-C" && i + 1 < env.size()) {
      cmd.current_dir(env[++i]);
    } else if (auto eq = env[i].find('='); eq != std::string::npos) {
      // The first '=' splits the word, so "A=b=c" sets A to "b=c".
      cmd.env(env[i].substr(0, eq), env[i].substr(eq + 1));
    } else {
      throw std::invalid_argument("not an environment word: " + env[i]);
    }
  }
  using korvelith_core::process::Stdio;
  cmd.std_in(Stdio::Piped).std_out(Stdio::Piped).std_err(Stdio::Piped).kill_on_drop(true);
  CommandRun r;
  auto child = korvelith_core::process::Child::spawn(cmd);
  if (!child) {
    r.err = "cannot start " + program.string() + ": " + child.error().message();
    return r;
  }
  // Each pipe on its own thread: a program that writes much before reading all its input
  // must not stall on a full pipe.
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // The thread owns the input descriptor, so the program sees end of input once the writing is
  // over. With SIGPIPE ignored, a program that exits early makes write fail, which ends the loop.
  std::thread writer([fd = std::move(in), &input]() mutable {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  std::thread reader([&r, fd = std::move(out)] { r.out = read_all(fd.get()); });
  r.err = read_all(err.get());
  // Both threads use locals of this function by reference and must end before it returns.
  writer.join();
  reader.join();
  auto status = child->wait();
  if (status && status->code()) r.status = *status->code();
  return r;
}

std::string bearer_config(const std::string& key) {
  // A quote, backslash or line break would change the quoted value or start another configuration
  // line.
  if (key.find_first_of("\"\\\r\n") != std::string::npos)
    throw std::invalid_argument("a key curl's configuration cannot quote");
  return "header = \"Authorization: Bearer " + key + "\"\n";
}

KeyedCurl keyed_curl(const std::string& key, const std::string& method, const std::string& url,
                     const std::string& content_type, const std::string& body) {
  KeyedCurl c;
  c.config = bearer_config(key);
  // "-K -" reads the configuration from standard input, which keeps the key out of the argument
  // list. "-w" adds a line with the status code after the body, for curl_reply to split off.
  c.args = {"-s", "-K", "-", "-X", method, "-w", "\n%{http_code}"};
  if (!content_type.empty()) c.args.insert(c.args.end(), {"-H", "Content-Type: " + content_type, "--data-binary", body});
  c.args.push_back(url);
  return c;
}

HttpReply curl_reply(const CommandRun& run) {
  HttpReply reply;
  // The last newline is the one "-w" added: "a\nb\n200" gives the text "a\nb" and status 200.
  const auto nl = run.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.status = std::atoi(run.out.c_str() + nl + 1);
  reply.text = run.out.substr(0, nl);
  return reply;
}

HttpReply keyed_request(const std::string& key, const std::string& method, const std::string& url,
                        const std::string& content_type, const std::string& body) {
  const auto c = keyed_curl(key, method, url, content_type, body);
  return curl_reply(run_program("curl", c.args, {}, c.config));
}

std::string read_until(int fd, const std::string& marker, std::chrono::milliseconds limit) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The result may run past the marker, or lack it after a timeout or end of file, so the caller
  // has to look for it.
  while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

}  // namespace korvelith_testing
