/*
 * Talks to a child process in turns: a line goes into its stdin, then its stdout is read until a
 * reply appears. The constructor starts the child and takes both pipe ends, and send() relies on
 * read_line() to cut the byte stream into lines. Bytes read past a line wait in buffer_ for the
 * next call.
 */
#include "support/ctl_shell.hpp"

#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

namespace korvelith_lib::ctl_shell {

namespace process = korvelith_core::process;
using korvelith_core::json::Json;

Session::Session(const std::filesystem::path& home) {
  process::Command cmd((korvelith_testing::binary_dir() / "tools/korvelithctl/korvelithctl").string());
  cmd.arg("shell").arg("--events").env("HOME", home.string()).env("XDG_DATA_HOME", (home / "data").string());
  cmd.std_in(process::Stdio::Piped).std_out(process::Stdio::Piped).std_err(process::Stdio::Null);
  auto child = process::Child::spawn(cmd);
  if (!child) throw std::runtime_error("korvelithctl: " + child.error().message());
  child_.emplace(std::move(*child));
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
}

Session::~Session() {
  // End of input has to come first: wait() would block on a child still waiting for a line.
  in_.reset();
  child_->wait();
}

std::vector<Json> Session::send(const std::string& line) {
  const std::string text = line + "\n";
  EXPECT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::vector<Json> lines;
  for (;;) {
    auto next = read_line();
    if (!next) break;
    lines.push_back(Json::parse(*next));
    // A line with neither key is an event and the reading goes on. If the output ends first, the
    // last element is not a reply.
    if (lines.back().contains("ok") || lines.back().contains("err")) break;
  }
  return lines;
}

std::optional<std::string> Session::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // After a read of "a\nb" the call returns "a" and keeps "b" until its newline arrives.
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace korvelith_lib::ctl_shell
