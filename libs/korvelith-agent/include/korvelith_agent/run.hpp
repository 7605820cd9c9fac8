#pragma once

#include <korvelith_core/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "korvelith_agent/oai.hpp"

namespace korvelith_agent::run {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

// Where a run comes from. JSON: an object tagged "kind".
struct Origin {
  struct App {};
  struct Telegram {
    int64_t chat_id = 0;
  };
  struct Heartbeat {};
  struct Job {
    std::string id;
  };
  struct ApprovalResume {
    std::string id;  // the decided approval
  };
  using Value = std::variant<App, Telegram, Heartbeat, Job, ApprovalResume>;
  Value value;

  static Origin app() { return {App{}}; }
  static Origin heartbeat() { return {Heartbeat{}}; }
  static Origin job(std::string id) { return {Job{std::move(id)}}; }
  static Origin approval_resume(std::string id) { return {ApprovalResume{std::move(id)}}; }
  static Origin telegram(int64_t chat_id) { return {Telegram{chat_id}}; }

  std::string_view kind() const;
  // Heartbeat and job runs have no owner watching.
  bool attended() const {
    return !std::holds_alternative<Heartbeat>(value) && !std::holds_alternative<Job>(value);
  }

  // "kind" first, then the variant's member.
  OrderedJson to_json() const;
  // Accepts the tagged object (members in any order, extra members ignored) and the
  // array form ["tag", member...]. With `integer_tag`, the tag may also be the variant
  // index 0..4 (the approval log's gathered form).
  static std::expected<Origin, std::string> from_json(const Json& value, bool integer_tag = false);
  static std::expected<Origin, std::string> from_json(const OrderedJson& value, bool integer_tag = false);

  friend bool operator==(const Origin& a, const Origin& b);
};

// Why a run ended. JSON: an object tagged "kind"; only ever written.
struct RunStop {
  struct Completed {};
  struct Cancelled {};
  struct MaxIterations {};
  struct Error {
    std::string message;
  };
  using Value = std::variant<Completed, Cancelled, MaxIterations, Error>;
  Value value;

  OrderedJson to_json() const;
};

// The message that starts a run.
struct Inbound {
  std::string text;
  // The seq of the row that already holds `text`, when it was written before the run
  // began (a send is answered only once its message is kept).
  std::optional<uint64_t> stored_seq = std::nullopt;
};

struct RunOutcome {
  std::string run_id;
  std::string text;  // the answer; empty for a failed run
  std::vector<std::string> notices;
  RunStop stop;
  std::optional<oai::Usage> usage;
  bool suppressed = false;  // nothing for the owner
};

}  // namespace korvelith_agent::run
