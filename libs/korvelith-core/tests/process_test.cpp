/*
 * Checks what a spawned child inherits and what its parent learns from it. Shell commands print
 * their own signal state, environment and folder into a pipe; the test takes the read end, drains
 * it and then waits for the exit status.
 */
#include "korvelith_core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "korvelith_testing/testing.hpp"

namespace process = korvelith_core::process;

namespace {

std::string read_all(process::Fd& fd) {
  std::string out;
  char buf[512];
  // Ends at end of file, which comes once the write ends of the pipe are closed, or at a read
  // error.
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(Process, ChildStartsWithAnEmptySignalMaskAndDefaultSigpipe) {
  // Spawned from a thread that blocks every signal and a process that ignores SIGPIPE,
  // as worker pools and servers do.
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  // A separate thread keeps the full signal mask away from the thread that runs the tests.
  auto out = std::async(std::launch::async, [] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    process::Command cmd("/bin/sh");
    // Blocked and ignored signals survive fork and exec, so what grep reads about itself is what
    // the shell was started with.
    cmd.arg("-c").arg("grep -E '^Sig(Blk|Ign)' /proc/self/status").std_out(process::Stdio::Piped);
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child.has_value());
    auto fd = child->take_stdout();
    std::string text = read_all(fd);
    // Waiting comes after reading: a child that fills the pipe cannot exit until someone drains
    // it.
    EXPECT_EQ(child->wait()->code(), 0);
    return text;
  }).get();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // The label with its tab is 8 characters long and is followed by 16 hex digits.
  auto ign_line = out.substr(out.find("SigIgn:\t") + 8, 16);
  unsigned long long ignored = std::stoull(ign_line, nullptr, 16);
  // Signal n is bit n-1, so SIGPIPE, 13, is tested with 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST(Process, EnvironmentFolderAndStatus) {
  korvelith_testing::TempDir dir;
  korvelith_testing::ScopedEnv drop("KORVELITH_TEST_DROPPED", "yes");
  process::Command cmd("sh");  // looked up in PATH
  // ${NAME-unset} prints "unset" only for a missing variable, so one that was merely emptied would
  // show up as a difference.
  cmd.arg("-c")
      .arg("echo \"$KORVELITH_TEST_SET|${KORVELITH_TEST_DROPPED-unset}|$(pwd)\"; exit 7")
      .env("KORVELITH_TEST_SET", "a b")
      .env_remove("KORVELITH_TEST_DROPPED")
      .current_dir(dir.path())
      .std_out(process::Stdio::Piped)
      .std_err(process::Stdio::Null);
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto fd = child->take_stdout();
  EXPECT_EQ(read_all(fd), "a b|unset|" + dir.path().string() + "\n");
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code(), 7);
  EXPECT_EQ(st->signal(), std::nullopt);
  EXPECT_EQ(st->describe(), "exit status: 7");
  // To kill(), 0 means the caller's process group and -1 every process it may signal; passed on,
  // either would end the test run itself.
  EXPECT_EQ(process::send_signal(0, SIGKILL), std::errc::invalid_argument);
  EXPECT_EQ(process::send_signal(-1, SIGKILL), std::errc::invalid_argument);
}
