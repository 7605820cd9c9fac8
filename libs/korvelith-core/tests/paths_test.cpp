/*
 * Checks that model paths built from repository and file names stay inside the models folder under
 * HOME, and that bad names are refused with an error that quotes the input. Cases that depend on
 * the models root run over a temporary HOME, because the root is derived from that variable at
 * call time. Results and errors are flattened into one string, so a table row can state either
 * outcome. Other tests cover single name components, the .part suffix and the building of
 * repository URLs.
 */
#include "korvelith_core/paths.hpp"

#include <gtest/gtest.h>

#include "korvelith_testing/testing.hpp"

namespace paths = korvelith_core::paths;
namespace fs = std::filesystem;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// A temporary HOME whose models folder holds o/n/m.gguf, a link that stays inside the
// models folder, links that lead out of it, and a folder outside.
struct Home {
  // Member order matters: the three paths are built from tmp, and env reads home, so each must be
  // declared after what it uses. Destruction runs the other way round, so env goes before the
  // folder it points to.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path models = home / ".config/korvelith/models";
  fs::path outside = tmp / "outside";
  ScopedEnv env{"HOME", home.string()};
  Home() {
    write_file(models / "o/n/m.gguf", "x");
    write_file(outside / "secret.gguf", "s");
    fs::create_directory_symlink(models / "o", models / "linkin");
    fs::create_directory_symlink(outside, models / "linkout");
    fs::create_symlink(outside / "secret.gguf", models / "o/n/filelink.gguf");
    // A sibling whose name merely starts with "models". A check that compared strings by prefix
    // would take models-evil/x.gguf for a path inside models.
    fs::create_directories(home / ".config/korvelith/models-evil");
  }
};

// The "error: " prefix keeps a refusal from being mistaken for an accepted path, since some errors
// consist of nothing but the input text.
std::string result_text(const std::expected<fs::path, paths::PathError>& r) {
  return r ? r->string() : "error: " + r.error().display();
}

}  // namespace

TEST(PathsSafeComponent, Table) {
  // The explicit length in the NUL row keeps the bytes after the NUL; a bare literal would end at
  // "a". The bytes C2 85 are a control character (U+0085) in valid UTF-8, while FF FE is not UTF-8
  // at all, and both are refused. Only the exact names "." and ".." are special among dots: "..."
  // passes.
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"", false},          {".", false},         {"..", false},          {"a\\b", false},
      {"a/b", false},       {"/abs", false},      {"C:", false},          {"a\tb", false},
      {std::string("a\0b", 3), false},            {"a\x7f", false},       {"a\xC2\x85", false},
      {"\xff\xfe", false},  {".hidden", true},    {"...", true},          {"name with spaces", true},
      {"mod\xC3\xA8le", true},                    {"\xE2\x80\xA5", true},  // two-dot leader is a name
      {"Q4_K_M.gguf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::safe_component(c.text), c.safe) << c.text;
}

TEST(PathsRepoParts, Table) {
  using Parts = std::pair<std::string, std::string>;
  EXPECT_EQ(paths::repo_parts("owner/name"), (Parts{"owner", "name"}));
  // There must be exactly two parts, and each must pass as a component, so "a:b/c" fails for its
  // colon and "a/.." for its second part.
  for (const char* bad : {"owner/name/extra", "/name", "owner/", "noslash", "../x", "a:b/c", "a/.."}) {
    auto r = paths::repo_parts(bad);
    ASSERT_FALSE(r) << bad;
    // The error holds the whole input, not the part that failed.
    EXPECT_EQ(r.error(), paths::PathError::message(bad));
  }
}

TEST(PathsConfine, HoldsAgainstLinksDotsAndOddNames) {
  Home h;
  const fs::path m = h.models;
  // The refusal quotes the path as it was passed in, with its dots and links unresolved.
  const std::string esc = "error: path escapes models storage: ";
  // A "." part and a trailing slash are dropped, and paths that do not exist yet are accepted, so
  // a target can be checked before it is created. A ".." is refused even where it would lead back
  // inside, as in a/../b.gguf. A relative path is not taken as relative to the models folder.
  // Characters that merely look like dots are ordinary names, and so are bytes that are not UTF-8,
  // which safe_component refuses.
  struct Case {
    fs::path input;
    std::string want;
  } cases[] = {
      {m, m.string()},
      {m / "", m.string()},
      {m / "o/n/m.gguf", (m / "o/n/m.gguf").string()},
      {m / "o/./n/m.gguf", (m / "o/n/m.gguf").string()},
      {m / "o/n/new.gguf", (m / "o/n/new.gguf").string()},
      {m / "new/deep/x.gguf", (m / "new/deep/x.gguf").string()},
      {m / "o/n/\xE2\x80\xA5/x.gguf", (m / "o/n/\xE2\x80\xA5/x.gguf").string()},
      {m / "o/n/\xEF\xBC\x8E\xEF\xBC\x8E/x.gguf", (m / "o/n/\xEF\xBC\x8E\xEF\xBC\x8E/x.gguf").string()},
      {m / "o/n/\xff\xfe.gguf", (m / "o/n/\xff\xfe.gguf").string()},
      // A link below the root is refused even when it stays inside.
      {m / "linkin/n/m.gguf", esc + (m / "linkin/n/m.gguf").string()},
      {m / "linkout/secret.gguf", esc + (m / "linkout/secret.gguf").string()},
      {m / "linkout/new.gguf", esc + (m / "linkout/new.gguf").string()},
      {m / "o/n/filelink.gguf", esc + (m / "o/n/filelink.gguf").string()},
      {m / "o/../o/n/m.gguf", esc + (m / "o/../o/n/m.gguf").string()},
      {m / "a/../b.gguf", esc + (m / "a/../b.gguf").string()},
      {m / "o/n/../../../../../outside/secret.gguf", esc + (m / "o/n/../../../../../outside/secret.gguf").string()},
      {m / "..", esc + (m / "..").string()},
      {"o/n/m.gguf", esc + "o/n/m.gguf"},
      {"/etc/passwd", esc + "/etc/passwd"},
      {h.outside / "secret.gguf", esc + (h.outside / "secret.gguf").string()},
      {m.string() + "-evil/x.gguf", esc + m.string() + "-evil/x.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(paths::confine_model_path(c.input)), c.want) << c.input;
}

TEST(PathsConfine, RootThatIsALinkIsNotTheFolderItNames) {
  TempDir tmp;
  write_file(tmp / "real/x.gguf", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "root");
  // The file lies directly below the given root, yet it is refused because the last part of the
  // root is itself a link.
  auto r = paths::confine(tmp / "root", tmp / "root/x.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "path escapes models storage: " + (tmp / "root/x.gguf").string());
  // A link above the root is resolved like any other part of the parent.
  fs::create_directory_symlink(tmp / "real", tmp / "up");
  write_file(tmp / "real/models/y.gguf", "y");
  // The accepted path comes back resolved: up/models/y.gguf is returned as real/models/y.gguf. A
  // caller that needs the final location must use the result and not its own input.
  EXPECT_EQ(result_text(paths::confine(tmp / "up/models", tmp / "up/models/y.gguf")),
            (tmp / "real/models/y.gguf").string());
}

TEST(PathsDestPath, BuildsCanonicalConfinedPaths) {
  Home h;
  const std::string m = h.models.string();
  // Two kinds of refusal show here. A bad name is reported alone, as the repo or the file text:
  // "sub//file.gguf" has an empty middle component and "sub/" an empty last one. "linkin/n" is
  // well formed, so it passes the name check and fails only once the joined path meets the link,
  // and then the full path is reported.
  struct Case {
    std::string repo, file, want;
  } cases[] = {
      {"owner/name", "sub/file.gguf", m + "/owner/name/sub/file.gguf"},
      {"o", "x.gguf", "error: o"},
      {"owner/", "x.gguf", "error: owner/"},
      {"a/b/c", "x.gguf", "error: a/b/c"},
      {"owner/name", "../file.gguf", "error: ../file.gguf"},
      {"owner/name", "/file.gguf", "error: /file.gguf"},
      {"owner/name", "sub//file.gguf", "error: sub//file.gguf"},
      {"owner/name", "sub/", "error: sub/"},
      {"owner/name", "", "error: "},
      {"owner/name", "a\\b.gguf", "error: a\\b.gguf"},
      {"owner/name", "C:x.gguf", "error: C:x.gguf"},
      {"linkin/n", "m.gguf", "error: path escapes models storage: " + m + "/linkin/n/m.gguf"},
      {"linkout/r", "x.gguf", "error: path escapes models storage: " + m + "/linkout/r/x.gguf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_text(paths::dest_path(c.repo, c.file)), c.want) << c.repo << " " << c.file;
}

TEST(PathsDestPath, MissingModelsFolderUnderALinkedConfigFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere/korvelith");
  fs::create_directories(tmp / "home");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "home/.config");
  ScopedEnv env("HOME", (tmp / "home").string());
  // The link .config lies above the root, so it is resolved, although the last part, models, does
  // not exist yet.
  EXPECT_EQ(result_text(paths::models_root()), (tmp / "elsewhere/korvelith/models").string());
  EXPECT_EQ(result_text(paths::dest_path("o/n", "f.gguf")), (tmp / "elsewhere/korvelith/models/o/n/f.gguf").string());
  // Computing a destination must not create folders.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere/korvelith/models"));
}

TEST(PathsModelsRoot, RelativeHomeIsRefused) {
  ScopedEnv env("HOME", "relative/home");
  // With a relative HOME the root would change with the working directory.
  EXPECT_EQ(result_text(paths::models_root()), "error: path must be absolute");
}

TEST(PathsPartPath, AppendsSuffix) {
  // The suffix goes after the whole name and does not replace the extension.
  EXPECT_EQ(paths::part_path("/m/o/n/x.gguf"), fs::path("/m/o/n/x.gguf.part"));
  EXPECT_EQ(paths::PathError::no_home().display(), "no home dir");
}

TEST(PathsRepoUrl, Table) {
  using V = std::vector<std::string>;
  // The base works with or without a trailing slash. Each segment is encoded by itself, so "q?#%"
  // becomes q%3F%23%25 and cannot start a query or fragment. A slash inside a segment is refused,
  // not encoded, and a mailto address is refused because it has no path to extend.
  struct Case {
    std::string base, repo;
    V segments;
    std::string want;
  } cases[] = {
      {"https://hub.example/api/models/", "owner/name", {}, "https://hub.example/api/models/owner/name"},
      {"https://hub.example/api/models", "owner/name", {"tree", "main"}, "https://hub.example/api/models/owner/name/tree/main"},
      {"https://hub.example", "o/n", {"resolve", "main", "a b.gguf"}, "https://hub.example/o/n/resolve/main/a%20b.gguf"},
      {"https://hub.example/", "o/n", {"q?#%"}, "https://hub.example/o/n/q%3F%23%25"},
      {"https://hub.example/", "o/n", {".."}, "error: .."},
      {"https://hub.example/", "o/n", {"a/b"}, "error: a/b"},
      {"https://hub.example/", "bad", {}, "error: bad"},
      {"mailto:someone", "o/n", {}, "error: mailto:someone"},
      {"not a url", "o/n", {}, "error: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = paths::repo_url(c.base, c.repo, c.segments);
    EXPECT_EQ(r ? *r : "error: " + r.error().display(), c.want) << c.base << " " << c.repo;
  }
}
