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

enum class Outcome { Approved, Denied, Expired };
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
// file name inside the pending folder.
bool valid_id(std::string_view id);

// The owner-facing line of a call.
std::string summarize(std::string_view tool, const Json& args);

// JSON equality where 1 and 1.0 differ and object key order does not matter.
bool json_equal(const Json& a, const Json& b);

class ApprovalStore;

// Why a decision could not start.
struct DecisionError {
  enum class Kind { NotPending, InProgress };
  Kind kind;
  std::string message;
};

// The exclusive right to decide one approval, held from reading it, through running its
// call, to recording the outcome; a second decision of the same approval is refused
// meanwhile, and expiry leaves it alone. Dropping it without resolving gives it back.
class Decision {
 public:
  Decision(Decision&& other) noexcept;
  Decision& operator=(Decision&&) = delete;
  ~Decision();

  const PendingApproval& approval() const { return approval_; }

 private:
  friend class ApprovalStore;
  struct Shared;
  Decision(std::shared_ptr<Shared> shared, PendingApproval approval)
      : shared_(std::move(shared)), approval_(std::move(approval)) {}
  std::shared_ptr<Shared> shared_;
  PendingApproval approval_;
};

class ApprovalStore {
 public:
  // Creates `approvals/pending` under the state folder.
  static std::expected<ApprovalStore, util::IoError> open(const std::filesystem::path& state_dir);

  std::expected<PendingApproval, util::IoError> enqueue(std::string session, std::string run_id, std::string tool,
                                                        Json args, run::Origin origin, clock::LocalTime now) const;
  std::vector<PendingApproval> pending() const;
  std::vector<PendingApproval> pending_for_session(std::string_view session) const;
  std::optional<PendingApproval> pending_match(std::string_view session, std::string_view tool,
                                               const Json& args) const;
  std::optional<PendingApproval> get(std::string_view id) const;

  // Claims the approval for one decision.
  std::expected<Decision, DecisionError> begin_decision(std::string_view id) const;
  // Records the claimed decision and removes the pending file.
  std::expected<Resolved, util::IoError> resolve(Decision decision, Outcome outcome, std::string by,
                                                 clock::LocalTime at, std::optional<CallResult> result) const;
  // Records a decision of an approval nobody holds; none when it is not pending (or is
  // being decided right now).
  std::expected<std::optional<Resolved>, util::IoError> resolve(std::string_view id, Outcome outcome, std::string by,
                                                                clock::LocalTime at,
                                                                std::optional<CallResult> result) const;
  // Expires every approval due at `now`; returns the ids it expired, oldest first.
  std::vector<std::string> expire(clock::LocalTime now) const;
  // The last `limit` decided records, oldest first.
  std::vector<Resolved> resolved(size_t limit) const;

  const std::filesystem::path& pending_dir() const;
  const std::filesystem::path& log_path() const;

 private:
  explicit ApprovalStore(std::shared_ptr<Decision::Shared> shared) : shared_(std::move(shared)) {}
  std::expected<std::optional<Resolved>, util::IoError> resolve_locked(const std::string& id, Outcome outcome,
                                                                       std::string by, clock::LocalTime at,
                                                                       std::optional<CallResult> result) const;
  std::shared_ptr<Decision::Shared> shared_;
};

}  // namespace korvelith_agent::approvals
