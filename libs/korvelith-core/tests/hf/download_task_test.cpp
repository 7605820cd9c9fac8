// One run of a download job against a loopback server that serves a file with an entity
// tag and ranges, and cuts, stalls or refuses as a test asks.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/http_connections.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "hf/writeback.hpp"

namespace {

namespace fs = std::filesystem;
namespace hf = korvelith_core::hf;
namespace rt = korvelith_core::rt;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;

// A file server: Range with a strong If-Range, cuts at chosen offsets (each once), a
// stall, a 503 the first `fail_first` times.
struct FileServer {
  std::string content;
  std::string etag = "\"v1\"";  // empty: answers carry no ETag
  std::mutex mutex;
  std::set<std::uint64_t> cuts;
  std::vector<std::string> ranges;  // the Range header of every request ("" for none)
  int fail_first = 0;
  std::optional<int> refuse;  // answer every request so, with an entity tag of its own
  bool stall = false;
  std::uint64_t stall_at = 1000;  // where a stalled answer stops sending
  bool misplaced_once = false;  // the next ranged answer starts at byte 0 while saying 206
  std::uint64_t served = 0;
  bool stalled = false;  // a stalled answer has sent all it sends
  std::condition_variable stalled_cv;

  // Waits until a stalled answer has sent its bytes, for `limit` at most.
  bool wait_stalled(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return stalled_cv.wait_for(lock, limit, [&] { return stalled; });
  }

  void handle(const HttpRequest& req, HttpExchange& ex) {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> cut;
    bool stalling;
    {
      std::lock_guard lock(mutex);
      ranges.push_back(req.header("range").value_or(""));
      if (fail_first > 0) {
        --fail_first;
        ex.respond(503, "busy", {{"ETag", "\"error-page\""}});
        return;
      }
      if (refuse) {
        ex.respond(*refuse, "no", {{"ETag", "\"error-page\""}});
        return;
      }
      auto range = req.header("range");
      auto if_range = req.header("if-range");
      if (range && (!if_range || *if_range == etag)) start = std::stoull(range->substr(6));
      if (start >= content.size() && range) {
        ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(content.size())}});
        return;
      }
      for (auto c : cuts)
        if (c > start) {
          cut = c;
          cuts.erase(c);
          break;
        }
      stalling = stall;
      if (start && misplaced_once) {
        misplaced_once = false;
        ex.respond(206, content.substr(0, 4096),
                   {{"ETag", etag}, {"Content-Range", "bytes 0-4095/" + std::to_string(content.size())}});
        return;
      }
    }
    std::ostringstream head;
    head << "HTTP/1.1 " << (start ? "206 Partial Content" : "200 OK") << "\r\n";
    if (!etag.empty()) head << "ETag: " << etag << "\r\n";
    head << "Content-Length: " << content.size() - start << "\r\n";
    if (start) head << "Content-Range: bytes " << start << "-" << content.size() - 1 << "/" << content.size() << "\r\n";
    head << "\r\n";
    ex.send_raw(head.str());
    if (stalling) {
      for (std::uint64_t at = start; at < stall_at; at += 65536)
        if (!ex.send_raw(std::string_view(content).substr(at, std::min<std::uint64_t>(65536, stall_at - at)))) return;
      {
        std::lock_guard lock(mutex);
        stalled = true;
      }
      stalled_cv.notify_all();
      ex.pause(std::chrono::seconds(60));
      return;
    }
    std::uint64_t end = cut ? *cut : content.size();
    for (std::uint64_t at = start; at < end; at += 65536) {
      auto n = std::min<std::uint64_t>(65536, end - at);
      if (!ex.send_raw(std::string_view(content).substr(at, n))) return;
      std::lock_guard lock(mutex);
      served += n;
    }
    if (cut) ex.drop();
  }
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DownloadRun : public ::testing::Test {
 protected:
  DownloadRun()
      : env("HOME", home.path().string()),
        server([this](const HttpRequest& r, HttpExchange& e) { files.handle(r, e); }) {
    dir = home / ".config/korvelith/models/o/n";
    fs::create_directories(dir);
    dest = dir / "m.gguf";
    part = dest.string() + ".part";
    files.content = random_bytes(3 << 20, 7);
  }

  hf::ProgressPayload run(hf::DownloadControl control = {}, std::chrono::milliseconds pause_after = {},
                          std::chrono::seconds stall_limit = std::chrono::seconds(2)) {
    auto state = hf::new_state();
    hf::ActiveDownload entry;
    entry.job_id = hf::new_job_id();
    entry.repo = "o/n";
    entry.file = "m.gguf";
    entry.control = control;
    hf::register_or_running(*state, entry);
    hf::DownloadSource source;
    source.url = server.url("/o/n/resolve/main/m.gguf");
    source.options.low_speed_time = stall_limit;
    source.options.max_body_bytes.reset();  // as for every model file
    auto sender = hf::new_progress_sink();
    auto sub = sender.subscribe();
    if (pause_after.count())
      rt::spawn("pause", [](hf::DownloadControl c, std::chrono::milliseconds d) -> rt::Task<void> {
        co_await rt::sleep_for(d);
        c.pause();
      }(control, pause_after));
    auto started = std::chrono::steady_clock::now();
    auto result = rt::block_on(hf::run_download(source, part, entry.job_id, state, control, sender));
    elapsed = std::chrono::steady_clock::now() - started;
    auto last = hf::finish_job(result, dest, part, entry.job_id, *state, control);
    while (auto p = sub.try_recv()) progress.push_back(*p);
    return last;
  }

  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv env;
  FileServer files;
  HttpTestServer server;
  fs::path dir, dest, part;
  std::vector<hf::ProgressPayload> progress;
  std::chrono::steady_clock::duration elapsed{};
};

TEST_F(DownloadRun, SurvivesFiveCutsAndJoinsTheSameFile) {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<std::uint64_t> at(1, files.content.size() - 1);
  while (files.cuts.size() < 5) files.cuts.insert(at(gen));
  auto last = run();
  ASSERT_TRUE(last.done) << last.error.value_or("");
  EXPECT_FALSE(last.error) << *last.error;
  EXPECT_EQ(last.dest, dest.string());
  EXPECT_TRUE(slurp(dest) == files.content);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(part.string() + ".etag"));
  EXPECT_EQ(files.served, files.content.size());  // nothing fetched twice
  EXPECT_EQ(files.ranges.front(), "");
  EXPECT_GE(files.ranges.size(), 6u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().total_bytes, files.content.size());
}

TEST_F(DownloadRun, AnotherVersionRestartsFromZero) {
  korvelith_testing::write_file(part, files.content.substr(0, 1000));
  korvelith_testing::write_file(part.string() + ".etag", "\"old\"");
  auto last = run();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
  EXPECT_EQ(files.ranges.front(), "bytes=1000-");
}

TEST_F(DownloadRun, ARewriteWithoutATagDropsTheOldOne) {
  korvelith_testing::write_file(part, files.content.substr(0, 1000));
  korvelith_testing::write_file(part.string() + ".etag", "\"old\"");
  files.etag.clear();
  files.cuts = {5000};
  auto last = run();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
  // The bytes after the cut belong to an unnamed version: no resume may lean on "old".
  ASSERT_EQ(files.ranges.size(), 2u);
  EXPECT_EQ(files.ranges[0], "bytes=1000-");
  EXPECT_EQ(files.ranges[1], "");
  EXPECT_FALSE(fs::exists(part.string() + ".etag"));
}

TEST_F(DownloadRun, CompletePartialIsTakenOnlyAtTheServersLength) {
  korvelith_testing::write_file(part, files.content);
  korvelith_testing::write_file(part.string() + ".etag", files.etag);
  auto last = run();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_EQ(files.served, 0u);

  // Longer than the server's file: dropped and fetched again.
  korvelith_testing::write_file(part, files.content + "extra");
  korvelith_testing::write_file(part.string() + ".etag", files.etag);
  last = run();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
}

TEST_F(DownloadRun, OnlyAnAnswerWhoseBytesAreKeptRecordsItsTag) {
  korvelith_testing::write_file(part, files.content.substr(0, 1000));
  korvelith_testing::write_file(part.string() + ".etag", files.etag);
  files.refuse = 404;
  auto last = run();
  EXPECT_EQ(last.error, "http: download: HTTP 404 Not Found");
  EXPECT_EQ(korvelith_testing::read_file(part.string() + ".etag"), files.etag);
  EXPECT_EQ(hf::part_len(part), 1000u);

  // After a 503 with a tag of its own the partial file is still continued.
  files.refuse.reset();
  files.fail_first = 1;
  last = run();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
  EXPECT_EQ(files.ranges.back(), "bytes=1000-");
  EXPECT_EQ(files.served, files.content.size() - 1000);
}

TEST_F(DownloadRun, ARangeAnswerFromElsewhereIsNotAppended) {
  korvelith_testing::write_file(part, files.content.substr(0, 1000));
  korvelith_testing::write_file(part.string() + ".etag", files.etag);
  files.misplaced_once = true;
  auto last = run();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
  ASSERT_EQ(files.ranges.size(), 2u);
  EXPECT_EQ(files.ranges[1], "bytes=1000-");
}

TEST_F(DownloadRun, GivesUpAfterFourFailuresInARowKeepingThePartial) {
  files.fail_first = 10;
  korvelith_testing::write_file(part, "abc");
  korvelith_testing::write_file(part.string() + ".etag", files.etag);
  auto last = run();
  EXPECT_TRUE(last.paused);
  EXPECT_FALSE(last.done);
  EXPECT_EQ(last.error, "stopped after 4 attempts: HTTP 503 Service Unavailable");
  EXPECT_EQ(files.ranges.size(), 4u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(6500));  // 1 s + 2 s + 4 s of waiting
  EXPECT_TRUE(fs::exists(part));
}

TEST_F(DownloadRun, PauseEndsAStalledConnectionPromptly) {
  files.stall = true;
  hf::DownloadControl control;
  // With no stall limit only the pause can end the 60 s stall before it is over.
  auto last = run(control, std::chrono::milliseconds(500), std::chrono::seconds(0));
  EXPECT_TRUE(last.paused);
  EXPECT_FALSE(last.error);
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_EQ(hf::part_len(part), 1000u);
  EXPECT_TRUE(fs::exists(part.string() + ".etag"));
}

TEST_F(DownloadRun, StalledConnectionIsATransientFailure) {
  files.stall = true;
  files.cuts.clear();
  std::thread unstall([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::lock_guard lock(files.mutex);
    files.stall = false;
  });
  auto last = run();
  unstall.join();
  ASSERT_TRUE(last.dest) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
}

TEST_F(DownloadRun, CancelRemovesBothFiles) {
  files.stall = true;
  hf::DownloadControl control;
  rt::spawn("cancel", [](hf::DownloadControl c) -> rt::Task<void> {
    co_await rt::sleep_for(std::chrono::milliseconds(500));
    c.cancel();
  }(control));
  auto last = run(control);
  EXPECT_TRUE(last.cancelled);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(part.string() + ".etag"));
}

// Past the step at which written bytes are handed to the disk, a cut or a pause while a
// write may be in flight still leaves the partial file exactly as long as counted.
TEST_F(DownloadRun, LargeFilesSurviveCutsAndPausesAcrossWritebackSteps) {
  files.content = random_bytes(20 << 20, 11);
  files.cuts = {(9 << 20) + 12345, (17 << 20) + 1};
  auto last = run();
  ASSERT_TRUE(last.done) << last.error.value_or("");
  EXPECT_TRUE(slurp(dest) == files.content);
  EXPECT_EQ(files.served, files.content.size());
  ASSERT_EQ(files.ranges.size(), 3u);
  EXPECT_EQ(files.ranges[1], "bytes=" + std::to_string((9 << 20) + 12345) + "-");

  fs::remove(dest);
  files.ranges.clear();
  files.served = 0;
  files.stall = true;
  files.stall_at = (18 << 20) + 777;
  hf::DownloadControl control;
  // The pause comes once the stalled answer's bytes are all sent and on the disk, however
  // slow the disk: the write-back steps before it are done by then.
  std::thread pauser([&] {
    const bool sent = files.wait_stalled(std::chrono::seconds(120));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sent && hf::part_len(part) < files.stall_at && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    control.pause();
  });
  last = run(control, {}, std::chrono::seconds(0));
  pauser.join();
  ASSERT_TRUE(last.paused) << last.error.value_or("");
  EXPECT_FALSE(last.error) << *last.error;
  EXPECT_EQ(files.ranges.size(), 1u) << "paused in the middle of one answer";
  EXPECT_EQ(last.downloaded_bytes, files.stall_at);
  const std::string partial = slurp(part);
  EXPECT_EQ(partial.size(), files.stall_at);
  EXPECT_TRUE(partial == files.content.substr(0, files.stall_at));
}

// Where the file system cannot hand ranges of the file to the disk, the download goes on
// and leaves the file to the sync at the end, saying so once; any other failure to write
// out ends it.
std::atomic<int> range_calls{0};
std::atomic<int> range_errno{0};
int refusing_sync_range(int, off_t, off_t, unsigned int) {
  ++range_calls;
  errno = range_errno.load();
  return -1;
}

TEST_F(DownloadRun, AFileSystemWithoutRangedWriteOutLeavesTheFileToTheFinalSync) {
  struct Case {
    int err;
    bool done;
  };
  const Case cases[] = {{ENOSYS, true}, {EOPNOTSUPP, true}, {EINVAL, true}, {EIO, false}};
  files.content = random_bytes(20 << 20, 17);
  const auto real = hf::detail::sync_range;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    range_calls = 0;
    range_errno = c.err;
    hf::detail::sync_range = refusing_sync_range;
    testing::internal::CaptureStderr();
    auto last = run();
    const std::string log = testing::internal::GetCapturedStderr();
    hf::detail::sync_range = real;
    const auto said = [&log](std::string_view text) {
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    const std::string turned_off =
        "[korvelith.hf] ranged write-out unavailable here (" + korvelith_core::fsguard::errno_text(c.err) + ")";
    if (c.done) {
      ASSERT_TRUE(last.done) << last.error.value_or("");
      EXPECT_TRUE(slurp(dest) == files.content);
      EXPECT_EQ(range_calls.load(), 1) << "tried once, then left alone";
      EXPECT_EQ(said(turned_off), 1u) << "said once: " << log;
    } else {
      EXPECT_EQ(said("ranged write-out unavailable"), 0u) << log;
      ASSERT_TRUE(last.error);
      EXPECT_TRUE(last.error->starts_with("io: flush: ")) << *last.error;
      EXPECT_FALSE(fs::exists(dest));
    }
    fs::remove(dest);
    fs::remove(part);
    fs::remove(part.string() + ".etag");
    files.ranges.clear();
  }
}

// Puts a stand-in for the flush in place for one scope.
struct FlushStandIn {
  explicit FlushStandIn(hf::detail::FlushFn standin) : real(hf::detail::flush_file) {
    hf::detail::flush_file = standin;
  }
  ~FlushStandIn() { hf::detail::flush_file = real; }
  FlushStandIn(const FlushStandIn&) = delete;
  FlushStandIn& operator=(const FlushStandIn&) = delete;
  hf::detail::FlushFn real;
};

// A large file is made durable in steps while it arrives, the writes going on beside each
// flush, and still comes whole through a cut past the first step; a flush the disk fails
// ends the download with its error and the file never gets its final name.
std::atomic<int> flush_calls{0};
std::atomic<int> flush_errno{0};
int counting_flush(int fd) {
  ++flush_calls;
  if (flush_errno.load() == 0) return ::fdatasync(fd);
  errno = flush_errno.load();
  return -1;
}

TEST_F(DownloadRun, LargeFilesAreFlushedInStepsAndAFailedFlushEndsTheDownload) {
  files.content = random_bytes(20 << 20, 19);
  flush_calls = 0;
  flush_errno = 0;
  FlushStandIn standin(counting_flush);
  files.cuts = {(9 << 20) + 5};
  auto last = run();
  ASSERT_TRUE(last.done) << last.error.value_or("");
  ASSERT_FALSE(last.error) << *last.error;
  EXPECT_TRUE(slurp(dest) == files.content);
  EXPECT_EQ(files.ranges.size(), 2u);
  EXPECT_GE(flush_calls.load(), 1) << "flushed while the file came";
  fs::remove(dest);
  files.ranges.clear();

  flush_calls = 0;
  flush_errno = EIO;
  last = run();
  flush_errno = 0;
  ASSERT_TRUE(last.error);
  EXPECT_TRUE(last.error->starts_with("io: flush: ")) << *last.error;
  EXPECT_EQ(flush_calls.load(), 1) << "the first failure ends it";
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(files.ranges.size(), 1u) << "a failed flush is not tried again";
}

// A flush that the disk is slow to fail: it holds on until the file is `slow_flush_until`
// long, so every write before that has gone on beside it, lingers a little more and then
// fails with EIO. `slow_flush_over` says that it has returned.
std::atomic<std::uint64_t> slow_flush_until{0};
std::atomic<bool> slow_flush_over{false};
int slow_failing_flush(int fd) {
  ++flush_calls;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st {};
  while (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < slow_flush_until.load() &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  slow_flush_over = true;
  errno = EIO;
  return -1;
}

// Whichever way a try ends while a flush still runs, the end waits for that flush: its
// failure is the download's (a file that has all its bytes is not synced, renamed and
// reported done over it), and no flush is left holding the file once the job is over.
// A refused write's own error is the one told. RLIMIT_FSIZE refuses writes even to root;
// with SIGXFSZ ignored the write fails with EFBIG instead of killing us.
TEST_F(DownloadRun, EveryEndOfATryWaitsForTheFlushInFlight) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::optional<std::uint64_t> cut;
    std::optional<rlim_t> file_limit;
    const char* error;
  };
  constexpr std::uint64_t kEnd = (19 << 20) / 2;  // past the first flush's start, before a second
  const Case cases[] = {
      {"the answer ends", kEnd, std::nullopt, std::nullopt, "io: flush: "},
      {"the answer is cut", 20 << 20, kEnd, std::nullopt, "io: flush: "},
      {"a write is refused", 20 << 20, std::nullopt, kEnd + 4321, "io: write: "},
  };
  FlushStandIn standin(slow_failing_flush);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.content = random_bytes(c.size, 23);
    files.cuts.clear();
    if (c.cut) files.cuts = {*c.cut};
    files.ranges.clear();
    flush_calls = 0;
    slow_flush_over = false;
    slow_flush_until = c.file_limit ? *c.file_limit : c.cut.value_or(c.size);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    if (c.file_limit) limit.rlim_cur = *c.file_limit;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const bool limited = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    auto last = limited ? run() : hf::ProgressPayload{};
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(limited);
    EXPECT_TRUE(slow_flush_over.load()) << "the job ended while its flush still ran";
    EXPECT_TRUE(last.error && last.error->starts_with(c.error)) << last.error.value_or("reported done");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(flush_calls.load(), 1);
    EXPECT_EQ(files.ranges.size(), 1u) << "not tried again";
    fs::remove(dest);
    fs::remove(part);
    fs::remove(part.string() + ".etag");
  }
}

// A write the file system refuses ends the download with it, and the partial file holds
// exactly the bytes that reached it, each of them the server's. RLIMIT_FSIZE refuses it
// even to root; with SIGXFSZ ignored the write fails with EFBIG instead of killing us.
TEST_F(DownloadRun, AFailedWriteEndsTheDownloadWithItsError) {
  files.content = random_bytes(20 << 20, 13);
  constexpr rlim_t kLimit = (11 << 20) + 4321;
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto last = run();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(last.error);
  EXPECT_TRUE(last.error->starts_with("io: write: ")) << *last.error;
  EXPECT_FALSE(fs::exists(dest));
  const std::string partial = slurp(part);
  EXPECT_EQ(partial.size(), kLimit);
  EXPECT_TRUE(partial == files.content.substr(0, partial.size()));
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.back().downloaded_bytes, partial.size()) << "no byte counted that did not reach the file";
  EXPECT_EQ(files.ranges.size(), 1u) << "a refused write is not tried again";
}

// A file host offers HTTP/2 through ALPN. The model file comes over HTTP/1.1 all the same,
// whole, while a small request of a client that keeps its connections takes HTTP/2 from
// the same server.
TEST_F(DownloadRun, AModelFileComesOverHttp1FromAServerThatOffersHttp2) {
  namespace process = korvelith_core::process;
  namespace http = korvelith_core::http;
  auto identity = korvelith_testing::TlsIdentity::self_signed();
  auto cert = korvelith_testing::write_file(home / "cert.pem", identity.cert_pem);
  auto key = korvelith_testing::write_file(home / "key.pem", identity.key_pem);
  constexpr std::size_t kSize = 3 << 20;
  process::Command cmd("node");
  cmd.arg((korvelith_testing::source_dir() / "libs/korvelith-core/tests/support/h2_file_server.mjs").string())
      .args({cert.string(), key.string(), std::to_string(kSize)})
      .std_in(process::Stdio::Piped)
      .std_out(process::Stdio::Piped)
      .kill_on_drop(true);
  auto node = process::Child::spawn(cmd);
  ASSERT_TRUE(node);
  auto out = node->take_stdout();
  std::string log = korvelith_testing::read_until(out.get(), "\n");
  ASSERT_TRUE(log.starts_with("listening ")) << log;
  const std::string base = "https://127.0.0.1:" + log.substr(10, log.find('\n') - 10);
  log.erase(0, log.find('\n') + 1);

  korvelith_testing::ScopedEnv endpoint(hf::kEndpointSetting, base);
  korvelith_testing::ScopedEnv ca(hf::kCaFileSetting, cert.string());
  auto source = hf::hub_source("o/n", "m.gguf");
  ASSERT_TRUE(source) << source.error();
  auto state = hf::new_state();
  hf::ActiveDownload entry;
  entry.job_id = hf::new_job_id();
  entry.repo = "o/n";
  entry.file = "m.gguf";
  hf::register_or_running(*state, entry);
  auto sender = hf::new_progress_sink();
  auto result = rt::block_on(hf::run_download(*source, part, entry.job_id, state, entry.control, sender));
  auto last = hf::finish_job(result, dest, part, entry.job_id, *state, entry.control);
  ASSERT_FALSE(last.error) << *last.error;
  std::string expected(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) expected[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xff);
  EXPECT_TRUE(slurp(dest) == expected);

  http::Options options;
  options.ca_file = cert;
  auto client = http::Client::create(options);
  ASSERT_TRUE(client);
  auto small = rt::block_on([](std::shared_ptr<http::Client> c, std::string url)
                                -> rt::Task<std::expected<http::Response, http::Error>> {
    auto fetching = c->fetch(http::Request(std::move(url)));
    co_return co_await std::move(fetching);
  }(*client, base + "/api/small"));
  ASSERT_TRUE(small) << small.error().detail;

  auto logged_small = [&] {
    auto at = log.find("GET /api/small");
    return at != std::string::npos && log.find('\n', at) != std::string::npos;
  };
  for (int i = 0; i < 100 && !logged_small(); ++i)
    log += korvelith_testing::read_until(out.get(), "\n", std::chrono::milliseconds(100));
  EXPECT_NE(log.find("GET /o/n/resolve/main/m.gguf 1.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/small 2.0\n"), std::string::npos) << log;
}

}  // namespace
