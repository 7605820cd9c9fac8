// The recording library: listing with its repair of sessions an earlier run left behind,
// edits, the Trash, transcripts and summaries, driven through `korvelithctl shell
// --events` on a temporary home as the library page drives it, and in this process where
// a test needs the recorder's own state (a live transcription, a capture).

#include "korvelith_lib/recording/library.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = korvelith_lib::recording;
using korvelith_testing::CtlSession;
using korvelith_testing::read_file;
using korvelith_testing::ScopedEnv;
using korvelith_testing::StderrToFile;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// Builds a minimal record. The audio and transcript paths are bare names, not paths into the
// session folder; a test that needs those files writes them there itself.
rec::RecordingMeta record(const std::string& id, std::int64_t started, rec::RecordingStatus status) {
  rec::RecordingMeta meta;
  meta.id = id;
  meta.started_at_ms = started;
  meta.duration_ms = 1000;
  meta.status = std::move(status);
  meta.audio_path = "audio.wav";
  meta.whisper_transcript_path = "whisper_transcript.json";
  return meta;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> ids(const std::vector<rec::RecordingMeta>& list) {
  std::vector<std::string> out;
  for (const auto& meta : list) out.push_back(meta.id);
  return out;
}

// A home of the test's own with its recordings root.
struct Home {
  // dir is declared first because root is built from it.
  TempDir dir;
  fs::path root = dir / ".config/korvelith/recordings";

  fs::path meta_path(const std::string& id) const { return root / id / "meta.json"; }
  // Tests call this without making the session folder first, so one call is enough to bring a
  // session into being.
  void put(const rec::RecordingMeta& meta) const { write_file(meta_path(meta.id), meta.to_file_text()); }
  std::string meta_text(const std::string& id) const { return read_file(meta_path(id)); }
  // Lists what was moved to the Trash, which keeps contents under files and their origins under
  // info. With no Trash yet, ec is set and the list is empty.
  std::vector<std::string> trashed() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "data/Trash/files", ec)) names.push_back(e.path().filename());
    return names;
  }
};

TEST(RecordingLibrary, ListingSkipsWhatIsNoSessionAndMendsLeftBehindOnesOnce) {
  Home home;
  StderrToFile err;
  CtlSession ctl(CtlSession::home_env(home.dir.path()));
  EXPECT_EQ(ctl.ok("recording_list"), Json::array()) << "no recordings folder yet";

  // Three entries that are no session: a plain file, a folder whose name is no valid id, and a
  // folder with a valid name but no meta.json.
  write_file(home.root / "stray.txt", "not a session");
  fs::create_directories(home.root / "bad id");
  fs::create_directories(home.root / "no-meta");
  // The start times are put in the order 100, 300, 200, so the newest-first result cannot come
  // from the order of writing.
  home.put(record("older", 100, rec::RecordingStatus::done()));
  home.put(record("left", 300, rec::RecordingStatus::recording()));
  home.put(record("saving", 200, rec::RecordingStatus::transcribing(0.25f)));

  Json first = ctl.ok("recording_list");
  ASSERT_EQ(first.size(), 3u) << first;
  EXPECT_EQ(first[0]["id"], "left");
  EXPECT_EQ(first[0]["status"], Json({{"kind", "failed"}, {"error", std::string(rec::kInterruptedText)}}));
  EXPECT_EQ(first[1]["id"], "saving");
  EXPECT_EQ(first[1]["status"]["kind"], "failed") << "no transcription runs in this session";
  EXPECT_EQ(first[2], Json::parse(home.meta_text("older")));
  // The repair is written to disk as well as returned, and both sessions end with the same failed
  // status.
  for (const char* id : {"left", "saving"})
    EXPECT_EQ(Json::parse(home.meta_text(id))["status"], first[0]["status"]) << id;
  EXPECT_EQ(ctl.ok("recording_list"), first);

  const std::string log = err.text();
  // The files existed for two listings. The repair is logged once per session, as the second
  // listing already finds it failed, while the skipped folders are logged both times. The plain
  // file is passed over silently.
  EXPECT_EQ(count(log, "[recording] id=left was left mid-transcription; marking failed so it can be retried\n"), 1u)
      << log;
  EXPECT_EQ(count(log, "was left mid-transcription"), 2u) << log;
  EXPECT_EQ(count(log, "[recording] skipping id=bad id: invalid recording id: bad id\n"), 2u) << log;
  EXPECT_EQ(count(log, "[recording] skipping id=no-meta: read meta: "), 2u) << log;
  EXPECT_EQ(count(log, "stray"), 0u) << log;
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingLibrary, ListingShowsLiveProgressAndKeepsFolderOrderForEqualStarts) {
  Home home;
  // The library functions called in this process take no home path, so HOME must point at the
  // temporary one. Declared after home, it is restored before the folder is removed.
  ScopedEnv env("HOME", home.dir.path().string());
  auto state = rec::new_state();
  for (const char* id : {"a", "b", "c", "d"}) home.put(record(id, 500, rec::RecordingStatus::done()));
  home.put(record("newest", 900, rec::RecordingStatus::done()));
  home.put(record("live", 1, rec::RecordingStatus::transcribing(0.0f)));
  // The mark in state is what tells a running transcription from one left behind; without it the
  // listing would mark this record failed.
  ASSERT_TRUE(state->begin_transcription("live"));
  state->set_progress("live", 0.5f);
  const std::string live_before = home.meta_text("live");

  auto list = rec::list_sessions(*state);
  ASSERT_TRUE(list) << list.error();
  // Equal starts must keep the order in which the folder is read, which the file system decides.
  // The expected list is therefore read from the same folder: the one-letter names are the four
  // sessions starting at 500, between "newest" at 900 and "live" at 1.
  std::vector<std::string> want{"newest"};
  for (const auto& e : fs::directory_iterator(home.root))
    if (e.path().filename().string().size() == 1) want.push_back(e.path().filename());
  want.push_back("live");
  EXPECT_EQ(ids(*list), want);
  // The file still says 0; the 0.5 comes from state.
  EXPECT_EQ(list->back().status, rec::RecordingStatus::transcribing(0.5f));
  EXPECT_EQ(home.meta_text("live"), live_before) << "live progress reaches the list only";
}

// A retry that a crash cut off leaves its progress beside the transcript; the listing
// removes it once nothing works on the session.
TEST(RecordingLibrary, ListingSweepsWhatAnInterruptedRetryOrSaveLeftBehind) {
  Home home;
  StderrToFile err;
  ScopedEnv env("HOME", home.dir.path().string());
  auto state = rec::new_state();
  // The mark, not the recorded status, decides the sweep: "saving" is done but marked and keeps
  // its files, while "crashed" says transcribing but is unmarked and loses them.
  struct Case {
    const char* id;
    rec::RecordingStatus status;
    bool marked;  // a save or transcription holds the session
    bool swept;
  } cases[] = {
      {"failed", rec::RecordingStatus::failed("the server went away"), false, true},
      {"crashed", rec::RecordingStatus::transcribing(0.5f), false, true},  // marked failed first
      {"running", rec::RecordingStatus::transcribing(0.5f), true, false},
      {"saving", rec::RecordingStatus::done(), true, false},  // a retry not yet committed
  };
  for (const auto& c : cases) {
    home.put(record(c.id, 1, c.status));
    write_file(home.root / c.id / "whisper_transcript.json", "the transcript");
    write_file(home.root / c.id / "whisper_transcript.partial.json", "half a retry");
    // What a kill during a save leaves: the staging copy of the audio, untouched since;
    // one written to just now may be another process's live save, and a name of the
    // owner's that only looks alike stays.
    write_file(home.root / c.id / ".0f8e2a64-1c3d-4b5e-9f70-a1b2c3d4e5f6.tmp", "half the audio");
    // Writing the file gave it the current time, so it is set back eleven minutes to look
    // abandoned. The next one keeps its fresh time and must survive in every case.
    fs::last_write_time(home.root / c.id / ".0f8e2a64-1c3d-4b5e-9f70-a1b2c3d4e5f6.tmp",
                        fs::file_time_type::clock::now() - std::chrono::minutes(11));
    write_file(home.root / c.id / ".9d1c0b2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp", "a live save elsewhere");
    write_file(home.root / c.id / ".notes.tmp", "the owner's");
    // No guard is made for this mark, so it is still there when the checks after the listing look
    // for it.
    if (c.marked) ASSERT_TRUE(state->begin_transcription(c.id));
  }
  auto list = rec::list_sessions(*state);
  ASSERT_TRUE(list) << list.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fs::exists(home.root / c.id / "whisper_transcript.partial.json"), !c.swept);
    EXPECT_EQ(fs::exists(home.root / c.id / ".0f8e2a64-1c3d-4b5e-9f70-a1b2c3d4e5f6.tmp"), !c.swept);
    EXPECT_TRUE(fs::exists(home.root / c.id / ".9d1c0b2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp"));
    EXPECT_TRUE(fs::exists(home.root / c.id / ".notes.tmp"));
    EXPECT_EQ(read_file(home.root / c.id / "whisper_transcript.json"), "the transcript");
    // To sweep a session the listing may mark it for a moment. Afterwards the unmarked ones must
    // be free again and the marked ones still held.
    EXPECT_EQ(state->is_transcribing(c.id), c.marked) << "the sweep's own mark ends with it";
    EXPECT_EQ(count(err.text(), std::string("[recording] id=") + c.id +
                                    " removing the transcript an interrupted run left unfinished\n"),
              c.swept ? 1u : 0u)
        << err.text();
  }
  // This session went through both steps in one listing: marked failed, then swept.
  EXPECT_EQ(rec::read_meta("crashed")->status, rec::RecordingStatus::failed(std::string(rec::kInterruptedText)));
}

// The list is refreshed while the owner saves a summary: the sweep meets the summary's
// live staging file again and again, and must neither take it (the save would fail at its
// rename) nor hold the session so that a retry or a trash asked for then is refused.
TEST(RecordingLibrary, ListingWhileASummaryIsSavedTakesNothingAndHoldsNothing) {
  Home home;
  ScopedEnv env("HOME", home.dir.path().string());
  auto state = rec::new_state();
  home.put(record("s1", 1, rec::RecordingStatus::done()));
  // Both threads run until this is set. No ASSERT stands between their start and the joins,
  // because returning early would destroy a running std::thread and end the whole test program.
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0}, refused{0};
  std::thread lister([&] {
    while (!stop) {
      (void)rec::list_sessions(*state);
      ++lists;
    }
  });
  std::thread other_work([&] {
    while (!stop) {
      // This thread gives up its own mark before asking again, so a refusal can only come from a
      // listing that holds the session.
      if (!state->begin_transcription("s1")) {
        ++refused;
        continue;
      }
      // The guard releases the mark at the end of this pass. It is made only after
      // begin_transcription succeeded, so it never releases a mark that someone else holds.
      rec::TranscriptionGuard mark(state, "s1");
    }
  });
  // 262,144 bytes, so that each save takes long enough for a listing to meet its staging file.
  const std::string summary(1 << 18, 's');
  std::string failure;
  // Stops at the first failed save and keeps its error, so the check after the joins can name it.
  for (int i = 0; i < 300 && failure.empty(); ++i)
    if (auto written = rec::write_summary("s1", summary); !written) failure = written.error();
  stop = true;
  lister.join();
  other_work.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(refused, 0) << "after " << lists << " lists";
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 256 KiB texts.
  EXPECT_TRUE(read_file(home.root / "s1/summary.md") == summary) << "the last summary is kept whole";
}

TEST(RecordingLibrary, ACapturedSessionIsNeitherMendedNorTrashed) {
  korvelith_testing::PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  Home home;
  ScopedEnv env("HOME", home.dir.path().string());
  auto state = rec::new_state();
  // On disk this looks just like a recording an earlier run left behind, which a listing marks
  // failed. Only the active capture added below tells them apart.
  home.put(record("live", 5, rec::RecordingStatus::recording()));
  auto mic = korvelith_lib::audio::MicWorker::spawn();
  // The worker may still report to its events once the test is over.
  static auto* events = new korvelith_lib::Events;
  ASSERT_TRUE(mic.start(*events));
  // The writer takes over the microphone worker and writes into the session's own folder, the one
  // the delete below must not move away.
  auto writer = korvelith_lib::capture::CaptureWriter::spawn(home.root / "live", std::move(mic), std::nullopt);
  ASSERT_TRUE(writer) << writer.error();
  // Puts the writer among the active captures directly, without the recording_start command.
  state->with_active([&](auto& active) { active.try_emplace("live", std::move(*writer)); });

  auto list = rec::list_sessions(*state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().status.is_recording());
  EXPECT_EQ(rec::trash_session(state, "live"), std::unexpected(std::string("recording is still capturing")));
  EXPECT_FALSE(state->is_transcribing("live")) << "the delete's mark ends with it";
  // The capture is ended here, while the temporary home it writes into still exists.
  ASSERT_TRUE(state->stop_capture("live"));
  EXPECT_TRUE(fs::exists(home.meta_path("live")));
}

TEST(RecordingLibrary, ARecordingThatIsStillStartingIsNeitherMendedNorTouched) {
  korvelith_testing::PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  Home home;
  // HOME is set before the core is built and restored only after it is destroyed.
  ScopedEnv env("HOME", home.dir.path().string());
  korvelith_lib::Core core;
  auto state = core.app().state<rec::RecordingState>();
  // The start is held once meta.json says recording, before the recording is active.
  std::promise<std::string> written;
  std::promise<void> release;
  // Runs inside the start: it hands the id to the test, then blocks until release is set. share()
  // makes the captured future copyable, so the lambda can be copied too.
  state->test_hooks.start_written = [&, go = release.get_future().share()](const std::string& id) {
    written.set_value(id);
    go.wait();
  };
  // The call cannot return while the hook holds it, so it needs a thread of its own.
  std::thread starting([&] { EXPECT_TRUE(core.call_blocking("recording_start")); });
  // Whichever way the test leaves, the start is let go and joined.
  struct LetGo {
    std::promise<void>& release;
    std::thread& starting;
    bool released = false;
    // May run twice, once by hand and once from the destructor. A promise can be set only once and
    // a thread joined only once, so each step checks whether it is already done.
    void operator()() {
      if (!std::exchange(released, true)) release.set_value();
      if (starting.joinable()) starting.join();
    }
    // Covers an ASSERT that leaves the test early: destroying a thread that was never joined would
    // end the program. Declared after release and starting, this object is destroyed before them.
    ~LetGo() { (*this)(); }
  } let_go{release, starting};
  auto reached = written.get_future();
  // The wait has a limit, so a start that never reaches the hook fails the test instead of hanging
  // here.
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string id = reached.get();

  auto list = rec::list_sessions(*state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().status.is_recording());
  EXPECT_TRUE(rec::read_meta(id)->status.is_recording());
  // While the start is held, transcribing and deleting are refused as if it were capturing, but
  // stopping has a message of its own, as there is no active recording to stop yet.
  EXPECT_EQ(core.call_blocking("recording_retranscribe", {{"id", id}}),
            std::unexpected(std::string("recording is still capturing")));
  EXPECT_EQ(core.call_blocking("recording_delete", {{"id", id}}),
            std::unexpected(std::string("recording is still capturing")));
  EXPECT_EQ(core.call_blocking("recording_stop", {{"id", id}}),
            std::unexpected(std::string("The recording is still starting")));
  EXPECT_TRUE(rec::read_meta(id)->status.is_recording());
  EXPECT_FALSE(fs::exists(home.root / id / "audio.wav"))
      << "nothing was committed from the growing file";

  // Returns only after recording_start has finished, so the same stop that was refused above now
  // finds an active recording.
  let_go();
  EXPECT_EQ(core.call_blocking("recording_stop", {{"id", id}}), korvelith_lib::ipc::Json(nullptr));
  // The transcription goes on after the stop has returned; it must let go of the session before
  // the core is destroyed.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return !state->is_transcribing(id); }));
}

TEST(RecordingLibrary, EditsApplyWholeOrNotAtAll) {
  Home home;
  CtlSession ctl(CtlSession::home_env(home.dir.path()));
  EXPECT_EQ(ctl.err("recording_update", {{"id", "a/b"}, {"edits", Json::array()}}), "invalid recording id: a/b");
  EXPECT_FALSE(fs::exists(home.dir / ".config")) << "a refused id touches no file";

  home.put(record("s1", 1, rec::RecordingStatus::done()));
  // The edits apply in order and the values are trimmed. The title is first set to "ignored", then
  // the blank value removes it, so the record ends with no title at all.
  Json edited = ctl.ok("recording_update", {{"id", "s1"},
                                            {"edits",
                                             {{{"field", "title"}, {"value", "ignored"}},
                                              {{"field", "label"}, {"value", "  Standup  "}},
                                              {{"field", "title"}, {"value", "   "}}}}});
  EXPECT_EQ(edited["label"], "Standup");
  EXPECT_FALSE(edited.contains("title")) << edited;
  EXPECT_EQ(Json::parse(home.meta_text("s1")), edited);

  // Kept as raw text, so that even a rewrite with the same values in another layout would show.
  const std::string before = home.meta_text("s1");
  // The first edit is valid and the second is not, since an account id of two spaces counts as
  // empty. The new label must therefore not reach the file.
  EXPECT_EQ(ctl.err("recording_update",
                    {{"id", "s1"},
                     {"edits",
                      {{{"field", "label"}, {"value", "Renamed"}},
                       {{"field", "event"}, {"link", {{"account_id", "  "}, {"event_id", "e1"}}}}}}}),
            "an event link needs an account and an event");
  EXPECT_EQ(home.meta_text("s1"), before) << "the edit before the bad one is not written either";

  // An empty list of edits is no error: it returns the record as it stands.
  EXPECT_EQ(ctl.ok("recording_update", {{"id", "s1"}, {"edits", Json::array()}}), edited);
  EXPECT_EQ(home.meta_text("s1"), before);
  EXPECT_EQ(ctl.err("recording_update", {{"id", "gone"}, {"edits", Json::array()}}).rfind("read meta: ", 0), 0u);
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingLibrary, DeletingMovesTheFolderToTheTrashUnlessItIsBeingTranscribed) {
  Home home;
  home.put(record("s1", 1, rec::RecordingStatus::done()));
  write_file(home.root / "s1/audio.wav", "RIFF");
  {
    // This mark lives only in the state of this process. The block ends before the CtlSession
    // starts, so the delete there is not refused by it.
    ScopedEnv env("HOME", home.dir.path().string());
    auto state = rec::new_state();
    ASSERT_TRUE(state->begin_transcription("s1"));
    EXPECT_EQ(rec::trash_session(state, "s1"), std::unexpected(std::string("recording is saving or transcribing")));
    EXPECT_TRUE(state->is_transcribing("s1")) << "the running transcription keeps its mark";
    EXPECT_TRUE(fs::exists(home.root / "s1/audio.wav"));
  }
  CtlSession ctl(CtlSession::home_env(home.dir.path()));
  // Joined to the recordings root, this id would name the folder above it, so it must be refused
  // before anything moves.
  EXPECT_EQ(ctl.err("recording_delete", {{"id", ".."}}), "invalid recording id: ..");
  EXPECT_EQ(ctl.ok("recording_delete", {{"id", "s1"}}), nullptr);
  EXPECT_FALSE(fs::exists(home.root / "s1"));
  EXPECT_TRUE(fs::is_directory(home.root));
  ASSERT_EQ(home.trashed(), std::vector<std::string>{"s1"});
  EXPECT_EQ(read_file(home.dir / "data/Trash/files/s1/audio.wav"), "RIFF");
  // The info file keeps the folder's original place, which is what lets a file manager restore it.
  const std::string info = read_file(home.dir / "data/Trash/info/s1.trashinfo");
  EXPECT_NE(info.find("Path=" + (home.root / "s1").string() + "\n"), std::string::npos) << info;
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingLibrary, TranscriptsReadWhatIsWrittenAndNothingBeforeIt) {
  Home home;
  home.put(record("s1", 1, rec::RecordingStatus::done()));
  CtlSession ctl(CtlSession::home_env(home.dir.path()));
  // A session with no transcript file yet is no error; it reads as an empty list of segments.
  EXPECT_EQ(ctl.ok("recording_get_transcript", {{"id", "s1"}}), Json({{"segments", Json::array()}}));
  EXPECT_EQ(ctl.last_text(), R"({"ok":{"segments":[]}})");

  // The two segments overlap between 500 and 900 ms and only the second has tokens. Both must come
  // back as written, neither merged nor given an empty token list.
  const std::string transcript =
      R"({"segments":[{"start_ms":0,"end_ms":900,"text":"hello","source":"mic"},)"
      R"({"start_ms":500,"end_ms":1200,"text":"hi","source":"system","tokens":[{"text":"hi","start_ms":500,"end_ms":700}]}]})";
  write_file(home.root / "s1/whisper_transcript.json", transcript);
  EXPECT_EQ(ctl.ok("recording_get_transcript", {{"id", "s1"}}), Json::parse(transcript));

  // Cut off in the middle of a number, as half-written JSON would be: an error, not an empty
  // transcript.
  write_file(home.root / "s1/whisper_transcript.json", R"({"segments":[{"start_ms":0)");
  EXPECT_EQ(ctl.err("recording_get_transcript", {{"id", "s1"}}).rfind("parse transcript: ", 0), 0u);
  fs::remove(home.root / "s1/whisper_transcript.json");
  // Something other than a regular file in the transcript's place is also an error, unlike a
  // missing file.
  fs::create_directories(home.root / "s1/whisper_transcript.json");
  EXPECT_EQ(ctl.err("recording_get_transcript", {{"id", "s1"}}), "read transcript: not a regular file");
  EXPECT_EQ(ctl.err("recording_get_transcript", {{"id", "a/b"}}), "invalid recording id: a/b");
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingLibrary, SummariesAreStoredBesideTheRecordAndReadFromTheFile) {
  Home home;
  home.put(record("s1", 1, rec::RecordingStatus::done()));
  const std::string path = (home.root / "s1/summary.md").string();
  CtlSession ctl(CtlSession::home_env(home.dir.path()));
  EXPECT_EQ(ctl.ok("recording_get_summary", {{"id", "s1"}}), "");

  // An empty summary is still a summary: the file is made and its path goes into the record.
  Json empty = ctl.ok("recording_set_summary", {{"id", "s1"}, {"markdown", ""}});
  EXPECT_EQ(empty["summary_path"], path);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(Json::parse(home.meta_text("s1")), empty);

  Json first = ctl.ok("recording_set_summary", {{"id", "s1"}, {"markdown", "# Standup\n\n- ship it\n"}});
  // Shorter than the summary before it, so text left over from the longer one would show when it
  // is read back.
  Json second = ctl.ok("recording_set_summary", {{"id", "s1"}, {"markdown", "short"}});
  EXPECT_EQ(first, empty);
  EXPECT_EQ(second, empty) << "the record keeps the one path";
  EXPECT_EQ(ctl.ok("recording_get_summary", {{"id", "s1"}}), "short");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.root / "s1")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "summary.md"})) << "no staging file is left";

  // The getter asks the file alone, not the record.
  write_file(home.root / "bare/summary.md", "from the file");
  EXPECT_EQ(ctl.ok("recording_get_summary", {{"id", "bare"}}), "from the file");
  // The summary is written before the record is read, so the call fails for want of a meta.json
  // while the text is already on disk.
  EXPECT_EQ(ctl.err("recording_set_summary", {{"id", "nometa"}, {"markdown", "kept"}}).rfind("read meta: ", 0), 0u);
  EXPECT_EQ(read_file(home.root / "nometa/summary.md"), "kept");
  // The bytes 0xff and 0xfe never occur in UTF-8, so the text cannot be returned as JSON.
  write_file(home.root / "bare/summary.md", "\xff\xfe");
  EXPECT_EQ(ctl.err("recording_get_summary", {{"id", "bare"}}), "read summary: the file is not valid UTF-8");
  // A folder where the file must go: the write fails and says so.
  fs::create_directories(home.root / "blocked/summary.md/x");
  home.put(record("blocked", 1, rec::RecordingStatus::done()));
  EXPECT_EQ(ctl.err("recording_set_summary", {{"id", "blocked"}, {"markdown", "x"}}).rfind("write summary: commit ", 0), 0u);
  // The record gets its path only after the file is in place, so it never names a summary that
  // failed to save.
  EXPECT_FALSE(Json::parse(home.meta_text("blocked")).contains("summary_path"));
  EXPECT_EQ(ctl.err("recording_get_summary", {{"id", "a/b"}}), "invalid recording id: a/b");
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingLibrary, RetranscribingSavesTheSessionAgainFromItsAudio) {
  Home home;
  home.put(record("s1", 1, rec::RecordingStatus::failed("no speech-to-text model selected")));
  {
    ScopedEnv env("HOME", home.dir.path().string());
    // 24,000 samples at 16 kHz are 1.5 seconds. The empty second track makes the file mono.
    ASSERT_TRUE(rec::write_wav(home.root / "s1/audio.wav", std::vector<float>(24000, 0.1f), {}));
  }
  CtlSession ctl(CtlSession::home_env(home.dir.path()));
  EXPECT_EQ(ctl.err("recording_retranscribe", {{"id", "a/b"}}), "invalid recording id: a/b");
  // The call returns null; the new status arrives as an event. A failed session can be saved again
  // as long as its audio is there.
  EXPECT_EQ(ctl.ok("recording_retranscribe", {{"id", "s1"}}), nullptr);
  EXPECT_EQ(ctl.event("recording:stopped"),
            Json({{"id", "s1"}, {"status", {{"kind", "transcribing"}, {"progress", 0}}}}));
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingLibrary, AKilledSummaryWriterLeavesTheOldSummaryOrTheNewWhole) {
  Home home;
  ScopedEnv env("HOME", home.dir.path().string());
  home.put(record("s1", 1, rec::RecordingStatus::done()));
  // 11 bytes against 200,000: a mixed or cut-off file would equal neither text.
  const std::string small = "old summary", big = std::string(200000, 'n');
  ASSERT_TRUE(rec::write_summary("s1", small));
  const fs::path path = home.root / "s1/summary.md";
  // A fixed seed repeats the same series of delays, 0.2 to 20 ms, on every run, so kills fall at
  // many points of a write.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never leaves this loop, so the child cannot run on into the rest of the test. Even turns
      // write the big text and odd turns the small one.
      for (unsigned i = 0;; ++i) (void)rec::write_summary("s1", i % 2 ? small : big);
    }
    ::usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    ::kill(child, SIGKILL);
    // The child is waited for before anything is read, so what follows sees the files as the kill
    // left them and not a write still going on.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string text = read_file(path);
    EXPECT_TRUE(text == small || text == big) << "round " << round << ": " << text.size() << " bytes";
    // The record must survive each kill as well: it still parses and holds the path the first
    // write gave it.
    auto meta = rec::read_meta("s1");
    ASSERT_TRUE(meta) << "round " << round << ": " << meta.error();
    EXPECT_EQ(meta->summary_path, path.string());
  }
}

}  // namespace
