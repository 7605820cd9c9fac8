// The embeddings client against the stand-in server: batching, cutting, ordering,
// normalising, the error texts, the key header and the /props probe.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_testing/http_server.hpp"

using namespace std::chrono_literals;
using namespace korvelith_agent;
using namespace korvelith_agent::embed;
namespace rt = korvelith_core::rt;
using embed_standin::EmbedStandin;
using embed_standin::Script;
using korvelith_core::json::Json;

namespace {

// No key and an empty key are different cases: the optional is tested, not the string, so "" still
// reaches the endpoint as a key.
host::LlmEndpoint endpoint_of(const std::string& base, std::optional<std::string> key = std::nullopt,
                              std::string model = "embed-model") {
  host::LlmEndpoint e;
  e.base_url = base;
  e.model = std::move(model);
  if (key) e.key = korvelith_core::SecretString(*key);
  return e;
}

Vectors embed_texts(const OpenAiEmbedder& e, std::vector<std::string> texts) {
  return rt::block_on(e.embed(std::move(texts)));
}

// Makes a new embedder for every probe, so that modalities found by an earlier one cannot pass for
// the result of this one.
Modalities probed(const std::string& base, std::optional<std::string> key = std::nullopt) {
  OpenAiEmbedder e(endpoint_of(base, std::move(key)));
  rt::block_on(e.probe());
  return e.modalities();
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("text number " + std::to_string(i));
  return out;
}

Json body_of(const embed_standin::Seen& seen) { return Json::parse(seen.body); }

// Checks the length within a small tolerance, as the parts are rounded floats. An all-zero vector
// would fail here, so this does not suit that case.
void expect_unit(const Vector& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
}

}  // namespace

TEST(Embeddings, BatchesTextsBy16AndItemsBy4AndSendsNothingForEmptyLists) {
  Script media;
  media.vision = true;
  EmbedStandin server(media);
  OpenAiEmbedder e(endpoint_of(server.base()));

  auto none = embed_texts(e, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto no_items = rt::block_on(e.embed_parts({}));
  ASSERT_TRUE(no_items.has_value());
  EXPECT_TRUE(no_items->empty());
  // Counts requests of every kind, so neither empty list may have caused even a probe.
  EXPECT_EQ(server.requests().size(), 0u);

  // One text more than a batch holds: 17 split into 16 and 1. The loop compares every vector with
  // that of its own text, so results joined in the wrong order would show.
  auto texts = numbered(17);
  auto vectors = embed_texts(e, texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error();
  ASSERT_EQ(vectors->size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ((*vectors)[i], embed_standin::unit(embed_standin::text_vector(texts[i]))) << i;
    expect_unit((*vectors)[i]);
  }
  auto seen = server.embed_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/embeddings");
  EXPECT_EQ(body_of(seen[0])["input"].size(), 16u);
  EXPECT_EQ(body_of(seen[1])["input"], Json::array({"text number 16"}));
  EXPECT_EQ(body_of(seen[0])["model"], "embed-model");
  EXPECT_EQ(body_of(seen[0]).size(), 2u) << "the body holds only model and input";
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "korvelith/0.1.0");

  // Forgets the text batches, so that the two requests counted below belong to the items alone.
  server.clear_requests();
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) items.push_back({EmbedPart::image("image/png", "label:picture " + std::to_string(i))});
  auto item_vectors = rt::block_on(e.embed_parts(items));
  ASSERT_TRUE(item_vectors.has_value()) << item_vectors.error();
  ASSERT_EQ(item_vectors->size(), 5u);
  EXPECT_EQ((*item_vectors)[4], embed_standin::unit(embed_standin::text_vector("picture 4")));
  seen = server.embed_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(body_of(seen[0])["input"].size(), 4u);
  EXPECT_EQ(body_of(seen[1])["input"].size(), 1u);
}

TEST(Embeddings, IdIsTheModelNameWhateverTheBaseUrl) {
  // No server listens for these; the id must come from the configuration without a request.
  OpenAiEmbedder a(endpoint_of("http://127.0.0.1:1/v1", std::nullopt, "nomic"));
  OpenAiEmbedder b(endpoint_of("http://127.0.0.1:2/other/", std::nullopt, "nomic"));
  OpenAiEmbedder c(endpoint_of("http://127.0.0.1:1/v1", std::nullopt, "bge"));
  EXPECT_EQ(a.id(), "nomic");
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a.id(), c.id());
}

// The limit counts characters, not bytes. The mixed text keeps 1500 of its 2000 characters, 750
// pairs of 3 bytes or 2250 bytes. The euro signs take 4500 bytes but are exactly 1500 characters,
// so they pass whole; a limit in bytes would cut them.
TEST(Embeddings, CutsTextsTo1500CharactersOnCharacterBoundaries) {
  EmbedStandin server;
  OpenAiEmbedder e(endpoint_of(server.base()));
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "a\xc3\xa9";  // 2000 characters, 3000 bytes
  std::string exact(1500, 'x');
  std::string multi;
  for (int i = 0; i < 1500; ++i) multi += "\xe2\x82\xac";  // 1500 euro signs
  ASSERT_TRUE(embed_texts(e, {long_text, exact, multi}).has_value());
  auto input = body_of(server.embed_requests().at(0))["input"];
  EXPECT_EQ(input[0].get<std::string>(), long_text.substr(0, 2250)) << "750 pairs of a and é";
  EXPECT_EQ(input[1].get<std::string>(), exact);
  EXPECT_EQ(input[2].get<std::string>(), multi);
  EXPECT_EQ(embed::truncate("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(embed::truncate("abc", 5), "abc");
  EXPECT_EQ(embed::truncate("abc", 0), "");

  server.clear_requests();
  // A text inside an item goes through the same cut as a plain text, though it travels in another
  // form of the request.
  ASSERT_TRUE(rt::block_on(e.embed_parts({{EmbedPart::text(long_text)}})).has_value());
  auto content = body_of(server.embed_requests().at(0))["input"][0]["content"][0];
  EXPECT_EQ(content, (Json{{"type", "text"}, {"text", long_text.substr(0, 2250)}}));
}

TEST(Embeddings, SortsRowsByIndexAndNormalises) {
  EmbedStandin server;
  OpenAiEmbedder e(endpoint_of(server.base()));
  Script s;
  // The rows come back as 2, 0, 1, so a client that took them in order of arrival would give each
  // text another's vector.
  s.order = {2, 0, 1};
  server.set_script(s);
  const std::vector<std::string> texts{"alpha", "beta gamma", "delta delta epsilon"};
  auto v = embed_texts(e, texts);
  ASSERT_TRUE(v.has_value()) << v.error();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*v)[i], embed_standin::unit(embed_standin::text_vector(texts[i])));

  s = {};
  // The rows are reversed again. [3,4] has length 5 and becomes [0.6,0.8]; [0,0] has length 0, and
  // dividing by that would give NaN.
  s.body = R"({"data":[{"index":1,"embedding":[0,0]},{"index":0,"embedding":[3,4]}],"model":"m"})";
  server.set_script(s);
  v = embed_texts(e, {"a", "b"});
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0], (Vector{0.6f, 0.8f}));
  EXPECT_EQ((*v)[1], (Vector{0.0f, 0.0f})) << "an all-zero vector comes back unchanged";
}

TEST(Embeddings, ErrorTextsForEveryFailure) {
  EmbedStandin server;
  OpenAiEmbedder e(endpoint_of(server.base()));
  std::string page;
  // Two-byte and one-byte characters alternate, so the place of the cut tells characters from
  // bytes. The 450 bytes expected below are 150 pairs, or 300 characters.
  for (int i = 0; i < 5000; ++i) page += "\xc3\xa9<";  // 10,000 characters
  std::string latin1_page = "caf\xe9 ferm\xe9";

  struct Case {
    const char* name;
    Script script;
    std::string error;
  };
  Script drop;
  drop.drop_rows = 1;
  Script empty;
  empty.empty_row = 0;
  Script not_found;
  not_found.status = 404;
  not_found.body = page;
  not_found.content_type = "text/html";
  Script latin1;
  latin1.status = 500;
  latin1.body = latin1_page;
  latin1.content_type = "text/plain; charset=ISO-8859-1";
  Script teapot;
  // 499 has no standard reason phrase, so the message must go straight from the number to the
  // colon with no gap.
  teapot.status = 499;
  teapot.body = "odd";
  auto raw = [](std::string body) {
    Script s;
    s.body = std::move(body);
    return s;
  };
  // Three texts are sent in every case. The "missing index" reply has three rows, so the count
  // cannot be what fails it. The "negative index" reply has one row and still expects a format
  // error, so the form is checked before the count.
  const std::vector<Case> cases{
      {"too few rows", drop, "embeddings: asked for 3 vectors, got 2"},
      {"empty vector", empty, "embeddings: empty vector"},
      {"404 page", not_found, "embeddings: HTTP 404 Not Found: " + page.substr(0, 450)},
      {"latin-1 body", latin1, "embeddings: HTTP 500 Internal Server Error: caf\xc3\xa9 ferm\xc3\xa9"},
      {"no reason phrase", teapot, "embeddings: HTTP 499: odd"},
      {"repeated key", raw(R"({"data":[],"data":[]})"), "embeddings: unexpected response: "},
      {"missing data", raw(R"({"model":"m"})"), "embeddings: unexpected response: "},
      {"missing index", raw(R"({"data":[{"embedding":[1]},{"embedding":[1]},{"embedding":[1]}]})"),
       "embeddings: unexpected response: "},
      {"negative index", raw(R"({"data":[{"index":-1,"embedding":[1]}]})"), "embeddings: unexpected response: "},
      {"string in vector", raw(R"({"data":[{"index":0,"embedding":["1"]}]})"), "embeddings: unexpected response: "},
      {"not JSON", raw("<html>"), "embeddings: unexpected response: "},
  };
  for (const auto& c : cases) {
    server.set_script(c.script);
    auto v = embed_texts(e, {"one", "two", "three"});
    ASSERT_FALSE(v.has_value()) << c.name;
    // Errors from reading the reply end in the parser's own words, which the test does not fix.
    // For these the table holds just the prefix, and something must follow it; the others are
    // compared in full.
    if (c.error.ends_with(": ") && c.error.starts_with("embeddings: unexpected")) {
      EXPECT_TRUE(v.error().starts_with(c.error)) << c.name << ": " << v.error();
      EXPECT_GT(v.error().size(), c.error.size()) << c.name << ": the reader's own words follow";
    } else {
      EXPECT_EQ(v.error(), c.error) << c.name;
    }
  }

  // A request that gets no answer, and a 17th text whose batch fails: no partial result.
  OpenAiEmbedder nowhere(endpoint_of("http://127.0.0.1:1/v1"));
  // Nothing is expected to listen on port 1, so the request fails before any HTTP status. Its
  // prefix, "embeddings request: ", sets it apart from errors that a server answered with.
  auto refused = embed_texts(nowhere, {"x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("embeddings request: ")) << refused.error();
  Script second_fails;
  // The first batch succeeds and the second gets a 503. The 16 good vectors must be thrown away,
  // since a shorter list would no longer line up with the texts. The count of 2 also shows that
  // the failed batch is not sent again.
  second_fails.fail_after = 1;
  server.set_script(second_fails);
  server.clear_requests();
  auto partial = embed_texts(e, numbered(17));
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(partial.error().starts_with("embeddings: HTTP 503 Service Unavailable: ")) << partial.error();
  EXPECT_EQ(server.embed_request_count(), 2u);
}

TEST(Embeddings, KeyHeaderOnBothRequestsAndNeverInErrorTexts) {
  EmbedStandin server;
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> header;
  };
  // An empty key still sends the header; the server reads "Bearer " without its
  // trailing white space, as HTTP field values are read.
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"", "Bearer"}, Case{"sk-secret", "Bearer sk-secret"}}) {
    server.clear_requests();
    Script s;
    server.set_script(s);
    OpenAiEmbedder e(endpoint_of(server.base(), c.key));
    rt::block_on(e.probe());
    ASSERT_TRUE(embed_texts(e, {"x"}).has_value());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Compares optionals, so without a key the header must be missing altogether, not merely
    // empty. The loop covers both the probe and the embedding request.
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), c.header) << r.path;

    s.status = 401;
    s.body = "no";
    server.set_script(s);
    auto failed = embed_texts(e, {"x"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "embeddings: HTTP 401 Unauthorized: no");
    // The empty key is left out because find("") succeeds at position 0 in any string and would
    // fail the check.
    if (c.key && !c.key->empty()) EXPECT_EQ(failed.error().find(*c.key), std::string::npos);
  }
}

TEST(Embeddings, BaseWithTrailingSlashesPostsToV1AndProbesTheRoot) {
  EmbedStandin server;
  // If the slashes were kept, the recorded paths would show a run of them. The probe also has to
  // leave the /v1 part out.
  const std::string base = server.base() + "///";
  OpenAiEmbedder e(endpoint_of(base));
  rt::block_on(e.probe());
  ASSERT_TRUE(embed_texts(e, {"x"}).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /props");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST /v1/embeddings");
}

TEST(Embeddings, ProbeReadsModalitiesAndFallsBackToNoneOnAnyFailure) {
  EmbedStandin server;
  struct Case {
    const char* name;
    Script script;
    Modalities expected;
  };
  auto props = [](int status, std::optional<std::string> body, std::chrono::milliseconds delay = 0ms) {
    Script s;
    s.props_status = status;
    s.props_body = std::move(body);
    s.props_delay = delay;
    return s;
  };
  Script both;
  both.vision = both.audio = true;
  // The 404 carries a body that claims both modalities, so the status must be checked before the
  // body is believed. A modality that is not mentioned counts as absent. The repeated key says
  // true both times and still voids the whole answer.
  const std::vector<Case> cases{
      {"both", both, {true, true}},
      {"vision only", props(200, R"({"modalities":{"vision":true}})"), {true, false}},
      {"empty object", props(200, "{}"), {false, false}},
      {"404", props(404, R"({"modalities":{"vision":true,"audio":true}})"), {false, false}},
      {"bad JSON", props(200, R"({"modalities":)"), {false, false}},
      {"wrong type", props(200, R"({"modalities":{"vision":"yes"}})"), {false, false}},
      {"repeated key", props(200, R"({"modalities":{"vision":true,"vision":true}})"), {false, false}},
  };
  for (const auto& c : cases) {
    server.set_script(c.script);
    EXPECT_EQ(probed(server.base()), c.expected) << c.name;
  }
  // The late body claims both modalities, so a result of none can come only from giving up on the
  // wait.
  server.set_script(props(200, R"({"modalities":{"vision":true,"audio":true}})", 6000ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probed(server.base()), (Modalities{false, false})) << "an answer after 6 s comes too late";
  // Under 5900 ms the client must have stopped by its own limit, as the answer is held back for
  // 6000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5900ms);
  EXPECT_EQ(probed("http://127.0.0.1:1/v1"), (Modalities{false, false}));
}

TEST(Embeddings, MediaPartsTravelAsDataUrls) {
  Script media;
  media.vision = media.audio = true;
  EmbedStandin server(media);
  OpenAiEmbedder e(endpoint_of(server.base()));
  // Three items fit into one batch of 4, so the first request holds them all. The last item has
  // two parts and must stay one input with two content entries, in the order given.
  std::vector<Item> items{{EmbedPart::image("image/png", "abc")},
                          {EmbedPart::audio("audio/flac", "abc")},
                          {EmbedPart::audio("wav", "abc"), EmbedPart::text("a caption")}};
  auto v = rt::block_on(e.embed_parts(items));
  ASSERT_TRUE(v.has_value()) << v.error();
  auto input = body_of(server.embed_requests().at(0))["input"];
  EXPECT_EQ(input[0], (Json{{"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,YWJj"}}}}}}}));
  // The format is the part of the type after the slash, flac for audio/flac. The data is a full
  // data URL rather than bare base64; "abc" encodes to YWJj.
  EXPECT_EQ(input[1]["content"][0],
            (Json{{"type", "input_audio"}, {"input_audio", {{"data", "data:audio/flac;base64,YWJj"}, {"format", "flac"}}}}));
  EXPECT_EQ(input[2]["content"][0]["input_audio"]["format"], "wav") << "a type without a slash is its own subtype";
  EXPECT_EQ(input[2]["content"][1], (Json{{"type", "text"}, {"text", "a caption"}}));
  // An empty type gives an empty format rather than a failure.
  EXPECT_EQ(EmbedPart::audio("", "").to_content()["input_audio"]["format"], "");
  // The key order of a part is the wire's: type first.
  EXPECT_EQ(korvelith_core::json::dump(EmbedPart::image("image/png", "abc").to_content()),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,YWJj"}})");
}
