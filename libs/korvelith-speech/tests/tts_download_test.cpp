// The engines' model downloads: Kokoro's archive (built here with tar and bzip2) served by
// a loopback server that cuts, ignores ranges and answers 416; archives that try to write
// outside their folder; the download table; and the prefetch through the mlx-audio stand-in.

#include "korvelith_speech/tts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "korvelith_speech/paths.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/sidecars.hpp"

namespace tts = korvelith_speech::tts;
namespace fs = std::filesystem;
namespace pr = korvelith_speech::progress;
using korvelith_core::hf::ProgressPayload;
using korvelith_speech::engines::TtsEngine;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

namespace {

// The tests write some offsets as multiples of this and some as plain digits, so 5 * kMiB is the
// 5242880 of a Range header and 2 * kMiB the 2097152.
constexpr std::uint64_t kMiB = 1'048'576;
constexpr const char* kModel = "kokoro-multi-lang-v1_0";

// The generator is seeded by the caller, so the same `seed` gives the same bytes on each run.
// Random bytes hardly shrink under bzip2, so an archive built from them is about as large as `n`,
// and a test can choose how many MiB the download takes.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// `tar -P ARGS` run in `dir`, compressed by bzip2; the archive's bytes.
std::string tar_bz2(const fs::path& dir, const std::string& args) {
  // The archive goes beside `dir`, not into it, so tar never meets its own output. A second call
  // with the same parent overwrites the first archive, which is why the bytes are returned and not
  // the path.
  const fs::path out = dir.parent_path() / "built.tar.bz2";
  // After `sh -c SCRIPT` the next two arguments become $0 and $1, so the two paths need no quoting
  // of their own. `args` is pasted into the script and parsed by the shell, which lets a caller
  // pass several names and quoted options. -P keeps leading slashes and ".." in the entry names,
  // which tar would otherwise strip.
  auto run = korvelith_testing::run_program(
      "/bin/sh", {"-c", "cd \"$0\" && tar -cPf - " + args + " | bzip2 -c > \"$1\"", dir.string(), out.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return korvelith_testing::read_file(out);
}

// A Kokoro model folder in `stage`, with a model of `model_bytes` that does not compress.
void stage_model(const fs::path& stage, std::size_t model_bytes, bool with_tokens = true) {
  // The folder carries the model's name because tests archive it by that name, so it becomes the
  // top folder of the archive. Without `with_tokens` the archive still unpacks but lacks
  // tokens.txt, which the failure test uses to reach the check for missing files.
  const fs::path m = stage / kModel;
  write_file(m / "model.onnx", random_bytes(model_bytes, 7));
  write_file(m / "voices.bin", "voices");
  if (with_tokens) write_file(m / "tokens.txt", "a 1\n");
  write_file(m / "espeak-ng-data/phontab", "phon");
}

// The archive's publisher: answers what the test scripts for the next request, and keeps
// every request's Range header.
struct Publisher {
  // A mode stays in force until a test sets another. Answer416 refuses just the requests that
  // carry a Range and serves the whole archive to the rest, so one setting covers both a refused
  // resume and the fresh start after it.
  enum class Mode { Honour, IgnoreRange, CutAfter, Answer416, Status, Hold, Endless };
  // Guards the script and the record of ranges: tests hold it while they change the fields below,
  // and `answer` takes it before it reads them.
  std::mutex mutex;
  std::condition_variable released_cv;
  std::string archive;
  Mode mode = Mode::Honour;
  // CutAfter sends this many bytes of the archive before it drops the connection. Endless stops
  // once it has sent at least this many, counted in whole 64 KiB blocks.
  std::uint64_t cut = 0;
  std::uint64_t total_416 = 0;
  int status = 404;
  bool released = false;
  std::vector<std::optional<std::string>> ranges;

  // Declared after the data its handler uses, so it is built last and destroyed first, and no
  // request is answered with a mutex or an archive that is already gone.
  HttpTestServer server{[this](const HttpRequest& req, HttpExchange& ex) { answer(req, ex); }};

  void answer(const HttpRequest& req, HttpExchange& ex) {
    // The redirect is answered before the lock and before the Range is recorded, so `ranges` holds
    // just the requests that reach the archive itself.
    if (req.path() == "/moved") return (void)ex.respond(302, "", {{"Location", "/kokoro.tar.bz2"}});
    std::unique_lock lock(mutex);
    auto range = req.header("range");
    ranges.push_back(range);
    // A copy, because some modes unlock before they send, and a test may then publish another
    // archive while this one is still going out.
    const std::string body = archive;
    const std::string size = std::to_string(body.size());
    switch (mode) {
      case Mode::Hold:
        // The wait gives up the mutex while it blocks, so `release` can take it. The predicate
        // also covers a release that came before the request. The flag is never reset, so later
        // requests in this mode pass straight through.
        released_cv.wait(lock, [&] { return released; });
        lock.unlock();
        return (void)ex.respond(200, body);
      case Mode::CutAfter:
        lock.unlock();
        ex.start(200, {{"Content-Type", "application/octet-stream"}});
        // Sends pieces of 64 KiB, the last one shortened to end exactly at `cut`: 5 MiB goes out
        // as 80 pieces. `substr` throws when `at` lies past the end of the body, so `cut` has to
        // fit the archive.
        for (std::uint64_t at = 0; at < cut; at += 64 * 1024)
          if (!ex.send(std::string_view(body).substr(at, std::min<std::uint64_t>(64 * 1024, cut - at)))) return;
        // Ends the connection without `finish`, so the client sees a body that broke off and not
        // one that ended.
        return ex.drop();
      case Mode::Answer416:
        if (range) return (void)ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(total_416)}});
        return (void)ex.respond(200, body);
      case Mode::Status: return (void)ex.respond(status, "refused");
      case Mode::Endless: {
        // A range answer that goes on past any archive (until `cut` bytes, so that a
        // client without a limit still ends).
        lock.unlock();
        // Takes the number out of the header: "bytes=3145728-" is 14 characters long, so the
        // substring starts at 6 and has 14 - 7 = 7 characters, "3145728".
        const std::string from = range ? range->substr(6, range->size() - 7) : "0";
        // The start asked for is echoed, so the client accepts the answer as a continuation. The
        // "*" leaves the total unknown, so the header gives no size by which the download could be
        // refused up front.
        ex.start(range ? 206 : 200, {{"Content-Range", "bytes " + from + "-99999999999/*"}});
        const std::string block(64 * 1024, 'x');
        for (std::uint64_t sent = 0; sent < cut; sent += block.size())
          if (!ex.send(block)) return;
        return (void)ex.finish();
      }
      case Mode::IgnoreRange: return (void)ex.respond(200, body);
      case Mode::Honour: break;
    }
    if (!range) return (void)ex.respond(200, body);
    // `stoull` stops at the first character that is not a digit, so the "5242880-" left after
    // "bytes=" gives 5242880.
    const std::uint64_t from = std::stoull(range->substr(6));
    // The last position in Content-Range is inclusive, hence size - 1: a 100-byte archive resumed
    // at 40 is answered with "bytes 40-99/100" and 60 bytes.
    ex.respond(206, body.substr(from),
               {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + size}});
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while the server goes on
  // recording.
  std::vector<std::optional<std::string>> seen_ranges() {
    std::lock_guard lock(mutex);
    return ranges;
  }
};

// A home of its own, a manager, a publisher and a listener on the progress broadcast.
struct World {
  TempDir tmp;
  // Set before the manager is created and restored after it is destroyed, since members go in
  // reverse order. The paths below are built from the same folder, so they match what the code
  // under test derives from HOME.
  ScopedEnv home{"HOME", tmp.path().string()};
  Publisher publisher;
  ScopedEnv url{tts::kKokoroArchiveSetting, publisher.server.url("/kokoro.tar.bz2")};
  std::shared_ptr<tts::TtsServers> manager = tts::TtsServers::create(speech_testing::resolver_for(
      korvelith_testing::binary_dir() / "standins/mlx-audio-server"));
  korvelith_core::hf::ProgressSender sink = korvelith_core::hf::new_progress_sink();
  // Subscribed before a test can start a download, so the first event of a job is in the queue and
  // tests can compare `front()` exactly.
  korvelith_core::Subscriber<ProgressPayload> sub = sink.subscribe();
  // Runs before the members are destroyed, so the manager's work ends while the server, the
  // settings and the folder still exist.
  ~World() { manager->shutdown(); }

  fs::path tts_dir() const { return tmp / ".config/korvelith/models/tts"; }
  fs::path model_dir() const { return tts_dir() / kModel; }
  fs::path scratch() const { return tts_dir() / "_dl"; }
  // Tests write this file to stage an interrupted download and look for it afterwards, so the name
  // has to be the one the downloader uses.
  fs::path part() const { return scratch() / "kokoro-multi-lang-v1_0.tar.bz2.part"; }
  void publish(std::string archive) {
    std::lock_guard lock(publisher.mutex);
    publisher.archive = std::move(archive);
  }
  // Changes the mode alone. Tests that also need `cut`, `status` or `total_416` set them together
  // with the mode in one locked block.
  void script(Publisher::Mode mode) {
    std::lock_guard lock(publisher.mutex);
    publisher.mode = mode;
  }

  // Starts the engine's download and collects its events up to the final one.
  std::vector<ProgressPayload> download(TtsEngine engine = TtsEngine::Kokoro) {
    // The result has two layers: an error if the start failed, and false if a download of this
    // engine was already running. An engine whose files are complete also gives true, followed by
    // its one final event.
    auto started = manager->start_download(engine, sink);
    EXPECT_TRUE(started && *started) << speech_testing::error_text(started);
    return until_done();
  }
  // Each poll empties the queue and then looks at the last event taken. `events` lives outside the
  // lambda, so what earlier polls took is kept and returned in order.
  std::vector<ProgressPayload> until_done() {
    std::vector<ProgressPayload> events;
    EXPECT_TRUE(korvelith_testing::eventually(
        [&] {
          while (auto e = sub.try_recv()) events.push_back(*e);
          return !events.empty() && events.back().done;
        },
        120s));
    return events;
  }
};

// Comparing model.onnx byte for byte shows that a resumed or restarted download left no gap,
// overlap or foreign bytes. `status_for` then checks the folder the way the program does.
void expect_model_unpacked(const World& w, const fs::path& stage) {
  EXPECT_EQ(korvelith_testing::read_file(w.model_dir() / "model.onnx"),
            korvelith_testing::read_file(stage / kModel / "model.onnx"));
  EXPECT_TRUE(korvelith_speech::paths::status_for(w.model_dir(), TtsEngine::Kokoro).downloaded);
  EXPECT_FALSE(fs::exists(w.scratch())) << "the scratch folder goes once the model is in place";
}

// The progress events of an archive download between the first and the final one: one
// each time another MiB has been written, none for the last partial MiB. Pieces arrive in
// any size up to a MiB, so the i-th event comes within the i-th MiB past the start.
void expect_once_per_mib(const std::vector<ProgressPayload>& events, std::uint64_t start, std::uint64_t size) {
  // Leaves the function when there are fewer than two events, since the checks below index `size()
  // - 2`.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().downloaded_bytes, start);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    // Counted from `start`, not from zero: in a download resumed at 5 MiB, event 1 has to report
    // at least 6 MiB and less than 7 MiB.
    EXPECT_GE(events[i].downloaded_bytes - start, i * kMiB) << i;
    EXPECT_LT(events[i].downloaded_bytes - start, (i + 1) * kMiB) << i;
  }
  EXPECT_LT(size - events[events.size() - 2].downloaded_bytes, kMiB);
  // The division drops the partial MiB: from 0 to 3.5 MiB gives 2 + 3 = 5 events, and from 5 MiB
  // to a little over 6 MiB gives 2 + 1 = 3.
  EXPECT_EQ(events.size(), 2 + (size - start) / kMiB) << "the first, one a MiB, the final";
}

}  // namespace

TEST(KokoroArchive, ACutDownloadResumesWithARangeAndAppends) {
  World w;
  const fs::path stage = w.tmp / "stage";
  stage_model(stage, 6 * kMiB);
  const std::string archive = tar_bz2(stage, kModel);
  // The cut at 5 MiB has to fall inside the archive with a good part still to come. Otherwise the
  // first attempt would not be truncated and the resume would have little to append.
  ASSERT_GT(archive.size(), 5 * kMiB + kMiB / 2);
  w.publish(archive);
  {
    std::lock_guard lock(w.publisher.mutex);
    w.publisher.mode = Publisher::Mode::CutAfter;
    w.publisher.cut = 5 * kMiB;
  }
  auto cut = w.download();
  ASSERT_TRUE(cut.back().error.has_value());
  EXPECT_TRUE(cut.back().error->starts_with("chunk: ")) << *cut.back().error;
  EXPECT_EQ(fs::file_size(w.part()), 5 * kMiB) << "the partial archive stays for the next attempt";
  EXPECT_FALSE(w.manager->is_downloading(TtsEngine::Kokoro));

  w.script(Publisher::Mode::Honour);
  auto resumed = w.download();
  EXPECT_EQ(w.publisher.seen_ranges().back(), "bytes=5242880-");
  // The first event of the resumed job starts at the partial file's size, and its total is the
  // whole archive, not just the bytes still to come.
  EXPECT_EQ(resumed.front(), pr::progress("tts:kokoro", 5'242'880, archive.size()));
  EXPECT_EQ(resumed.back(), pr::terminal_ok("tts:kokoro", w.model_dir()));
  expect_once_per_mib(resumed, 5 * kMiB, archive.size());
  expect_model_unpacked(w, stage);
}

TEST(KokoroArchive, AServerIgnoringTheRangeStartsTheFileOver) {
  World w;
  // Sets the same variable that `World` has set, and is restored first because it is declared
  // later. The request now goes to /moved, so the Range header has to survive the redirect to be
  // recorded.
  ScopedEnv moved{tts::kKokoroArchiveSetting, w.publisher.server.url("/moved")};
  const fs::path stage = w.tmp / "stage";
  stage_model(stage, 3 * kMiB + kMiB / 2);
  const std::string archive = tar_bz2(stage, kModel);
  w.publish(archive);
  w.script(Publisher::Mode::IgnoreRange);
  // These 2 MiB are not the beginning of the archive. If the client appended the full answer to
  // them, the result would not unpack, so a good model shows that the file was started over.
  write_file(w.part(), random_bytes(2 * kMiB, 3));
  auto events = w.download();
  EXPECT_EQ(w.publisher.seen_ranges(), (std::vector<std::optional<std::string>>{"bytes=2097152-"}))
      << "the redirect is followed";
  // The 200 in place of a 206 means the body starts at byte 0, so the count starts at 0 although 2
  // MiB were on disk.
  EXPECT_EQ(events.front(), pr::progress("tts:kokoro", 0, archive.size()));
  EXPECT_EQ(events.back(), pr::terminal_ok("tts:kokoro", w.model_dir()));
  expect_once_per_mib(events, 0, archive.size());
  expect_model_unpacked(w, stage);
}

TEST(KokoroArchive, A416IsCompleteOnlyWhenItsTotalIsThePartialsSize) {
  struct Case {
    const char* what;
    std::string junk;  // after the archive in the partial file
    std::size_t requests;
  };
  // With an archive of N bytes, the first row's partial is N long and equals the total in the 416,
  // so it is taken as complete. The second is N + 4 long, differs from the total, and costs a
  // second request.
  const Case cases[] = {{"the whole archive", "", 1}, {"longer than the published file", "junk", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each row, so the model unpacked for the first does not make the second
    // count as already downloaded.
    World w;
    const fs::path stage = w.tmp / "stage";
    stage_model(stage, 1000);
    const std::string archive = tar_bz2(stage, kModel);
    w.publish(archive);
    {
      std::lock_guard lock(w.publisher.mutex);
      w.publisher.mode = Publisher::Mode::Answer416;
      w.publisher.total_416 = archive.size();
    }
    write_file(w.part(), archive + c.junk);
    auto events = w.download();
    EXPECT_EQ(events.back(), pr::terminal_ok("tts:kokoro", w.model_dir()));
    const auto ranges = w.publisher.seen_ranges();
    ASSERT_EQ(ranges.size(), c.requests);
    EXPECT_EQ(ranges[0], "bytes=" + std::to_string(archive.size() + c.junk.size()) + "-");
    if (c.requests == 2) {
      EXPECT_EQ(ranges[1], std::nullopt) << "the partial is discarded and the download starts from zero";
      EXPECT_EQ(events.front(), pr::progress("tts:kokoro", 0, archive.size()));
    } else {
      // No bytes are fetched, so there is no progress to report and the final event is the only
      // one.
      EXPECT_EQ(events.size(), 1u) << "unpacked at once";
    }
    expect_model_unpacked(w, stage);
  }
}

TEST(KokoroArchive, FailuresEndTheJobAndLeaveNoArchiveThatCannotBeUnpacked) {
  struct Case {
    const char* what;
    Publisher::Mode mode;
    int status;
    bool partial;              // a partial archive is there first
    std::string body;          // published; empty: a good archive without tokens.txt
    std::string error_prefix;  // of the final event's error
    bool partial_after;
    bool file_at_scratch = false;  // a file where the scratch folder goes
  };
  // The row "416 with nothing kept" has no partial file to compare with the answer, so it has to
  // fail like other HTTP errors. In the Status rows the body "x" is never sent, because the
  // publisher answers "refused".
  const Case cases[] = {
      {"404", Publisher::Mode::Status, 404, false, "x", "archive HTTP 404 Not Found", false},
      {"503 keeps the partial", Publisher::Mode::Status, 503, true, "x", "archive HTTP 503 Service Unavailable", true},
      {"416 with nothing kept", Publisher::Mode::Status, 416, false, "x", "archive HTTP 416 Range Not Satisfiable", false},
      {"not an archive", Publisher::Mode::Honour, 0, false, "no bzip2 here", "open archive: ", false},
      {"a required entry missing", Publisher::Mode::Honour, 0, false, "",
       "archive extracted but expected files missing under ", false},
      {"no scratch folder", Publisher::Mode::Honour, 0, false, "x", "mkdir scratch: ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::string body = c.body;
    // Stands for the row whose archive is sound but incomplete: it downloads and unpacks, and
    // fails only at the check for the expected files.
    if (body.empty()) {
      stage_model(w.tmp / "stage", 1000, false);
      body = tar_bz2(w.tmp / "stage", kModel);
    }
    w.publish(body);
    {
      std::lock_guard lock(w.publisher.mutex);
      w.publisher.mode = c.mode;
      w.publisher.status = c.status;
    }
    if (c.partial) write_file(w.part(), "kept");
    // A plain file at the folder's path makes creating the folder fail. `fs::exists` on a path
    // below a plain file is simply false, so the last check of the loop holds for this row too.
    if (c.file_at_scratch) write_file(w.scratch(), "in the way");
    testing::internal::CaptureStderr();
    auto events = w.download();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(events.back().error.has_value());
    EXPECT_TRUE(events.back().error->starts_with(c.error_prefix)) << *events.back().error;
    EXPECT_EQ(events.back(), pr::terminal_err("tts:kokoro", *events.back().error));
    // The capture ends as soon as the final event has been received, so this also requires the log
    // line to be written before that event is sent.
    EXPECT_NE(err.find("[tts] Kokoro model download failed: " + *events.back().error), std::string::npos) << err;
    EXPECT_EQ(fs::exists(w.part()), c.partial_after);
  }
}

TEST(KokoroArchive, ResumedAttemptsTogetherStopAtTheLimitAndDiscardThePartial) {
  World w;
  // The limit applies to the partial file and the new bytes together: 3 MiB from the first attempt
  // leave room for 1 MiB. A limit counted for each attempt alone would let the file grow to 7 MiB.
  ScopedEnv limit{tts::kKokoroArchiveLimitSetting, std::to_string(4 * kMiB)};
  w.publish(random_bytes(3 * kMiB, 5));
  {
    std::lock_guard lock(w.publisher.mutex);
    w.publisher.mode = Publisher::Mode::CutAfter;
    // The cut equals the size of the body, so all the bytes arrive and the dropped connection
    // alone makes the attempt fail.
    w.publisher.cut = 3 * kMiB;
  }
  auto first = w.download();
  ASSERT_TRUE(first.back().error.has_value());
  EXPECT_TRUE(first.back().error->starts_with("chunk: ")) << *first.back().error;
  ASSERT_EQ(fs::file_size(w.part()), 3 * kMiB);

  {
    std::lock_guard lock(w.publisher.mutex);
    w.publisher.mode = Publisher::Mode::Endless;
    // Far more than the 1 MiB still allowed, so the client has to stop by itself well before the
    // server runs out.
    w.publisher.cut = 16 * kMiB;
  }
  auto second = w.download();
  EXPECT_EQ(w.publisher.seen_ranges().back(), "bytes=3145728-");
  ASSERT_TRUE(second.back().error.has_value());
  EXPECT_EQ(*second.back().error, "chunk: the archive is larger than 4194304 bytes");
  for (const auto& e : second) EXPECT_LE(e.downloaded_bytes, 4 * kMiB);
  EXPECT_TRUE(!fs::exists(w.part()) || fs::file_size(w.part()) == 0) << "the next attempt starts from zero";
  EXPECT_FALSE(fs::exists(w.model_dir()));
}

TEST(KokoroArchive, AnEntryOpenToAllUnpacksWritableOnlyByItsOwner) {
  World w;
  const fs::path stage = w.tmp / "stage";
  stage_model(stage, 1000);
  // The empty entry is the model folder itself. tar records these 0777 modes, so the archive asks
  // for write access for everybody.
  for (const char* entry : {"", "/model.onnx", "/espeak-ng-data", "/espeak-ng-data/phontab"})
    fs::permissions(stage / (std::string(kModel) + entry), fs::perms::all);
  w.publish(tar_bz2(stage, kModel));
  // Not even a mask that lets everything through opens the model to others.
  std::vector<ProgressPayload> events;
  {
    // The umask belongs to the whole process, so it also covers work the manager does on other
    // threads. With 0 it masks nothing, so the unpacking itself has to drop the bits. The old mask
    // returns once the download is over.
    korvelith_testing::ScopedUmask open_to_all(0);
    events = w.download();
  }
  ASSERT_EQ(events.back(), pr::terminal_ok("tts:kokoro", w.model_dir()));
  // Keeps just the two write bits of group and others: mode 0755 gives 0, mode 0777 gives 18,
  // which is octal 022. `symlink_status` reads a link's own mode instead of its target's.
  auto others_write = [](const fs::path& p) {
    return static_cast<int>(fs::symlink_status(p).permissions() & (fs::perms::group_write | fs::perms::others_write));
  };
  // The iterator below visits what is in the folder but not the folder itself, so that is checked
  // here.
  EXPECT_EQ(others_write(w.model_dir()), 0);
  for (const auto& e : fs::recursive_directory_iterator(w.model_dir())) EXPECT_EQ(others_write(e.path()), 0) << e.path();
}

TEST(KokoroArchive, HostileEntriesWriteNothingOutsideAndFailTheExtraction) {
  World w;
  const fs::path outside = w.tmp / "outside";
  write_file(outside / "file", "mine");
  const std::string out = outside.string();
  // Each row: what tar archives after a good model folder, and how it renames it. The
  // rows' names all end in "escaped", so a file of that name anywhere is a write that got
  // through.
  const std::string model = kModel;
  // Builds one rename option for tar. The flag r applies it to entry names and h to hard-link
  // targets. Using | as the delimiter lets paths keep their slashes, and the closing space lets
  // several options be joined by plain concatenation.
  auto as = [](const std::string& flags, const std::string& from, const std::string& to) {
    return "--transform='flags=" + flags + ";s|^" + from + "$|" + to + "|' ";
  };
  struct Case {
    const char* what;
    std::string args;
  };
  // Order matters in the two link rows. The symbolic link is archived before the file that is
  // named beneath it, so a plain unpacker would follow it into `outside`. The hard link comes
  // after "evil", the entry it refers to, and only its target is rewritten.
  const Case cases[] = {
      {"a name climbing out", as("r", "evil", "../../../escaped") + "evil"},
      {"an absolute name", as("r", "evil", out + "/escaped") + "evil"},
      {"a file through a link out",
       as("r", "lnk-out", model + "/lnk") + as("r", "evil", model + "/lnk/escaped") + "lnk-out evil"},
      {"a hard link out",
       as("r", "evil", model + "/evil") + as("r", "hard", model + "/escaped") +
           as("h", "evil", "../../../outside/file") + "evil hard"},
      {"an entry beside the model folder", as("r", "evil", "elsewhere/escaped") + "evil"},
  };
  const fs::path stage = w.tmp / "stage";
  stage_model(stage, 1000);
  write_file(stage / "evil", "evil");
  // Two names for one file make tar store the second as a hard link to the first, so the archive
  // gets a link entry whose target can be renamed.
  fs::create_hard_link(stage / "evil", stage / "hard");
  fs::create_directory_symlink(outside, stage / "lnk-out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string args = model + " " + c.args;
    w.publish(tar_bz2(stage, args));
    auto events = w.download();
    ASSERT_TRUE(events.back().error.has_value());
    EXPECT_TRUE(events.back().error->starts_with("extract archive: ")) << *events.back().error;
    // A write through a link would change this text, while a mere hard link would leave it as it
    // is. The link count below covers that second case.
    EXPECT_EQ(korvelith_testing::read_file(outside / "file"), "mine");
    struct stat st {};
    ASSERT_EQ(::stat((outside / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "no hard link to a file outside";
    // Walks the whole temporary folder, `outside` and the stage included. The staged sources have
    // other names, so they cannot match, and the iterator does not enter linked folders by
    // default.
    for (const auto& e : fs::recursive_directory_iterator(w.tmp.path()))
      EXPECT_NE(e.path().filename(), "escaped") << e.path();
    // The rows share one home, so a partial file left here would also make the next row resume in
    // the middle of a different archive.
    EXPECT_FALSE(fs::exists(w.part())) << "no partial archive is left to fail the same way again";
    EXPECT_FALSE(fs::exists(w.model_dir())) << "nothing of a refused archive becomes the model";
  }
}

TEST(TtsDownloads, OneTaskPerEngineListedUntilJustBeforeItsFinalEvent) {
  World w;
  // Complete already: one final success, no task, no request.
  for (auto entry : korvelith_speech::paths::engine_files(TtsEngine::Kokoro).required)
    write_file(w.model_dir() / std::string(entry), "x");
  auto done = w.download();
  EXPECT_EQ(done, (std::vector<ProgressPayload>{pr::terminal_ok("tts:kokoro", w.model_dir())}));
  EXPECT_EQ(w.publisher.server.request_count(), 0u);
  EXPECT_FALSE(w.manager->is_downloading(TtsEngine::Kokoro));
  // Without this the next start would find the model complete and never reach the publisher.
  fs::remove_all(w.model_dir());

  const fs::path stage = w.tmp / "stage";
  stage_model(stage, 1000);
  w.publish(tar_bz2(stage, kModel));
  w.script(Publisher::Mode::Hold);
  auto started = w.manager->start_download(TtsEngine::Kokoro, w.sink);
  ASSERT_TRUE(started && *started);
  // Once the request is at the publisher, the job is in flight and stays so until the release. No
  // answer has been sent yet, so an event found in the queue below could only come from the
  // duplicate start.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return w.publisher.server.request_count() == 1; }));
  testing::internal::CaptureStderr();
  auto again = w.manager->start_download(TtsEngine::Kokoro, w.sink);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_NE(err.find("[tts] Kokoro download already in flight; ignoring duplicate request"), std::string::npos) << err;
  EXPECT_FALSE(w.sub.try_recv()) << "a duplicate sends nothing";
  EXPECT_TRUE(w.manager->is_downloading(TtsEngine::Kokoro));
  EXPECT_FALSE(w.manager->is_downloading(TtsEngine::Fish));
  // The answer is still held back, so the row shows 0 bytes and no known total.
  EXPECT_EQ(w.manager->active_downloads(),
            (std::vector<korvelith_core::hf::ActiveDownloadInfo>{{"tts:kokoro", "tts", kModel, 0, std::nullopt}}));

  w.publisher.release();
  auto events = w.until_done();
  EXPECT_EQ(events.back(), pr::terminal_ok("tts:kokoro", w.model_dir()));
  EXPECT_FALSE(w.manager->is_downloading(TtsEngine::Kokoro)) << "off the table before the final event";
  EXPECT_TRUE(w.manager->active_downloads().empty());
}

TEST(TtsDownloads, PrefetchEnginesDownloadThroughTheSidecarAndAreCheckedAfterwards) {
  struct Case {
    TtsEngine engine;
    std::string script;  // prefetch.script of the stand-in
    std::optional<std::string> error;
  };
  World w;
  const fs::path source = w.tmp / "source";
  ScopedEnv from{"KORVELITH_STANDIN_PREFETCH_FROM", source.string()};
  // Written before the loop, which skips entries that already exist. A required entry that is a
  // folder holding this file is thus left alone, as are entries the two engines share.
  write_file(source / "audio_tokenizer/model.safetensors", "weights");
  for (auto engine : {TtsEngine::Fish, TtsEngine::Breeze})
    for (auto entry : korvelith_speech::paths::engine_files(engine).required)
      if (!fs::exists(source / std::string(entry))) write_file(source / std::string(entry), "weights");
  // The folder depends on HOME, so it is looked up after `World` has set it.
  const fs::path breeze = *korvelith_speech::paths::model_dir(TtsEngine::Breeze);
  const Case cases[] = {
      {TtsEngine::Fish, "", std::nullopt},
      {TtsEngine::Breeze, "skip tokenizer_config.json\n",
       "prefetch exited 0 but expected files missing under " + breeze.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine.id()));
    write_file(source / "prefetch.script", c.script);
    const fs::path dir = *korvelith_speech::paths::model_dir(c.engine);
    auto events = w.download(c.engine);
    const std::string job = tts::job_id(c.engine);
    EXPECT_EQ(events.front(), pr::progress(job, 0, 0));
    ASSERT_GE(events.size(), 3u) << "the first, the sidecar's progress, the final";
    // The event just before the final one has to show bytes, so the sidecar's own reports reached
    // the broadcast and not just the opening event with 0.
    EXPECT_GT(events[events.size() - 2].downloaded_bytes, 0u);
    EXPECT_EQ(events.back(), c.error ? pr::terminal_err(job, *c.error) : pr::terminal_ok(job, dir));
    EXPECT_TRUE(korvelith_testing::processes_naming(dir.string()).empty()) << "the prefetch process is gone";
    EXPECT_FALSE(w.manager->is_downloading(c.engine));
  }
}
