// The hub commands end to end: the built korvelithctl against the stand-in hub over
// HTTPS, the token kept in a real vault in a temporary home folder.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "hub_standin/hub_standin.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::TempDir;
using nlohmann::json;

using Outcome = korvelith_testing::CommandRun;

// The end of every search query, with "expand[]" percent-encoded. The search routes spell out the
// whole query, so a change in the order or encoding of these parameters needs the same change
// here.
const std::string kExpand =
    "&expand%5B%5D=downloads&expand%5B%5D=likes&expand%5B%5D=lastModified&expand%5B%5D=gated";

// An empty `query` matches whatever query the request has, and an empty `bearer` matches a request
// with another token or none. That is how the 401 and 403 routes below serve as the fallback for a
// path whose earlier routes name a token.
hub_standin::Route route(std::string path, std::optional<std::string> query, int status, std::string body,
                         std::optional<std::string> bearer = std::nullopt) {
  hub_standin::Route r;
  r.path = std::move(path);
  r.query = std::move(query);
  r.status = status;
  r.body = std::move(body);
  r.bearer = std::move(bearer);
  return r;
}

// Builds a fresh script on each call, so a test that swaps in another one can put this one back.
// For a path with several routes, those that name a token are added before the one that takes any
// request.
hub_standin::Script hub_script() {
  hub_standin::Script s;
  auto add = [&](hub_standin::Route r) { s.routes.push_back(std::move(r)); };
  const std::string tree = "/api/models/owner/model/tree/main";
  // The token check.
  add(route("/api/whoami-v2", {}, 200, R"({"name":"alice","type":"user"})", "hf_good"));
  // The name is given twice, so a parser that silently kept one of the two would accept the token.
  add(route("/api/whoami-v2", {}, 200, R"({"name":"a","name":"b"})", "hf_dupe"));
  // A success status alone is not enough: this answer has no account name in it.
  add(route("/api/whoami-v2", {}, 204, "", "hf_empty"));
  auto moved = route("/api/whoami-v2", {}, 302, "", "hf_moved");
  moved.headers = {{"Location", "{other}/api/whoami-v2"}};
  add(moved);
  add(route("/api/whoami-v2", {}, 401, R"({"error":"Invalid credentials in Authorization header"})"));
  // A tree in two pages.
  auto page1 = route(tree, "recursive=true", 200,
                     R"([{"type":"file","path":"b.gguf","size":2},{"type":"file","path":"README.md","size":9},)"
                     R"({"type":"directory","path":"c.gguf"},{"type":"file","path":"x.GGUF","size":1}])");
  // The cursor in this link selects the second page, whose route requires exactly that query.
  page1.headers = {{"Link", "<{base}" + tree + "?recursive=true&cursor=p2>; rel=\"next\""}};
  add(page1);
  // B.gguf must sort before b.gguf from the first page, which works only if sorting happens after
  // the pages are joined. The entry without a size is listed with size 0.
  add(route(tree, "recursive=true&cursor=p2", 200,
            R"([{"type":"file","path":"B.gguf","size":3},{"type":"file","path":"sub/a.gguf"}])"));
  // A renamed repository answers with a redirect on the hub itself.
  auto renamed = route("/api/models/owner/renamed/tree/main", {}, 307, "");
  // The location has no host, so following it stays on the hub and the token may go along.
  renamed.headers = {{"Location", tree + "?recursive=true"}};
  add(renamed);
  // A page link that leaves the hub.
  auto leaky = route("/api/models/owner/leaky/tree/main", {}, 200, "[]");
  // The page itself is a valid empty list; only its link to the next page is at fault.
  leaky.headers = {{"Link", "<{other}/api/models/owner/leaky/tree/main?cursor=2>; rel=\"next\""}};
  add(leaky);
  add(route("/api/models/owner/private/tree/main", {}, 200, R"([{"type":"file","path":"p.gguf","size":7}])",
            "hf_good"));
  add(route("/api/models/owner/private/tree/main", {}, 403, R"({"error":"gated"})"));
  add(route("/api/models/owner/empty/tree/main", {}, 200, R"([{"type":"file","path":"README.md"}])"));
  add(route("/api/models/owner/broken/tree/main", {}, 200, R"({"error":"not a list"})"));
  add(route("/api/models/owner/dupe/tree/main", {}, 200, R"([{"type":"file","path":"a.gguf","path":"b.gguf"}])"));
  add(route("/api/models/owner/down/tree/main", {}, 500, "oops"));
  // Gated values.
  add(route("/api/models/owner/model", "expand%5B%5D=gated", 200, R"({"id":"owner/model","gated":"manual"})"));
  add(route("/api/models/owner/open", "expand%5B%5D=gated", 200, R"({"id":"owner/open","gated":false})"));
  add(route("/api/models/owner/auto", "expand%5B%5D=gated", 200, R"({"gated":"auto"})"));
  // Two contradicting values for one key: the repository is left out of the answer instead of one
  // value being picked.
  add(route("/api/models/owner/twice", "expand%5B%5D=gated", 200, R"({"gated":"auto","gated":false})"));
  add(route("/api/models/owner/refused", "expand%5B%5D=gated", 401, "{}"));
  // Six more than the 64 repositories that one hf_gated call looks up.
  for (int i = 0; i < 70; ++i)
    add(route("/api/models/many/r" + std::to_string(i), "expand%5B%5D=gated", 200, R"({"gated":false})"));
  // Searches.
  add(route("/api/models", "search=llama+3&filter=gguf&limit=30" + kExpand, 200,
            R"([{"id":"meta/llama-3-GGUF","downloads":5,"likes":1,"lastModified":"2024-05-01T00:00:00.000Z",)"
            R"("gated":"auto"},{"id":"nameless"},{"id":"x/y"}])"));
  // The first of the two lookups behind hf_gguf_builds: the owner's own repositories with a
  // matching name. The next route is the second one, quantized models of any owner that name this
  // repository as their base.
  add(route("/api/models", "author=owner&search=model&filter=gguf&sort=downloads&limit=10" + kExpand, 200,
            R"([{"id":"owner/model"},{"id":"owner/model-GGUF","downloads":9}])"));
  add(route("/api/models",
            "filter=base_model%3Aquantized%3Aowner%2Fmodel&filter=gguf&sort=downloads&limit=10" + kExpand, 200,
            R"([{"id":"owner/model-GGUF","downloads":9},{"id":"other/model-GGUF"}])"));
  // For half/model the first lookup fails and the second succeeds, which must still give builds.
  add(route("/api/models", "author=half&search=model&filter=gguf&sort=downloads&limit=10" + kExpand, 500, ""));
  add(route("/api/models", "filter=base_model%3Aquantized%3Ahalf%2Fmodel&filter=gguf&sort=downloads&limit=10" +
                               kExpand,
            200, R"([{"id":"q/model-GGUF"}])"));
  return s;
}

// Each test gets its own home folder, and with it its own vault, and its own hub. Each invoke is a
// new process, so whatever one call leaves for the next has gone through the vault; a shell run
// keeps one process for all its lines.
class HfCommands : public ::testing::Test {
 protected:
  HfCommands() : hub(hub_script()) { hub.write_ca(home / "ca.pem"); }

  // Runs `korvelithctl invoke` (or `shell` with `lines`) with the hub settings; `env`
  // adds assignments such as HF_TOKEN=....
  Outcome run(const std::string& mode, const std::string& command, const std::string& args,
              const std::vector<std::string>& env = {}, const std::string& input = "") {
    // The -u pairs remove token variables that the machine running the tests may have set, since
    // these would change the token source and the replies.
    std::vector<std::string> vars{"-u", "HF_TOKEN", "-u", "HUGGING_FACE_HUB_TOKEN", "-u", "HUGGINGFACEHUB_API_TOKEN",
                                  "HOME=" + home.path().string(), "KORVELITH_VAULT_KEY_STORE=file",
                                  "KORVELITH_HF_ENDPOINT=" + endpoint, "KORVELITH_HF_CA_FILE=" + (home / "ca.pem").string()};
    // The test's own assignments come last so that they override the ones above, as
    // BrokenVaultKeepsTheTokenCellAsItWas does with the key store.
    vars.insert(vars.end(), env.begin(), env.end());
    // In shell mode `command` and `args` are not used; the commands come from `input`, one on each
    // line.
    std::vector<std::string> words = mode == "invoke" ? std::vector<std::string>{"invoke", command, args}
                                                      : std::vector<std::string>{"shell"};
    return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), words, vars, input);
  }
  Outcome invoke(const std::string& command, const std::string& args = "{}",
                 const std::vector<std::string>& env = {}) {
    return run("invoke", command, args, env);
  }
  // Returns one parsed reply for each output line. A line that isn't JSON makes parse throw, which
  // fails the test.
  std::vector<json> shell(const std::string& input, const std::vector<std::string>& env = {}) {
    auto r = run("shell", "", "", env, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> out;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) out.push_back(json::parse(l));
    return out;
  }

  void expect_ok(const Outcome& r, const std::string& value) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, value + "\n");
  }
  // A failed command exits with 1 and prints just the message on stderr, so any extra log line
  // there fails the comparison too.
  void expect_err(const Outcome& r, const std::string& text) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, text + "\n");
  }
  // Built through the JSON library so that tabs and control characters in a token are escaped.
  // dump() throws on invalid UTF-8, so tokens passed here must be valid UTF-8.
  static std::string token_args(const std::string& token) { return json{{"token", token}}.dump(); }

  TempDir home;
  hub_standin::HubStandin hub;
  // Initialized from the hub, so it has to be declared after it. Tests assign to it to point later
  // commands somewhere else.
  std::string endpoint = hub.base();
};

// The hint names the host of the configured hub, without its port, and not a fixed address.
const std::string kHint =
    "list: HuggingFace refused access (HTTP 403); the repo may be gated or private. Accept its terms on "
    "127.0.0.1, then add an access token";

TEST_F(HfCommands, TokenIsCheckedSavedUsedAndCleared) {
  expect_ok(invoke("hf_token_status"), R"({"source":null})");
  expect_err(invoke("hf_list_files", R"({"repo":"owner/private"})"), kHint);

  // A rejected token is not saved, as the status after it shows.
  expect_err(invoke("hf_token_set", token_args(" hf_wrong ")), "HuggingFace rejected this token");
  expect_ok(invoke("hf_token_status"), R"({"source":null})");

  // The spaces around the token are removed before it is sent, including the ideographic space
  // U+3000 (E3 80 80). The hub knows only the bare hf_good, so one left in place would get it
  // rejected.
  expect_ok(invoke("hf_token_set", token_args("\t hf_good \xE3\x80\x80")), R"("alice")");
  // A fresh process loads the saved token from the vault.
  expect_ok(invoke("hf_token_status"), R"({"source":"host"})");
  expect_ok(invoke("hf_list_files", R"({"repo":"owner/private"})"),
            R"({"repo":"owner/private","files":[{"path":"p.gguf","size_bytes":7}]})");
  expect_err(invoke("hf_list_files", R"({"repo":"owner/nothing"})"), "http: list: HTTP 404 Not Found");
  // With a token in use the hint says which kind of token is missing.
  hub_standin::Script refuse;
  // This script replaces all routes, so even the accepted token now gets a 403.
  refuse.routes.push_back(route("/api/models/owner/private/tree/main", {}, 403, "{}"));
  hub.set_script(refuse);
  expect_err(invoke("hf_list_files", R"({"repo":"owner/private"})"), kHint + " that has access to it");
  // The steps below need the token check and the private repository again.
  hub.set_script(hub_script());

  // A rejected replacement leaves the saved token in place.
  expect_err(invoke("hf_token_set", token_args("hf_other")), "HuggingFace rejected this token");
  expect_ok(invoke("hf_list_files", R"({"repo":"owner/private"})"),
            R"({"repo":"owner/private","files":[{"path":"p.gguf","size_bytes":7}]})");

  expect_ok(invoke("hf_token_clear"), "null");
  expect_ok(invoke("hf_token_status"), R"({"source":null})");
  expect_err(invoke("hf_list_files", R"({"repo":"owner/private"})"), kHint);
  // Clearing when nothing is saved is not an error.
  expect_ok(invoke("hf_token_clear"), "null");

  for (const auto& r : hub.requests()) EXPECT_EQ(r.user_agent, "korvelith/0.1.0") << r.target;
}

TEST_F(HfCommands, MalformedTokensNeverReachTheHub) {
  const std::string bad = "That doesn't look like a HuggingFace access token";
  // Blank, a space or tab inside, a no-break space (U+00A0), a control character (U+0085), one
  // byte over the limit, and DEL. The limit counts bytes.
  for (const std::string& token : {std::string("   "), std::string("hf_a b"), std::string("hf_a\tb"),
                                   std::string("hf_\xC2\xA0x"), std::string("hf_\xC2\x85x"), std::string(1025, 'a'),
                                   std::string("hf_\x7F")})
    expect_err(invoke("hf_token_set", token_args(token)), bad);
  // All of these are turned down locally, before any request is made.
  EXPECT_TRUE(hub.requests().empty());
  // 1,024 bytes is still a token to check.
  expect_err(invoke("hf_token_set", token_args(std::string(1024, 'a'))), "HuggingFace rejected this token");
  // One request shows that the token at the limit was really sent and that the refusal came from
  // the hub.
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(HfCommands, TokenCheckFailures) {
  auto dupe = invoke("hf_token_set", token_args("hf_dupe"));
  EXPECT_EQ(dupe.status, 1);
  EXPECT_TRUE(dupe.err.starts_with("http: token check parse: ")) << dupe.err;
  expect_err(invoke("hf_token_set", token_args("hf_empty")), "http: token check: HTTP 204 No Content");

  // A redirect to another host goes there without the token, which then fails the check.
  hub.clear_requests();
  // The second request carries no token, so it falls to the 401 route, and that answer is what the
  // command reports.
  expect_err(invoke("hf_token_set", token_args("hf_moved")), "HuggingFace rejected this token");
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer hf_moved");
  EXPECT_TRUE(seen[1].host.starts_with("localhost:")) << seen[1].host;
  EXPECT_EQ(seen[1].authorization, std::nullopt);
  // None of the failed checks above has left a token behind.
  expect_ok(invoke("hf_token_status"), R"({"source":null})");

  // Nothing is expected to listen on this port. The token is one the hub would accept, so only the
  // connection can fail.
  endpoint = "https://127.0.0.1:" + std::to_string(korvelith_testing::free_port());
  auto unreachable = invoke("hf_token_set", token_args("hf_good"));
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with("http: couldn't reach HuggingFace: ")) << unreachable.err;
}

TEST_F(HfCommands, PlainHttpHubIsRefused) {
  // The running hub's own host and port with only the scheme changed, so the refusal can't be due
  // to a hub that isn't there.
  endpoint = "http://127.0.0.1:" + std::to_string(hub.port());
  auto r = invoke("hf_token_set", token_args("hf_good"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("invalid url: KORVELITH_HF_ENDPOINT must be an https address")) << r.err;
  // Listing is refused as well, so a token from the environment isn't sent in the clear either.
  r = invoke("hf_list_files", R"({"repo":"owner/model"})", {"HF_TOKEN=hf_good"});
  EXPECT_TRUE(r.err.starts_with("invalid url: KORVELITH_HF_ENDPOINT")) << r.err;
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HfCommands, EnvironmentTokens) {
  // The value is trimmed, but status doesn't ask the hub about it: below, hf_env counts as a
  // source although the hub would reject it.
  expect_ok(invoke("hf_token_status", "{}", {"HF_TOKEN= hf_good "}), R"({"source":"environment"})");
  // The first variable that is set decides, even when it is blank.
  expect_ok(invoke("hf_token_status", "{}", {"HF_TOKEN=  ", "HUGGING_FACE_HUB_TOKEN=hf_good"}),
            R"({"source":null})");
  expect_ok(invoke("hf_token_status", "{}", {"HUGGINGFACEHUB_API_TOKEN=hf_good"}), R"({"source":"environment"})");
  // The private files show that the variable's token is really sent, not just reported.
  expect_ok(invoke("hf_list_files", R"({"repo":"owner/private"})", {"HUGGING_FACE_HUB_TOKEN=hf_good"}),
            R"({"repo":"owner/private","files":[{"path":"p.gguf","size_bytes":7}]})");
  // A saved token wins over the environment; clearing it falls back to the environment.
  expect_ok(invoke("hf_token_set", token_args("hf_good")), R"("alice")");
  // All three commands share one process, so the fallback after clearing has to work without a
  // restart. The hf_token_set before it ran in another process and left its token in the vault.
  auto replies = shell("hf_token_status {}\nhf_token_clear {}\nhf_token_status {}\n", {"HF_TOKEN=hf_env"});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], json::parse(R"({"ok":{"source":"host"}})"));
  EXPECT_EQ(replies[1], json::parse(R"({"ok":null})"));
  EXPECT_EQ(replies[2], json::parse(R"({"ok":{"source":"environment"}})"));
}

// The hub accepts hf_good, so only the vault stands in the way. The token must then not be used
// from memory either: status still reports no source, and clearing fails with the same error
// instead of claiming success.
TEST_F(HfCommands, BrokenVaultKeepsTheTokenCellAsItWas) {
  const std::vector<std::string> broken = {"KORVELITH_VAULT_KEY_STORE=neither"};
  auto replies = shell("hf_token_set {\"token\":\"hf_good\"}\nhf_token_status {}\nhf_token_clear {}\n", broken);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["err"], "Secure credential storage: KORVELITH_VAULT_KEY_STORE must be \"keyring\" or \"file\"");
  EXPECT_EQ(replies[1]["ok"], json::parse(R"({"source":null})"));
  EXPECT_EQ(replies[2]["err"], replies[0]["err"]);
  // A vault that can't be read doesn't fail the status command; the reason goes to the log.
  auto r = run("shell", "", "", broken, "hf_token_status {}\n");
  EXPECT_NE(r.err.find("[korvelith.hf] couldn't read the saved token: Secure credential storage: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("hf_good"), std::string::npos);
}

TEST_F(HfCommands, FileListsArePagedFilteredAndSorted) {
  // Left out are README.md, the directory c.gguf, and x.GGUF, because the file ending is compared
  // with its case.
  const std::string model =
      R"({"repo":"owner/model","files":[{"path":"B.gguf","size_bytes":3},{"path":"b.gguf","size_bytes":2},)"
      R"({"path":"sub/a.gguf","size_bytes":0}]})";
  expect_ok(invoke("hf_list_files", R"({"repo":"owner/model"})"), model);
  auto renamed = invoke("hf_list_files", R"({"repo":"owner/renamed"})", {"HF_TOKEN=hf_good"});
  // The 9 characters of {"repo":" come first, then the 11 of owner/model. The reply must name the
  // repository as it was asked for, not the one the redirect led to.
  EXPECT_EQ(renamed.out, std::string(model).replace(9, 11, "owner/renamed") + "\n") << renamed.err;
  for (const auto& r : hub.requests()) EXPECT_TRUE(r.host.starts_with("127.0.0.1:")) << r.host;

  expect_ok(invoke("hf_list_files", R"({"repo":"owner/empty"})"), R"({"repo":"owner/empty","files":[]})");
  expect_err(invoke("hf_list_files", R"({"repo":"owner/broken"})"), "http: list parse: expected an array");
  auto dupe = invoke("hf_list_files", R"({"repo":"owner/dupe"})");
  EXPECT_TRUE(dupe.err.starts_with("http: list parse: ")) << dupe.err;
  expect_err(invoke("hf_list_files", R"({"repo":"owner/down"})"), "http: list: HTTP 500 Internal Server Error");
  // Starts the record afresh, so the last check of this test covers the leaking link and the
  // malformed ids.
  hub.clear_requests();
  // The whole listing fails rather than returning the first page as if it were complete.
  expect_err(invoke("hf_list_files", R"({"repo":"owner/leaky"})", {"HF_TOKEN=hf_good"}),
             "http: list: the next page of the file tree is not on the hub");
  // A repository id is exactly two parts, and neither may be "..", since it becomes part of the
  // request path.
  for (const std::string bad : {"owner", "owner/model/extra", "../x", "owner/.."})
    expect_err(invoke("hf_list_files", json{{"repo", bad}}.dump()), "invalid url: " + bad);
  for (const auto& r : hub.requests()) EXPECT_FALSE(r.host.starts_with("localhost")) << r.target;
}

TEST_F(HfCommands, SearchBuildsAndGated) {
  // The query is trimmed and its inner space sent as "+", or the route would not match. The entry
  // "nameless" is dropped because its id has no owner, and missing counts become 0.
  expect_ok(invoke("hf_search", R"({"query":"  llama 3 "})"),
            R"([{"id":"meta/llama-3-GGUF","author":"meta","model_name":"llama-3-GGUF","downloads":5,"likes":1,)"
            R"("last_modified":"2024-05-01T00:00:00.000Z","gated":"auto"},{"id":"x/y","author":"x",)"
            R"("model_name":"y","downloads":0,"likes":0,"last_modified":null,"gated":null}])");
  hub.clear_requests();
  expect_ok(invoke("hf_search", R"({"query":" \t "})"), "[]");
  expect_err(invoke("hf_search", R"({"query":"nothing"})"), "http: search: HTTP 404 Not Found");

  // The two lookups are merged: owner/model-GGUF is in both but listed once, and owner/model
  // itself is not offered as its own build.
  expect_ok(invoke("hf_gguf_builds", R"({"repo":"owner/model"})"),
            R"([{"id":"owner/model-GGUF","author":"owner","model_name":"model-GGUF","downloads":9,"likes":0,)"
            R"("last_modified":null,"gated":null},{"id":"other/model-GGUF","author":"other",)"
            R"("model_name":"model-GGUF","downloads":0,"likes":0,"last_modified":null,"gated":null}])");
  // One failed lookup is tolerated as long as the other answers; only when both fail, as for
  // none/model below, is the error returned.
  auto half = invoke("hf_gguf_builds", R"({"repo":"half/model"})");
  EXPECT_EQ(json::parse(half.out)[0]["id"], "q/model-GGUF") << half.err;
  expect_err(invoke("hf_gguf_builds", R"({"repo":"none/model"})"), "http: builds: HTTP 404 Not Found");
  hub.clear_requests();
  expect_err(invoke("hf_gguf_builds", R"({"repo":"owner/model/extra"})"), "invalid url: owner/model/extra");
  expect_err(invoke("hf_gguf_builds", R"({"repo":"name"})"), "invalid url: name");

  expect_ok(invoke("hf_gated", R"({"repos":[]})"), "{}");
  EXPECT_TRUE(hub.requests().empty()) << "blank searches, bad ids and empty lists send nothing";
  // An open repository appears with null. Those without a usable answer are left out instead:
  // malformed ids, a refusal, a 404 and the contradicting reply. The repeated owner/model gives
  // one entry.
  expect_ok(invoke("hf_gated",
                   R"({"repos":["owner/model","owner/open","owner/auto","x","../x","owner/refused",)"
                   R"("owner/missing","owner/twice","owner/model"]})"),
            R"({"owner/model":"manual","owner/open":null,"owner/auto":"auto"})");
  json many = json::array();
  for (int i = 0; i < 70; ++i) many.push_back("many/r" + std::to_string(i));
  hub.clear_requests();
  auto r = invoke("hf_gated", json{{"repos", many}}.dump());
  ASSERT_EQ(r.status, 0) << r.err;
  auto answer = json::parse(r.out);
  // Only the first 64 of the 70 are looked up, r0 to r63, with one request each; the rest are
  // dropped without an error.
  EXPECT_EQ(answer.size(), 64u);
  EXPECT_TRUE(answer.contains("many/r63"));
  EXPECT_FALSE(answer.contains("many/r64"));
  EXPECT_EQ(hub.requests().size(), 64u);
}

TEST_F(HfCommands, PastedAddressesAndModelsFolder) {
  // The branch name "main" is not part of the result, while the folder "q" stays in the path.
  expect_ok(invoke("hf_parse_url", json{{"url", hub.base() + "/owner/name/resolve/main/q/m-Q4.gguf"}}.dump()),
            R"({"kind":"file","repo":"owner/name","path":"q/m-Q4.gguf"})");
  expect_ok(invoke("hf_parse_url", R"({"url":" owner/name/ "})"), R"({"kind":"repo","repo":"owner/name"})");
  expect_err(invoke("hf_parse_url", R"({"url":"https://huggingface.co/owner/name"})"),
             "invalid url: https://huggingface.co/owner/name");
  auto root = invoke("hf_models_root");
  EXPECT_EQ(root.status, 0) << root.err;
  // The temporary folder may be reached through a symbolic link, so its resolved path is compared.
  EXPECT_EQ(json::parse(root.out), fs::canonical(home.path()).string() + "/.config/korvelith/models");
}

TEST(HfToken, PlausibleTokens) {
  using korvelith_lib::hf::plausible_token;
  EXPECT_TRUE(plausible_token("hf_abcDEF123"));
  EXPECT_TRUE(plausible_token(std::string(1024, 'x')));
  // Letters outside ASCII are allowed; the rule concerns length, white space and control
  // characters.
  EXPECT_TRUE(plausible_token("hf_\xC3\xA9"));
  // Empty, too long, U+3000, the line separator U+2028, a NUL and the control character U+009F.
  // The NUL case passes its length of 3, because the string would otherwise end at "a" and be
  // plausible.
  for (const std::string bad : {std::string(), std::string(1025, 'x'), std::string("a\xE3\x80\x80") + "b",
                                std::string("a\xE2\x80\xA8") + "b", std::string("a\0b", 3), std::string("a\xC2\x9F")})
    EXPECT_FALSE(plausible_token(bad)) << bad;
}

}  // namespace
