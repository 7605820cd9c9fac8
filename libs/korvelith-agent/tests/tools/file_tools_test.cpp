// The five workspace file tools through the registry's dispatch, on a tree with a link
// that leads out, a denied folder, a large file and bytes that are not UTF-8.

#include "korvelith_agent/tools/builtin.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::ToolResult;
using korvelith_agent::tools::workspace::Root;
using korvelith_testing::write_file;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;

namespace {

// GoogleTest builds a new fixture object for each test, so a test may lower the budget, add files
// or change time stamps without disturbing the others. The members depend on SetUp: `base`, `r`
// and `ctx` hold nothing useful before it has run.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare tool output with `r.string()` character by character. Resolving the
    // temporary path first keeps the two spellings equal even where the temporary directory is
    // itself reached through a link.
    base = fs::canonical(tmp.path());
    r = base / "root";
    write_file(r / "notes/a.md", "alpha\nBeta line\n");
    write_file(r / "notes/b.txt", std::string(1000, 'b'));
    // 300 * 1024 is 307200 bytes, more than the 262144 that ReadFile expects back, so this file
    // shows the cut.
    write_file(r / "big.txt", std::string(300 * 1024, 'x'));
    // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8, so the file fails as text although
    // it starts with plain ASCII.
    write_file(r / "bad.txt", "ok\xff\xfe");
    write_file(r / "private/p.txt", "secret");
    // This folder lies beside the root and really exists. A refusal of `../outside` or of the link
    // therefore comes from the root check and not from a missing target.
    write_file(base / "outside/secret.txt", "outside");
    fs::create_symlink(base / "outside/secret.txt", r / "link_out");
    ctx.roots = {Root{r}.deny({r / "private"})};
    ctx.now = clock::LocalTime::now();
    // Large enough for the two small files that ReadFiles asks for first; that test later lowers
    // it to 100 to force omissions.
    ctx.result_budget = 12000;
  }

  // Blocks until the asynchronous dispatch is done and hands back the raw result, so callers can
  // check error texts as well as plain-text answers.
  ToolResult run(std::string_view tool, Json args) const {
    return rt::block_on(run_fixture::dispatch_by_name(registry, ctx, call("c", std::string(tool), std::move(args))));
  }
  // For the tools that answer in JSON. The error check does not stop the test, but it puts the
  // tool's own message in the log before the text is parsed; read_file and read_files answer in
  // plain text and go through `run`.
  Json json(std::string_view tool, Json args) const {
    auto out = run(tool, std::move(args));
    EXPECT_FALSE(out.is_error) << out.text;
    return Json::parse(out.text);
  }

  korvelith_testing::TempDir tmp;
  fs::path base, r;
  ToolContext ctx;
  ToolRegistry registry = ToolRegistry::builtin();
};

}  // namespace

TEST_F(FileTools, ListFolder) {
  auto roots = json("list_folder", Json::object());
  EXPECT_EQ(roots, (Json{{"roots", Json::array({Json{{"name", "root"}, {"path", r.string()}, {"type", "root"}}})}}));
  // An empty root counts as no root, so the answer is again the list of roots.
  EXPECT_EQ(json("list_folder", {{"root", ""}}), roots);

  auto top = json("list_folder", {{"root", r.string()}});
  EXPECT_EQ(top["path"], r.string());
  EXPECT_EQ(top["root"], r.string());
  std::vector<std::string> names;
  // Joining name and type lets one vector comparison check the order, the types and the absence of
  // anything else.
  for (const auto& e : top["entries"]) names.push_back(e["name"].get<std::string>() + ":" + e["type"].get<std::string>());
  // Folders first; the denied folder and the link that leads out are not shown.
  EXPECT_EQ(names, (std::vector<std::string>{"notes:dir", "bad.txt:file", "big.txt:file"}));
  EXPECT_EQ(json("list_folder", {{"root", r.string()}, {"path", "notes"}})["entries"].size(), 2u);

  // The root is compared as given here: one trailing space makes it unknown, whereas read_file
  // trims the same argument.
  EXPECT_EQ(run("list_folder", {{"root", r.string() + " "}}).text,
            "Error: root \"" + r.string() + " \" is not one of the workspace's folder roots");
  EXPECT_EQ(run("list_folder", {{"root", r.string()}, {"path", "../outside"}}).text,
            "Error: path \"../outside\" is not under root \"" + r.string() + "\"");
  // The path passes the root check, so the failure comes from listing something that is not a
  // folder. The test pins the prefix and leaves the rest of the message open.
  auto file = run("list_folder", {{"root", r.string()}, {"path", "big.txt"}});
  EXPECT_TRUE(file.text.starts_with("Error: list_folder failed: io: ")) << file.text;
}

TEST_F(FileTools, ReadFile) {
  EXPECT_EQ(run("read_file", {{"root", "  " + r.string() + " "}, {"path", " notes/a.md "}}).text, "alpha\nBeta line\n");
  // An absolute path is accepted as long as it lies under the root. Of the 307200 bytes, the first
  // 256 * 1024 = 262144 come back, and the result budget of 12000 does not shorten them further.
  auto big = run("read_file", {{"root", r.string()}, {"path", (r / "big.txt").string()}});
  EXPECT_EQ(big.text.size(), 262144u);
  struct Case {
    std::string path;
    std::string text;
  } failures[] = {
      {"link_out", "Error: read_file failed: path is not under workspace root"},
      {"private/p.txt", "Error: read_file failed: path is not under workspace root"},
      {"bad.txt", "Error: read_file failed: not utf-8"},
      {"/etc/passwd", "Error: read_file failed: path \"/etc/passwd\" is not under root \"" + r.string() + "\""},
  };
  // The link and the denied folder are inside the root by name, so they get the general refusal
  // without a path. `/etc/passwd` is outside by name already and gets the message that quotes both
  // path and root.
  for (const auto& c : failures) {
    auto out = run("read_file", {{"root", r.string()}, {"path", c.path}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.text);
  }
  auto folder = run("read_file", {{"root", r.string()}, {"path", "notes"}});
  EXPECT_TRUE(folder.text.starts_with("Error: read_file failed: io: ")) << folder.text;
  EXPECT_EQ(run("read_file", {{"root", r.string()}}).text, "Error: `root` and `path` are required");
}

TEST_F(FileTools, ReadFiles) {
  const std::string a = (r / "notes/a.md").string(), b = (r / "notes/b.txt").string();
  // The list mixes a relative path, a number, a repeat and an absolute path. The number is dropped
  // without a note, the repeat is attached once, and both files are labelled with their absolute
  // paths.
  auto both = run("read_files", {{"root", r.string()}, {"paths", {"notes/a.md", 7, "notes/a.md", b}}});
  EXPECT_EQ(both.text, "<attached_files>\n<file path=\"" + a + "\">\nalpha\nBeta line\n\n</file>\n\n<file path=\"" + b +
                           "\">\n" + std::string(1000, 'b') + "\n</file>\n</attached_files>");

  // 16 + 250 tokens do not fit 100: nothing is included, and the note says so.
  ctx.result_budget = 100;
  EXPECT_EQ(run("read_files", {{"root", r.string()}, {"paths", {"notes/b.txt"}}}).text,
            "(Note: content exceeded the run's context budget \u2014 included 0 of 1 item(s) in full, omitted:\n- " + b +
                ")\n\n<attached_files>\n\n</attached_files>");
  // A smaller file after an omitted one still fits.
  auto later = run("read_files", {{"root", r.string()}, {"paths", {"notes/b.txt", "notes/a.md", "bad.txt"}}});
  // bad.txt is skipped as unreadable and does not count as an item, which leaves two: b.txt is
  // omitted for its size and a.md fits, hence 1 of 2. The skip note comes before the budget note.
  EXPECT_TRUE(later.text.starts_with("(Note: skipped 1 path(s):\n- bad.txt (not utf-8))\n\n(Note: content exceeded"))
      << later.text;
  EXPECT_NE(later.text.find("included 1 of 2 item(s)"), std::string::npos);

  // When no path yields a file, the whole call becomes an error that gives a reason for each path.
  // An empty array gets the same first line without the list, and a string in place of the array
  // counts as a missing argument.
  auto none = run("read_files", {{"root", r.string()}, {"paths", {"/etc/passwd", "../x"}}});
  EXPECT_EQ(none.text,
            "Error: no readable files\n\nSkipped:\n- /etc/passwd (rejected: not under root)\n- ../x (rejected: not "
            "under root)");
  EXPECT_EQ(run("read_files", {{"root", r.string()}, {"paths", Json::array()}}).text, "Error: no readable files");
  EXPECT_EQ(run("read_files", {{"root", r.string()}, {"paths", "a.md"}}).text,
            "Error: `root` and `paths` are required");
}

TEST_F(FileTools, SearchFilesByNameStopsAtOneHundred) {
  for (int i = 0; i < 100; ++i) write_file(r / "many" / ("Match-" + std::to_string(i) + ".txt"), "x");
  // The query is lower case and the files start with `Match-`, so case is ignored. Exactly 100
  // files match, which shows that `truncated` means the limit was reached, not that further
  // matches exist.
  auto found = json("search_files", {{"query", "match-"}});
  EXPECT_EQ(found["count"], 100);
  EXPECT_EQ(found["truncated"], true);
  EXPECT_FALSE(found.contains("modified_within_minutes"));
  EXPECT_EQ(found["results"][0]["root"], r.string());
  EXPECT_EQ(found["results"][0]["rel_path"], "many/Match-0.txt");

  auto one = json("search_files", {{"query", "A.MD"}, {"root", r.string()}});
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["truncated"], false);
  EXPECT_EQ(one["query"], "A.MD");
  // A window of zero or less counts as not given, so without a query nothing is left to search by.
  for (const auto& args : {Json::object(), Json{{"modified_within_minutes", 0}}, Json{{"modified_within_minutes", -3}}})
    EXPECT_EQ(run("search_files", args).text, "Error: pass `query`, `modified_within_minutes`, or both");
}

TEST_F(FileTools, SearchFilesByTimeIsNewestFirst) {
  // Sets access and modification time to a given age. utimensat wants whole seconds and the
  // remaining nanoseconds apart: 1'700'000'000'500'000'000 ns becomes 1'700'000'000 s and
  // 500'000'000 ns.
  auto stamp = [](const fs::path& p, std::chrono::seconds ago) {
    const auto t = std::chrono::system_clock::now() - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // SetUp has just written these files, so all would fall into a five-minute window. They are aged
  // by two hours first, then two are brought back to 60 and 120 seconds.
  for (const char* f : {"notes/a.md", "notes/b.txt", "big.txt", "bad.txt"}) stamp(r / f, std::chrono::hours(2));
  stamp(r / "notes/a.md", std::chrono::seconds(60));
  stamp(r / "big.txt", std::chrono::seconds(120));
  auto recent = json("search_files", {{"modified_within_minutes", 5}});
  EXPECT_EQ(recent["modified_within_minutes"], 5);
  // The file in the denied folder and the target of the link keep their fresh times, so a count of
  // 2 also shows that the search leaves them out.
  ASSERT_EQ(recent["count"], 2);
  EXPECT_EQ(recent["results"][0]["rel_path"], "notes/a.md");
  EXPECT_EQ(recent["results"][1]["rel_path"], "big.txt");
  const auto modified = recent["results"][0]["modified"].get<std::string>();
  EXPECT_TRUE(clock::parse_rfc3339(modified)) << modified;

  // A window reaching back before the clock's earliest time has no lower bound.
  auto all = json("search_files", {{"modified_within_minutes", std::numeric_limits<uint64_t>::max()}});
  // The four are the files stamped above; even an open window does not bring in the denied file or
  // the link.
  EXPECT_EQ(all["count"], 4);
}

TEST_F(FileTools, SearchInFiles) {
  // The query is trimmed and matched without regard to case. A path that names the root itself,
  // here with a trailing slash, is reported as null, as if none had been given; line numbers start
  // at 1.
  auto found = json("search_in_files", {{"query", " beta "}, {"root", r.string()}, {"path", r.string() + "/"}});
  EXPECT_EQ(found["path"], nullptr);
  EXPECT_EQ(found["query"], "beta");
  EXPECT_EQ(found["total_matches"], 1);
  EXPECT_EQ(found["files"][0]["matches"][0], (Json{{"line", 2}, {"text", "Beta line"}}));
  EXPECT_EQ(found["files"][0]["rel_path"], "notes/a.md");
  EXPECT_EQ(json("search_in_files", {{"query", "beta"}, {"root", r.string()}, {"path", "notes"}})["path"],
            (r / "notes").string());
  EXPECT_EQ(run("search_in_files", {{"root", r.string()}}).text, "Error: `query` is required");
  // Unlike search_files, which also runs without a root, this tool insists on one.
  EXPECT_EQ(run("search_in_files", {{"query", "x"}}).text, "Error: `root` is required");
  EXPECT_EQ(run("search_in_files", {{"query", "x"}, {"root", r.string()}, {"path", "/etc"}}).text,
            "Error: path \"/etc\" is not under root \"" + r.string() + "\"");
}

TEST(FileToolsRun, AModelReadsAFileThroughTheRealRegistry) {
  World w;
  korvelith_testing::TempDir folder;
  const auto root = fs::canonical(folder.path());
  write_file(root / "todo.md", "buy milk\n");
  w.roots = {Root{root}};
  w.registry = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
  w.open();
  // Both model replies must be queued before the run starts: the first asks for the tool, the
  // second ends the turn once the file's text has been returned.
  w.client->push(calls({call("c1", "read_file", {{"root", root.string()}, {"path", "todo.md"}})}));
  w.client->push(text("You need milk."));
  auto out = w.run("what is on my list?");
  EXPECT_EQ(out.text, "You need milk.");
  auto rows = w.rows();
  // The rows are the question, the model's call, the tool's result and the final answer, so the
  // result is at index 2.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].role, oai::Role::Tool);
  EXPECT_EQ(rows[2].content, "buy milk\n");
  EXPECT_FALSE(rows[2].is_error.value_or(false));
  // The five file tools, web_fetch, the four memory tools, read_skill (opening the agent makes
  // the skills folder; search_media needs an embedder), the three job tools, the four
  // organizer tools, write_file and bash_exec (notify_owner only in heartbeats).
  EXPECT_EQ(w.client->requests()[0].tools.size(), 20u);
}
