#pragma once

// Tool calls waiting for the owner's decision: one file per pending approval under
// `approvals/pending/`, and an append-only log `approvals/log.jsonl` of decided ones.

#include <korvelith_core/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::approvals {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

struct PendingApproval {
  std::string id;       // "apv-" and 16 hexadecimal digits
  std::string session;  // session key
  std::string run_id;
  std::string tool;
  Json args;
  std::string summary;  // one line for the owner, at most 240 characters
  run::Origin origin;
  clock::LocalTime created_at;
  clock::LocalTime expires_at;

  OrderedJson to_json() const;
  static std::expected<PendingApproval, std::string> from_json(const Json& value, bool integer_origin_tag = false);
};

// `Unknown` is only ever recorded by `dismiss`: a claim whose call may or may not have run.
enum class Outcome { Approved, Denied, Expired, Unknown };
std::string_view to_string(Outcome outcome);
std::expected<Outcome, std::string> parse_outcome(const Json& value);

// The result of the decided call, as recorded.
struct CallResult {
  std::string text;
  bool is_error = false;
};

struct Resolved {
  PendingApproval approval;
  Outcome outcome = Outcome::Denied;
  std::string by;  // "owner" or "expiry"
  clock::LocalTime resolved_at;
  std::optional<std::string> result;  // first 2,000 characters of the call's result
  std::optional<bool> result_is_error;

  OrderedJson to_json() const;
  static std::expected<Resolved, std::string> from_json(const Json& value);
};

// Whether `id` can name an approval: "apv-" and 1 to 16 hexadecimal digits. Keeps every
// file name inside the pending folder. A record is only taken from the file of its own
// id, so one record can never be decided under two names.
bool valid_id(std::string_view id);

// The owner-facing line of a call, at most 240 characters: line breaks, control,
// invisible and direction-changing characters are shown escaped, so the line shows what
// will run; a cut is marked with "…". The record keeps the whole arguments. `first_root`
// is the folder a command without a cwd runs in.
std::string summarize(std::string_view tool, const Json& args, const std::filesystem::path& first_root = {});

// What every surface says of an approval whose decision was cut short.
std::string outcome_unknown_text(std::string_view id);

// JSON equality where 1 and 1.0 differ and object key order does not matter.
bool json_equal(const Json& a, const Json& b);

class ApprovalStore;

// Why a decision could not start.
struct DecisionError {
  enum class Kind {
    NotPending,      // no such pending approval (decided already, or never queued)
    InProgress,      // being decided right now
    OutcomeUnknown,  // a decision was cut short (a crash, a lost log write) after it began
    Failed,          // the claim could not be recorded
  };
  Kind kind;
  std::string message;
};

// The exclusive right to decide one approval, held from reading it, through running its
// call, to recording the outcome. The claim is on disk (the pending file renamed to
// `{id}.json.deciding`) before the call can run, so neither a second decision nor a
// restart can take the approval as pending again. Dropping it without resolving leaves
// the outcome unknown; `give_back` returns it to pending while nothing has run.
class Decision {
 public:
  Decision(Decision&& other) noexcept;
  Decision& operator=(Decision&&) = delete;
  ~Decision();

  const PendingApproval& approval() const { return approval_; }
  // Makes the approval pending again; only for a decision whose call has not started.
  std::expected<void, util::IoError> give_back();

 private:
  friend class ApprovalStore;
  struct Shared;
  Decision(std::shared_ptr<Shared> shared, PendingApproval approval)
      : shared_(std::move(shared)), approval_(std::move(approval)) {}
  void release();
  std::shared_ptr<Shared> shared_;
  PendingApproval approval_;
};

class ApprovalStore {
 public:
  // Creates `approvals/pending` under the state folder.
  static std::expected<ApprovalStore, util::IoError> open(const std::filesystem::path& state_dir);

  std::expected<PendingApproval, util::IoError> enqueue(std::string session, std::string run_id, std::string tool,
                                                        Json args, run::Origin origin, clock::LocalTime now,
                                                        const std::filesystem::path& first_root = {}) const;
  std::vector<PendingApproval> pending() const;
  std::vector<PendingApproval> pending_for_session(std::string_view session) const;
  // What still waits on the session's outcome: its pending approvals, then those claimed
  // by a decision under way or interrupted, whose call may yet write to the session.
  std::vector<PendingApproval> undecided_for_session(std::string_view session) const;
  std::optional<PendingApproval> pending_match(std::string_view session, std::string_view tool,
                                               const Json& args) const;
  std::optional<PendingApproval> get(std::string_view id) const;
  // The oldest claim with that tool and equal arguments whose decision began and was
  // never recorded (being decided right now, or cut short): the call may have run, so it
  // must not be queued again. Any session's: a heartbeat or a job asks again from a new
  // session of its own.
  std::optional<PendingApproval> unresolved_match(std::string_view tool, const Json& args) const;

  // Claims the approval for one decision.
  std::expected<Decision, DecisionError> begin_decision(std::string_view id) const;
  // Records the claimed decision in the log and then drops the claim. When the log cannot
  // be written, a denial or expiry goes back to pending; an approval (its call may have
  // run) stays claimed, its outcome unknown.
  std::expected<Resolved, util::IoError> resolve(Decision decision, Outcome outcome, std::string by,
                                                 clock::LocalTime at, std::optional<CallResult> result) const;
  // Claims and records at once, for an approval nobody holds; none when it is not
  // pending (or is being decided right now).
  std::expected<std::optional<Resolved>, util::IoError> resolve(std::string_view id, Outcome outcome, std::string by,
                                                                clock::LocalTime at,
                                                                std::optional<CallResult> result) const;
  // Expires every approval due at `now`; returns the ids it expired, oldest first.
  std::vector<std::string> expire(clock::LocalTime now) const;
  // The last `limit` decided records, oldest first.
  std::vector<Resolved> resolved(size_t limit) const;
  // Approvals whose decision began but was never recorded (the process ended, or the log
  // could not be written, while the call may have run): never pending again, for the
  // owner to look at. A claim whose record did reach the log is cleared here.
  std::vector<PendingApproval> interrupted() const;
  // The owner closes an interrupted claim without running anything: recorded in the log
  // with the outcome `unknown`, then the claim is dropped. NotPending when `id` names no
  // interrupted claim, InProgress while it is being decided, Failed when the log cannot be
  // written (the claim then stays).
  std::expected<Resolved, DecisionError> dismiss(std::string_view id, std::string by, clock::LocalTime at) const;

  const std::filesystem::path& pending_dir() const;
  const std::filesystem::path& log_path() const;

 private:
  explicit ApprovalStore(std::shared_ptr<Decision::Shared> shared) : shared_(std::move(shared)) {}
  bool logged(std::string_view id) const;
  std::shared_ptr<Decision::Shared> shared_;
};

}  // namespace korvelith_agent::approvals
