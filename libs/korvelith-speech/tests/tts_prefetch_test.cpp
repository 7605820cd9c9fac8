// The sidecar model prefetch: its progress-line hook, and whole runs of the mlx-audio
// stand-in's prefetch mode under the real supervisor.

#include "korvelith_speech/tts_prefetch.hpp"

#include <gtest/gtest.h>

#include "korvelith_testing/testing.hpp"
#include "support/sidecars.hpp"

namespace tts = korvelith_speech::tts;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_core::hf::ProgressPayload;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using speech_testing::lines_of;
using speech_testing::resolver_for;

namespace {

fs::path standin() { return korvelith_testing::binary_dir() / "standins/mlx-audio-server"; }

// Takes what is queued now and does not wait. Callers use it after the work has returned, when its
// events have already been sent.
std::vector<ProgressPayload> drain(korvelith_core::Subscriber<ProgressPayload>& sub) {
  std::vector<ProgressPayload> out;
  while (auto e = sub.try_recv()) out.push_back(*e);
  return out;
}

}  // namespace

TEST(PrefetchProgressLine, ConsumesThePrefixAndSendsOnlyTwoValidNumbers) {
  auto sink = korvelith_core::hf::new_progress_sink();
  auto sub = sink.subscribe();
  struct Case {
    std::string line;
    bool consumed;
    // Two layers of absence: an empty outer value means that no event is sent, an empty inner one
    // that the line gave 0 as its total, meaning the size is unknown.
    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> event;
  };
  // The prefix includes its trailing space, so "@@progress" alone and "@@progress1 2" are ordinary
  // lines. Behind the prefix a line is consumed even when its numbers are bad. Further blanks, a
  // tab, a plus sign with digits and trailing words are accepted, so the second row yields 7 of 9.
  const Case cases[] = {
      {"@@progress 100 0", true, std::pair{100ull, std::optional<std::uint64_t>()}},
      {"@@progress  +7\t9 and more", true, std::pair{7ull, std::optional<std::uint64_t>(9)}},
      {"@@progress 5", true, std::nullopt},
      {"@@progress bytes 5", true, std::nullopt},
      {"@@progress 1 18446744073709551616", true, std::nullopt},  // overflow
      {"@@progress -1 5", true, std::nullopt},
      {"@@progress + 5", true, std::nullopt},
      {"@@progress ", true, std::nullopt},
      {"@@progress", false, std::nullopt},
      {"@@progress1 2", false, std::nullopt},
      {"downloading 10 20", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tts::consume_progress_line(c.line, "stt:granite", sink), c.consumed) << c.line;
    // Emptied for each row, so an event sent for one line cannot be counted for the next.
    const auto events = drain(sub);
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0], korvelith_speech::progress::progress("stt:granite", c.event->first,
                                                               c.event->second.value_or(0)))
        << c.line;
  }
}

// The stand-in's prefetch of the Granite model from a folder of fake files.
struct Prefetch {
  // Declared first because the paths and settings below are built from it, and destroyed last,
  // after the handle to the child has gone.
  TempDir tmp;
  fs::path source = tmp / "source";
  // Nothing here creates this folder, so it has to come into being during the run.
  fs::path dest = tmp / "models/stt/granite";
  fs::path args = tmp / "args.txt";
  ScopedEnv from{"KORVELITH_STANDIN_PREFETCH_FROM", source.string()};
  ScopedEnv args_env{"KORVELITH_STANDIN_ARGS_FILE", args.string()};
  korvelith_core::hf::ProgressSender sink = korvelith_core::hf::new_progress_sink();
  korvelith_core::Subscriber<ProgressPayload> sub = sink.subscribe();
  // Counts how often the prefetch hands over a child, which a filled `handle` alone would not
  // tell.
  int handles = 0;
  std::optional<korvelith_core::sidecar::ChildHandle> handle;  // dropping it would end the process

  Prefetch() {
    // The sizes are chosen to be added up: three files of 2 bytes with 1000 and 500 make the 1506
    // bytes of the last event.
    for (const char* f : {"config.json", "tokenizer.json", "preprocessor_config.json"}) write_file(source / f, "{}");
    write_file(source / "model.safetensors", std::string(1000, 'm'));
    write_file(source / "out_llm.safetensors", std::string(500, 'o'));
  }
  std::expected<void, std::string> run(korvelith_speech::SidecarResolver resolver) {
    // Blocks until the prefetch has ended, so the callback's use of this object stays within its
    // lifetime. The extra arguments given here are expected at the end of the child's command
    // line, after the fixed ones.
    return rt::block_on(tts::run_prefetch(std::move(resolver), "stt:granite", "mlx-audio-server", {"--task", "stt"},
                                          dest, "ibm-granite/granite-speech-5.0-2b", sink,
                                          [this](korvelith_core::sidecar::ChildHandle child) {
                                            ++handles;
                                            // Keeps the child beyond the callback. `emplace` first
                                            // destroys a handle left by an earlier run.
                                            handle.emplace(std::move(child));
                                          }));
  }
};

TEST(Prefetch, RunsTheSidecarInItsPrefetchModeAndReportsProgress) {
  Prefetch p;
  auto got = p.run(resolver_for(standin()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(p.handles, 1);
  EXPECT_EQ(lines_of(p.args),
            (std::vector<std::string>{"--prefetch", "--model-dir", p.dest.string(), "--model-id",
                                      "ibm-granite/granite-speech-5.0-2b", "--task", "stt"}));
  EXPECT_TRUE(fs::exists(p.dest / "out_llm.safetensors"));
  const auto events = drain(p.sub);
  ASSERT_EQ(events.size(), 6u);  // the first, then one a file
  EXPECT_EQ(events[0], korvelith_speech::progress::progress("stt:granite", 0, 0));
  // One 2-byte file and the 1000-byte weights: the count runs over the files copied so far and
  // does not start again for each.
  EXPECT_EQ(events[2].downloaded_bytes, 1002u);
  EXPECT_EQ(events[5], korvelith_speech::progress::progress("stt:granite", 1506, 1506));
}

TEST(Prefetch, AFailedRunReportsItsLastPlainLinesAndNoProgressLines) {
  Prefetch p;
  // "@@progress 5" has the full prefix but just one number, so it is swallowed without an event.
  // "@@progressive" lacks the space after the prefix, so it counts as plain output and belongs in
  // the error and the log.
  write_file(p.source / "prefetch.script",
             "print @@progress 5\nprint @@progressive 1 2\nprint plain words\nskip tokenizer.json\nexit 1\n");
  testing::internal::CaptureStderr();
  auto got = p.run(resolver_for(standin()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("prefetch exited with status 1 before the download finished")) << got.error();
  for (const char* kept : {"@@progressive 1 2", "plain words", "prefetch failed on purpose"})
    EXPECT_NE(got.error().find(kept), std::string::npos) << kept << " in " << got.error();
  // The trailing space matters: without it the search would also find the "@@progressive" line
  // that has to be there.
  EXPECT_EQ(got.error().find("@@progress "), std::string::npos) << got.error();
  EXPECT_NE(err.find("[mlx-audio-server] @@progressive 1 2"), std::string::npos) << err;
  EXPECT_EQ(err.find("[mlx-audio-server] @@progress "), std::string::npos) << err;
  // Five files less the skipped tokenizer.json make four, plus the opening event.
  EXPECT_EQ(drain(p.sub).size(), 5u);  // the first and four files; "5" alone is no event

  // The resolver succeeds here, so the failure comes from starting the program. The message has to
  // name the program, the system's reason and the mode argument.
  auto missing = p.run([](std::string_view) -> std::expected<fs::path, std::string> {
    return fs::path("/nonexistent/mlx-audio-server");
  });
  EXPECT_EQ(speech_testing::error_text(missing), "spawn mlx-audio-server: No such file or directory --prefetch");
  // When the resolver itself fails, its message comes back unchanged, with no "spawn" in front.
  auto unresolved = p.run([](std::string_view) -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("could not find the mlx-audio-server sidecar next to /x or in binaries/"));
  });
  EXPECT_EQ(speech_testing::error_text(unresolved),
            "could not find the mlx-audio-server sidecar next to /x or in binaries/");
}
