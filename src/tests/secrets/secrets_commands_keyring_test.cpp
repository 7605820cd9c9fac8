// The secret commands end to end: the built korvelithctl against the real keyring.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::TempDir;

using Outcome = korvelith_testing::CommandRun;

// Every invoke starts a new korvelithctl process whose HOME is this test's temporary folder, so a
// value set by one call reaches the next only through storage outside the process.
class SecretCommands : public ::testing::Test {
 protected:
  Outcome invoke(const std::string& command, const std::string& args) {
    return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"invoke", command, args},
                                          {"HOME=" + home.path().string()});
  }
  // Plain concatenation with no JSON escaping: a store or id holding a quote or a backslash would
  // give broken JSON.
  static std::string args(const std::string& store, const std::string& id) {
    return R"({"store":")" + store + R"(","id":")" + id + R"("})";
  }
  static std::string args(const std::string& store, const std::string& id, const std::string& value) {
    return R"({"store":")" + store + R"(","id":")" + id + R"(","value":")" + value + R"("})";
  }
  fs::path vault() const { return home / ".korvelith-native" / "vault"; }

  TempDir home;
};

// A success exits with 0 and prints its JSON result and one newline. A finished set or delete
// prints null, and so does a get that finds nothing, so null alone does not tell them apart.
void expect_ok(const Outcome& r, const std::string& json) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json + "\n");
}

void expect_err(const Outcome& r, const std::string& text) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, text + "\n");
}

TEST_F(SecretCommands, SetGetDeleteAcrossProcesses) {
  expect_ok(invoke("secrets_get", args("provider-keys", "openai")), "null");
  ASSERT_FALSE(fs::exists(vault())) << "a first get makes no vault (nor a keyring key)";
  expect_ok(invoke("secrets_set", args("provider-keys", "openai", "sk-one")), "null");
  ASSERT_TRUE(fs::exists(vault())) << "the first set makes the vault";
  expect_ok(invoke("secrets_set", args("provider-keys", "openai", "sk-two")), "null");
  expect_ok(invoke("secrets_get", args("provider-keys", "openai")), "\"sk-two\"");
  // The same id in another store finds nothing: the store is part of the lookup.
  expect_ok(invoke("secrets_get", args("gmail-tokens", "openai")), "null");
  expect_ok(invoke("secrets_delete", args("provider-keys", "openai")), "null");
  expect_ok(invoke("secrets_get", args("provider-keys", "openai")), "null");

  // Deleting an id that was never set must not write the vault. A replaced file would show another
  // inode, and one rewritten in place another modification time.
  struct stat before {}, after {};
  ::stat(vault().c_str(), &before);
  expect_ok(invoke("secrets_delete", args("gmail-tokens", "never-set")), "null");
  ::stat(vault().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(SecretCommands, RefusalsAndLimits) {
  // The app's own namespaces are out of the pages' reach: refused before the body runs.
  for (const char* store : {"assistant-secrets", "huggingface"}) {
    auto r = invoke("secrets_get", args(store, "token"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("invalid args `store` for command `secrets_get`")) << r.err;
  }
  EXPECT_FALSE(fs::exists(home / ".korvelith-native")) << "the vault was touched";
  // The JSON has no value member at all, so the refusal names that argument.
  auto missing = invoke("secrets_set", R"({"store":"provider-keys","id":"a"})");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("invalid args `value` for command `secrets_set`")) << missing.err;

  for (const char* command : {"secrets_get", "secrets_delete"})
    expect_err(invoke(command, args("provider-keys", "")), "Secure credential storage: invalid credential id");
  expect_err(invoke("secrets_set", args("provider-keys", "", "v")),
             "Secure credential storage: invalid credential id");
  // One character over the longest id is refused; the 1024 characters below are accepted.
  expect_err(invoke("secrets_set", args("provider-keys", std::string(1025, 'i'), "v")),
             "Secure credential storage: invalid credential id");
  expect_ok(invoke("secrets_set", args("provider-keys", std::string(1024, 'i'), "v")), "null");

  // 65536 bytes is the largest value accepted, and one byte more is refused. The last get shows
  // that the refused set left the stored value alone.
  const std::string largest(65536, 'v');
  expect_ok(invoke("secrets_set", args("gmail-tokens", "me", largest)), "null");
  expect_err(invoke("secrets_set", args("gmail-tokens", "me", largest + "w")),
             "Secure credential storage: credential exceeds the size limit");
  expect_ok(invoke("secrets_get", args("gmail-tokens", "me")), "\"" + largest + "\"");
}

}  // namespace
