// One run of a download job: tries with back-off, each continuing the partial file only
// where the server proves the bytes belong to the same version of the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/cancel.hpp"
#include "korvelith_core/channel.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "hf/hub_redirect.hpp"
#include "hf/writeback.hpp"

namespace korvelith_core::hf {

namespace fs = std::filesystem;

detail::SyncRangeFn detail::sync_range = ::sync_file_range;
detail::FlushFn detail::flush_file = ::fdatasync;

namespace {

// How much a download writes before it asks the kernel to start writing that much out.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
// How much a download writes at least between the starts of two flushes of its file. A
// flush starts once the one before has ended: one is nearly always running, and the sync
// at the end has only the bytes written during the last one to do.
constexpr std::uint64_t kFlushStep = std::uint64_t{8} << 20;

constexpr std::string_view kLog = "korvelith.hf";

// A try's end: an outcome, a transient failure (tried again), or a fatal one.
struct TryResult {
  enum class Kind { Outcome, Transient, Fatal };
  Kind kind;
  LoopOutcome outcome;
  std::string text;
  bool progressed = false;  // bytes were written before it failed
};

TryResult transient(std::string text) { return {TryResult::Kind::Transient, {}, std::move(text)}; }
TryResult fatal(std::string text) { return {TryResult::Kind::Fatal, {}, std::move(text)}; }
TryResult outcome(LoopOutcome o) { return {TryResult::Kind::Outcome, std::move(o), {}}; }

std::expected<void, std::string> confine_both(const HfState& state, const fs::path& part) {
  auto text = [](const paths::PathError& e) {
    return e.kind == paths::PathError::Kind::NoHome ? std::string("io: no home dir") : "invalid url: " + e.text;
  };
  auto root = models_root(state);
  if (!root) return std::unexpected(text(root.error()));
  for (const fs::path& p : {part, etag_path(part)})
    if (auto c = paths::confine(*root, p); !c) return std::unexpected(text(c.error()));
  return {};
}

std::optional<std::string> kept_tag(const fs::path& part) {
  auto file = fsguard::open_regular(etag_path(part));
  if (!file) return std::nullopt;
  auto read = fsguard::read_bounded(std::move(*file), kMaxEtagBytes);
  if (!read) return std::nullopt;
  return read_tag(read->bytes, read->truncated);
}

void drop_tag(const fs::path& part) {
  std::error_code ec;
  fs::remove(etag_path(part), ec);
}

// A tag that cannot be written is removed instead: an older one left behind would let a
// later resume splice another version's bytes onto these.
void record_tag(const fs::path& part, std::string_view tag) {
  fsguard::File f(::open(etag_path(part).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  bool ok = f.is_open();
  int err = errno;
  if (ok) {
    ok = ::write(f.fd(), tag.data(), tag.size()) == static_cast<ssize_t>(tag.size());
    err = errno;
  }
  if (ok) return;
  log::line(kLog, "record download etag: " + fsguard::errno_text(err));
  f.close();
  drop_tag(part);
}

// Cancels `token` as soon as a flag is set, so a stalled connection or a slow answer
// does not hold up a pause or a cancel.
rt::Task<void> watch_flags(DownloadControl control, CancelToken token, std::shared_ptr<std::atomic<bool>> over) {
  while (!over->load(std::memory_order_acquire)) {
    if (control.paused() || control.cancelled()) {
      token.cancel();
      co_return;
    }
    co_await rt::sleep_for(std::chrono::milliseconds(50));
  }
}

struct FlagWatch {
  FlagWatch(const DownloadControl& control) : over(std::make_shared<std::atomic<bool>>(false)) {
    rt::spawn("download flag watch", watch_flags(control, token, over));
  }
  ~FlagWatch() {
    over->store(true, std::memory_order_release);
  }
  CancelToken token;
  std::shared_ptr<std::atomic<bool>> over;
};

std::optional<LoopOutcome> flagged(const DownloadControl& control, const fs::path& part, std::uint64_t bytes) {
  if (control.cancelled()) return LoopOutcome{LoopOutcome::Kind::Cancelled, 0, std::nullopt};
  if (control.paused()) return LoopOutcome{LoopOutcome::Kind::Stopped, bytes ? bytes : part_len(part), std::nullopt};
  return std::nullopt;
}

// Writes one answer's pieces to the partial file on the blocking pool, one piece at a
// time and in order, while the next piece arrives: neither the writes nor the syncs hold
// a runtime thread. Beside the writes, one flush at a time makes what is written so far
// durable, so the disk empties its own cache while the rest arrives and the sync at the
// end finds only the last few MiB to do. Every way out of a try settles the write and the
// flush in flight first, so the file holds exactly the bytes counted when a resume
// measures it, and no flush's failure goes unseen.
class PieceWriter {
 public:
  PieceWriter(fsguard::File file, std::uint64_t start) : disk_(std::make_shared<Disk>(std::move(file), start)) {}

  // Hands `piece` over once the write before it is done; that write's failure, if any.
  // A failed write ends the try, so the flush beside it is waited for too: once the try is
  // over nothing holds the file, and a retry or another job may open it afresh.
  rt::Task<std::optional<std::string>> write(std::string piece) {
    auto settling = settle_write();
    if (auto failed = co_await std::move(settling)) {
      auto flushing = settle_flush();
      (void)co_await std::move(flushing);
      co_return failed;
    }
    if (auto failed = flush_if_due()) co_return failed;
    start([piece = std::move(piece)](Disk& disk) -> std::optional<std::string> {
      if (!korvelith_core::atomic_file::write_all(disk.file.fd(), piece))
        return "io: write: " + fsguard::errno_text(errno);
      disk.written += piece.size();
      // The written bytes start going to the disk while the rest arrives, and each step
      // waits for the one before it to be written: the disk writes all along at its own
      // pace, and the sync at the end waits for the last two steps at most, not for a
      // backlog of the whole file.
      if (disk.stepping && disk.written - disk.handed >= kWritebackStep) {
        // The waiting form takes the file's pending write-back error for itself: the sync at
        // the end would not see it again, so it ends the download here. Where the file system
        // cannot hand ranges over, the file is left to that sync alone.
        const int fd = disk.file.fd();
        auto step = [&](off_t from, off_t length, unsigned int flags) -> std::optional<std::string> {
          if (detail::sync_range(fd, from, length, flags) == 0) return std::nullopt;
          const int err = errno;
          if (err == ENOSYS || err == EOPNOTSUPP || err == EINVAL) {
            disk.stepping = false;
            log::info(kLog, "ranged write-out unavailable here ({}); the file is left to the sync at its end",
                      fsguard::errno_text(err));
            return std::string();
          }
          return "io: flush: " + fsguard::errno_text(err);
        };
        auto failed = step(static_cast<off_t>(disk.handed), static_cast<off_t>(disk.written - disk.handed),
                           SYNC_FILE_RANGE_WRITE);
        if (!failed && disk.handed > disk.settled)
          failed = step(static_cast<off_t>(disk.settled), static_cast<off_t>(disk.handed - disk.settled),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        if (failed) return failed->empty() ? std::optional<std::string>() : failed;
        disk.settled = disk.handed;
        disk.handed = disk.written;
      }
      return std::nullopt;
    });
    co_return std::nullopt;
  }

  // Waits for the write and the flush in flight; the first failure, if any.
  rt::Task<std::optional<std::string>> settle() {
    auto writing = settle_write();
    auto failed = co_await std::move(writing);
    auto flushing = settle_flush();
    auto flush_failed = co_await std::move(flushing);
    co_return failed ? std::move(failed) : std::move(flush_failed);
  }

  // Settles, then syncs the file; with `close`, closes it too.
  rt::Task<std::optional<std::string>> sync(bool close) {
    auto settling = settle();
    if (auto failed = co_await std::move(settling)) co_return failed;
    start([close](Disk& disk) -> std::optional<std::string> {
      if (::fsync(disk.file.fd()) != 0) return "io: flush: " + fsguard::errno_text(errno);
      if (close && ::close(disk.file.release()) != 0) return "io: flush: " + fsguard::errno_text(errno);
      return std::nullopt;
    });
    auto waiting = settle_write();
    co_return co_await std::move(waiting);
  }

 private:
  using Outcome = Channel<std::optional<std::string>>;

  // Waits for the job whose outcome `slot` holds, if any; its failure, or `lost` when it
  // could not run.
  static rt::Task<std::optional<std::string>> take(std::optional<Outcome>& slot, const char* lost) {
    if (!slot) co_return std::nullopt;
    Outcome done = std::move(*slot);
    slot.reset();
    auto receiving = done.recv();
    auto result = co_await std::move(receiving);
    if (!result) co_return std::string(lost);
    co_return std::move(*result);
  }

  rt::Task<std::optional<std::string>> settle_write() { return take(in_flight_, "io: write: the write did not run"); }
  rt::Task<std::optional<std::string>> settle_flush() { return take(flush_, "io: flush: the flush did not run"); }

  // Between two writes: takes the outcome of a flush that has ended, and starts the next
  // one once a step more of the file has been written since the last one started. A flush
  // still running is not waited for here: the writes go on beside it.
  std::optional<std::string> flush_if_due() {
    if (flush_) {
      auto ended = flush_->try_recv();
      if (!ended && ended.error() == ChannelError::Empty) return std::nullopt;
      flush_.reset();
      if (!ended) return std::string("io: flush: the flush did not run");
      if (*ended) return std::move(*ended);
    }
    if (disk_->written - flushed_ < kFlushStep) return std::nullopt;
    flushed_ = disk_->written;
    flush_ = run([](Disk& disk) -> std::optional<std::string> {
      if (detail::flush_file(disk.file.fd()) != 0) return "io: flush: " + fsguard::errno_text(errno);
      return std::nullopt;
    });
    return std::nullopt;
  }

  struct Disk {
    Disk(fsguard::File f, std::uint64_t start) : file(std::move(f)), written(start), handed(start), settled(start) {}
    fsguard::File file;
    std::uint64_t written;  // the file's length
    std::uint64_t handed;   // how much of it the kernel was asked to write out
    std::uint64_t settled;  // how much of it is known to be written out
    bool stepping = true;   // whether the file system takes ranges to write out
  };
  using Job = std::function<std::optional<std::string>(Disk&)>;

  // Runs `job` as the write in flight; settle() waits for it.
  void start(Job job) { in_flight_ = run(std::move(job)); }

  // Runs `job` on the blocking pool now; the channel gets its outcome. The job holds the
  // file, so it stays open until the job has run even if nobody waits any more.
  Outcome run(Job job) {
    Outcome done(1);
    auto work = rt::blocking([disk = disk_, job = std::move(job)] { return job(*disk); });
    rt::spawn("download write", report(std::move(work), done));
    return done;
  }

  static rt::Task<void> report(rt::Task<std::optional<std::string>> work, Channel<std::optional<std::string>> done) {
    struct Closer {
      Channel<std::optional<std::string>> ch;
      ~Closer() { ch.close(); }
    } closer{done};
    auto result = co_await std::move(work);
    (void)done.try_send(std::move(result));
  }

  std::shared_ptr<Disk> disk_;
  std::optional<Outcome> in_flight_;  // the write, or the final sync
  std::optional<Outcome> flush_;      // the flush running beside the writes
  std::uint64_t flushed_ = disk_->written;  // how long the file was when the last flush started
};

rt::Task<TryResult> attempt_download(const DownloadSource& source, const fs::path& part, const std::string& job_id,
                                     std::uint64_t part_length, HfState& state, const DownloadControl& control,
                                     ProgressSender& sender) {
  if (auto c = confine_both(state, part); !c) co_return fatal(c.error());
  auto plan = plan_resume(part_length, kept_tag(part));
  if (plan.discarded_bytes)
    log::info(kLog,
              "{}: no ETag recorded for the existing partial file; restarting from zero rather than risking a "
              "spliced file",
              job_id);

  auto target = url::parse(source.url);
  if (!target) co_return fatal("invalid url: " + source.url);
  std::optional<url::Url> hub;
  if (!source.hub.empty())
    if (auto parsed = url::parse(source.hub)) hub = std::move(*parsed);

  FlagWatch watch(control);
  std::optional<http::BodyStream> opened_stream;
  for (int hop = 0;; ++hop) {
    http::Headers headers = source.headers;
    // Read again for every request: a token set or cleared meanwhile counts from now on.
    if (source.token && hub && detail::token_may_go_to(*target, *hub))
      if (auto token = source.token()) headers.emplace_back("Authorization", http::bearer_value(token->view()));
    if (plan.offset > 0) {
      headers.emplace_back("Range", fmt::format("bytes={}-", plan.offset));
      headers.emplace_back("If-Range", *plan.tag);
    }
    http::Request request("GET", target->href(), std::move(headers));
    auto opening = http::open_stream(std::move(request), source.options, watch.token);
    auto opened = co_await std::move(opening);
    if (!opened) {
      if (auto f = flagged(control, part, 0)) co_return outcome(*f);
      co_return transient("get: " + opened.error().message);
    }
    auto location = opened->head().header("location");
    if (!detail::is_redirect(opened->status()) || !location) {
      opened_stream.emplace(std::move(*opened));
      break;
    }
    if (hop >= detail::kMaxRedirects) co_return fatal("http: download: too many redirects");
    // The file may live on another host or port; the token stays with the hub, and a
    // redirect never leaves https for a plain connection.
    auto next = detail::resolve_location(*target, *location);
    if (!next || (next->scheme != "https" && next->scheme != "http") ||
        (target->scheme == "https" && next->scheme != "https"))
      co_return fatal("http: download: redirect to an unusable address");
    target = std::move(*next);
  }
  http::BodyStream& stream = *opened_stream;
  if (auto c = confine_both(state, part); !c) co_return fatal(c.error());

  int status = static_cast<int>(stream.status());
  std::optional<std::uint64_t> length;
  if (auto v = stream.head().header("content-length")) length = content_length(*v);
  std::optional<std::string_view> range = stream.head().header("content-range");
  std::string phrase = status_text(status);
  auto answer = plan_answer(plan.offset, status, range, length, phrase);
  switch (answer.kind) {
    case AnswerPlan::Kind::Complete:
      co_return outcome(LoopOutcome{LoopOutcome::Kind::Finished, plan.offset, std::nullopt});
    case AnswerPlan::Kind::Restart: {
      // Emptied rather than removed: the job's lock is on this very file.
      fsguard::File emptied(::open(part.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!emptied.is_open()) co_return fatal("io: open part: " + fsguard::errno_text(errno));
      drop_tag(part);
      co_return transient(answer.reason);
    }
    case AnswerPlan::Kind::Transient: co_return transient(answer.reason);
    case AnswerPlan::Kind::Fatal:
      co_return fatal(source.refused ? source.refused(status) : status_error("download", status).message());
    case AnswerPlan::Kind::Write: break;
  }
  // The tag is kept only from an answer whose bytes are written, so it always names the
  // version that the partial file holds.
  // A file written again from its start without a tag worth keeping loses the old one.
  if (auto tag = stream.head().header("etag"); tag && recordable_tag(*tag))
    record_tag(part, *tag);
  else if (answer.start == 0)
    drop_tag(part);
  if (answer.total && *answer.total > 0) set_total(state, job_id, *answer.total);

  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (answer.start > 0 ? O_APPEND : O_TRUNC);
  fsguard::File file(::open(part.c_str(), flags, 0666));
  if (!file.is_open()) co_return fatal("io: open part: " + fsguard::errno_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) co_return fatal("io: " + fsguard::errno_text(errno));
  if (!S_ISREG(st.st_mode)) co_return fatal("io: partial download is not a regular file");
  // An append lands where the answer's range starts only if the file is that long.
  if (answer.start > 0 && static_cast<std::uint64_t>(st.st_size) != answer.start)
    co_return transient("the partial file changed during the request");

  PieceWriter writer(std::move(file), answer.start);
  // `count` is what the file is known to hold: the piece in flight counts once its write
  // is done, so no progress names a byte that a failed write then lost.
  std::uint64_t count = answer.start, reported = count, in_flight = 0;
  std::optional<std::uint64_t> total = answer.total;
  for (;;) {
    auto reading = stream.next();
    auto piece = co_await std::move(reading);
    // Every way out below settles the write in flight first: then the file holds this.
    const std::uint64_t settled = count + in_flight;
    if (auto f = flagged(control, part, settled)) {
      // A paused download's bytes are on the disk before it says how far it got.
      const bool paused = f->kind == LoopOutcome::Kind::Stopped;
      auto settling = paused ? writer.sync(false) : writer.settle();
      auto failed = co_await std::move(settling);
      if (failed && paused) co_return fatal(*failed);
      co_return outcome(*f);
    }
    if (!piece) {
      auto settling = writer.settle();
      if (auto failed = co_await std::move(settling)) co_return fatal(*failed);
      TryResult broken = transient("chunk: " + piece.error().message);
      broken.progressed = settled > answer.start;
      co_return broken;
    }
    if (!*piece) {
      auto syncing = writer.sync(true);
      if (auto failed = co_await std::move(syncing)) co_return fatal(*failed);
      co_return outcome(LoopOutcome{LoopOutcome::Kind::Finished, settled, std::nullopt});
    }
    const std::uint64_t size = (*piece)->size();
    auto writing = writer.write(std::move(**piece));
    if (auto failed = co_await std::move(writing)) co_return fatal(*failed);
    count = settled;
    in_flight = size;
    set_progress(state, job_id, count);
    if (count - reported >= kProgressStep) {
      reported = count;
      sender.send(progress_payload(job_id, count, total));
    }
  }
}

}  // namespace

rt::Task<std::expected<LoopOutcome, std::string>> run_download(DownloadSource source, fs::path part,
                                                              std::string job_id, std::shared_ptr<HfState> state,
                                                              DownloadControl control, ProgressSender sender) {
  int failed = 0;
  for (;;) {
    if (auto c = confine_both(*state, part); !c) co_return std::unexpected(c.error());
    if (auto f = flagged(control, part, 0)) co_return *f;
    auto trying = attempt_download(source, part, job_id, part_len(part), *state, control, sender);
    TryResult result = co_await std::move(trying);
    if (result.kind == TryResult::Kind::Outcome) co_return result.outcome;
    if (result.kind == TryResult::Kind::Fatal) co_return std::unexpected(result.text);
    // A connection that breaks after moving the file forward is not a server that keeps
    // failing: only failures in a row count towards giving up.
    if (result.progressed) failed = 0;
    ++failed;
    log::info(kLog, "{}: transient download error ({}), attempt {}/{}", job_id, result.text, failed, kDownloadTries);
    if (failed >= kDownloadTries)
      co_return LoopOutcome{LoopOutcome::Kind::Stopped, part_len(part),
                            fmt::format("stopped after {} attempts: {}", kDownloadTries, result.text)};
    auto wait = backoff_delay(failed);
    for (auto waited = std::chrono::milliseconds(0); waited < wait; waited += kWaitSlice) {
      if (auto f = flagged(control, part, 0)) co_return *f;
      co_await rt::sleep_for(kWaitSlice);
    }
  }
}

ProgressPayload finish_job(const std::expected<LoopOutcome, std::string>& result, const fs::path& dest,
                           const fs::path& part, const std::string& job_id, HfState& state,
                           const DownloadControl& control) {
  if (!result) return error_payload(job_id, result.error());
  if (auto c = confine_both(state, part); !c) return error_payload(job_id, c.error());
  auto cancelled = [&] {
    // Reported as cancelled only once nothing of it is left on disk.
    auto removed = remove_partial(part);
    if (!removed) return error_payload(job_id, removed.error());
    return cancelled_payload(job_id);
  };
  const LoopOutcome& o = *result;
  switch (o.kind) {
    case LoopOutcome::Kind::Cancelled: return cancelled();
    case LoopOutcome::Kind::Stopped: return stopped_payload(job_id, o.bytes, entry_total(state, job_id), o.reason);
    case LoopOutcome::Kind::Finished: break;
  }
  if (control.cancelled()) return cancelled();
  auto total = entry_total(state, job_id);
  std::error_code ec;
  auto size = fs::file_size(part, ec);
  std::uint64_t on_disk = ec ? o.bytes : static_cast<std::uint64_t>(size);
  if (total && *total != 0 && *total != on_disk) {
    (void)remove_partial(part);
    return error_payload(job_id,
                         fmt::format("downloaded {} bytes but the server declared {}; discarded the partial file "
                                     "— please retry",
                                     on_disk, *total));
  }
  fs::rename(part, dest, ec);
  if (ec) return error_payload(job_id, "rename: " + fsguard::io_text(ec));
  fs::remove(etag_path(part), ec);
  return finished_payload(job_id, o.bytes, utf8::lossy(dest.native()));
}

}  // namespace korvelith_core::hf
