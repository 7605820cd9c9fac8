/*
 * Checks how the server's API key is read from its file or made anew. api_key_in works on a given
 * folder: a usable key is returned and its file left alone, otherwise a new key is written and
 * returned. api_key does the same below HOME, after the checks on the private folder. A key that
 * cannot be stored is an error, never a key that would be lost at the next start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "korvelith_lib/serve/api_key.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_lib::serve::api_key;
using korvelith_lib::serve::api_key_in;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// regex_match has to cover the whole string, so a trailing newline or a 65th character fails.
bool is_new_key(const std::string& key) { return std::regex_match(key, std::regex("[0-9a-f]{64}")); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ApiKey, KeptKeysAndReplacedOnes) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // none: no file
    std::optional<std::string> kept;    // none: a new key replaces it
  };
  const std::string forty = "k3y-0f-f0rty-characters-mad3-by-hand!!!!";
  ASSERT_EQ(forty.size(), 40u);
  // Length is counted after trimming: the padded case is 35 bytes long, but only 31 remain, which
  // is too few. The invalid UTF-8 case has 40 bytes, so it is not refused for being short. The key
  // with a line end is returned without it.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"a key and a line end", std::string(64, 'a') + "\n", std::string(64, 'a')},
      {"40 characters", forty, forty},
      {"31 characters", std::string(31, 'z'), std::nullopt},
      {"31 characters padded with blanks", "  " + std::string(31, 'z') + " \n", std::nullopt},
      {"not UTF-8", std::string(40, '\xff'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path folder = dir / ".korvelith-native";
    const fs::path file = folder / "serve-api-key";
    if (c.stored) write_file(file, *c.stored);
    auto key = api_key_in(folder);
    ASSERT_TRUE(key) << key.error();
    if (c.kept) {
      EXPECT_EQ(*key, *c.kept);
      // Compared with the stored text and not with the key, so a line end in the file must still
      // be there.
      EXPECT_EQ(read_file(file), *c.stored);  // left untouched
      continue;
    }
    EXPECT_TRUE(is_new_key(*key)) << *key;
    EXPECT_EQ(read_file(file), *key);  // no line end
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(api_key_in(folder).value_or(""), *key);  // the next call reads it back
    // The temporary file must be gone once the key is in place.
    EXPECT_FALSE(fs::exists(folder / "serve-api-key.tmp"));
  }
}

TEST(ApiKey, APlantedTemporaryLinkIsNotFollowed) {
  TempDir dir;
  const fs::path folder = dir / "native";
  fs::create_directories(folder);
  const fs::path elsewhere = write_file(dir / "elsewhere.txt", "the owner's file");
  // Both the temporary name and the final name lead to the owner's file. Writing through either
  // link would overwrite it.
  fs::create_symlink(elsewhere, folder / "serve-api-key.tmp");
  fs::create_symlink(elsewhere, folder / "serve-api-key");  // too short to be a key, and a link
  auto key = api_key_in(folder);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(is_new_key(*key));
  EXPECT_EQ(read_file(elsewhere), "the owner's file");
  // The link was replaced by a regular file holding the new key; its target keeps its text.
  EXPECT_FALSE(fs::is_symlink(folder / "serve-api-key"));
  EXPECT_EQ(read_file(folder / "serve-api-key"), *key);
}

TEST(ApiKey, FailuresAreReportedAndNoKeyIsInvented) {
  TempDir dir;
  // A folder where the key file must go: the key cannot be stored.
  fs::create_directories(dir / "native/serve-api-key/inside");
  // The path is taken by a folder with something in it, which a file cannot replace. The error
  // must name the path that is in the way.
  auto blocked = api_key_in(dir / "native");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("serve-api-key"), std::string::npos) << blocked.error();

  // The private folder's name taken by a file: the private folder's own refusal.
  TempDir home;
  write_file(home / ".korvelith-native", "not a folder");
  // api_key takes no folder, so HOME is what leads it to the file planted above.
  korvelith_testing::ScopedEnv env("HOME", home.path().string());
  auto refused = api_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path is not inside a folder you have opened in Korvelith");
}

}  // namespace
