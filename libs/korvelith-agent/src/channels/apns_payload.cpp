/*
 * Turns an outbound message, or the outcome of an approval, into an APNs payload and settles how
 * it is sent and who gets it. The kind set while building the payload later selects the push type,
 * the priority and the device preference that lets it through.
 */
#include "korvelith_agent/channels/apns.hpp"

#include "korvelith_agent/channels/plain.hpp"

namespace korvelith_agent::channels::apns {

namespace {

using korvelith_core::json::Json;

constexpr std::size_t kMaxBody = 1000;

}  // namespace

bool admits(const devices::DevicePrefs& prefs, PushKind kind) {
  switch (kind) {
    // An outcome follows the approvals setting, so a device that gets the question also gets its
    // end.
    case PushKind::Approval:
    case PushKind::Resolved: return prefs.approvals;
    case PushKind::Notice: return prefs.notices;
    case PushKind::Reply: return prefs.replies;
  }
  return false;
}

std::string_view push_type(PushKind kind) { return kind == PushKind::Resolved ? "background" : "alert"; }

// Apple requires priority 5 for background pushes.
std::string_view priority(PushKind kind) { return kind == PushKind::Resolved ? "5" : "10"; }

std::string clip(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are passed over, so characters count, not bytes, and the cut falls
    // between two of them. 1000 characters pass unchanged; a 1001st is cut off with all that
    // follows, and an ellipsis is added.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == kMaxBody) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

Push payload_for(std::string_view daemon_id, const Outbound& message) {
  // An approval wins over title and text. Its id becomes the collapse id, so a repeated push for
  // it replaces the one on screen.
  if (const auto& a = message.approval) {
    Json aps = {{"alert", {{"title", "Approval needed"}, {"subtitle", a->tool}, {"body", clip(a->summary)}}},
                {"sound", "default"},
                {"category", "APPROVAL"},
                {"thread-id", a->session},
                {"interruption-level", "time-sensitive"}};
    Json own = {{"type", "approval"}, {"daemon_id", daemon_id}, {"approval_id", a->id}, {"session", a->session},
                {"tool", a->tool}};
    return Push{a->id, Json{{"aps", std::move(aps)}, {"korvelith", std::move(own)}}, PushKind::Approval};
  }
  const bool reply = !message.title;
  Json aps = {{"alert", {{"title", reply ? std::string("Assistant") : *message.title},
                         {"body", clip(plain::markdown_to_plain(message.text))}}},
              {"sound", "default"},
              {"thread-id", message.session}};
  Json own = {{"type", reply ? "reply" : "notice"}, {"daemon_id", daemon_id}, {"session", message.session}};
  return Push{std::nullopt, Json{{"aps", std::move(aps)}, {"korvelith", std::move(own)}},
              reply ? PushKind::Reply : PushKind::Notice};
}

Push resolved_payload(std::string_view daemon_id, std::string_view approval_id, approvals::Outcome outcome) {
  Json own = {{"type", "approval_resolved"},
              {"daemon_id", daemon_id},
              {"approval_id", approval_id},
              {"outcome", approvals::to_string(outcome)}};
  // There is no alert or sound: content-available wakes the app in the background, and the outcome
  // travels in the second object.
  return Push{std::nullopt, Json{{"aps", {{"content-available", 1}}}, {"korvelith", std::move(own)}},
              PushKind::Resolved};
}

}  // namespace korvelith_agent::channels::apns
