// The vault against the real Secret Service (each test process has a keyring of its own,
// see scripts/with-keyring).

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_native/keyring.hpp"
#include "korvelith_testing/testing.hpp"
#include "secrets/snapshot.hpp"

// POSIX leaves it to the program to declare this. The spawned children below are given a copy of
// it.
extern char** environ;

namespace fs = std::filesystem;
namespace secrets = korvelith_lib::secrets;
namespace keyring = korvelith_native::keyring;
using korvelith_core::SecretString;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using secrets::Namespace;

namespace {

constexpr std::string_view kPrefix = "Secure credential storage: ";

// The real keyring, with its reads counted.
class CountingKeyring final : public keyring::Keyring {
 public:
  // Counts before forwarding, so a read that fails is counted too.
  std::expected<std::optional<SecretString>, keyring::Error> read(std::string_view service,
                                                                  std::string_view account) override {
    ++reads;
    return real().read(service, account);
  }
  std::expected<void, keyring::Error> write(std::string_view service, std::string_view account,
                                            std::string_view label,
                                            std::span<const unsigned char> secret) override {
    return real().write(service, account, label, secret);
  }
  std::expected<void, keyring::Error> remove(std::string_view service,
                                             std::string_view account) override {
    return real().remove(service, account);
  }
  // Atomic because the concurrency test reaches this object from several threads at once.
  std::atomic<int> reads{0};

 private:
  static keyring::Keyring& real() { return keyring::system_keyring(); }
};

// Enough of a file's metadata to tell that it was left alone: a replacement changes the inode, and
// a rewrite in place changes the modification time even when the size stays the same.
struct FileState {
  ino_t inode;
  off_t size;
  timespec mtime;
  bool operator==(const FileState& o) const {
    return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// lstat describes a link itself and not its target, so a vault swapped for a link would compare as
// different.
FileState state_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_size, st.st_mtim};
}

// The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A path that
// does not exist leaves the zeroed struct as it is and gives 0, which matches none of the expected
// modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs the vault inside the test process, with a temporary home and a counting keyring. The
// helpers that look at or plant the key go straight to the system keyring, so counting.reads holds
// only the reads made by the vault code.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets::use_keyring(&counting);
    // The keyring outlives a test, unlike the temporary home, so a key left by the test before is
    // removed here. Before the first test there is no key, and removing nothing has to succeed as
    // well.
    ASSERT_TRUE(keyring::system_keyring().remove(secrets::kKeyringService, secrets::kKeyringAccount));
  }
  // The counting keyring is a member of the fixture and dies with it, so the pointer handed over
  // in SetUp is cleared first.
  void TearDown() override { secrets::use_keyring(nullptr); }

  fs::path native() const { return home / ".korvelith-native"; }
  fs::path vault() const { return native() / "vault"; }

  // The result has two layers: the outer one says whether the operation worked, the inner one is
  // empty when the id is not stored.
  secrets::Result get(Namespace ns, std::string_view id) {
    return secrets::operate_blocking(ns, id, secrets::Get{});
  }
  secrets::Result set(Namespace ns, std::string_view id, std::string_view value) {
    return secrets::operate_blocking(ns, id, secrets::Set{SecretString(value)});
  }
  secrets::Result del(Namespace ns, std::string_view id) {
    return secrets::operate_blocking(ns, id, secrets::Delete{});
  }
  // A failed read fails the test and then looks like a missing key to the caller.
  std::optional<SecretString> stored_key() {
    auto key = keyring::system_keyring().read(secrets::kKeyringService, secrets::kKeyringAccount);
    EXPECT_TRUE(key.has_value());
    return key ? std::move(*key) : std::nullopt;
  }
  // Writes the bytes whatever their length, which lets a test plant a key of the wrong size.
  void put_key(std::string_view bytes) {
    ASSERT_TRUE(keyring::system_keyring().write(
        secrets::kKeyringService, secrets::kKeyringAccount, "test",
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
  }

  // Members are built in the order they are declared, and home_env reads the path of home, so home
  // has to come first.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // No value here, so each test begins with the default key store, whatever the environment of the
  // test run says.
  ScopedEnv store_env{secrets::kKeyStoreSetting, std::nullopt};
  CountingKeyring counting;
};

// The detail is given without the common prefix. A failed ASSERT returns from this helper only, so
// error() is not reached on a success, but the calling test goes on.
void expect_error(const secrets::Result& r, std::string_view detail) {
  ASSERT_FALSE(r.has_value()) << "expected failure: " << detail;
  EXPECT_EQ(r.error().message, std::string(kPrefix) + std::string(detail));
}

}  // namespace

TEST_F(Vault, ReadsBeforeTheFirstWriteMakeNothingAndTheFirstWriteMakesKeyAndVault) {
  // At first launch the saved hub token is read: no keyring call, no file, no folder (a
  // keyring prompt for a new password would otherwise greet the owner).
  for (Namespace ns : {Namespace::Huggingface, Namespace::ProviderKeys}) {
    auto r = get(ns, "token");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->has_value());
  }
  ASSERT_TRUE(del(Namespace::ProviderKeys, "openai"));
  // Neither the two gets nor the delete asked for the key: with no vault file there is nothing to
  // unlock.
  EXPECT_EQ(counting.reads.load(), 0);
  EXPECT_FALSE(fs::exists(native()));
  EXPECT_FALSE(stored_key().has_value());

  ASSERT_TRUE(set(Namespace::ProviderKeys, "openai", "sk-1"));
  EXPECT_EQ(mode_of(native()), 0700u);
  EXPECT_EQ(mode_of(vault()), 0600u);
  EXPECT_EQ(mode_of(native() / "vault.lock"), 0600u);
  // The first write made a 32-byte key in the keyring, and no vault.key beside the vault.
  auto key = stored_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(fs::exists(native() / "vault.key"));
  // Nothing but the vault and its lock is left in the private folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(native()), fs::directory_iterator()), 2);
  EXPECT_EQ(get(Namespace::ProviderKeys, "openai").value(), "sk-1");
}

TEST_F(Vault, SetGetReplaceDeleteKeepNamespacesApart) {
  ASSERT_TRUE(set(Namespace::ProviderKeys, "openai", "sk-first"));
  ASSERT_TRUE(set(Namespace::ProviderKeys, "openai", "sk-second"));
  ASSERT_TRUE(set(Namespace::AssistantSecrets, "openai", "agent-own"));
  EXPECT_EQ(get(Namespace::ProviderKeys, "openai").value(), "sk-second");
  EXPECT_EQ(get(Namespace::GmailTokens, "openai").value(), std::nullopt);
  EXPECT_EQ(get(Namespace::AssistantSecrets, "openai").value(), "agent-own");
  // The file holds no value in the clear.
  auto bytes = korvelith_testing::read_file(vault());
  // Ids are hidden as well as values: neither may be found in the raw bytes of the file.
  EXPECT_EQ(bytes.find("sk-second"), std::string::npos);
  EXPECT_EQ(bytes.find("openai"), std::string::npos);

  ASSERT_TRUE(del(Namespace::ProviderKeys, "openai"));
  EXPECT_EQ(get(Namespace::ProviderKeys, "openai").value(), std::nullopt);
  EXPECT_EQ(get(Namespace::AssistantSecrets, "openai").value(), "agent-own");
}

TEST_F(Vault, IdLengthLimits) {
  const std::string longest(1024, 'i');
  ASSERT_TRUE(set(Namespace::GmailTokens, longest, "v"));
  EXPECT_EQ(get(Namespace::GmailTokens, longest).value(), "v");
  // The two lengths just outside the range 1 to 1024. All three operations check the id, so a get
  // or a delete reports an error too and not merely a missing value.
  for (const std::string& id : {std::string(), std::string(1025, 'i')}) {
    expect_error(get(Namespace::GmailTokens, id), "invalid credential id");
    expect_error(set(Namespace::GmailTokens, id, "v"), "invalid credential id");
    expect_error(del(Namespace::GmailTokens, id), "invalid credential id");
  }
}

TEST_F(Vault, DeletingAMissingIdLeavesTheFileUntouched) {
  ASSERT_TRUE(set(Namespace::ProviderKeys, "a", "1"));
  // The vault must exist before the delete; without it the delete would have no file to leave
  // alone.
  auto before = state_of(vault());
  ASSERT_TRUE(del(Namespace::ProviderKeys, "never-set"));
  EXPECT_EQ(state_of(vault()), before);
}

TEST_F(Vault, RepeatedGetsAreServedFromTheCacheUntilTheFileChanges) {
  ASSERT_TRUE(set(Namespace::ProviderKeys, "a", "old"));
  const fs::path copy = home / "vault-copy";
  // The copy holds the value "old" under an inode of its own. The set that follows changes the
  // vault but not the copy.
  fs::copy_file(vault(), copy);
  ASSERT_TRUE(set(Namespace::ProviderKeys, "a", "new"));

  // The sets above read the key too, so counting starts afresh here.
  counting.reads = 0;
  EXPECT_EQ(get(Namespace::ProviderKeys, "a").value(), "new");
  EXPECT_EQ(get(Namespace::ProviderKeys, "a").value(), "new");
  EXPECT_EQ(get(Namespace::GmailTokens, "b").value(), std::nullopt);
  // Three gets cost one keyring read. The one for an id that does not exist, in another namespace,
  // is answered from the same opened vault.
  EXPECT_EQ(counting.reads, 1);

  // Another moment's copy put back in place: the next get reads it.
  fs::rename(copy, vault());
  // The rename gave the vault path the inode of the copy. A cache that did not compare the file
  // would still answer "new"; the second keyring read shows that the vault was opened again.
  EXPECT_EQ(get(Namespace::ProviderKeys, "a").value(), "old");
  EXPECT_EQ(counting.reads, 2);
}

// Takes the key through three bad states, missing, wrong length and wrong bytes, while the vault
// file stays the same. Each has its own message, and putting the first key back makes the entry
// readable again.
TEST_F(Vault, KeyProblemsNeverReplaceAnExistingVault) {
  ASSERT_TRUE(set(Namespace::ProviderKeys, "a", "1"));
  auto original = stored_key();
  ASSERT_TRUE(original.has_value());
  auto before = state_of(vault());

  ASSERT_TRUE(keyring::system_keyring().remove(secrets::kKeyringService, secrets::kKeyringAccount));
  constexpr std::string_view kMissing =
      "vault key is missing from the OS credential store; restore it to unlock existing credentials";
  expect_error(get(Namespace::ProviderKeys, "a"), kMissing);
  // The set matters most here: a fresh key made at this point could not open the entries already
  // sealed under the lost one.
  expect_error(set(Namespace::ProviderKeys, "b", "2"), kMissing);
  expect_error(del(Namespace::ProviderKeys, "a"), kMissing);
  EXPECT_FALSE(stored_key().has_value()) << "no second key may be made";

  // One byte short of 32, so the key is refused for its length.
  put_key(std::string(31, 'k'));
  expect_error(get(Namespace::ProviderKeys, "a"),
               "invalid vault key in the OS credential store; restore the original key");

  // The right length but not the right key, so the failure comes from opening the vault, with the
  // same message as for a damaged file.
  put_key(std::string(32, 'k'));
  expect_error(get(Namespace::ProviderKeys, "a"), "vault cannot be opened: wrong key or damaged file");
  // None of the failed calls above wrote to the vault.
  EXPECT_EQ(state_of(vault()), before);

  put_key(original->view());
  EXPECT_EQ(get(Namespace::ProviderKeys, "a").value(), "1");
}

TEST_F(Vault, DamagedLinkedAndOversizedFilesAreRefused) {
  ASSERT_TRUE(set(Namespace::ProviderKeys, "a", "1"));
  const std::string good = korvelith_testing::read_file(vault());

  // Each case damages the vault in its own way and names the one error that both a get and a set
  // must then give.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"flipped byte", [&] {
         // Works on a copy because the other cases still need the good bytes. Changing a single
         // bit near the end is enough to make the vault fail to open.
         std::string bad = good;
         bad[bad.size() - 5] ^= 0x40;
         korvelith_testing::write_file(vault(), bad);
       }, "vault cannot be opened: wrong key or damaged file"},
      {"truncated", [&] { korvelith_testing::write_file(vault(), good.substr(0, 20)); },
       "vault file is damaged"},
      {"foreign file", [&] { korvelith_testing::write_file(vault(), std::string(200, 'x')); },
       "vault file is damaged"},
      {"link to a good copy", [&] {
         // The bytes behind the link are a valid vault, so the refusal can only come from the link
         // itself.
         korvelith_testing::write_file(home / "elsewhere", good);
         fs::remove(vault());
         fs::create_symlink(home / "elsewhere", vault());
       }, "vault path is not a regular file"},
      {"folder", [&] {
         fs::remove(vault());
         fs::create_directory(vault());
       }, "vault path is not a regular file"},
      {"over 16 MiB", [&] {
         korvelith_testing::write_file(vault(), good);
         // One byte over the limit. The file starts with a good vault, but its size alone is
         // enough to refuse it.
         fs::resize_file(vault(), secrets::kMaxVaultFileBytes + 1);
       }, "vault exceeds the size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a link or a folder here. Writing through a leftover link would
    // change its target and leave the link in place.
    fs::remove_all(vault());
    c.damage();
    expect_error(get(Namespace::ProviderKeys, "a"), c.error);
    // A set reads the vault before it writes, so it must stop at the same error and not put a new
    // vault over the damaged one.
    expect_error(set(Namespace::ProviderKeys, "a", "2"), c.error);
  }

  fs::remove_all(vault());
  korvelith_testing::write_file(vault(), good);
  fs::remove(native() / "vault.lock");
  // The vault is good again at this point, so the error comes from the lock file: a link is
  // refused there just as it is for the vault.
  fs::create_symlink(home / "elsewhere", native() / "vault.lock");
  expect_error(get(Namespace::ProviderKeys, "a"), "vault path is not a regular file");
}

TEST_F(Vault, ValueAndTotalSizeLimits) {
  secrets::VaultSecretStore store;
  ASSERT_TRUE(store.set("apns-key", SecretString(std::string(65536, 'v'))));
  auto before = state_of(vault());
  // One byte over the largest value. The state check and the get below show that the old value and
  // the file both survive the refusal.
  auto refused = store.set("apns-key", SecretString(std::string(65537, 'w')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string(kPrefix) + "credential exceeds the size limit");
  EXPECT_EQ(state_of(vault()), before);
  EXPECT_EQ(store.get("apns-key").value(), SecretString(std::string(65536, 'v')));
  EXPECT_EQ(store.get("never-set").value(), std::nullopt);
  ASSERT_TRUE(store.remove("apns-key"));
  EXPECT_EQ(store.get("apns-key").value(), std::nullopt);
  ASSERT_FALSE(store.set("", SecretString("x")));
  EXPECT_EQ(store.set("", SecretString("x")).error().message, std::string(kPrefix) + "invalid credential id");

  // A vault just under the total limit: the next full-size value does not fit.
  auto raw = stored_key();
  ASSERT_TRUE(raw.has_value());
  // The vault built below is sealed with the key already in the keyring, since the store could not
  // open it with another one.
  auto key = secrets::snapshot::GuardedKey::from(
      std::span(reinterpret_cast<const unsigned char*>(raw->view().data()), raw->size()));
  ASSERT_TRUE(key.has_value());
  secrets::snapshot::Store full;
  // 255 values of 65536 bytes make 16,711,680 bytes. One more of that size would bring the values
  // alone to 16,777,216, which is 16 MiB, with no room left for the ids.
  for (int i = 0; i < 255; ++i)
    full.client("provider-keys").insert_or_assign("k" + std::to_string(i), SecretString(std::string(65536, 'x')));
  // Sealing the whole store in memory needs one file write in place of 255 sets, each of which
  // would open and seal the vault again. The vault also records that its key is in the keyring.
  auto sealed = secrets::snapshot::seal(full, secrets::snapshot::KeyStore::Keyring, *key);
  ASSERT_TRUE(sealed.has_value());
  korvelith_testing::write_file(vault(), *sealed);
  before = state_of(vault());

  expect_error(set(Namespace::GmailTokens, "big", std::string(65536, 'y')),
               "credential storage is full; remove unused credentials before adding more");
  EXPECT_EQ(state_of(vault()), before);
  // The size of the new entry decides: a short value still fits into the same vault.
  ASSERT_TRUE(set(Namespace::GmailTokens, "small", "fits"));
  // k254 is the last of the 255 entries, so the small set carried the large store over intact.
  EXPECT_EQ(get(Namespace::ProviderKeys, "k254").value(), std::string(65536, 'x'));
}

// The setting chooses where the key goes only when a vault is first made. After that the vault
// itself says where its key is, and the setting is not followed for it.
TEST_F(Vault, KeyFileOnlyWhenAskedForAndTheVaultRemembersWhere) {
  {
    // Lives only to the end of this block, so the calls after it run with the setting cleared
    // again.
    ScopedEnv file_store(secrets::kKeyStoreSetting, "file");
    ASSERT_TRUE(set(Namespace::Huggingface, "token", "hf_1"));
  }
  EXPECT_EQ(mode_of(native() / "vault.key"), 0600u);
  EXPECT_EQ(fs::file_size(native() / "vault.key"), 32u);
  EXPECT_FALSE(stored_key().has_value());
  // The setting back at the default: the vault still opens with its key file and no
  // keyring key is made.
  EXPECT_EQ(get(Namespace::Huggingface, "token").value(), "hf_1");
  // A second write must reuse the key file too, not only a read.
  ASSERT_TRUE(set(Namespace::Huggingface, "token", "hf_2"));
  EXPECT_FALSE(stored_key().has_value());

  fs::remove(native() / "vault.key");
  expect_error(get(Namespace::Huggingface, "token"),
               "vault key file is missing; restore it to unlock existing credentials");
  // The failed get must not make a new key file, which could not open this vault.
  EXPECT_FALSE(fs::exists(native() / "vault.key"));

  // A keyring vault stays with the keyring when the setting later asks for a file.
  fs::remove(vault());
  // With the old vault gone this set makes a new one under the default setting, so its key goes to
  // the keyring.
  ASSERT_TRUE(set(Namespace::Huggingface, "token", "hf_3"));
  ScopedEnv file_store(secrets::kKeyStoreSetting, "file");
  EXPECT_EQ(get(Namespace::Huggingface, "token").value(), "hf_3");
  EXPECT_FALSE(fs::exists(native() / "vault.key"));
  ScopedEnv bad_setting(secrets::kKeyStoreSetting, "floppy");
  // While a vault exists it decides where the key is. With the vault removed the setting counts
  // again, and an unknown word is an error even for a get that would otherwise find nothing.
  fs::remove(vault());
  auto refused = get(Namespace::Huggingface, "token");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(kPrefix));
}

// Three child processes write 12 entries each and three threads 4 each, 48 in all, every one under
// its own id. A lost update therefore shows up as a missing entry in the gets at the end.
TEST_F(Vault, ConcurrentCallersLoseNoUpdate) {
  // Threads of this process (the vault mutex) and other processes (the lock file) write
  // at once; read-modify-write without the locks would drop entries.
  constexpr int kProcesses = 3, kThreads = 3, kEach = 4;
  // A get without a vault makes neither file nor key, so the children and the threads also race to
  // make the first ones.
  ASSERT_TRUE(get(Namespace::ProviderKeys, "warm-up"));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::string filter = "--gtest_filter=VaultChild.WritesEntries";
    // The child is this same test program, started with a filter that runs one test only.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_strings;
    // The copied environment includes the HOME set by the fixture, which leads the child to the
    // same vault.
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("KORVELITH_TEST_VAULT_CHILD=p" + std::to_string(p));
    env_strings.push_back("KORVELITH_TEST_VAULT_EACH=" + std::to_string(kEach * kThreads));
    std::vector<char*> envp;
    // The pointers are taken once env_strings is complete: a later push_back could move the
    // strings and leave them dangling. posix_spawn needs the closing null pointer.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  // The children are already started and are not waited for until the threads are done, so both
  // groups write over the same period.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(set(Namespace::ProviderKeys, "t" + std::to_string(t) + "-" + std::to_string(i), "v"));
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit code of 0 means that the child saw no failed check. A skipped child would exit with
    // 0 as well, but then its entries would be missing below.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(get(Namespace::ProviderKeys, "t" + std::to_string(t) + "-" + std::to_string(i)).value(), "v");
  // The ids repeat what the children build from their environment, from p0-0 to p2-11.
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kEach * kThreads; ++i)
      EXPECT_EQ(get(Namespace::ProviderKeys, "p" + std::to_string(p) + "-" + std::to_string(i)).value(),
                "v")
          << p << "-" << i;
}

// Runs only as a child of ConcurrentCallersLoseNoUpdate.
TEST(VaultChild, WritesEntries) {
  // In an ordinary run of the test program the variable is not set, and the test is skipped.
  const char* who = std::getenv("KORVELITH_TEST_VAULT_CHILD");
  if (who == nullptr) GTEST_SKIP() << "started by another test";
  const int each = std::atoi(std::getenv("KORVELITH_TEST_VAULT_EACH"));
  for (int i = 0; i < each; ++i) {
    // No fixture here: the child takes HOME from its environment and sets no keyring of its own.
    // Child p1 writes p1-0, p1-1 and so on, which keeps its ids apart from those of the others.
    auto r = secrets::operate_blocking(Namespace::ProviderKeys, std::string(who) + "-" + std::to_string(i),
                                       secrets::Set{SecretString("v")});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
}

// The same operations through the asynchronous entry point, with block_on waiting for each to
// finish. The quotes inside the value must come back unchanged.
TEST_F(Vault, OperateRunsOnTheBlockingPool) {
  auto r = korvelith_core::rt::block_on(
      secrets::operate(Namespace::GmailTokens, "me@example.com", secrets::Set{SecretString("{\"t\":1}")}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto got = korvelith_core::rt::block_on(secrets::operate(Namespace::GmailTokens, "me@example.com", secrets::Get{}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "{\"t\":1}");
}
