// The approved tool servers: their file in the private folder, and the approval command
// with the owner's answer given by scripted dialogs in a real core.

#include <gtest/gtest.h>

#include <filesystem>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/mcp/registry.hpp"
#include "korvelith_native/dialogs.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = korvelith_lib::mcp;
namespace ipc = korvelith_lib::ipc;
using korvelith_core::json::Json;
using korvelith_testing::read_file;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using mcp::McpServerConfig;

// The entries differ just in id and name; command, argument and environment are fixed, so a test
// can tell entries apart by those two.
McpServerConfig config(std::string id, std::string name = "Server") {
  return McpServerConfig{std::move(id), std::move(name), "node", {"s.js"}, {{"K", "v"}}};
}

// Keeps the order of the list, so comparing ids also checks approval order.
std::vector<std::string> ids(const std::vector<McpServerConfig>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

class Registry : public ::testing::Test {
 protected:
  fs::path file() const { return home / ".korvelith-native/authorized-mcp-servers.json"; }
  // Parses the file directly, without going through a registry, so a fault in the registry's own
  // loading cannot hide one in its saving. A missing file or key throws and fails the test.
  std::vector<McpServerConfig> on_disk() const {
    std::vector<McpServerConfig> out;
    const Json parsed = Json::parse(read_file(file()));
    for (const auto& e : parsed.at("approved")) out.push_back(e.get<McpServerConfig>());
    return out;
  }

  TempDir home_dir;
  // Members are built in the order declared: the folder must exist before it can be made
  // canonical, and HOME is set from the result. Resolving links here lets paths be compared as
  // they are.
  fs::path home = fs::canonical(home_dir.path());
  ScopedEnv home_env{"HOME", home.string()};
};

// Uses one live registry and compares its list with the file after changes, since the two must
// agree whenever a save succeeds.
TEST_F(Registry, KeepsApprovalOrderReplacesInPlaceAndSavesEachChange) {
  auto registry = mcp::new_registry();
  EXPECT_TRUE(registry->list().empty());
  EXPECT_EQ(mcp::registry_file(), file());
  ASSERT_TRUE(registry->upsert(config("a")));
  ASSERT_TRUE(registry->upsert(config("b")));
  // The id exists already, so the entry changes where it stands: the order stays a, b and does not
  // become b, a.
  ASSERT_TRUE(registry->upsert(config("a", "Renamed")));
  EXPECT_EQ(ids(registry->list()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry->get("a")->name, "Renamed");
  // Ids are matched exactly, with no folding of case.
  EXPECT_FALSE(registry->get("A"));
  EXPECT_EQ(on_disk(), registry->list());
  const std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with("{\n  \"approved\": [\n    {\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // A later launch reads what was saved.
  EXPECT_EQ(mcp::new_registry()->list(), registry->list());

  // Removing an id that is not there still writes the list, over edits made meanwhile.
  write_file(file(), R"({"approved": []})");
  // The file is written from the list in memory and not merged with what is on disk, so both
  // approvals are back although the file had just been emptied.
  ASSERT_TRUE(registry->remove("nope"));
  EXPECT_EQ(on_disk(), registry->list());
  ASSERT_TRUE(registry->remove("a"));
  EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"b"}));
}

// Every bad file must load as an empty list, with no partial approvals, and must not block a later
// save.
TEST_F(Registry, AnUnreadableFileGrantsNothingAndTheNextApprovalReplacesIt) {
  struct Case {
    const char* what;
    std::string contents;
    bool logged;
  };
  // Empty contents stand for no file at all. The oversized case is well-formed JSON padded with
  // 1,048,576 spaces, so its size is the one reason to refuse it. The last case decodes as JSON
  // but lacks a required field.
  const Case cases[] = {
      {"missing", "", false},
      {"syntax error", R"({"approved": [)", true},
      {"over 1 MiB", R"({"approved": [)" + std::string(1'048'576, ' ') + "]}", true},
      {"an entry without a command", R"({"approved": [{"id": "a", "name": "A"}]})", true},
  };
  for (const auto& c : cases) {
    // Clears what the previous case saved; removing a path that does not exist is not an error.
    fs::remove(file());
    if (!c.contents.empty()) write_file(file(), c.contents);
    testing::internal::CaptureStderr();
    auto registry = mcp::new_registry();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(registry->list().empty()) << c.what;
    // A missing file is the normal first launch and stays quiet, while a file that is there but
    // refused is reported.
    EXPECT_EQ(err.find("[access] invalid registry ") != std::string::npos, c.logged) << c.what << ": " << err;
    ASSERT_TRUE(registry->upsert(config("fresh"))) << c.what;
    EXPECT_EQ(ids(on_disk()), (std::vector<std::string>{"fresh"})) << c.what;
  }
}

// Adding and removing treat a failed save differently: a new approval is taken back, but a removal
// stays in force.
TEST_F(Registry, AFailedSaveIsAnsweredAndLeavesTheApprovalsAsTheyWere) {
  auto registry = mcp::new_registry();
  ASSERT_TRUE(registry->upsert(config("kept")));
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file must go
  testing::internal::CaptureStderr();
  auto saved = registry->upsert(config("lost"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("persist approved MCP servers: ")) << saved.error();
  EXPECT_NE(err.find("[mcp] persist approved MCP servers: "), std::string::npos) << err;
  // An approval that could not be stored must not take effect in memory either, or the program
  // would be allowed now and unknown at the next launch.
  EXPECT_EQ(ids(registry->list()), (std::vector<std::string>{"kept"}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

  // A removal that cannot be saved still holds for this run, and says it did not last.
  EXPECT_FALSE(registry->remove("kept"));
  EXPECT_FALSE(registry->get("kept"));
}

// Runs the commands through a full core. The base fixture is constructed first, so HOME already
// points at the temporary folder when the core starts.
class Approve : public Registry {
 protected:
  // The body runs after both members exist, and swaps the core's dialogs for the scripted ones
  // before a test can send a command.
  Approve() { core.app().state<korvelith_lib::access::DialogHost>()->set(scripted); }
  ipc::Reply call(std::string_view command, ipc::Json args = ipc::Json::object()) {
    return core.dispatcher().call_blocking(command, std::move(args));
  }
  // Returns text in either case, so a failed command shows its error in the comparison.
  std::string listed() {
    auto r = call("mcp_list_servers");
    return r ? korvelith_core::json::dump(*r) : "error " + r.error();
  }

  korvelith_lib::Core core;
  std::shared_ptr<korvelith_native::ScriptedDialogs> scripted = std::make_shared<korvelith_native::ScriptedDialogs>();
};

TEST_F(Approve, TheOwnerApprovesTheTextShownAndTheApprovalIsSaved) {
  const auto c = config("files", "Files");
  // The answer is queued before the call, because the call does not return until the dialog has
  // been answered.
  scripted->answer_confirm(true);
  auto r = call("mcp_approve_server", {{"config", c.to_json()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  auto shown = scripted->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].confirm.title, "Approve MCP server?");
  // The message must be exactly what approval_text gives for the same configuration, so the format
  // tests of that function hold for the real dialog too.
  EXPECT_EQ(shown[0].confirm.message, *mcp::approval_text(c));
  EXPECT_EQ(listed(), korvelith_core::json::dump(ipc::Json::array({c.to_json()})));
  EXPECT_EQ(on_disk(), std::vector<McpServerConfig>{c});

  // Re-approving a changed configuration replaces it.
  auto changed = c;
  changed.args.push_back("--verbose");
  // A changed configuration under a known id needs a new yes; the earlier answer has been used up.
  scripted->answer_confirm(true);
  ASSERT_TRUE(call("mcp_approve_server", {{"config", changed.to_json()}}));
  EXPECT_EQ(on_disk(), std::vector<McpServerConfig>{changed});
}

// A refusal is a successful reply of false, not an error, and a closed dialog counts the same as a
// no.
TEST_F(Approve, NothingIsApprovedWithoutTheOwnersYes) {
  scripted->answer_confirm(false);
  EXPECT_EQ(call("mcp_approve_server", {{"config", config("a").to_json()}}), ipc::Reply(false));
  // No scripted answer: the dialog was closed.
  EXPECT_EQ(call("mcp_approve_server", {{"config", config("b").to_json()}}), ipc::Reply(false));
  // Both requests did reach the owner, so the two false replies come from the dialog and not from
  // an earlier check.
  EXPECT_EQ(scripted->shown().size(), 2u);
  EXPECT_EQ(listed(), "[]");
  // Without an approval nothing is saved, so not even an empty registry file appears.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Approve, AConfigurationThatCannotBeShownNeverReachesTheOwner) {
  auto bad = config("Bad");
  // The capital letter breaks the id rule. The command puts `spawn failed: ` in front of the
  // rule's own text.
  EXPECT_EQ(call("mcp_approve_server", {{"config", bad.to_json()}}),
            ipc::Reply(std::unexpected(
                "spawn failed: server id must be a short slug (a-z, 0-9, '-', at most 32 characters)")));
  // With no `command` field the argument fails to decode, so this error comes from the
  // dispatcher's argument check and not from the approval rules.
  auto undecodable = call("mcp_approve_server", {{"config", {{"id", "a"}, {"name", "A"}}}});
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().starts_with("invalid args `config` for command `mcp_approve_server`"))
      << undecodable.error();
  EXPECT_TRUE(scripted->shown().empty());
}

// The owner says yes both times; the second save fails, and the reply must be that error and not
// true.
TEST_F(Approve, AnApprovalThatCannotBeSavedAnswersTheErrorAndChangesNothing) {
  scripted->answer_confirm(true);
  ASSERT_TRUE(call("mcp_approve_server", {{"config", config("old").to_json()}}));
  const std::string before = listed();
  fs::remove(file());
  fs::create_directories(file());
  scripted->answer_confirm(true);
  // Captured and dropped to keep the expected log line out of the test output; its text is checked
  // in the registry tests above.
  testing::internal::CaptureStderr();
  auto r = call("mcp_approve_server", {{"config", config("new").to_json()}});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("persist approved MCP servers: ")) << r.error();
  // The list is read back through the command, so this covers what the page would see: the old
  // entry alone.
  EXPECT_EQ(listed(), before);
}

}  // namespace
