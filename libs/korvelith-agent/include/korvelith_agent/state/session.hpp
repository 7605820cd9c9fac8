#pragma once

// Named sessions of the assistant: the key, the session (transcript, turn permit, run
// slot) and the store of loaded sessions over the folder `sessions`.

#include <korvelith_core/async_mutex.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvelith_agent/state/transcript.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::session {

class SessionKey {
 public:
  // 1 to 80 characters: ASCII letters, digits, ".", "_" and "-", starting with a letter
  // or a digit.
  static std::expected<SessionKey, std::string> parse(std::string_view text);
  static SessionKey main() { return SessionKey("main"); }

  const std::string& str() const { return text_; }
  bool is_main() const { return text_ == "main"; }
  friend auto operator<=>(const SessionKey&, const SessionKey&) = default;

 private:
  explicit SessionKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Process-wide source of run tickets; starts at 1.
extern std::atomic<uint64_t> NEXT_TICKET;

struct RunClaim {
  korvelith_core::CancelToken cancel;
  uint64_t ticket = 0;
};

// Whole turns of one session never interleave.
using TurnPermit = korvelith_core::AsyncMutex;

class Session {
 public:
  Session(SessionKey key, transcript::Transcript transcript)
      : key_(std::move(key)), transcript_(std::move(transcript)) {}
  // Writes the rows still kept back for a run that never ended.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionKey& key() const { return key_; }
  transcript::Transcript& transcript() { return transcript_; }
  const transcript::Transcript& transcript() const { return transcript_; }
  TurnPermit& turn_permit() { return permit_; }

  // A claim of the run slot, or none while a run holds it.
  std::optional<RunClaim> try_begin_run();
  // Signals the active run; the slot stays claimed until that run ends.
  bool cancel();
  // Frees the slot when `claim` is the active one (a late end of an older run is ignored).
  // The rows kept back by append_between_runs meanwhile are written first, after that
  // run's rows, and returned (for the caller to announce).
  std::vector<transcript::TranscriptRow> end_run(const RunClaim& claim);
  bool running() const;
  // Appends `row`, which belongs to no run, unless a run has the slot claimed: then it is
  // kept back until that run ends. A claimed run's first row (the owner's message) can be
  // on disk before the run takes the turn, so holding the turn alone would let the row
  // land between the two. Call with the turn held. Returns the row written, none when
  // kept back.
  std::expected<std::optional<transcript::TranscriptRow>, util::IoError> append_between_runs(transcript::NewRow row);

 private:
  SessionKey key_;
  transcript::Transcript transcript_;
  TurnPermit permit_;
  mutable std::mutex mu_;
  uint64_t ticket_ = 0;
  std::optional<korvelith_core::CancelToken> token_;
  std::vector<transcript::NewRow> held_back_;  // rows for after the claimed run
};

struct SessionSummary {
  SessionKey key;
  uint64_t rows = 0;
  bool running = false;
  std::optional<std::string> updated_at;

  korvelith_core::json::OrderedJson to_json() const;
};

class SessionStore {
 public:
  using Remover = std::function<std::expected<void, util::IoError>(const std::filesystem::path&)>;

  static std::expected<std::unique_ptr<SessionStore>, util::IoError> open(std::filesystem::path dir);

  std::expected<std::shared_ptr<Session>, util::IoError> get_or_create(const SessionKey& key);
  // A loaded session, or one with a file on disk; none otherwise (nothing is created).
  std::expected<std::shared_ptr<Session>, util::IoError> get(const SessionKey& key);
  // Every session, loaded or on disk: "main" first, then newest first, then empty ones.
  std::vector<SessionSummary> list();
  std::expected<void, util::IoError> remove(const SessionKey& key);
  std::expected<void, util::IoError> remove_with(const SessionKey& key, const Remover& remover);
  std::vector<SessionKey> running();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path_of(const SessionKey& key) const { return dir_ / (key.str() + ".jsonl"); }
  // Where a list keeps what it read of sessions it did not load, so the next process
  // lists them without reading their transcripts again.
  std::filesystem::path outlines_path() const { return dir_ / kOutlinesFile; }
  static constexpr std::string_view kOutlinesFile = ".outlines.json";

 private:
  explicit SessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<SessionKey, std::shared_ptr<Session>> sessions_;
  std::mutex outlines_mu_;
  bool outlines_read_ = false;
  std::map<SessionKey, transcript::Outline> outlines_;
};

}  // namespace korvelith_agent::session
