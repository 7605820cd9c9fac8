/*
 * Exercises confined file access on a real temporary tree: resolving paths, bounded reads,
 * listing, walking and searching. The fixture builds a root folder with neighbours outside it anew
 * for each of its tests, so a test may add files without disturbing another. The workspace
 * functions take a Root, which carries the folder and what is denied in it, and answer with a
 * value or an error whose text is compared. The last two tests need no tree; they cover how names
 * are classified and how the records are written as JSON.
 */
#include "korvelith_agent/tools/workspace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <fstream>

using namespace korvelith_agent::tools::workspace;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// One text for a path outside, a denied folder and a closed root, so a caller cannot tell from the
// message which of them it met.
constexpr std::string_view kOutside = "path is not under workspace root";

// A tree with links leading out, a denied folder, binary names and skipped folders.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results come back as resolved paths. If the temporary folder were itself reached through a
    // link, comparing them with paths built from `base` would fail.
    base = fs::canonical(tmp.path());
    r = base / "root";
    // 14 bytes (6 + 5 + 3) with mixed line ends. The second line ends in CR LF, which lets the
    // search test check that the CR is not part of the reported text.
    write_file(r / "a.txt", "hello\nFoo\r\nbar");
    write_file(r / "B.md", "nothing here");
    write_file(r / "sub/c.txt", "xfoox\n");
    write_file(r / ".git/config", "foo");
    write_file(r / "node_modules/m/index.js", "foo");
    write_file(r / "sub/build/out.txt", "foo");
    write_file(r / "photo.JPG", "foo");
    write_file(r / "Report.PDF", "foo");
    write_file(r / "lib.a", "foo");
    // A name that is only a dot and letters has no extension. It is therefore walked and searched
    // as text, although its media kind is an image.
    write_file(r / ".png", "foo");
    // The length 6 is given because a plain literal would end at the NUL. The name looks like text
    // and the content holds "foo", so only a look at the bytes can keep it out of the search
    // results.
    write_file(r / "binary.txt", std::string("foo\0\xff\xfe", 6));
    write_file(r / "private/p.txt", "foo secret");
    write_file(r / ".DS_Store", "x");
    write_file(base / "outside/secret.txt", "foo outside");
    write_file(base / "rootc/x.txt", "x");
    fs::create_symlink(base / "outside/secret.txt", r / "link_out");
    fs::create_symlink(base / "outside", r / "dir_out");
    fs::create_symlink(r / "a.txt", r / "link_in");
    fs::create_symlink(r / "nowhere", r / "broken");
    root = Root{r}.deny({r / "private"});
  }

  // Joins without resolving, so "sub/../a.txt" reaches the tested function as written.
  std::string p(const fs::path& rel) const { return (r / rel).string(); }

  TempDir tmp;
  fs::path base, r;
  Root root;
};

std::vector<std::string> rel_paths(const FileListing& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.rel_path);
  return out;
}

// The prefix keeps a failure from passing for a file whose text happens to equal the message.
std::string text_of(const Result<std::string>& r) { return r ? *r : "ERR " + r.error().message(); }

}  // namespace

TEST_F(Workspace, ConfinesEveryPath) {
  // A path that exists comes back resolved: link_in gives a.txt. One whose target is missing, a
  // broken link included, gives the system's error and not the refusal, so this check cannot
  // approve a file that is yet to be made.
  struct Case {
    std::string path;
    std::string want;  // the canonical path, or the error's text
  } cases[] = {
      {p("a.txt"), p("a.txt")},
      {p("sub/../a.txt"), p("a.txt")},
      {p("link_in"), p("a.txt")},
      {p("link_out"), std::string(kOutside)},
      {p("dir_out/secret.txt"), std::string(kOutside)},
      {(base / "outside/secret.txt").string(), std::string(kOutside)},
      {(base / "rootc/x.txt").string(), std::string(kOutside)},  // /x/root is no prefix of /x/rootc
      {p("private"), std::string(kOutside)},
      {p("private/p.txt"), std::string(kOutside)},
      {p("missing.txt"), "io: No such file or directory (os error 2)"},
      {p("broken"), "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = ensure_within(root, c.path);
    EXPECT_EQ(got ? got->string() : got.error().message(), c.want) << c.path;
  }
  // A NUL would end the path where the system reads it, after the whole was checked; a
  // relative path would be taken from wherever the process happens to be.
  auto nul = ensure_within(root, p("a.txt") + std::string("\0/../../outside", 15));
  // The length 15 counts the NUL and the 14 characters after it; without it the literal would add
  // nothing and the path would be the valid a.txt.
  EXPECT_EQ(nul ? nul->string() : nul.error().message(), "invalid path: contains a NUL character");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked. While it is the root, "a.txt" names a real file inside, so only the rule against
  // relative paths can refuse it.
  const fs::path was = fs::current_path();
  fs::current_path(r);
  auto relative = ensure_within(root, "a.txt");
  fs::current_path(was);
  EXPECT_EQ(relative ? relative->string() : relative.error().message(), "path must be absolute");

  // The third member closes the root. Resolving and reading then fail, while listing and walking
  // succeed with nothing in them.
  Root closed{r, {}, true};
  EXPECT_EQ(ensure_within(closed, p("a.txt")).error().message(), kOutside);
  EXPECT_EQ(read_text_file_in(closed, p("a.txt")).error().message(), kOutside);
  EXPECT_TRUE(list_dir_in(closed)->empty());
  EXPECT_TRUE(walk_files(closed, std::nullopt, 100)->files.empty());
  // The size is confined too: a link leading out does not reveal how large its target is.
  EXPECT_EQ(file_size_in(root, p("link_out")).error().message(), kOutside);
  EXPECT_EQ(file_size_in(root, p("a.txt")).value(), 14u);
}

TEST_F(Workspace, ReadsAreBoundedAndCutCharactersDropped) {
  // 262,143 ASCII bytes, then "é" straddling the default cap, then more.
  std::string big(262'143, 'x');
  big += "\xc3\xa9";
  // Fills the file to exactly 2 MiB. Asked for 5 MiB, the read returns 1,048,576 bytes, so a
  // caller can raise the default cap but not beyond 1 MiB.
  big += std::string(2 * 1024 * 1024 - big.size(), 'y');
  write_file(r / "big.txt", big);
  // The bad byte is at offset 1000, so a cap of 1001 makes it the last one read. It is still an
  // error: 0xff begins no UTF-8 character, so it cannot be one that the cap cut short.
  std::string invalid_middle = std::string(1000, 'a') + "\xff" + std::string(1000, 'b');
  write_file(r / "invalid.txt", invalid_middle);
  write_file(r / "ae.txt", "a\xc3\xa9 and more");
  write_file(r / "cut_at_end.txt", "abc\xe2\x82");  // whole file, not cut by the cap
  // Opening a pipe for reading normally blocks until someone writes. This case must therefore be
  // refused without waiting, or the test hangs.
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string file;
    std::optional<std::uint64_t> cap;
    std::size_t want_size;   // when the read succeeds
    std::string want_error;  // otherwise
  } cases[] = {
      {"big.txt", std::nullopt, 262'143, ""},
      {"big.txt", 5 * 1024 * 1024, 1'048'576, ""},
      {"big.txt", 262'145, 262'145, ""},
      {"big.txt", 0, 0, ""},
      {"ae.txt", 2, 1, ""},
      {"ae.txt", 3, 3, ""},
      {"invalid.txt", std::nullopt, 0, "not utf-8"},
      {"invalid.txt", 1001, 0, "not utf-8"},
      {"cut_at_end.txt", std::nullopt, 0, "not utf-8"},
      {"sub", std::nullopt, 0, "io: not a regular file"},
      {"pipe", std::nullopt, 0, "io: not a regular file"},
      {"private/p.txt", std::nullopt, 0, std::string(kOutside)},
  };
  for (const auto& c : cases) {
    auto got = read_text_file_in(root, p(c.file), c.cap);
    // An empty want_error marks a case that succeeds; the size 0 in the failing rows is not
    // compared.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.want_size) << c.file;
      if (c.file == "big.txt") EXPECT_EQ(*got, big.substr(0, c.want_size));
    } else {
      EXPECT_EQ(text_of(got), "ERR " + c.want_error) << c.file;
    }
  }
  // Two bytes hold "a" and half of "é", so the half is dropped; three hold both characters whole.
  EXPECT_EQ(text_of(read_text_file_in(root, p("ae.txt"), 2)), "a");
  EXPECT_EQ(text_of(read_text_file_in(root, p("ae.txt"), 3)), "a\xc3\xa9");
  // Documents go to the extractor, whose failure is passed on unchanged; other names are text.
  auto doc = read_text_or_document(root, p("Report.PDF"));
  // The file holds the plain text "foo" under a PDF name, so the extractor is chosen by name and
  // then fails on the content.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), Error::Kind::Extract);
  EXPECT_EQ(text_of(read_text_or_document(root, p("a.txt"))), "hello\nFoo\r\nbar");
}

TEST_F(Workspace, ListsOneFolderWithoutLinksLeadingOut) {
  auto top = list_dir_in(root);
  ASSERT_TRUE(top) << top.error().message();
  std::vector<std::string> names;
  // The slash marks a folder, so one comparison checks names, order and kind together.
  for (const auto& e : *top) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // Folders first; then lower-case name order. Links out, broken links, the denied folder
  // and .DS_Store are absent; a link inside is listed and never as a folder.
  EXPECT_EQ(names, (std::vector<std::string>{".git/", "node_modules/", "sub/", ".png", "a.txt", "B.md",
                                             "binary.txt", "lib.a", "link_in", "photo.JPG", "Report.PDF"}));

  TempDir other;
  fs::path o = fs::canonical(other.path());
  // "B" sorts before "a" by byte value; the order expected below shows that case is ignored.
  write_file(o / "B", "");
  write_file(o / "a", "");
  write_file(o / "z/only/.DS_Store", "");
  write_file(o / "C/.hidden", "");
  write_file(o / ".DS_Store", "");
  fs::create_directories(o / "z/only");
  Root oroot{o};
  auto rows = list_dir_in(oroot);
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const auto& e : *rows) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "z", "a", "B"}));
  EXPECT_FALSE((*rows)[0].is_empty) << "a hidden file counts";
  // "z" holds nothing but a folder that is itself reported empty. Emptiness looks one level down
  // and no deeper.
  EXPECT_FALSE((*rows)[1].is_empty);
  auto only = list_dir_in(oroot, (o / "z").string());
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_TRUE((*only)[0].is_empty) << ".DS_Store alone leaves a folder empty";
  EXPECT_EQ((*only)[0].path, (o / "z/only").string());

  EXPECT_EQ(list_dir_in(root, p("dir_out")).error().message(), kOutside);
  EXPECT_EQ(list_dir_in(root, p("private")).error().message(), kOutside);
  // Only the prefix is compared, the rest being the system's text. Listing a file is an error,
  // whereas walking or searching one gives an empty result.
  EXPECT_EQ(list_dir_in(root, p("a.txt")).error().message().rfind("io: ", 0), 0u);
}

TEST_F(Workspace, WalksTextFilesNeverFollowingLinks) {
  auto all = walk_files(root, std::nullopt, 100);
  ASSERT_TRUE(all);
  // No binary names, no skipped folders, no links, no denied folder; .png has no extension.
  EXPECT_EQ(rel_paths(*all), (std::vector<std::string>{".png", "a.txt", "B.md", "binary.txt", "sub/c.txt"}));
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(all->files[1].name, "a.txt");
  EXPECT_EQ(all->files[1].path, p("a.txt"));

  // Media are picked by the kind that the name suggests, so .png appears in this walk and in the
  // text walk.
  auto media = walk_media(root, std::nullopt, 100);
  EXPECT_EQ(rel_paths(*media), (std::vector<std::string>{".png", "photo.JPG"}));

  struct Case {
    std::optional<std::string> sub;
    // With 0, a folder that holds a file gives an empty list marked truncated.
    std::size_t max;
    std::vector<std::string> want;
    bool truncated;
    std::string error;
  } cases[] = {
      {std::nullopt, 0, {}, true, ""},
      {p("sub"), 100, {"sub/c.txt"}, false, ""},  // relative to the root, not the sub-folder
      {p("sub"), 0, {}, true, ""},
      {p("a.txt"), 100, {}, false, ""},  // a file as the sub-folder lists nothing
      {p("private"), 100, {}, false, std::string(kOutside)},
      {p("dir_out"), 100, {}, false, std::string(kOutside)},
  };
  for (const auto& c : cases) {
    auto got = walk_files(root, c.sub, c.max);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error) << c.sub.value_or("-");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(rel_paths(*got), c.want) << c.sub.value_or("-");
    EXPECT_EQ(got->truncated, c.truncated) << c.sub.value_or("-");
  }
  TempDir empty;
  // Nothing was left out here, so even a limit of 0 does not mark the list truncated.
  auto none = walk_files(Root{fs::canonical(empty.path())}, std::nullopt, 0);
  EXPECT_FALSE(none->truncated);

  auto capped = walk_files(root, std::nullopt, 2);
  EXPECT_EQ(capped->files.size(), 2u);
  EXPECT_TRUE(capped->truncated);
}

TEST_F(Workspace, WalkStopsAtFiveThousandFiles) {
  TempDir many;
  fs::path m = fs::canonical(many.path());
  // Ten files more than the walk's own limit. The caller's 10,000 is higher still, so the limit
  // that stops it is the 5,000. Each stream is a temporary, closed as soon as its file exists.
  for (int i = 0; i < 5'010; ++i) std::ofstream(m / ("f" + std::to_string(i) + ".txt"));
  auto got = walk_files(Root{m}, std::nullopt, 10'000);
  EXPECT_EQ(got->files.size(), 5'000u);
  EXPECT_TRUE(got->truncated);
}

TEST_F(Workspace, SearchesTextContent) {
  // é takes bytes 239 and 240, so the excerpt stops before it.
  std::string long_line = "foo " + std::string(235, 'f') + "\xc3\xa9" + std::string(59, 'o');
  // The line has 4 + 235 + 2 + 59 = 300 bytes, so it is too long to be reported whole.
  write_file(r / "sub/long.txt", long_line + "\n");
  write_file(r / "sub/three.txt", "foo\nFOO\nfoo\n");

  // The pattern is blank once trimmed, the wide space U+3000 included. That finds nothing; it does
  // not match every line.
  auto blank = grep_files(root, std::nullopt, " \t\u3000", 10, 1000);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->files.empty());
  EXPECT_FALSE(blank->truncated);

  // The pattern is trimmed and case is ignored, and it may match inside a word, as in "xfoox".
  auto found = grep_files(root, std::nullopt, "  Foo  ", 100, 1'000'000);
  ASSERT_TRUE(found);
  // Flattens the result to path:line:text, with lines counted from 1, so that order and excerpts
  // are compared at once.
  std::vector<std::string> hits;
  for (const auto& f : found->files)
    for (const auto& m : f.matches) hits.push_back(f.rel_path + ":" + std::to_string(m.line) + ":" + m.text);
  // Binary content, links out, skipped and denied folders are never searched.
  EXPECT_EQ(hits, (std::vector<std::string>{".png:1:foo", "a.txt:2:Foo", "sub/c.txt:1:xfoox",
                                            "sub/long.txt:1:" + long_line.substr(0, 239) + "\u2026",
                                            "sub/three.txt:1:foo", "sub/three.txt:2:FOO", "sub/three.txt:3:foo"}));
  EXPECT_EQ(found->total_matches, 7u);
  EXPECT_FALSE(found->truncated);

  // A limit of 0 acts as 1: the match in sub/c.txt is returned and the search stops there.
  auto one = grep_files(root, p("sub"), "foo", 0, 1000);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].matches.size(), 1u);
  EXPECT_EQ(one->total_matches, 1u);
  EXPECT_TRUE(one->truncated);

  // The folder holds exactly five matches (1 + 1 + 3). The result is still marked truncated, so
  // the mark means that the limit was reached, not that more matches exist.
  auto two = grep_files(root, p("sub"), "foo", 5, 1000);
  EXPECT_EQ(two->total_matches, 5u);
  EXPECT_TRUE(two->truncated);
  EXPECT_EQ(two->files.back().matches.size(), 3u);

  // A per-file cap that cuts a file still searches what was read.
  auto head = grep_files(root, p("sub"), "FOO", 100, 5);
  EXPECT_EQ(head->total_matches, 3u);  // "xfoox", "foo f", and "foo" of "foo\nF"

  EXPECT_EQ(grep_files(root, p("private"), "foo", 10, 100).error().message(), kOutside);
  EXPECT_TRUE(grep_files(root, p("a.txt"), "foo", 10, 100)->files.empty());
}

TEST(WorkspaceNames, BinaryExtensionsAndMediaKinds) {
  using korvelith_agent::memory_index::MediaKind;
  // The two questions are independent: a PDF is binary but no media, and ".png" is media but not
  // binary. Only the last extension counts, in either case, so "a.tar.GZ" is judged by "GZ".
  struct Case {
    const char* name;
    bool binary;
    std::optional<MediaKind> kind;
    const char* type;
  } cases[] = {
      {"Report.PDF", true, std::nullopt, ""}, {"photo.JPG", true, MediaKind::Image, "image/jpeg"},
      {"lib.a", true, std::nullopt, ""},      {".png", false, MediaKind::Image, "image/png"},
      {".bashrc", false, std::nullopt, ""},   {"notes.", false, std::nullopt, ""},
      {"song.mp3", true, MediaKind::Audio, "audio/mpeg"}, {"a.tar.GZ", true, std::nullopt, ""},
      {"README", false, std::nullopt, ""},    {"x.flac", true, MediaKind::Audio, "audio/flac"},
      {"main.cpp", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_binary_ext(c.name), c.binary) << c.name;
    auto k = media_kind(c.name);
    EXPECT_EQ(k.has_value(), c.kind.has_value()) << c.name;
    // EXPECT_EQ does not stop the test, so this guards against reading an empty optional after a
    // mismatch.
    if (k && c.kind) {
      EXPECT_EQ(k->first, *c.kind) << c.name;
      EXPECT_EQ(k->second, c.type) << c.name;
    }
  }
  // Lower-casing can change the length: İ has two bytes and becomes "i" plus a two-byte combining
  // dot. An offset found in lower-cased text need not fit the text it came from.
  EXPECT_EQ(lowercase("\xc4\xb0stanbul \xc3\x84"), "i\xcc\x87stanbul \xc3\xa4");  // full mapping of İ
  EXPECT_EQ(display_name(Root{"/home/me/Projects"}), "Projects");
  // The file system root has no last component, so its whole path serves as the name.
  EXPECT_EQ(display_name(Root{"/"}), "/");
}

TEST(WorkspaceJson, RecordsKeepTheirKeyOrder) {
  // The ordered type writes keys as they were inserted. Here `matches` comes after `rel_path`,
  // which sorted keys would not give.
  korvelith_core::json::OrderedJson j = SearchResult{{FileMatches{"/r/a", "a", {ContentMatch{3, "x"}}}}, 1, true};
  EXPECT_EQ(korvelith_core::json::dump(j),
            R"({"files":[{"path":"/r/a","rel_path":"a","matches":[{"line":3,"text":"x"}]}],"total_matches":1,"truncated":true})");
  j = FileListing{{FileEntry{"a", "/r/a", "a"}}, false};
  EXPECT_EQ(korvelith_core::json::dump(j), R"({"files":[{"name":"a","path":"/r/a","rel_path":"a"}],"truncated":false})");
  j = DirEntry{"d", "/r/d", true, false};
  EXPECT_EQ(korvelith_core::json::dump(j), R"({"name":"d","path":"/r/d","is_dir":true,"is_empty":false})");
}
