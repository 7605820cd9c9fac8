// The embeddings client and the memory index against the real llama-server in its
// embedding mode, on the tiny random-weight model: its vectors mean nothing, but their
// form, count and repeatability are the server's own.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/memory/index.hpp"
#include "korvelith_testing/llama_server.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using namespace korvelith_agent::embed;
namespace rt = korvelith_core::rt;
using korvelith_testing::TinyLlamaServer;

namespace {

TinyLlamaServer& server() {
  static TinyLlamaServer s(TinyLlamaServer::embeddings());
  return s;
}

host::LlmEndpoint endpoint() {
  host::LlmEndpoint e;
  e.base_url = server().base() + "/v1";
  e.model = "tiny";
  return e;
}

void require_server() {
  ASSERT_TRUE(std::filesystem::exists(korvelith_testing::sidecar_dir() / "llama-server")) << "run scripts/setup";
  ASSERT_TRUE(server().healthy()) << "llama-server did not turn healthy; its log:\n" << server().log();
}

}  // namespace

TEST(EmbeddingsLlamaServer, SeventeenTextsGiveSeventeenRepeatableUnitVectors) {
  require_server();
  OpenAiEmbedder e(endpoint());
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back("memory line " + std::to_string(i));
  texts.push_back(std::string(2000, 'q'));  // cut to 1500 characters, which must fit the context
  auto vectors = rt::block_on(e.embed(texts));
  ASSERT_TRUE(vectors.has_value()) << vectors.error() << "\n" << server().log();
  ASSERT_EQ(vectors->size(), 17u);
  for (const auto& v : *vectors) {
    ASSERT_EQ(v.size(), 64u);
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }
  auto again = rt::block_on(e.embed({texts[3]}));
  ASSERT_TRUE(again.has_value()) << again.error();
  for (size_t i = 0; i < 64; ++i) EXPECT_NEAR((*again)[0][i], (*vectors)[3][i], 1e-4) << i;
}

TEST(EmbeddingsLlamaServer, ProbeFindsNeitherImagesNorAudio) {
  require_server();
  OpenAiEmbedder e(endpoint());
  rt::block_on(e.probe());
  EXPECT_EQ(e.modalities(), (Modalities{false, false}));
}

TEST(EmbeddingsLlamaServer, MediaPartsFailWithAServerErrorWithoutAProjector) {
  require_server();
  OpenAiEmbedder e(endpoint());
  // The server reads the item form; a text part embeds like a plain text.
  auto text = rt::block_on(e.embed_parts({{EmbedPart::text("hello")}}));
  ASSERT_TRUE(text.has_value()) << text.error();
  ASSERT_EQ(text->size(), 1u);
  EXPECT_EQ(text->front().size(), 64u);
  // A model without a projector answers media with a 500, not a 4xx: the media index
  // takes that for an outage, and media search is not offered while the probe says no.
  for (auto part : {EmbedPart::image("image/png", "abc"), EmbedPart::audio("audio/flac", "abc")}) {
    auto v = rt::block_on(e.embed_parts({{part}}));
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().starts_with("embeddings: HTTP 500 Internal Server Error: ")) << v.error();
    EXPECT_NE(v.error().find("input is not supported"), std::string::npos) << v.error();
  }
}

TEST(MemoryIndexLlamaServer, RefreshesAndFindsEachChunkByItsOwnVector) {
  require_server();
  auto e = std::make_shared<OpenAiEmbedder>(endpoint());
  korvelith_testing::TempDir dir;
  using namespace korvelith_agent::memory_index;
  MemoryIndex index(dir / "memory");
  std::vector<std::string> lines{"- the owner likes green tea", "- the car is parked on level 3",
                                 "- dentist on Tuesday at 9", "- the owner likes green tea"};
  Source notes{"MEMORY.md", {}, {1, 2}};
  for (size_t i = 0; i < lines.size(); ++i) notes.chunks.push_back(Chunk{lines[i], std::nullopt, uint32_t(i + 3)});
  auto r = rt::block_on(index.refresh({notes}, e, 64));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->embedded, 3u);
  EXPECT_EQ(index.stats(), 4u);
  auto query = rt::block_on(e->embed({lines[1]}));
  ASSERT_TRUE(query.has_value()) << query.error();
  auto hits = index.query(query->front(), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, lines[1]);
  EXPECT_EQ(hits[0].line, 4u);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-4);
  EXPECT_GE(hits[0].score, hits[1].score);
  MemoryIndex reopened(dir / "memory");
  auto again = reopened.query(query->front(), 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].text, lines[1]);
  EXPECT_EQ(again[0].score, hits[0].score);
}
