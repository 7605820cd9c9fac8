#pragma once

// The records of the mail detectors' scan files (`orders-scan.json`, `follow-ups-scan.json`):
// what a scanner decided about each message it classified, the candidates waiting for the
// detection loop, and when it last scanned; with the per-thread facts of a mailbox view,
// the JSON object inside a model's reply and the detectors' status. The candidates carry
// the detector's own hints record, so the file records are templates over it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/scheduler.hpp"
#include "korvelith_agent/tools/google/gmail.hpp"

namespace korvelith_agent::detect {

using tools::google::gmail::FullMessage;

// Which detector a scanner serves: its file, its look-back and its names in messages.
enum class Kind { Orders, FollowUps };

// "orders-scan.json" or "follow-ups-scan.json".
std::string_view file_name(Kind kind);
// The configuration section: "orders" or "follow_ups".
std::string_view section_name(Kind kind);
// How far back a scan looks: 7 days for orders, 30 for follow-ups.
std::chrono::seconds look_back(Kind kind);

// What a scanner decided about one message, tagged `outcome` in JSON.
struct SeenOutcome {
  struct NotCandidate {};
  struct Queued {};
  struct Nothing {};
  struct Screened {
    float p_yes = 0;
  };
  struct Proposed {
    std::string item_id;
  };
  struct Updated {
    std::string item_id;
  };
  struct Ignored {};
  struct Failed {
    std::uint32_t attempts = 0;
    std::string error;
  };
  using Value = std::variant<NotCandidate, Queued, Nothing, Screened, Proposed, Updated, Ignored, Failed>;
  Value value;
};

// One entry of `seen`: when, then the outcome's keys in the same object.
struct Seen {
  clock::LocalTime at;
  SeenOutcome outcome;
};

// `at`, `outcome`, then the variant's keys. A probability that is not a number is written
// as 0: the reader takes only numbers, and one odd value must not make the file unreadable.
korvelith_core::json::OrderedJson to_json(const Seen& seen);

// A message queued for the detection loop, with the detector's cheap signals.
template <class Hints>
struct Candidate {
  std::string account;
  std::string message_id;
  std::string thread_id;
  std::string from;
  std::string to;
  std::string subject;
  std::string date;  // the raw Date header
  std::string body;  // cleaned and cut to the scan's budget
  std::vector<std::string> labels;
  Hints hints{};
  clock::LocalTime first_seen;
  std::uint32_t attempts = 0;  // failed extraction attempts so far
};

// The whole scan file.
template <class Hints>
struct ScanState {
  std::map<std::string, Seen> seen;  // std::string orders by bytes, as the file keeps them
  std::vector<Candidate<Hints>> queued;  // oldest first
  std::optional<clock::LocalTime> last_scan;
};

// Per-thread facts of a mailbox view; never stored.
struct ThreadFacts {
  std::string latest_received_id;  // the newest message not labelled "SENT"; empty when none
  clock::LocalTime latest_received_at;  // its date; without one, the first met date minus 50 × 365 days
  std::optional<clock::LocalTime> last_sent_at;  // the newest "SENT" message's date
};

// The facts of every thread of the messages whose Date parses.
std::map<std::string, ThreadFacts> thread_facts(std::span<const FullMessage> messages);

// The object spanning the reply's first "{" to its last "}", when that span is one JSON
// value and that value an object.
std::optional<korvelith_core::json::Json> json_object(std::string_view reply);

// The detectors' progress, as the agent's status and `detect` event carry it.
struct DetectStatus {
  std::uint64_t pending = 0;  // queued candidates with fewer than 3 attempts in enabled scanners
  std::uint64_t done = 0;     // candidates finished since the queues were last found empty
  friend bool operator==(const DetectStatus&, const DetectStatus&) = default;
};
// `pending`, then `done`.
korvelith_core::json::OrderedJson to_json(const DetectStatus& status);

// A candidate's keys in their written order; the hints through the detector's own
// `to_json(const Hints&)`.
template <class Hints>
korvelith_core::json::OrderedJson to_json(const Candidate<Hints>& c) {
  korvelith_core::json::OrderedJson j;
  j["account"] = c.account;
  j["message_id"] = c.message_id;
  j["thread_id"] = c.thread_id;
  j["from"] = c.from;
  j["to"] = c.to;
  j["subject"] = c.subject;
  j["date"] = c.date;
  j["body"] = c.body;
  j["labels"] = c.labels;
  j["hints"] = to_json(c.hints);
  j["first_seen"] = c.first_seen.rfc3339();
  j["attempts"] = c.attempts;
  return j;
}

// The file's text: two-space indent, keys `seen`, `queued`, `last_scan`. Text that is not
// UTF-8 (a mail header cut mid-character) is replaced, never refused, so one odd message
// cannot make every later save fail.
template <class Hints>
std::string scan_file_text(const ScanState<Hints>& state) {
  using korvelith_core::json::OrderedJson;
  OrderedJson seen = OrderedJson::object();
  // The ids are already unique and in order: appended directly, since an ordered object's
  // own insertion looks through every key before it (tens of thousands here).
  auto& members = static_cast<OrderedJson::object_t::Container&>(seen.get_ref<OrderedJson::object_t&>());
  members.reserve(state.seen.size());
  for (const auto& [id, entry] : state.seen) members.emplace_back(id, to_json(entry));
  OrderedJson queued = OrderedJson::array();
  for (const auto& c : state.queued) queued.push_back(to_json(c));
  OrderedJson j;
  j["seen"] = std::move(seen);
  j["queued"] = std::move(queued);
  j["last_scan"] = state.last_scan ? OrderedJson(state.last_scan->rfc3339()) : OrderedJson();
  return korvelith_core::json::dump_pretty(j);
}

}  // namespace korvelith_agent::detect

// The JSON forms, read through the one record decoder; unknown keys are ignored in every
// record of the file.
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::NotCandidate> {
  static constexpr std::string_view expecting = "unit variant SeenOutcome::NotCandidate";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Queued> {
  static constexpr std::string_view expecting = "unit variant SeenOutcome::Queued";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Nothing> {
  static constexpr std::string_view expecting = "unit variant SeenOutcome::Nothing";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Screened> {
  static constexpr std::string_view expecting = "struct variant SeenOutcome::Screened";
  static constexpr auto fields = std::tuple{required("p_yes", &korvelith_agent::detect::SeenOutcome::Screened::p_yes)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Proposed> {
  static constexpr std::string_view expecting = "struct variant SeenOutcome::Proposed";
  static constexpr auto fields =
      std::tuple{required("item_id", &korvelith_agent::detect::SeenOutcome::Proposed::item_id)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Updated> {
  static constexpr std::string_view expecting = "struct variant SeenOutcome::Updated";
  static constexpr auto fields =
      std::tuple{required("item_id", &korvelith_agent::detect::SeenOutcome::Updated::item_id)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Ignored> {
  static constexpr std::string_view expecting = "unit variant SeenOutcome::Ignored";
  static constexpr auto fields = std::tuple{};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::SeenOutcome::Failed> {
  using R = korvelith_agent::detect::SeenOutcome::Failed;
  static constexpr std::string_view expecting = "struct variant SeenOutcome::Failed";
  static constexpr auto fields = std::tuple{required("attempts", &R::attempts), required("error", &R::error)};
};
template <>
struct korvelith_core::decode::Tagged<korvelith_agent::detect::SeenOutcome::Value> {
  static constexpr std::string_view tag = "outcome";
  static constexpr std::string_view expecting = "internally tagged enum SeenOutcome";
  static constexpr std::array<std::string_view, 8> tokens{"not_candidate", "queued",  "nothing", "screened",
                                                          "proposed",      "updated", "ignored", "failed"};
};
template <>
struct korvelith_core::decode::Kind<korvelith_agent::detect::SeenOutcome> {
  static bool read(Reader& r, korvelith_agent::detect::SeenOutcome& out) {
    return Kind<korvelith_agent::detect::SeenOutcome::Value>::read(r, out.value);
  }
};
// `at` is the entry's own key; the others are its outcome's, read once `at` is complete.
template <>
struct korvelith_core::decode::Record<korvelith_agent::detect::Seen> {
  using R = korvelith_agent::detect::Seen;
  static constexpr std::string_view expecting = "struct Seen";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{required("at", &R::at)};
  using Rest = korvelith_agent::detect::SeenOutcome;
  static void rest(R& seen, Rest&& outcome) { seen.outcome = std::move(outcome); }
};
template <class Hints>
struct korvelith_core::decode::Record<korvelith_agent::detect::Candidate<Hints>> {
  using R = korvelith_agent::detect::Candidate<Hints>;
  static constexpr std::string_view expecting = "struct Candidate";
  static constexpr auto fields =
      std::tuple{required("account", &R::account),     required("message_id", &R::message_id),
                 required("thread_id", &R::thread_id), required("from", &R::from),
                 field("to", &R::to),                  required("subject", &R::subject),
                 required("date", &R::date),           required("body", &R::body),
                 field("labels", &R::labels),          required("hints", &R::hints),
                 required("first_seen", &R::first_seen), field("attempts", &R::attempts)};
};
template <class Hints>
struct korvelith_core::decode::Record<korvelith_agent::detect::ScanState<Hints>> {
  using R = korvelith_agent::detect::ScanState<Hints>;
  static constexpr std::string_view expecting = "struct ScanState";
  static constexpr auto fields =
      std::tuple{field("seen", &R::seen), field("queued", &R::queued), field("last_scan", &R::last_scan)};
};
