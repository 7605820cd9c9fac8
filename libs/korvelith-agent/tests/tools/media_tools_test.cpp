// `search_media` through the registry's dispatch on real folders of small image and audio
// files, each a valid header followed by a text label from which the embeddings stand-in
// draws its vector, so that a description finds the file whose label shares its words.

#include "korvelith_agent/tools/media_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_testing/testing.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::memory::MemoryStore;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::ToolResult;
using korvelith_agent::tools::workspace::Root;
using korvelith_testing::write_file;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;

namespace {

// A PNG signature or a RIFF/WAVE header, then the label.
fs::path media(const fs::path& path, const std::string& label) {
  // The extension alone picks the header: ".wav" gets RIFF/WAVE and every other name gets the PNG
  // signature. A test that wants audio must therefore name its file ".wav".
  const bool audio = path.extension() == ".wav";
  // The explicit lengths matter because the RIFF header holds zero bytes. Built from the bare
  // literal, the string would end at the first of them, after 5 of its 16 bytes.
  const std::string header = audio ? std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) : std::string("\x89PNG\r\n\x1a\n", 8);
  return write_file(path, header + "label:" + label + "\n");
}

// Two roots share one index kept in `store`, and the embedder can be swapped in mid-test through
// `use`. The index outlives such a swap, so a test can watch what a change of modalities does to
// files already embedded.
class MediaTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hits carry canonical absolute paths and the tests compare them as strings. Without resolving
    // links here, a temporary folder reached through a symlink would give paths that differ from
    // the expected ones.
    base = fs::canonical(tmp.path());
    a = base / "photos";
    b = base / "recordings";
    fs::create_directories(a);
    fs::create_directories(b);
    ctx.roots = {Root{a, {}}, Root{b, {}}};
    ctx.memory = &store;
    use({.vision = true, .audio = true});
  }

  void use(embed::Modalities reads) {
    embed_standin::Script script;
    script.vision = reads.vision;
    script.audio = reads.audio;
    standin.set_script(script);
    host::LlmEndpoint e;
    e.base_url = standin.base();
    e.model = "standin";
    auto embedder = std::make_shared<embed::OpenAiEmbedder>(e);
    rt::block_on(embedder->probe());
    ctx.embedder = embedder;
  }

  ToolResult run(Json args) const {
    return rt::block_on(run_fixture::dispatch_by_name(registry, ctx, call("c", "search_media", std::move(args))));
  }
  // For searches that must succeed. An error answer is plain text and not JSON, so it is recorded
  // as a test failure and replaced by an empty object instead of being parsed.
  Json json(Json args) const {
    auto out = run(std::move(args));
    EXPECT_FALSE(out.is_error) << out.text;
    return out.is_error ? Json::object() : Json::parse(out.text);
  }
  // Gives the bare file names of the sources whose first chunk was embedded, in the manifest's
  // order; a source with no chunks or a failed first chunk is left out. Dropping the folder means
  // that equal names under two roots could not be told apart.
  std::vector<std::string> indexed() const {
    return store.media_index().with_state([](memory_index::State& st) {
      std::vector<std::string> names;
      for (const auto& [name, entry] : st.manifest.sources)
        if (!entry.chunks.empty() && !entry.chunks[0].failed) names.push_back(fs::path(name).filename().string());
      return names;
    });
  }

  korvelith_testing::TempDir tmp;
  fs::path base, a, b;
  embed_standin::EmbedStandin standin;
  // Members are built in declaration order, so `tmp` has to stand above this line, which reads its
  // path. The state folder lies beside the two roots, not inside them, so its files are not
  // searched.
  MemoryStore store{tmp.path() / "state"};
  ToolContext ctx;
  ToolRegistry registry = ToolRegistry::builtin();
};

}  // namespace

TEST_F(MediaTools, SchemaAndAvailability) {
  auto tool = registry.get("search_media");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->tool_class(), tools::ToolClass::ReadOnly);
  EXPECT_FALSE(tool->sends_out());
  EXPECT_EQ(tool->schema().description,
            "Find images and audio recordings in the workspace folders by what they show or sound like \u2014 e.g. "
            "\"a whiteboard with a diagram\", \"a receipt\", \"someone playing piano\" \u2014 or by resemblance to "
            "another file (`like`). Matches on content, not file names. Hits are absolute paths with a similarity "
            "score, best first. Reads PNG, JPEG, GIF, BMP, WAV, MP3 and FLAC.");
  // The comparison is on the exact dumped text, so a changed word, a new property or a different
  // key order fails here.
  EXPECT_EQ(korvelith_core::json::dump(tool->schema().parameters),
            R"({"additionalProperties":false,"properties":{"kind":{"description":"Limit to images or to audio )"
            R"((default any).","enum":["image","audio","any"],"type":"string"},"like":{"description":"Absolute path )"
            R"(of an image or audio file under a root: find files that resemble it. Use instead of `query`.",)"
            R"("type":"string"},"limit":{"description":"Max hits (default 10).","type":"integer"},"query":)"
            R"({"description":"What the image shows or the audio contains.","type":"string"},"root":{"description":)"
            R"("Search only this folder root (absolute path). Default: every root.","type":"string"}},)"
            R"("type":"object"})");
  EXPECT_TRUE(tool->available(ctx));
  use({});
  EXPECT_FALSE(tool->available(ctx)) << "an embedder that reads neither images nor audio";
  use({.vision = true});
  EXPECT_TRUE(tool->available(ctx));
  // Copies of the context each lose one thing, which shows that the roots and the embedder are
  // required separately while the fixture's own context stays whole.
  ToolContext no_roots = ctx;
  no_roots.roots.clear();
  EXPECT_FALSE(tool->available(no_roots));
  ToolContext no_embedder = ctx;
  no_embedder.embedder.reset();
  EXPECT_FALSE(tool->available(no_embedder));
}

TEST_F(MediaTools, ArgumentsAreCheckedInOrder) {
  media(a / "bike.png", "red bicycle");
  struct Case {
    Json args;
    std::string error;
  };
  // Several cases break two rules at once to fix which error wins: a bad kind is reported before a
  // bad root. The last case would reach the real bike.png if it were resolved from a root, yet a
  // path that climbs with ".." is still refused.
  const Case cases[] = {
      {{{"query", "x"}, {"kind", "Image"}}, "Error: kind must be image, audio or any, not \"Image\""},
      {{{"query", "x"}, {"kind", "video"}, {"root", "/nowhere"}}, "Error: kind must be image, audio or any, not \"video\""},
      {{{"query", "x"}, {"root", "/nowhere"}}, "Error: root \"/nowhere\" is not one of the workspace's folder roots"},
      {{{"query", "   "}}, "Error: pass `query` (a description) or `like` (a file)"},
      {Json::object(), "Error: pass `query` (a description) or `like` (a file)"},
      {{{"query", "x"}, {"like", (a / "bike.png").string()}}, "Error: pass `query` or `like`, not both"},
      {{{"like", "/etc/hostname"}}, "Error: \"/etc/hostname\" is not a file under any of the workspace's folder roots"},
      {{{"like", "../photos/bike.png"}}, "Error: \"../photos/bike.png\" is not a file under any of the workspace's "
                                         "folder roots"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_TRUE(got.is_error) << c.args.dump();
    EXPECT_EQ(got.text, c.error) << c.args.dump();
  }
  // The tool is called directly here, because without an embedder it does not count as available.
  // The call itself has to give a readable error rather than rely on having been hidden.
  ToolContext none = ctx;
  none.embedder.reset();
  EXPECT_EQ(rt::block_on(registry.get("search_media")->call(none, {{"query", "x"}})).text,
            "Error: no embedding model is available");

  // The wanted kinds against what the embedder reads.
  use({.vision = true});
  EXPECT_EQ(run({{"query", "x"}, {"kind", "audio"}}).text, "Error: the embedding model can't read audio files");
  use({.audio = true});
  EXPECT_EQ(run({{"query", "x"}, {"kind", "image"}}).text, "Error: the embedding model can't read image files");
  // Not offered then; called anyway, it says why.
  use({});
  auto direct = [&](Json args) { return rt::block_on(registry.get("search_media")->call(ctx, args)).text; };
  EXPECT_EQ(direct({{"query", "x"}}), "Error: the embedding model can't read media files");
  // A kind that is not a string is treated as absent, so 7 gives the same "media files" message as
  // no kind at all. An explicit "any" is echoed in the message instead.
  EXPECT_EQ(direct({{"query", "x"}, {"kind", 7}}), "Error: the embedding model can't read media files");
  EXPECT_EQ(direct({{"query", "x"}, {"kind", "any"}}), "Error: the embedding model can't read any files");
}

TEST_F(MediaTools, DescriptionsFindWhatFilesShowOrSoundLike) {
  media(a / "bike.png", "red bicycle leaning on a fence");
  media(a / "whale.png", "blue whale in the ocean");
  media(a / "receipt.png", "grocery receipt with prices");
  media(b / "piano.wav", "someone playing piano");
  media(b / "rain.wav", "rain on a tin roof");

  // The padding around the query is trimmed before the search, and the answer echoes the trimmed
  // form.
  auto got = json({{"query", "  red bicycle  "}});
  EXPECT_EQ(got["query"], "red bicycle");
  ASSERT_GE(got["count"].get<int>(), 1);
  EXPECT_EQ(got["hits"][0]["path"], (a / "bike.png").string());
  EXPECT_EQ(got["hits"][0]["kind"], "image");
  EXPECT_FALSE(got.contains("note"));
  EXPECT_FALSE(got.contains("pending"));
  // Rounding again must change nothing: 0.832 passes, while 0.8324 would come back as 0.832 and
  // fail.
  for (const auto& h : got["hits"]) {
    const double s = h["score"].get<double>();
    EXPECT_EQ(s, std::round(s * 1000) / 1000) << "three decimals: " << h.dump();
  }

  auto audio = json({{"query", "piano"}, {"kind", "audio"}});
  ASSERT_GE(audio["count"].get<int>(), 1);
  EXPECT_EQ(audio["hits"][0]["path"], (b / "piano.wav").string());
  for (const auto& h : audio["hits"]) EXPECT_EQ(h["kind"], "audio");

  // A trailing slash still names the root.
  auto narrowed = json({{"query", "whale"}, {"root", a.string() + "/"}});
  for (const auto& h : narrowed["hits"]) EXPECT_TRUE(h["path"].get<std::string>().starts_with(a.string()));

  // Five files exist, so a count of 5 means the limit did not bite. Zero is raised to 1, whereas
  // -3, 2.5 and "2" are not usable limits and fall back to the default of 10, which covers all
  // five files.
  struct Limit {
    Json limit;
    int hits;
  } limits[] = {{0, 1}, {1, 1}, {-3, 5}, {2.5, 5}, {500, 5}, {"2", 5}};
  for (const auto& l : limits) EXPECT_EQ(json({{"query", "x"}, {"limit", l.limit}})["count"], l.hits) << l.limit.dump();

  // Images only: the recordings leave the index and never come back as hits.
  use({.vision = true});
  auto images = json({{"query", "piano"}});
  for (const auto& h : images["hits"]) EXPECT_EQ(h["kind"], "image");
  EXPECT_EQ(indexed(), (std::vector<std::string>{"bike.png", "receipt.png", "whale.png"}));
}

TEST_F(MediaTools, IndexingIsBoundedPerSearch) {
  for (int i = 0; i < 30; ++i) media(a / ("img" + std::to_string(i) + ".png"), "picture number " + std::to_string(i));
  auto first = json({{"query", "picture"}});
  // One search embeds at most 16 files, so 30 - 16 = 14 remain. The second search takes those 14
  // and the note disappears.
  EXPECT_EQ(first["pending"], 14);
  EXPECT_EQ(first["note"], "14 file(s) are not indexed yet; search again to include them");
  auto second = json({{"query", "picture"}});
  EXPECT_FALSE(second.contains("pending"));
  EXPECT_FALSE(second.contains("note"));
  EXPECT_EQ(indexed().size(), 30u);

  // Narrowed to the other root, the first root's files leave the index; the next full
  // search embeds them again, 16 at a time.
  media(b / "song.wav", "a quiet song");
  (void)json({{"query", "song"}, {"root", b.string()}});
  EXPECT_EQ(indexed(), std::vector<std::string>{"song.wav"});
  // Clearing the log first makes the count below cover the last search alone.
  standin.clear_requests();
  auto full = json({{"query", "picture"}});
  EXPECT_EQ(full["pending"], 14);
  // song.wav stayed indexed and 16 pictures joined it: 1 + 16 = 17. It is not embedded a second
  // time, or the request count below would be 18.
  EXPECT_EQ(indexed().size(), 17u);
  EXPECT_EQ(standin.embed_request_count(), 17u) << "16 files and the query";
}

TEST_F(MediaTools, EmptyHugeAndSurplusFilesStayOut) {
  write_file(a / "empty.png", "");
  media(b / "long.wav", "a long recording");
  // The file keeps its valid header, so its size is what excludes it: 30 MiB against a limit of 25
  // MiB. Files left out this way are not counted as pending, hence no note.
  fs::resize_file(b / "long.wav", 30u << 20);  // sparse: 30 MiB on paper
  media(a / "ok.png", "a small photo");
  auto got = json({{"query", "recording"}});
  EXPECT_EQ(indexed(), std::vector<std::string>{"ok.png"});
  EXPECT_FALSE(got.contains("note"));

  // A sample obeys the same rule: a 30 MiB recording is never read whole.
  auto huge = run({{"like", (b / "long.wav").string()}});
  EXPECT_TRUE(huge.is_error);
  EXPECT_EQ(huge.text, "Error: search_media failed: read " + (b / "long.wav").string() + ": larger than 25 MiB");

  fs::path crowded = base / "crowded";
  // The root is cut at 2000 files before anything is embedded. Of those, 16 are done and 1984
  // wait; the other 500 are not in the pending number but are covered by the second half of the
  // note.
  for (int i = 0; i < 2500; ++i) media(crowded / ("f" + std::to_string(i) + ".png"), "frame " + std::to_string(i));
  ctx.roots.push_back(Root{crowded, {}});
  auto many = json({{"query", "frame"}, {"root", crowded.string()}});
  EXPECT_EQ(many["pending"], 2000 - 16);
  EXPECT_EQ(many["note"],
            "1984 file(s) are not indexed yet; search again to include them; a root holds more than 2000 media files; "
            "only the first were searched");
}

TEST_F(MediaTools, SamplesFindLikeFilesButNotThemselves) {
  media(a / "bike.png", "red bicycle leaning on a fence");
  media(a / "bike2.png", "red bicycle in the rain");
  media(b / "whale.png", "blue whale in the ocean");
  // The text matches the sample's words, so nothing but the kind of file can keep it from being
  // accepted as a sample.
  write_file(a / "notes.txt", "label:red bicycle\n");

  // Given relative to a root; the index keys the canonical path.
  auto got = json({{"like", "bike.png"}});
  // The answer echoes `like` as it was passed, while the hits name absolute paths.
  EXPECT_EQ(got["like"], "bike.png");
  EXPECT_FALSE(got.contains("query"));
  ASSERT_GE(got["count"].get<int>(), 1);
  EXPECT_EQ(got["hits"][0]["path"], (a / "bike2.png").string());
  // A file resembles itself best of all, so the sample has to be taken out of the hits or it would
  // push bike2.png from first place.
  for (const auto& h : got["hits"]) EXPECT_NE(h["path"], (a / "bike.png").string());

  auto text = run({{"like", (a / "notes.txt").string()}});
  EXPECT_TRUE(text.is_error);
  EXPECT_EQ(text.text,
            "Error: search_media failed: " + (a / "notes.txt").string() + " is not an image or audio file this search reads");

  // A sample is checked against what the embedder reads, even when no kind is given. The error
  // comes from handling the sample and so carries the "search_media failed:" prefix, which the
  // refusal of an unreadable `kind` lacks.
  use({.vision = true});
  media(b / "hum.wav", "humming");
  EXPECT_EQ(run({{"like", (b / "hum.wav").string()}}).text,
            "Error: search_media failed: the embedding model can't read audio files");

  // A root with no media in it is a normal, empty answer and not an error.
  fs::create_directories(base / "bare");
  ctx.roots.push_back(Root{base / "bare", {}});
  EXPECT_EQ(run({{"query", "anything"}, {"root", (base / "bare").string()}}).text,
            R"({"count":0,"hits":[],"query":"anything"})");
}
