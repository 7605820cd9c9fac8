/*
 * Holds the settings that differ between the two kinds of scan, turns scan records and status into
 * JSON, and cuts the JSON object out of a model's reply. The thread facts are worked out by the
 * scanner's own helpers.
 */
#include "korvelith_agent/detect/records.hpp"

#include <cmath>
#include <type_traits>

#include "korvelith_agent/detect/scanner.hpp"
#include "korvelith_agent/mail/dates.hpp"

namespace korvelith_agent::detect {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

std::string_view file_name(Kind kind) { return kind == Kind::Orders ? "orders-scan.json" : "follow-ups-scan.json"; }

std::string_view section_name(Kind kind) { return kind == Kind::Orders ? "orders" : "follow_ups"; }

// Orders look back 604,800 / 86,400 = 7 days, follow-ups 2,592,000 / 86,400 = 30 days.
std::chrono::seconds look_back(Kind kind) {
  return kind == Kind::Orders ? std::chrono::seconds(604'800) : std::chrono::seconds(2'592'000);
}

OrderedJson to_json(const Seen& seen) {
  OrderedJson j;
  j["at"] = seen.at.rfc3339();
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        using O = SeenOutcome;
        if constexpr (std::is_same_v<T, O::NotCandidate>) {
          j["outcome"] = "not_candidate";
        } else if constexpr (std::is_same_v<T, O::Queued>) {
          j["outcome"] = "queued";
        } else if constexpr (std::is_same_v<T, O::Nothing>) {
          j["outcome"] = "nothing";
        } else if constexpr (std::is_same_v<T, O::Screened>) {
          j["outcome"] = "screened";
          // JSON has no form for NaN or infinity, so such a value is written as 0.
          j["p_yes"] = std::isfinite(o.p_yes) ? korvelith_core::json::f32_number(o.p_yes) : 0.0;
        } else if constexpr (std::is_same_v<T, O::Proposed>) {
          j["outcome"] = "proposed";
          j["item_id"] = o.item_id;
        } else if constexpr (std::is_same_v<T, O::Updated>) {
          j["outcome"] = "updated";
          j["item_id"] = o.item_id;
        } else if constexpr (std::is_same_v<T, O::Ignored>) {
          j["outcome"] = "ignored";
        } else {
          // An outcome type added without a branch of its own stops the build here instead of
          // being written as "failed".
          static_assert(std::is_same_v<T, O::Failed>);
          j["outcome"] = "failed";
          j["attempts"] = o.attempts;
          j["error"] = o.error;
        }
      },
      seen.outcome.value);
  return j;
}

std::map<std::string, ThreadFacts> thread_facts(std::span<const FullMessage> messages) {
  // Dates are paired with messages by index, so both must keep the same length and order.
  return detail::thread_facts(messages, detail::mail_dates(messages));
}

// Text around the object is ignored: `Sure: {"a":1} done` yields `{"a":1}`. Two objects side by
// side are cut out as one piece, which does not parse and gives no value.
std::optional<Json> json_object(std::string_view reply) {
  const auto open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto value = korvelith_core::json::parse(reply.substr(open, close - open + 1));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

OrderedJson to_json(const DetectStatus& status) {
  OrderedJson j;
  j["pending"] = status.pending;
  j["done"] = status.done;
  return j;
}

}  // namespace korvelith_agent::detect
