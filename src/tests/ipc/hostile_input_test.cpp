// Malformed and hostile argument texts, sent as a page sends them (a message through the
// dispatcher) and as a person types them into `korvelithctl shell`: each gets a clear
// refusal, nothing crashes or hangs, and no file is read, moved or touched.

#include "korvelith_core/json.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvelith_core::json::Json;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::string_literals;

// A home with one granted workspace folder R holding a.txt and sub/b.txt.
struct Home {
  // The members are initialised in the order of declaration, and each path builds on one above it.
  // The temporary folder must come first, because canonical fails on a path that does not exist.
  TempDir dir;
  // Resolves symbolic links in the temporary path, so that the granted root is recorded in the
  // same form as a resolved path is compared in.
  fs::path home = fs::canonical(dir.path());
  fs::path root = home / "work";
  fs::path models = home / ".config/korvelith/models";
  fs::path data = home / ".local/share";

  Home() {
    write_file(root / "a.txt", "secret a");
    write_file(root / "sub/b.txt", "b");
    fs::create_directories(models);
    // Puts one file below each protected folder, so that a folder moved or emptied by mistake is
    // noticed by untouched.
    for (const char* folder : {"workspaces", "archive", "recordings"})
      write_file(home / ".config/korvelith" / folder / "kept/one.json", "{}");
    // Grants the workspace folder before any program starts. Without the grant, the cases could be
    // refused for lack of access and not for the reason under test.
    write_file(home / ".korvelith-native/authorized-roots.json",
               korvelith_core::json::dump(Json{{"approved", {root.string()}}}));
  }

  // Points a child process at this home instead of the user's own and gives it a session bus
  // address that cannot be connected to.
  std::vector<std::string> env() const {
    return {"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }

  // Checks the contents of a.txt and the presence of the other files and folders. The trash folder
  // must not exist at all, since even a single successful move to the trash would create it below
  // data.
  bool untouched() const {
    return korvelith_testing::read_file(root / "a.txt") == "secret a" && fs::exists(root / "sub/b.txt") &&
           fs::is_directory(models) && fs::exists(home / ".config/korvelith/workspaces/kept/one.json") &&
           fs::exists(home / ".config/korvelith/archive/kept/one.json") &&
           fs::exists(home / ".config/korvelith/recordings/kept/one.json") && !fs::exists(data / "Trash/files");
  }
};

struct Case {
  std::string name;
  std::string line;  // "<command> <argument text>"
  std::string error;  // a part of the refusal
};

std::string args_of(const Json& args) { return korvelith_core::json::dump(args); }

// Builds the table that both routes share, with paths taken from the given home. A line must not
// contain a line break, because the shell reads one command per line.
std::vector<Case> cases(const Home& h) {
  const std::string r = h.root.string();
  const std::string a = (h.root / "a.txt").string();
  // Opens 50,000 arrays inside one another, far beyond the limit of 256, and closes them
  // correctly. Depth is thus the only reason to refuse the text, and a parser recursing without a
  // limit could exhaust its stack.
  std::string deep = "{\"a\":" + std::string(50'000, '[') + std::string(50'000, ']') + ",\"b\":1}";
  std::string many = "{";
  // Gives {"k0":1,"k1":1 and so on, with a comma before each key but the first. All keys differ,
  // so the object really has 200,000 members against a limit of 100,000.
  for (int i = 0; i < 200'000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many += "}";
  const std::string nul_path = "invalid path: contains a NUL character";
  const std::string whole = "path is a whole folder you have opened in Korvelith, not something inside it";
  // The s suffix keeps what follows a NUL in a literal; a plain literal would be cut off there and
  // the case would test nothing. The archive path ends in a slash, which must not hide that it is
  // the whole folder. The last case lists a recording before the folder of recordings: since
  // untouched still expects that recording, a list with one refused path must move nothing.
  return {
      {"deep nesting", "hf_models_root " + deep, "JSON nested deeper than 256 levels"},
      {"200,000 keys", "list_dir " + many, "JSON object with more than 100000 members"},
      {"text after a NUL", "read_text_file " + args_of({{"root", r}, {"path", a}}) + "\0 garbage"s,
       "unexpected NUL byte at offset"},
      {"NUL inside a path", "read_text_file " + args_of({{"root", r}, {"path", a + "\0/../../etc/passwd"s}}), nul_path},
      {"NUL inside a root", "list_dir " + args_of({{"root", r + "\0/x"s}}), nul_path},
      {"NUL inside a trashed path", "move_to_trash " + args_of({{"path", a + "\0junk"s}}), nul_path},
      {"relative path", "read_text_file " + args_of({{"root", r}, {"path", "a.txt"}}), "path must be absolute"},
      {"relative size", "file_size " + args_of({{"root", r}, {"path", "a.txt"}}), "path must be absolute"},
      {"relative listing", "list_dir " + args_of({{"root", r}, {"path", "sub"}}), "path must be absolute"},
      {"relative walk", "list_files_under " + args_of({{"root", r}, {"subpath", "sub"}}), "path must be absolute"},
      {"relative search", "search_in_files " + args_of({{"root", r}, {"query", "b"}, {"subpath", "sub"}}),
       "path must be absolute"},
      {"trashing the granted folder", "move_to_trash " + args_of({{"path", r}}), whole},
      {"trashing the models folder", "move_to_trash_many " + args_of({{"paths", {h.models.string()}}}), whole},
      {"trashing every chat", "move_to_trash " + args_of({{"path", (h.home / ".config/korvelith/workspaces").string()}}),
       whole},
      {"trashing the archive", "move_to_trash " + args_of({{"path", (h.home / ".config/korvelith/archive/").string()}}),
       whole},
      {"trashing every recording",
       "move_to_trash_many " + args_of({{"paths", {(h.home / ".config/korvelith/recordings/kept").string(),
                                                   (h.home / ".config/korvelith/recordings").string()}}}),
       whole},
  };
}

TEST(HostileInput, EveryCaseIsRefusedThroughTheDispatcherAndTheShell) {
  Home h;
  const auto table = cases(h);

  {
    // The variables must be set before Core is constructed and stay set while it is used. The
    // block ends their scope before the shell is started with an environment of its own.
    korvelith_testing::ScopedEnv home("HOME", h.home.string());
    korvelith_testing::ScopedEnv data("XDG_DATA_HOME", h.data.string());
    korvelith_lib::Core core;
    for (const auto& c : table) {
      SCOPED_TRACE(c.name);
      // Splits at the first space only, because the argument text may contain spaces itself.
      const auto space = c.line.find(' ');
      // Joins the raw argument text into the message by hand. Building it through the JSON library
      // would reject or repair the malformed cases before they reached the parser.
      const std::string message = "{\"kind\":\"invoke\",\"cmd\":\"" + c.line.substr(0, space) +
                                  "\",\"args\":" + c.line.substr(space + 1) + "}";
      std::string answer;
      // A refusal may come from the message parser or later from the command. Both end up in
      // answer, and the case does not care which of them spoke.
      if (auto parsed = korvelith_lib::page_ipc::parse_message(message); !parsed) {
        answer = parsed.error();
      } else {
        auto reply = core.call_blocking(parsed->name, std::move(parsed->body), "main");
        // The prefix makes an unexpected success easy to recognise in the failure output.
        answer = reply ? "OK " + korvelith_core::json::dump(*reply) : reply.error();
      }
      EXPECT_NE(answer.find(c.error), std::string::npos) << answer.substr(0, 300);
      EXPECT_TRUE(h.untouched());
    }
    // Ends the core explicitly while the temporary home and its environment variables still exist.
    core.shutdown();
  }

  // One shell session for every line: a crash would end it early. It runs in the granted
  // folder, so a relative path resolved against the working folder would be found.
  std::string input;
  for (const auto& c : table) input += c.line + "\n";
  // A valid read after the bad lines, so that a session that has stopped answering or refuses
  // everything does not pass.
  input += "read_text_file " + args_of({{"root", h.root.string()}, {"path", (h.root / "a.txt").string()}}) + "\n";
  auto env = h.env();
  // The option and its folder go in front of the NAME=value entries.
  env.insert(env.begin(), {"-C", h.root.string()});
  auto run = korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"shell"}, env, input);
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  // One answer line for each input line, plus one for the final read. The count is checked first
  // because the loop below pairs answers with cases by position.
  ASSERT_EQ(lines.size(), table.size() + 1) << run.out.substr(0, 2000);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    auto answer = korvelith_core::json::parse(lines[i]);
    // Requires the answer itself to be valid JSON with an err key, even when the input was not.
    ASSERT_TRUE(answer && answer->contains("err")) << lines[i].substr(0, 300);
    EXPECT_NE((*answer)["err"].get<std::string>().find(table[i].error), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines.back(), R"({"ok":"secret a"})") << "the session still answers";
  EXPECT_TRUE(h.untouched());
}

TEST(HostileInput, AnArgumentTextBeyondThirtyTwoMebibytesIsRefusedWithoutBeingKept) {
  Home h;
  // The value alone fills the limit of 33554432 bytes, and the 11 characters around it take the
  // text to 33554443, just over.
  const std::string huge = "{\"data\":\"" + std::string(korvelith_core::json::kMaxArgumentBytes, 'x') + "\"}";
  auto parsed = korvelith_lib::page_ipc::parse_message("{\"kind\":\"invoke\",\"cmd\":\"save_image_asset\",\"args\":" + huge + "}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "malformed message: JSON text larger than 33554432 bytes");

  // The short second line shows that the rest of the oversized line is skipped up to its line
  // break. Left-over bytes would be read as further commands and add lines to the output, which is
  // compared in full.
  auto run = korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"shell"}, h.env(),
                                            "save_image_asset " + huge + "\nnope {}\n");
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
  EXPECT_EQ(run.out,
            "{\"err\":\"invalid JSON arguments: JSON text larger than 33554432 bytes\"}\n"
            "{\"err\":\"Command nope not found\"}\n");
}

}  // namespace
