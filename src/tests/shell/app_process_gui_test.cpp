// The real executable: one instance per session, a second launch hands over to the
// first and ends, and a termination request ends the first in order.

#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
};

// Starts the app with stdout and stderr going to `log`, HOME pointing at `home`.
Child launch(const std::filesystem::path& home, const std::filesystem::path& log) {
  std::string exe = (korvelith_testing::binary_dir() / "src" / "korvelith").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("KORVELITH_VAULT_KEY_STORE=")) env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + home.string());
  // The app reads the saved hub token at launch: its vault key stays out of the
  // session's keyring, which would ask for a password no one types.
  env_text.push_back("KORVELITH_VAULT_KEY_STORE=file");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child c;
  int rc = posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) c.pid = -1;
  return c;
}

// The exit status once the child ends within `timeout`; none if it is still running.
std::optional<int> wait_exit(const Child& c, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool log_contains(const std::filesystem::path& log, std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (std::filesystem::exists(log) && korvelith_testing::read_file(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(AppProcess, SecondLaunchHandsOverToTheFirst) {
  korvelith_testing::TempDir home;
  auto first_log = home / "first.log";
  auto second_log = home / "second.log";

  Child first = launch(home.path(), first_log);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(log_contains(first_log, "[shell] window main open", 60s)) << korvelith_testing::read_file(first_log);

  Child second = launch(home.path(), second_log);
  ASSERT_GT(second.pid, 0);
  auto second_status = wait_exit(second, 60s);
  ASSERT_TRUE(second_status) << "the second launch kept running";
  EXPECT_EQ(*second_status, 0);
  EXPECT_TRUE(log_contains(first_log, "[shell] launched again", 30s)) << korvelith_testing::read_file(first_log);
  EXPECT_EQ(korvelith_testing::read_file(second_log).find("window main open"), std::string::npos);

  EXPECT_FALSE(wait_exit(first, 100ms)) << "the first instance ended";
  kill(first.pid, SIGTERM);
  auto first_status = wait_exit(first, 60s);
  if (!first_status) {
    kill(first.pid, SIGKILL);
    wait_exit(first, 10s);
  }
  ASSERT_TRUE(first_status) << "SIGTERM did not end the app";
  EXPECT_EQ(*first_status, 0) << korvelith_testing::read_file(first_log);
}

}  // namespace
