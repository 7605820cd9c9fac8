// The engines' model downloads: the download table, Kokoro's archive (resumed over HTTP,
// then unpacked) and the prefetch of the mlx-audio-server engines.

#include "korvelith_speech/tts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "korvelith_core/archive.hpp"
#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_speech/paths.hpp"
#include "korvelith_speech/tts_prefetch.hpp"

namespace korvelith_speech::tts {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace sidecar = korvelith_core::sidecar;
namespace http = korvelith_core::http;
namespace hf = korvelith_core::hf;
namespace fsguard = korvelith_core::fsguard;
using korvelith_core::log::info;

namespace {

using Outcome = std::expected<void, std::string>;

constexpr std::uint64_t kMaxArchiveBytes = 4ull << 30;

std::string text_of(const fs::path& p) { return korvelith_core::utf8::lossy(p.native()); }

// The published archive is about a third of kMaxArchiveBytes; the setting can only lower it.
std::uint64_t archive_limit() {
  const char* set = std::getenv(kKokoroArchiveLimitSetting);
  if (!set || !*set) return kMaxArchiveBytes;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(set, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0) return kMaxArchiveBytes;
  return std::min<std::uint64_t>(v, kMaxArchiveBytes);
}

http::Options archive_options(std::uint64_t limit) {
  http::Options options;
  options.follow_redirects = true;
  options.redirects_keep_https = true;
  // The archive's bytes as published: a resumed range must count the same bytes.
  options.decompress = false;
  // The loop below holds the partial archive and this reply together to the limit; this
  // is a second line behind it.
  options.max_body_bytes = limit;
  return options;
}

// The partial archive cannot be continued: emptied, so the next request asks for all.
Outcome discard_part(const fs::path& part) {
  fsguard::File emptied(::open(part.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!emptied.is_open()) return std::unexpected("open part: " + fsguard::errno_text(errno));
  return {};
}

// Appends `bytes` to the partial archive on the blocking pool: a slow disk stalls no other
// task of the runtime.
rt::Task<Outcome> append_part(int fd, std::string bytes) {
  auto job = [fd, bytes = std::move(bytes)]() -> Outcome {
    if (!korvelith_core::atomic_file::write_all(fd, bytes))
      return std::unexpected("write: " + fsguard::errno_text(errno));
    return {};
  };
  auto writing = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(writing);
}

// Flushes the partial archive to the disk and closes it, on the blocking pool.
rt::Task<Outcome> finish_part(int fd) {
  auto job = [fd]() -> Outcome {
    Outcome outcome;
    if (::fsync(fd) != 0) outcome = std::unexpected("flush: " + fsguard::errno_text(errno));
    if (::close(fd) != 0 && outcome) outcome = std::unexpected("flush: " + fsguard::errno_text(errno));
    return outcome;
  };
  auto finishing = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(finishing);
}

// An archive past the limit is not the published one: the partial goes (on the blocking
// pool, emptying up to the limit takes a while), so the next attempt starts from zero.
rt::Task<Outcome> refuse_oversized(fsguard::File& file, fs::path part, std::uint64_t limit) {
  file.close();
  auto discarding = rt::off_runtime_expected([part] { return discard_part(part); });
  if (auto d = co_await std::move(discarding); !d) co_return d;
  co_return std::unexpected(fmt::format("chunk: the archive is larger than {} bytes", limit));
}

// Unpacks into a fresh folder beside the archive and moves the model folder into place
// only once it is whole, so an unpacking cut short never leaves a model folder whose
// required entries exist but whose files are truncated.
Outcome unpack_archive(const fs::path& part, const fs::path& scratch, const fs::path& model_dir) {
  const fs::path staging = scratch / "unpack";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("extract archive: " + fsguard::io_text(ec));
  korvelith_core::archive::UnpackOptions options;
  options.compression = korvelith_core::archive::Compression::Bzip2;
  options.read_block = 8 * 1024;
  options.top_folder = model_dir.filename().string();
  // tts-server reads these files: an entry marked 0777 must not let another user of the
  // machine swap them.
  options.keep_permissions = false;
  auto unpacked = korvelith_core::archive::unpack(part, staging, options);
  if (!unpacked) {
    const bool opening = unpacked.error().kind == korvelith_core::archive::UnpackError::Kind::Open;
    return std::unexpected((opening ? "open archive: " : "extract archive: ") + unpacked.error().text);
  }
  const fs::path unpacked_model = staging / model_dir.filename();
  if (!fs::is_directory(fs::symlink_status(unpacked_model, ec))) return {};  // the status check says what is missing
  // What was there is an incomplete model (a complete one is never downloaded again).
  fs::remove_all(model_dir, ec);
  if (ec) return std::unexpected("extract archive: " + fsguard::io_text(ec));
  fs::rename(unpacked_model, model_dir, ec);
  if (ec) return std::unexpected("extract archive: " + fsguard::io_text(ec));
  return {};
}

rt::Task<Outcome> fetch_archive(fs::path model_dir, std::string job, progress::ProgressSender sender) {
  const fs::path scratch = model_dir.parent_path() / "_dl";
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) co_return std::unexpected("mkdir scratch: " + fsguard::io_text(ec));
  const fs::path part = scratch / fmt::format("{}.tar.bz2.part", model_dir.filename().string());
  const std::uint64_t limit = archive_limit();

  for (bool whole = false; !whole;) {
    const std::uint64_t existing = hf::part_len(part);
    http::Headers headers;
    if (existing > 0) headers.emplace_back("Range", fmt::format("bytes={}-", existing));
    http::Request request("GET", kokoro_archive_url(), std::move(headers));
    auto opening = http::open_stream(std::move(request), archive_options(limit));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected("get archive: " + opened.error().message);
    http::BodyStream& body = *opened;
    const int status = static_cast<int>(body.status());
    const std::string phrase = hf::status_text(status);
    std::optional<std::uint64_t> length;
    if (auto v = body.head().header("content-length")) length = hf::content_length(*v);
    auto answer = hf::plan_answer(existing, status, body.head().header("content-range"), length, phrase);
    // A 2xx that cannot continue the partial archive (a range elsewhere) is a restart too.
    const bool misplaced = answer.kind == hf::AnswerPlan::Kind::Transient && status >= 200 && status <= 299;
    if (answer.kind == hf::AnswerPlan::Kind::Restart || (misplaced && existing > 0)) {
      // A partial archive longer than the published file (or of another version) would
      // otherwise be unpacked as a corrupt archive at every attempt.
      info("tts", "{}; downloading the archive again from the start", answer.reason);
      if (auto d = discard_part(part); !d) co_return d;
      continue;
    }
    if (answer.kind == hf::AnswerPlan::Kind::Complete) break;
    if (answer.kind != hf::AnswerPlan::Kind::Write) co_return std::unexpected("archive HTTP " + phrase);

    const bool resumed = answer.start > 0;
    const std::uint64_t total = answer.total.value_or(0);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC);
    fsguard::File file(::open(part.c_str(), flags, 0644));
    if (!file.is_open()) co_return std::unexpected("open part: " + fsguard::errno_text(errno));
    // The partial archive counts too: resumed attempts add up to the limit, not each to
    // a limit of its own.
    // Progress is reported each time another step past the start has been written: by the
    // steps crossed, not the bytes since the last report, so pieces that arrive joined
    // (a reader that fell behind gets them in larger pieces) still give one event a step.
    const std::uint64_t start = resumed ? existing : 0;
    std::uint64_t count = start, reported_steps = 0;
    if (count > limit) {
      auto refusing = refuse_oversized(file, part, limit);
      co_return co_await std::move(refusing);
    }
    progress::emit(sender, progress::progress(job, count, total));
    // Written a step at a time, just before the step's progress event.
    std::string pending;
    for (;;) {
      auto reading = body.next();
      auto piece = co_await std::move(reading);
      if (!piece) {
        // What came before the break is kept for the next attempt to resume after.
        if (!pending.empty()) {
          auto writing = append_part(file.fd(), std::move(pending));
          if (auto w = co_await std::move(writing); !w) co_return w;
        }
        co_return std::unexpected("chunk: " + piece.error().message);
      }
      if (!*piece) break;
      if ((*piece)->size() > limit - count) {
        auto refusing = refuse_oversized(file, part, limit);
        co_return co_await std::move(refusing);
      }
      count += (*piece)->size();
      pending += **piece;
      if (const auto steps = (count - start) / kArchiveProgressStep; steps > reported_steps) {
        auto writing = append_part(file.fd(), std::exchange(pending, {}));
        if (auto w = co_await std::move(writing); !w) co_return w;
        reported_steps = steps;
        progress::emit(sender, progress::progress(job, count, total));
      }
    }
    if (!pending.empty()) {
      auto writing = append_part(file.fd(), std::move(pending));
      if (auto w = co_await std::move(writing); !w) co_return w;
    }
    auto finishing = finish_part(file.release());
    if (auto f = co_await std::move(finishing); !f) co_return f;
    whole = true;
  }

  info("tts", "extracting {} \u2026", text_of(part));
  Outcome outcome;
  try {
    auto extracting = rt::blocking([part, scratch, model_dir] { return unpack_archive(part, scratch, model_dir); });
    outcome = co_await std::move(extracting);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("join extract: ") + e.what());
  }
  if (outcome && !paths::status_for(model_dir, engines::TtsEngine::Kokoro).downloaded)
    outcome = std::unexpected(fmt::format("archive extracted but expected files missing under {}", text_of(model_dir)));
  if (!outcome) {
    // An archive that cannot be unpacked into the model would fail the same way at every
    // attempt: the next one fetches it afresh.
    fs::remove_all(scratch, ec);
    co_return outcome;
  }
  fs::remove_all(scratch, ec);
  if (ec) info("tts", "remove scratch dir: {}", fsguard::io_text(ec));
  info("tts", "model ready at {}", text_of(model_dir));
  co_return outcome;
}

}  // namespace

std::string job_id(TtsEngine engine) { return fmt::format("tts:{}", engine.id()); }

std::string kokoro_archive_url() {
  if (const char* set = std::getenv(kKokoroArchiveSetting); set && *set) return set;
  return std::string(kKokoroArchiveDefault);
}

std::expected<bool, std::string> TtsServers::start_download(TtsEngine engine, progress::ProgressSender sender) {
  auto dir = paths::model_dir(engine);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (paths::status_for(*dir, engine).downloaded) {
    progress::emit(sender, progress::terminal_ok(job_id(engine), *dir));
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (downloading_[engine.index()]) {
      info("tts", "{} download already in flight; ignoring duplicate request", engine.debug_name());
      return false;
    }
    downloading_[engine.index()] = true;
  }
  rt::spawn("tts model download", download(engine, std::move(*dir), std::move(sender)));
  return true;
}

bool TtsServers::is_downloading(TtsEngine engine) const {
  std::lock_guard lock(mutex_);
  return downloading_[engine.index()];
}

std::vector<hf::ActiveDownloadInfo> TtsServers::active_downloads() const {
  std::lock_guard lock(mutex_);
  std::vector<hf::ActiveDownloadInfo> out;
  for (auto engine : engines::kTtsEngines)
    if (downloading_[engine.index()])
      out.push_back({job_id(engine), "tts", std::string(paths::engine_files(engine).folder), 0, std::nullopt});
  return out;
}

void TtsServers::end_download(TtsEngine engine) {
  std::optional<sidecar::ChildHandle> done;  // dropped after the lock: dropping kills
  std::lock_guard lock(mutex_);
  downloading_[engine.index()] = false;
  done = std::move(prefetch_[engine.index()]);
  prefetch_[engine.index()].reset();
}

rt::Task<void> TtsServers::download(TtsEngine engine, fs::path model_dir, progress::ProgressSender sender) {
  auto self = shared_from_this();
  const std::string job = job_id(engine);
  Outcome outcome;
  try {
    if (engine == TtsEngine::Kokoro) {
      auto fetching = fetch_archive(model_dir, job, sender);
      outcome = co_await std::move(fetching);
    } else {
      auto fetching = prefetch_model(engine, model_dir, sender);
      outcome = co_await std::move(fetching);
    }
  } catch (const std::exception& e) {
    // The table must not keep the engine downloading for the rest of the process.
    outcome = std::unexpected(std::string(e.what()));
  }
  end_download(engine);
  if (outcome) {
    progress::emit(sender, progress::terminal_ok(job, model_dir));
  } else {
    info("tts", "{} model download failed: {}", engine.debug_name(), outcome.error());
    progress::emit(sender, progress::terminal_err(job, outcome.error()));
  }
}

rt::Task<Outcome> TtsServers::prefetch_model(TtsEngine engine, fs::path model_dir, progress::ProgressSender sender) {
  auto self = shared_from_this();
  const std::string model_id(*sidecar_of(engine).model_id);
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) co_return std::unexpected("mkdir model dir: " + fsguard::io_text(ec));
  std::weak_ptr<TtsServers> weak = self;
  PrefetchReceiver keep = [weak, engine](sidecar::ChildHandle child) {
    if (auto manager = weak.lock()) manager->track_prefetch(engine, std::move(child));
  };
  auto running = run_prefetch(resolver_, job_id(engine), std::string(sidecar_of(engine).executable), {}, model_dir,
                              model_id, std::move(sender), std::move(keep));
  auto ran = co_await std::move(running);
  if (!ran) co_return ran;
  if (!paths::status_for(model_dir, engine).downloaded)
    co_return std::unexpected(
        fmt::format("prefetch exited 0 but expected files missing under {}", text_of(model_dir)));
  info("tts", "{} model ready at {}", engine.debug_name(), text_of(model_dir));
  co_return Outcome{};
}

}  // namespace korvelith_speech::tts
