/*
 * Checks the parts of the Hugging Face client that work without a network: choosing the hub
 * address, wording errors, holding the access token, parsing pasted addresses and reading the
 * hub's answers. Answers are fed in as literal text, and the result is compared as a whole struct
 * or a full string, so wording and key order count too. Environment variables and the token cell
 * are shared by the whole process. Overrides of the former are tied to a scope, but the token cell
 * is not, so tests that set it clear it again before they end.
 */
#include "korvelith_core/hf.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/paths.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_testing/testing.hpp"

namespace hf = korvelith_core::hf;
using korvelith_testing::ScopedEnv;

namespace {

// The default hub, whatever the environment of the test run says.
struct DefaultHub {
  // Each override lasts as long as the object, so a test has to keep a DefaultHub in a named local
  // for its whole run.
  ScopedEnv endpoint{hf::kEndpointSetting, std::nullopt};
  ScopedEnv ca{hf::kCaFileSetting, std::nullopt};
};

TEST(HfError, DisplayTextsAndPathConversions) {
  EXPECT_EQ(hf::HfError::http("list: x").message(), "http: list: x");
  EXPECT_EQ(hf::HfError::io("no home dir").message(), "io: no home dir");
  EXPECT_EQ(hf::HfError::invalid_url("a").message(), "invalid url: a");
  // This kind adds no prefix, so its text is shown exactly as given, unlike the three above.
  EXPECT_EQ(hf::HfError::other("refused").message(), "refused");
  // A missing home folder becomes an io error, while a path error that carries a message becomes
  // an invalid url.
  EXPECT_EQ(hf::HfError::from(korvelith_core::paths::PathError::no_home()), hf::HfError::io("no home dir"));
  EXPECT_EQ(hf::HfError::from(korvelith_core::paths::PathError::message("bad/id/x")).message(),
            "invalid url: bad/id/x");
}

TEST(HfHub, EndpointSettingMustBeHttps) {
  {
    // The inner block ends these overrides before the next block installs its own for the same two
    // variables.
    DefaultHub hub;
    auto c = hf::hub_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api, "https://huggingface.co/api");
    EXPECT_EQ(c->host, "huggingface.co");
    EXPECT_FALSE(c->ca_file);
  }
  {
    ScopedEnv e(hf::kEndpointSetting, "https://127.0.0.1:8443/");
    ScopedEnv ca(hf::kCaFileSetting, "/tmp/ca.pem");
    auto c = hf::hub_config();
    ASSERT_TRUE(c);
    // The trailing slash is dropped before "/api" is added, which avoids a double slash. The port
    // stays in the api address but not in host.
    EXPECT_EQ(c->api, "https://127.0.0.1:8443/api");
    EXPECT_EQ(c->host, "127.0.0.1");
    EXPECT_EQ(c->ca_file, "/tmp/ca.pem");
  }
  // Each value breaks a different rule: plain http, which isn't excused even for loopback, a user
  // and password, a query, no scheme, and a foreign scheme.
  for (const char* bad : {"http://127.0.0.1:8080", "https://u:p@hub.example", "https://hub.example/?q=1",
                          "hub.example", "ftp://hub.example"}) {
    ScopedEnv e(hf::kEndpointSetting, bad);
    auto c = hf::hub_config();
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().kind, hf::HfError::Kind::InvalidUrl);
  }
}

TEST(HfHub, StatusErrorsNameTheContextAndTheToken) {
  DefaultHub hub;
  ScopedEnv a("HF_TOKEN", std::nullopt);
  // The token can come from the environment or from this cell, so both are emptied before the
  // wording without a token is checked.
  hf::set_token(std::nullopt);
  const std::string hint =
      "list: HuggingFace refused access (HTTP 403); the repo may be gated or private. Accept its terms on "
      "huggingface.co, then add an access token";
  // Clearing HF_TOKEN may not be enough for env_token to come back empty, so the short wording is
  // checked only when it does.
  if (!hf::env_token()) {
    EXPECT_EQ(hf::status_error("list", 403).message(), hint);
  }
  hf::set_token("hf_x");
  // With a token present the advice changes: adding one is no longer enough, it must have access
  // to the repo.
  EXPECT_EQ(hf::status_error("list", 403).message(), hint + " that has access to it");
  // 401 and 403 count as a refusal, of kind Other, so their text has no "http: " in front; other
  // statuses such as 500 and 404 below keep it.
  EXPECT_EQ(hf::status_error("list", 401).kind, hf::HfError::Kind::Other);
  hf::set_token(std::nullopt);
  EXPECT_EQ(hf::status_error("gated", 500).message(), "http: gated: HTTP 500 Internal Server Error");
  EXPECT_EQ(hf::status_error("list", 404).message(), "http: list: HTTP 404 Not Found");
  // 599 has no standard reason phrase, so the text ends right after the number, without a trailing
  // blank.
  EXPECT_EQ(hf::status_error("search", 599).message(), "http: search: HTTP 599");
}

TEST(HfToken, CellIsTrimmedAndBlankMeansNone) {
  hf::set_token("  hf_abc \t");
  // A token set by the program is reported as Host, which keeps it apart from one found in the
  // environment.
  EXPECT_EQ(hf::token_source(), hf::TokenSource::Host);
  EXPECT_EQ(hf::current_token()->view(), "hf_abc");
  // The request goes in without a bearer and comes back with the current token, already trimmed.
  auto req = hf::with_auth(hf::HubRequest{"https://huggingface.co/api/models", std::nullopt});
  ASSERT_TRUE(req.bearer);
  EXPECT_EQ(req.bearer->view(), "hf_abc");

  hf::set_token("\xE3\x80\x80   ");  // ideographic space and blanks
  // A blank token empties the cell, and lookup falls back to the environment. The test run may or
  // may not have a token there, so the expectation is taken from env_token instead of being fixed.
  EXPECT_EQ(hf::current_token().has_value(), hf::env_token().has_value());
  EXPECT_EQ(hf::token_source(), hf::env_token() ? std::optional(hf::TokenSource::Environment) : std::nullopt);
  // The cell outlives this test, so a token left in it would change what later tests see.
  hf::set_token(std::nullopt);
}

TEST(HfToken, TrimKnowsUnicodeWhiteSpace) {
  // The first bytes are a no-break space (U+00A0) and the later ones a narrow no-break space
  // (U+202F). Both go from the ends, while the blank between a and b stays.
  EXPECT_EQ(hf::trim("\xC2\xA0 a b\xE2\x80\xAF\n"), "a b");
  EXPECT_EQ(hf::trim("\xE3\x80\x80"), "");
  // A two-byte letter must come back whole; trimming has to judge characters, not single bytes.
  EXPECT_EQ(hf::trim("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(hf::trim(""), "");
}

TEST(HfUrl, PastedAddressesAndIds) {
  // The configured endpoint decides which host counts as the hub, so the huggingface.co cases need
  // the default one.
  DefaultHub hub;
  using K = hf::HfUrlInfo::Kind;
  // A row with ok expects that result and ignores err; a row without it expects InvalidUrl
  // carrying err. Host case, port, query and fragment don't matter, but user info is refused. A
  // tree link, or resolve/main with no file after it, yields just the repository.
  struct Case {
    std::string input;
    std::optional<hf::HfUrlInfo> ok;
    std::string err;  // the text InvalidUrl carries
  } cases[] = {
      {"  owner/name/  ", hf::HfUrlInfo{K::Repo, "owner/name", {}}, ""},
      {"word", std::nullopt, "word"},
      {"owner/name/file.gguf", std::nullopt, "owner/name/file.gguf"},
      {"/name", std::nullopt, "/name"},
      {"https://huggingface.co/owner/name/resolve/main/sub/model-Q4_K_M.gguf",
       hf::HfUrlInfo{K::File, "owner/name", "sub/model-Q4_K_M.gguf"}, ""},
      {"https://huggingface.co/owner/name/blob/main/sub/model-Q4_K_M.gguf?download=true#x",
       hf::HfUrlInfo{K::File, "owner/name", "sub/model-Q4_K_M.gguf"}, ""},
      {"https://huggingface.co/owner/name/tree/main/sub/model-Q4_K_M.gguf", hf::HfUrlInfo{K::Repo, "owner/name", {}},
       ""},
      {"https://huggingface.co/owner/name/resolve/main", hf::HfUrlInfo{K::Repo, "owner/name", {}}, ""},
      {"http://HuggingFace.co:8080/owner/name", hf::HfUrlInfo{K::Repo, "owner/name", {}}, ""},
      {"https://example.com/owner/name", std::nullopt, "https://example.com/owner/name"},
      {"https://u@huggingface.co/owner/name", std::nullopt, "https://u@huggingface.co/owner/name"},
      {"https://:p@huggingface.co/owner/name", std::nullopt, "https://:p@huggingface.co/owner/name"},
      {"https://huggingface.co/owner/a%2Fb", std::nullopt, "owner/a/b"},
      {"https://huggingface.co/owner/name/resolve/main/..%2Fx.gguf", std::nullopt,
       "https://huggingface.co/owner/name/resolve/main/..%2Fx.gguf"},
      {"https://huggingface.co/owner/name/resolve/main/my%20model.gguf",
       hf::HfUrlInfo{K::File, "owner/name", "my model.gguf"}, ""},
      {"https://huggingface.co/owner", std::nullopt, "https://huggingface.co/owner"},
      {"https://huggingface.co/owner/%FF", std::nullopt, "https://huggingface.co/owner/%FF"},
      {"huggingface.co/owner/name", std::nullopt, "huggingface.co/owner/name"},
  };
  for (const auto& c : cases) {
    auto got = hf::parse_hf_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, *c.ok) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      // The error usually repeats the input, but for "owner/a%2Fb" it carries the decoded id
      // "owner/a/b". Decoding comes before the check, so an escaped slash can't slip a third part
      // into an id.
      EXPECT_EQ(got.error(), hf::HfError::invalid_url(c.err)) << c.input;
    }
  }
  EXPECT_EQ(korvelith_core::json::dump(hf::to_json(hf::HfUrlInfo{K::File, "o/n", "a.gguf"})),
            R"({"kind":"file","repo":"o/n","path":"a.gguf"})");
  // For a repository the path key is left out altogether, not written as null.
  EXPECT_EQ(korvelith_core::json::dump(hf::to_json(hf::HfUrlInfo{K::Repo, "o/n", {}})),
            R"({"kind":"repo","repo":"o/n"})");
}

TEST(HfAnswers, GatedValues) {
  // Only a non-empty string is a mode. False, true, null, numbers, lists and a missing key all
  // mean that none is known.
  struct Case {
    const char* body;
    std::optional<std::string> mode;
  } cases[] = {{R"({"gated":"auto"})", "auto"}, {R"({"gated":"manual","id":"x"})", "manual"},
               {R"({"gated":false})", std::nullopt}, {R"({"gated":true})", std::nullopt},
               {R"({"gated":null})", std::nullopt},   {R"({"gated":""})", std::nullopt},
               {R"({"gated":3})", std::nullopt},      {R"({"gated":["a"]})", std::nullopt},
               {R"({})", std::nullopt}};
  for (const auto& c : cases) {
    auto got = hf::read_gated_answer(c.body);
    // There are two layers: the outer result says the answer could be read, the inner optional
    // says whether it named a mode.
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.mode) << c.body;
  }
  // A repeated key makes the answer unreadable; neither the first nor the last value is picked.
  EXPECT_FALSE(hf::read_gated_answer(R"({"gated":"auto","gated":false})"));
  EXPECT_FALSE(hf::read_gated_answer(R"(["gated"])"));
  EXPECT_FALSE(hf::read_gated_answer("not json"));
}

TEST(HfAnswers, SearchRows) {
  // Five rows go in and three come out: the one whose id has no slash and the one without an id
  // are skipped quietly.
  auto rows = hf::read_search_answer(
      R"([{"id":"owner/model-GGUF"},{"id":"noslash"},{"likes":3},)"
      R"({"id":"a/b/c","downloads":7,"likes":2,"lastModified":"2024-01-01T00:00:00.000Z","gated":"manual","x":{}},)"
      R"({"id":"/x","gated":false,"downloads":null}])");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (hf::HfRepo{"owner/model-GGUF", "owner", "model-GGUF", 0, 0, std::nullopt, std::nullopt}));
  // The id is split at its first slash, so "a/b/c" gives author "a" and name "b/c".
  EXPECT_EQ((*rows)[1], (hf::HfRepo{"a/b/c", "a", "b/c", 7, 2, "2024-01-01T00:00:00.000Z", "manual"}));
  // A leading slash leaves the author empty but keeps the row, and a null download count reads as
  // 0.
  EXPECT_EQ((*rows)[2], (hf::HfRepo{"/x", "", "x", 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(korvelith_core::json::dump(hf::to_json((*rows)[0])),
            R"({"id":"owner/model-GGUF","author":"owner","model_name":"model-GGUF","downloads":0,"likes":0,)"
            R"("last_modified":null,"gated":null})");

  // Unlike a row that is merely skipped, a field of the wrong type, a negative count or a repeated
  // key rejects the whole answer, even if other rows are fine.
  for (const char* unreadable : {R"([{"id":"a/b","id":"c/d"}])", R"([{"id":"a/b","downloads":-1}])",
                                 R"([{"id":"a/b","downloads":"7"}])", R"([{"id":3}])", R"({"error":"x"})",
                                 R"([1])", "["})
    EXPECT_FALSE(hf::read_search_answer(unreadable)) << unreadable;
}

TEST(HfAnswers, TreeEntriesKeepOnlyGgufFiles) {
  // Seven entries leave three. The ending is matched with case, so c.GGUF is dropped, as are the
  // folder named d.gguf and the entry without a type.
  auto files = hf::read_tree_answer(
      R"([{"type":"file","path":"a.gguf","size":5},{"type":"file","path":"sub/b.gguf"},)"
      R"({"type":"file","path":"README.md","size":1},{"type":"file","path":"c.GGUF"},)"
      R"({"type":"directory","path":"d.gguf"},{"path":"e.gguf"},{"type":"file","path":".gguf","size":0}])");
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0], (hf::HfFile{"a.gguf", 5}));
  // A missing size becomes 0, so 0 can mean unknown as well as empty.
  EXPECT_EQ((*files)[1], (hf::HfFile{"sub/b.gguf", 0}));
  EXPECT_EQ((*files)[2], (hf::HfFile{".gguf", 0}));
  // An entry marked as a file has to have a path, so here the answer fails instead of the entry
  // being skipped.
  EXPECT_FALSE(hf::read_tree_answer(R"([{"type":"file"}])"));
  EXPECT_FALSE(hf::read_tree_answer(R"([{"type":"file","path":"a.gguf","path":"b.gguf"}])"));
  EXPECT_FALSE(hf::read_tree_answer(R"([{"type":"file","path":"a.gguf","size":1.5}])"));
}

TEST(HfAnswers, WhoamiNeedsAName) {
  // Fields besides name are ignored, so additions to the answer do no harm.
  EXPECT_EQ(hf::read_whoami_answer(R"({"name":"alice","type":"user","orgs":[]})").value(), "alice");
  EXPECT_FALSE(hf::read_whoami_answer(R"({"type":"user"})"));
  EXPECT_FALSE(hf::read_whoami_answer(R"({"name":"a","name":"b"})"));
  EXPECT_FALSE(hf::read_whoami_answer(R"({"name":7})"));
}

TEST(HfAnswers, NextPageLinks) {
  // The address is returned exactly as it stands between the angle brackets, cursor included,
  // because the next request depends on it.
  EXPECT_EQ(hf::next_link(R"(<https://h/api/models/o/n/tree/main?recursive=true&cursor=abc>; rel="next")"),
            "https://h/api/models/o/n/tree/main?recursive=true&cursor=abc");
  // The link is chosen by its rel value, not by position; here the second one wins.
  EXPECT_EQ(hf::next_link(R"(<https://h/p1>; rel="prev", <https://h/p3>; rel="next")"), "https://h/p3");
  // No next link means the last page has been reached, which is not an error.
  EXPECT_EQ(hf::next_link(R"(<https://h/p1>; rel="prev")"), std::nullopt);
  EXPECT_EQ(hf::next_link(""), std::nullopt);
}

TEST(HfBuilds, QueriesAndMerging) {
  auto [same, derived] = hf::builds_queries("owner", "name", "owner/name");
  EXPECT_EQ(korvelith_core::url::form_urlencoded(same), "author=owner&search=name&filter=gguf&sort=downloads&limit=10");
  // The key filter appears twice, so the query has to be an ordered list of pairs; a map would
  // lose one. Colons and slashes in values are escaped as %3A and %2F.
  EXPECT_EQ(korvelith_core::url::form_urlencoded(derived),
            "filter=base_model%3Aquantized%3Aowner%2Fname&filter=gguf&sort=downloads&limit=10");

  auto row = [](std::string id) { return hf::HfRepo{id, {}, {}, 0, 0, std::nullopt, std::nullopt}; };
  auto ids = [](const std::vector<hf::HfRepo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  using List = std::expected<std::vector<hf::HfRepo>, hf::HfError>;
  List a = std::vector{row("owner/name"), row("owner/name-GGUF")};
  List b = std::vector{row("owner/name-GGUF"), row("other/name-GGUF")};
  // The repository itself is taken out, "owner/name-GGUF" is in both lists but kept once, and rows
  // of the first list come before those of the second.
  EXPECT_EQ(ids(hf::merge_builds(a, b, "owner/name")), (std::vector<std::string>{"owner/name-GGUF", "other/name-GGUF"}));
  List failed = std::unexpected(hf::HfError::http("builds: HTTP 500 Internal Server Error"));
  // One failed query doesn't spoil the merge; the rows of the other are still returned.
  EXPECT_EQ(ids(hf::merge_builds(failed, b, "owner/name")), (std::vector<std::string>{"owner/name-GGUF", "other/name-GGUF"}));
  std::vector<hf::HfRepo> many;
  for (int i = 0; i < 15; ++i) many.push_back(row("a/" + std::to_string(i)));
  // The copy has to be made before the ids are renamed. Otherwise both lists would hold the same
  // 15 ids and merge to 15, never reaching the cap.
  List more = many;
  for (auto& r : many) r.id = "b/" + r.id;
  // Two lists of 15 distinct rows make 30, which the merge cuts to 20.
  EXPECT_EQ(hf::merge_builds(more, List(many), "x/y").size(), 20u);
  // Case matters: another spelling of the repository is another repository.
  EXPECT_EQ(ids(hf::merge_builds(List(std::vector{row("Owner/Name")}), List(std::vector<hf::HfRepo>{}), "owner/name")),
            (std::vector<std::string>{"Owner/Name"}));
}

}  // namespace
