#pragma once

// The bookkeeping half of a mail detector: which messages it already decided about, the
// scans over the mirror that queue new candidates, the hand-over of candidates to the
// detection loop and its verdicts, all kept in the detector's scan file.
//
// A detector type names its hints record and its classify operation:
//
//   struct Detector {
//     using Hints = ...;  // with to_json(const Hints&) and a decode::Record
//     static std::optional<Hints> classify(std::string_view account, const FullMessage& message,
//                                          std::string_view body, const ThreadFacts& facts);
//   };
//
// Every operation is synchronous, blocking on files (callers on the runtime go through the
// blocking pool), and takes the caller's "now". The scanner's lock guards
// its state and its file; it is never held while messages are read or classified, nor
// across any wait, but it is held during the file write so that saves never interleave.
// The pending count is kept beside it, so the status never waits for a write.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvelith_core/decode.hpp>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/detect/records.hpp"
#include "korvelith_agent/mail/mailbox.hpp"

namespace korvelith_agent::detect {

// Queued candidates a scan leaves at most; older ones are dropped as failed.
inline constexpr std::size_t kMaxQueued = 500;
// A candidate with this many failed attempts is done with.
inline constexpr std::uint32_t kMaxAttempts = 3;
// How long a decision is remembered, for both kinds.
inline constexpr std::chrono::seconds kSeenFor{2'592'000};
// The characters of a body a detector sees and a candidate keeps.
inline constexpr std::size_t kBodyBudget = 12'000;
// The characters of an error a failed entry keeps.
inline constexpr std::size_t kErrorChars = 200;
// The interval used when the configured one is beyond what a time span holds.
inline constexpr std::chrono::seconds kFallbackInterval{900};
// What a scan asked to stop answers.
inline constexpr std::string_view kScanStopped = "scan stopped";

template <class D>
concept Detector = requires(std::string_view account, const FullMessage& message, std::string_view body,
                            const ThreadFacts& facts) {
  typename D::Hints;
  { D::classify(account, message, body, facts) } -> std::same_as<std::optional<typename D::Hints>>;
};

namespace detail {

// The scan file's text; none when there is no file; the system's text when it cannot be read.
std::expected<std::optional<std::string>, std::string> read_scan_file(const std::filesystem::path& path);
// "[assistant] {file}: starting over ({error})".
void starting_over(Kind kind, std::string_view error);
// The configured interval, or "[assistant.{section}] every: {error}".
std::expected<std::optional<std::chrono::seconds>, std::string> scan_interval(Kind kind,
                                                                              const config::ScanConfig& config);
bool due(std::optional<std::chrono::seconds> interval, const std::optional<clock::LocalTime>& last_scan,
         const clock::LocalTime& now);
// Creates the folder, then replaces the file: the system's text when the folder cannot be
// made, or "save {file}: {error}".
std::expected<void, std::string> write_scan_file(Kind kind, const std::filesystem::path& path, std::string_view text);
// One of the label ids is exactly "TRASH", "SENT" or "SPAM".
bool passed_over(std::span<const std::string> label_ids);
// The Date headers read once, for the thread facts and the date test alike.
std::vector<std::optional<clock::LocalTime>> mail_dates(std::span<const FullMessage> messages);
std::map<std::string, ThreadFacts> thread_facts(std::span<const FullMessage> messages,
                                                std::span<const std::optional<clock::LocalTime>> dates);
// The first 200 characters of an error text.
std::string failure_text(std::string_view error);
// Drops the entries decided 30 days or more before `now`.
void prune(std::map<std::string, Seen>& seen, const clock::LocalTime& now);

}  // namespace detail

template <Detector D>
class Scanner {
 public:
  using Hints = typename D::Hints;
  using State = ScanState<Hints>;
  using QueuedCandidate = detect::Candidate<Hints>;

  // Reads the state folder's scan file of the kind; writes nothing. A missing file is an
  // empty state, a file that is not a sound scan state is said on standard error and
  // started over (it stays on disk until the next save).
  static std::expected<std::shared_ptr<Scanner>, std::string> open(Kind kind, const std::filesystem::path& state_dir,
                                                                   const config::ScanConfig& config) {
    const auto path = state_dir / std::string(file_name(kind));
    State state;
    auto text = detail::read_scan_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text) {
      auto read = korvelith_core::decode::from_bytes<State>(**text);
      if (read) state = std::move(*read);
      else detail::starting_over(kind, read.error().text_without_path());
    }
    auto interval = detail::scan_interval(kind, config);
    if (!interval) return std::unexpected(std::move(interval.error()));
    return std::shared_ptr<Scanner>(new Scanner(kind, path, *interval, config.enabled, std::move(state)));
  }

  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // Fixed at open: none means the detector never scans, whatever its switch says.
  std::optional<std::chrono::seconds> interval() const { return interval_; }
  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on) { enabled_.store(on); }
  // Switched on with an interval to scan at: only then are its candidates read and counted.
  bool active() const { return enabled() && interval_.has_value(); }

  bool scan_due(const clock::LocalTime& now) const {
    if (!interval_ || !enabled()) return false;
    std::lock_guard lock(mutex_);
    return detail::due(interval_, state_.last_scan, now);
  }

  // Classifies the accounts' new mail and queues the candidates; the number queued,
  // counted before the queue's cap, or the save's error (the changes stay in memory).
  // `stop` is looked at before each message is read: a first scan may read a month of
  // mail, and shutting down must not wait for it. A stopped scan changes and saves
  // nothing and answers kScanStopped; what it had read is simply read again next time.
  std::expected<std::uint64_t, std::string> scan(const mailbox::Mailboxes& mailboxes,
                                                 std::span<const std::string> accounts, const clock::LocalTime& now,
                                                 std::stop_token stop = {}) {
    const auto cutoff = now.instant - look_back(kind_);
    struct Result {
      std::string id;
      Seen seen;
      std::optional<QueuedCandidate> candidate;
    };
    std::vector<Result> results;
    std::uint64_t count = 0;
    for (const auto& account : accounts) {
      auto view = mailboxes.view(account);
      if (!view) continue;
      const std::span<const FullMessage> messages = view->messages;
      const auto dates = detail::mail_dates(messages);
      const auto facts = detail::thread_facts(messages, dates);
      std::vector<std::size_t> kept;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < messages.size(); ++i)
          if (!state_.seen.contains(messages[i].id)) kept.push_back(i);
      }
      // The other two tests read nothing of the state.
      std::erase_if(kept, [&](std::size_t i) {
        return detail::passed_over(messages[i].label_ids) || !dates[i] || dates[i]->instant < cutoff;
      });
      std::stable_sort(kept.begin(), kept.end(),
                       [&](std::size_t a, std::size_t b) { return dates[a]->instant > dates[b]->instant; });
      for (const std::size_t i : kept) {
        if (stop.stop_requested()) return std::unexpected(std::string(kScanStopped));
        auto full = mailboxes.message(account, messages[i].id);
        if (!full) continue;
        static const ThreadFacts kNoFacts{};
        const auto found = facts.find(full->thread_id);
        const ThreadFacts& thread = found == facts.end() ? kNoFacts : found->second;
        std::string body = tools::google::gmail::clean_body(full->body, kBodyBudget);
        auto hints = D::classify(account, *full, body, thread);
        if (!hints) {
          results.push_back({messages[i].id, Seen{now, {SeenOutcome::NotCandidate{}}}, std::nullopt});
          continue;
        }
        results.push_back({messages[i].id, Seen{now, {SeenOutcome::Queued{}}},
                           QueuedCandidate{account, full->id, full->thread_id, full->from, full->to, full->subject,
                                           full->date, std::move(body), full->label_ids, std::move(*hints), now, 0}});
        ++count;
      }
    }
    if (stop.stop_requested()) return std::unexpected(std::string(kScanStopped));
    std::lock_guard lock(mutex_);
    for (auto& r : results) {
      state_.seen.insert_or_assign(std::move(r.id), std::move(r.seen));
      if (r.candidate) state_.queued.push_back(std::move(*r.candidate));
    }
    if (state_.queued.size() > kMaxQueued) {
      const auto dropped = state_.queued.size() - kMaxQueued;
      for (std::size_t i = 0; i < dropped; ++i) {
        const auto& c = state_.queued[i];
        state_.seen.insert_or_assign(c.message_id, Seen{now, {SeenOutcome::Failed{c.attempts, "queue full"}}});
      }
      state_.queued.erase(state_.queued.begin(), state_.queued.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    detail::prune(state_.seen, now);
    state_.last_scan = now;
    count_pending();
    if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
    return count;
  }

  // Copies of the first n queued candidates with fewer than three attempts; the queue is
  // unchanged.
  std::vector<QueuedCandidate> next_candidates(std::size_t n) const {
    std::vector<QueuedCandidate> out;
    std::lock_guard lock(mutex_);
    for (const auto& c : state_.queued) {
      if (out.size() >= n) break;
      if (c.attempts < kMaxAttempts) out.push_back(c);
    }
    return out;
  }

  // The detection loop's verdict: the id leaves the queue and its entry is set, even when
  // it was never queued.
  std::expected<void, std::string> record(std::string_view message_id, SeenOutcome outcome, const clock::LocalTime& at) {
    std::lock_guard lock(mutex_);
    std::erase_if(state_.queued, [&](const QueuedCandidate& c) { return c.message_id == message_id; });
    state_.seen.insert_or_assign(std::string(message_id), Seen{at, std::move(outcome)});
    count_pending();
    return persist();
  }

  // A failed attempt: counted (and saved, so that the count survives a restart); the third
  // one ends the candidate as failed with the error's first 200 characters. An id not
  // queued changes and saves nothing.
  std::expected<void, std::string> note_attempt(std::string_view message_id, std::string_view error,
                                                const clock::LocalTime& at) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(state_.queued.begin(), state_.queued.end(),
                           [&](const QueuedCandidate& c) { return c.message_id == message_id; });
    if (it == state_.queued.end()) return {};
    const std::uint32_t attempts = ++it->attempts;
    if (attempts >= kMaxAttempts) {
      std::erase_if(state_.queued, [&](const QueuedCandidate& c) { return c.message_id == message_id; });
      state_.seen.insert_or_assign(std::string(message_id),
                                   Seen{at, {SeenOutcome::Failed{attempts, detail::failure_text(error)}}});
    }
    count_pending();
    return persist();
  }

  // Queued candidates with fewer than three attempts, as the detectors' status counts them;
  // never waits for the lock.
  std::uint64_t pending() const { return pending_.load(); }

  // A copy of the whole state.
  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  Scanner(Kind kind, std::filesystem::path path, std::optional<std::chrono::seconds> interval, bool enabled,
          State state)
      : kind_(kind), path_(std::move(path)), interval_(interval), enabled_(enabled && interval), state_(std::move(state)) {
    count_pending();
  }

  // With the lock held, after every change of the queue (before its save, which may fail
  // and leaves the change in memory all the same).
  void count_pending() {
    pending_.store(static_cast<std::uint64_t>(std::count_if(
        state_.queued.begin(), state_.queued.end(), [](const QueuedCandidate& c) { return c.attempts < kMaxAttempts; })));
  }

  // With the lock held.
  std::expected<void, std::string> persist() const {
    return detail::write_scan_file(kind_, path_, scan_file_text(state_));
  }

  const Kind kind_;
  const std::filesystem::path path_;
  const std::optional<std::chrono::seconds> interval_;
  std::atomic<bool> enabled_;
  mutable std::mutex mutex_;
  State state_;  // under mutex_
  std::atomic<std::uint64_t> pending_{0};  // set under mutex_, read without it
};

}  // namespace korvelith_agent::detect
