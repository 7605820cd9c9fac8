// The Granite manager under the real supervisor, against the mlx-audio stand-in: chunked
// transcription with scripted replies, starts shared, stopped and redone, a crash, and the
// model download through the prefetch with its progress events.

#include "korvelith_speech/granite.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/progress.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/sidecars.hpp"

namespace gr = korvelith_speech::granite;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_core::hf::ProgressPayload;
using korvelith_speech::transcript::TranscriptSegment;
using korvelith_testing::eventually;
using korvelith_testing::processes_naming;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using speech_testing::error_text;
using speech_testing::lines_of;
using speech_testing::resolver_for;
using speech_testing::start;

namespace {

using PortResult = std::expected<std::uint16_t, std::string>;
using SegmentsResult = std::expected<std::vector<TranscriptSegment>, std::string>;

// With all five in place granite_status reports the model as downloaded; lacking
// out_llm.safetensors alone makes a download fail.
constexpr const char* kModelFiles[] = {"config.json", "model.safetensors", "out_llm.safetensors", "tokenizer.json",
                                       "preprocessor_config.json"};

fs::path standin() { return korvelith_testing::binary_dir() / "standins/mlx-audio-server"; }

// A manager on the stand-in, with a home folder of its own.
struct World {
  // Members are built in this order and destroyed in reverse. HOME and the arguments variable must
  // point into the temporary folder before the manager is created, so granite stays last.
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  fs::path args = tmp / "args.txt";
  ScopedEnv args_env{"KORVELITH_STANDIN_ARGS_FILE", args.string()};
  // Has to equal the folder that the manager derives from HOME; otherwise install() would fill a
  // folder that the manager never looks in.
  fs::path dir = tmp / ".config/korvelith/models/stt/granite-speech-5.0-2b";
  std::shared_ptr<gr::GraniteMlx> granite = gr::GraniteMlx::create(resolver_for(standin()));
  // Runs before the members are destroyed, also when an ASSERT leaves the test early, so the
  // shutdown happens while the model folder and the environment are still in place.
  ~World() { granite->shutdown(); }

  // One byte per file is enough, as the status goes by the presence of the files and not by their
  // content.
  void install() {
    for (const char* f : kModelFiles) write_file(dir / f, "x");
  }
  // Matches on the model folder, which is passed as --model-dir and lies in this World's own
  // temporary folder, so sidecars of other tests are not counted.
  std::size_t processes() const { return processes_naming(dir.string()).size(); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto& l : lines_of(args))
      if (l.starts_with("request ")) out.push_back(l);
    return out;
  }
};

// Gathers events in the order they were sent until the last one has done set. If the wait runs out
// first, the list is returned as it stands, perhaps empty.
std::vector<ProgressPayload> events_until_done(korvelith_core::Subscriber<ProgressPayload>& sub) {
  std::vector<ProgressPayload> out;
  eventually([&] {
    while (auto e = sub.try_recv()) out.push_back(*e);
    return !out.empty() && out.back().done;
  });
  return out;
}

}  // namespace

TEST(Granite, TranscribesThirtySecondChunksWithScriptedReplies) {
  World w;
  EXPECT_TRUE(w.granite->available());
  // available() speaks of the executable and not of the model: it is true here while a start is
  // still refused for want of the model files.
  EXPECT_EQ(error_text(rt::block_on(w.granite->ensure_running())), gr::kNotDownloaded);
  w.install();
  EXPECT_EQ(gr::granite_status(w.dir).downloaded, true);

  // An empty WAV starts the sidecar and posts nothing.
  const fs::path empty = write_file(w.tmp / "empty.wav", korvelith_speech::audio::encode_wav_i16({}, 16000).value());
  const SegmentsResult none = rt::block_on(w.granite->transcribe_wav(empty));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(w.granite->is_loaded());
  const auto port = w.granite->warm_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(w.requests().empty());
  // Compared whole and in order, which works because no request has been recorded yet. The port
  // differs from run to run, so it is taken from warm_port().
  EXPECT_EQ(lines_of(w.args), (std::vector<std::string>{"--task", "stt", "--model-dir", w.dir.string(), "--model-id",
                                                        "ibm-granite/granite-speech-5.0-2b", "--host", "127.0.0.1",
                                                        "--port", std::to_string(*port)}));
  ASSERT_EQ(w.granite->sidecar_rows().size(), 1u);
  EXPECT_EQ(w.granite->sidecar_rows()[0].second, "Transcription (granite)");

  // 70 s: three chunks. The first gets the stand-in's own segment, the second a reply of
  // text only, the third shifted segments with a blank one dropped.
  write_file(w.dir / "reply-2.json", R"({"text": "  Hello there.  "})");
  // The number in a reply's name counts the requests made to this process: the three chunks here
  // are 1 to 3, and the two 31 s calls further down make 4 and 5, then 6 and 7.
  write_file(w.dir / "reply-3.json", R"({"text": "ignored", "segments": [
      {"start": 1.2345, "end": 2.25, "text": " third"}, {"start": 3, "end": 4, "text": " \t"}]})");
  // 70 s at 16 kHz is 1,120,000 samples, cut into chunks of 480,000, 480,000 and 160,000.
  std::vector<std::int16_t> samples(70 * 16000, 300);
  testing::internal::CaptureStderr();
  const SegmentsResult got = rt::block_on(w.granite->transcribe_samples(samples, 16000));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error();
  // Segment times are relative to their chunk and are shifted by its start: in the third, 1.2345 s
  // rounds to 1235 ms and becomes 60000 + 1235 = 61235. A reply without segments becomes one
  // segment across the whole chunk, with its text trimmed and given one leading space. Where
  // segments are present, the reply's own text is ignored.
  EXPECT_EQ(*got, (std::vector<TranscriptSegment>{{0, 30000, " hello", std::nullopt},
                                                  {30000, 60000, " Hello there.", std::nullopt},
                                                  {61235, 62250, " third", std::nullopt}}));
  // The characters include the leading spaces: 6 + 13 + 6 = 25.
  EXPECT_NE(err.find("[stt] granite transcribe done: 3 segments, 25 chars, "), std::string::npos) << err;
  const std::string target =
      "request POST /transcribe?prompt=transcribe+the+speech+with+proper+punctuation+and+capitalization. audio/wav ";
  // A body is a 44-byte WAV header and two bytes per sample: 480,000 * 2 + 44 = 960,044, and
  // 160,000 * 2 + 44 = 320,044 for the last ten seconds.
  EXPECT_EQ(w.requests(), (std::vector<std::string>{target + "960044", target + "960044", target + "320044"}));

  // Second chunks that fail: the first chunk's segments are not returned.
  write_file(w.dir / "reply-5.json", R"({"status": 500, "body": " model fell over\n"})");
  write_file(w.dir / "reply-7.json", R"({"segments": [{"end": 1, "text": "x"}]})");
  // 31 s makes one full chunk and one of a second, so each call gets a good first reply before the
  // failing one.
  samples.assign(31 * 16000, 300);
  // The error joins the status line and the reply's body, with the white space around the body
  // removed.
  EXPECT_EQ(error_text(rt::block_on(w.granite->transcribe_samples(samples, 16000))),
            "granite 500 Internal Server Error: model fell over");
  EXPECT_EQ(error_text(rt::block_on(w.granite->transcribe_samples(samples, 16000))),
            "parse granite json: segments[0]: missing field `start`");
  EXPECT_EQ(w.processes(), 1u);
}

TEST(Granite, StartsAreSharedStoppedAndRedoneAfterACrash) {
  World w;
  w.install();
  {
    ScopedEnv slow("KORVELITH_STANDIN_LISTEN_DELAY_MS", "1500");
    auto a = start(w.granite->ensure_running());
    // A sidecar row appears before the sidecar is ready. Waiting for it makes sure that the first
    // call has started the process before the second call is made.
    ASSERT_TRUE(eventually([&] { return !w.granite->sidecar_rows().empty(); }));
    auto b = start(w.granite->ensure_running());
    const PortResult pa = a.get(), pb = b.get();
    ASSERT_TRUE(pa) << pa.error();
    ASSERT_TRUE(pb) << pb.error();
    EXPECT_EQ(*pa, *pb);
    EXPECT_EQ(w.processes(), 1u);
  }

  // A stop during readiness ends the starting process; the next call starts afresh.
  w.granite->stop();
  EXPECT_FALSE(w.granite->is_loaded());
  // is_loaded() is false as soon as stop() returns, but the process may take a moment longer to
  // go, hence the wait.
  ASSERT_TRUE(eventually([&] { return w.processes() == 0; }));
  {
    ScopedEnv slow("KORVELITH_STANDIN_LISTEN_DELAY_MS", "30000");
    auto c = start(w.granite->ensure_running());
    ASSERT_TRUE(eventually([&] { return !w.granite->sidecar_rows().empty(); }));
    w.granite->stop();
    const PortResult pc = c.get();
    ASSERT_FALSE(pc);
    // Either message may come, according to how far the start had got when the stop took effect.
    EXPECT_TRUE(pc.error().find("before becoming ready") != std::string::npos || pc.error() == gr::kNotPublished)
        << pc.error();
    EXPECT_TRUE(eventually([&] { return w.processes() == 0; }));
    EXPECT_TRUE(w.granite->sidecar_rows().empty());
  }
  // The delay variable was restored at the end of the block above, so this start is not held up.
  const PortResult fresh = rt::block_on(w.granite->ensure_running());
  ASSERT_TRUE(fresh) << fresh.error();

  // A crash clears the state; the next transcription starts a new process on the port
  // probed for it.
  const std::uint32_t pid = w.granite->sidecar_rows().at(0).first;
  // The capture begins before the kill because the "state cleared" line is printed when the exit
  // is noticed, which may be before the next call.
  testing::internal::CaptureStderr();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Nothing is asked of the sidecar between the kill and this wait, so the manager has to notice
  // the exit by itself. Waiting also keeps the next transcription from being sent to the dead
  // port.
  EXPECT_TRUE(eventually([&] { return !w.granite->warm_port(); }));
  const std::vector<std::int16_t> second(16000, 200);
  const SegmentsResult again = rt::block_on(w.granite->transcribe_samples(second, 16000));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(err.find("[stt] granite state cleared; next transcription will respawn"), std::string::npos) << err;
  const auto port = w.granite->warm_port();
  ASSERT_TRUE(port);
  EXPECT_NE(w.granite->sidecar_rows().at(0).first, pid);
  EXPECT_TRUE(speech_testing::contains(lines_of(w.args), std::to_string(*port)));
  EXPECT_NE(err.find("[stt] starting granite on 127.0.0.1:" + std::to_string(*port)), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return w.processes() == 1; }));
}

TEST(Granite, DownloadsThroughThePrefetchWithProgressEvents) {
  World w;
  const fs::path source = w.tmp / "source";
  for (const char* f : kModelFiles) write_file(source / f, "xyz");
  ScopedEnv from("KORVELITH_STANDIN_PREFETCH_FROM", source.string());
  auto sink = korvelith_core::hf::new_progress_sink();
  // Subscribed before the first download starts, as events sent without a receiver are dropped.
  auto sub = sink.subscribe();

  // A prefetch that hangs: a second request is refused; shutdown ends the process and the
  // task reports the failure.
  write_file(source / "prefetch.script", "hang\n");
  EXPECT_EQ(w.granite->start_download(sink), true);
  EXPECT_TRUE(w.granite->is_downloading());
  EXPECT_EQ(w.granite->active_download(),
            (korvelith_core::hf::ActiveDownloadInfo{"stt:granite", "stt", "granite-speech-5.0-2b", 0, std::nullopt}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.granite->start_download(sink), false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[stt] granite download already in flight; ignoring duplicate request"), std::string::npos)
      << err;
  // A delivered file shows that the prefetch process is running, so shutdown() has something to
  // end.
  ASSERT_TRUE(eventually([&] { return fs::exists(w.dir / "preprocessor_config.json"); }));
  w.granite->shutdown();
  auto events = events_until_done(sub);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), korvelith_speech::progress::progress("stt:granite", 0, 0));
  ASSERT_TRUE(events.back().error);
  EXPECT_NE(events.back().error->find("before the download finished"), std::string::npos) << *events.back().error;
  // The final event can be received before the flag falls, so the flag is polled.
  EXPECT_TRUE(eventually([&] { return !w.granite->is_downloading(); }));
  EXPECT_FALSE(w.granite->active_download());

  // A clean exit without out_llm.safetensors is a failure naming the folder.
  fs::remove_all(w.dir);
  // The folder is removed first, since files left by the hung run could hide the one that is
  // skipped now. The earlier shutdown() does not bar a new download.
  write_file(source / "prefetch.script", "skip out_llm.safetensors\n");
  ASSERT_EQ(w.granite->start_download(sink), true);
  events = events_until_done(sub);
  EXPECT_EQ(events.back(), korvelith_speech::progress::terminal_err(
                               "stt:granite", "prefetch exited 0 but expected files missing under " + w.dir.string()));
  EXPECT_EQ(events.size(), 6u);  // the first, four files, the end

  // A whole prefetch; after it, a request sends the terminal success alone.
  fs::remove(source / "prefetch.script");
  ASSERT_EQ(w.granite->start_download(sink), true);
  events = events_until_done(sub);
  EXPECT_EQ(events.back(), korvelith_speech::progress::terminal_ok("stt:granite", w.dir));
  EXPECT_TRUE(gr::granite_status(w.dir).downloaded);
  // Each of the five files holds three bytes, so 6 means that two of them count towards the size.
  EXPECT_EQ(gr::granite_status(w.dir).size_bytes, 6u);
  ASSERT_EQ(w.granite->start_download(sink), true);
  // Gives further events time to arrive. Stopping at the first event with done set would not show
  // whether others follow it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  events.clear();
  while (auto e = sub.try_recv()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<ProgressPayload>{korvelith_speech::progress::terminal_ok("stt:granite", w.dir)}));
  EXPECT_FALSE(w.granite->is_downloading());
}
