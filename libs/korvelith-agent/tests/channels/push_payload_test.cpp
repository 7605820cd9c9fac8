// The notifications the push channel sends, built from the assistant's messages to the
// owner: their form by kind, the clipping of bodies, and the silent outcome update.

#include "korvelith_agent/channels/apns.hpp"

#include <gtest/gtest.h>

#include "korvelith_agent/channels/plain.hpp"

namespace {

using korvelith_agent::approvals::Outcome;
using korvelith_agent::approvals::PendingApproval;
using korvelith_agent::channels::Outbound;
using korvelith_agent::channels::devices::DevicePrefs;
using korvelith_core::json::Json;
namespace apns = korvelith_agent::channels::apns;
using apns::PushKind;

// Appends whole UTF-8 sequences, so with a one-character `piece` the result has `n` characters,
// whatever its size in bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The ellipsis comes on top of the 1000 characters kept: 1002 euro signs, 3006 bytes, give 1000
// signs and the mark. A text of exactly 1000 two-byte letters passes unchanged.
TEST(PushPayload, ClipCountsCharactersNotBytes) {
  struct Row {
    std::string text, clipped;
  };
  for (const auto& [text, clipped] : std::vector<Row>{{"", ""},
                                                      {std::string(1000, 'a'), std::string(1000, 'a')},
                                                      {std::string(1001, 'a'), std::string(1000, 'a') + "\u2026"},
                                                      {repeat("é", 1000), repeat("é", 1000)},
                                                      {repeat("€", 1002), repeat("€", 1000) + "\u2026"}})
    EXPECT_EQ(apns::clip(text), clipped) << text.size();
}

// The message starts as a notice with a title and text of its own; setting `approval` decides the
// kind and replaces both. The summary keeps its asterisks, while a reply's body loses them.
TEST(PushPayload, AnApprovalWinsOverATitleAndKeepsItsSummaryAsWritten) {
  PendingApproval a;
  a.id = "apv-00112233aabbccdd";
  a.session = "phone-1";
  a.tool = "send_email";
  a.summary = "Send **mail** to ann";
  // Built with "main", yet the thread id and session expected below are the approval's own,
  // "phone-1".
  Outbound message = Outbound::notice("main", "Ignored", "ignored");
  message.approval = a;
  auto push = apns::payload_for("d-1", message);
  EXPECT_EQ(push.kind, PushKind::Approval);
  // APNs lets a notification replace an earlier one with the same collapse id, so a repeated
  // approval doesn't pile up on the device.
  EXPECT_EQ(push.collapse_id, a.id);
  // Comparing the whole document also catches a member too many.
  EXPECT_EQ(push.payload, Json::parse(R"({
    "aps": {"alert": {"title": "Approval needed", "subtitle": "send_email", "body": "Send **mail** to ann"},
            "sound": "default", "category": "APPROVAL", "thread-id": "phone-1",
            "interruption-level": "time-sensitive"},
    "korvelith": {"type": "approval", "daemon_id": "d-1", "approval_id": "apv-00112233aabbccdd",
                  "session": "phone-1", "tool": "send_email"}})"));
}

TEST(PushPayload, RepliesAndNoticesCarryPlainClippedText) {
  auto reply = apns::payload_for("d-1", Outbound::reply("phone-1", "**Done** — see [the list](https://x.example)."));
  EXPECT_EQ(reply.kind, PushKind::Reply);
  EXPECT_FALSE(reply.collapse_id);
  const std::string body = reply.payload["aps"]["alert"]["body"];
  // This equality would still hold if the converter stopped stripping marks, so the two checks
  // after it look for leftover Markdown directly.
  EXPECT_EQ(body, korvelith_agent::plain::markdown_to_plain("**Done** — see [the list](https://x.example)."));
  EXPECT_EQ(body.find('*'), std::string::npos) << body;
  EXPECT_EQ(body.find("]("), std::string::npos) << body;
  EXPECT_EQ(reply.payload, (Json{{"aps", {{"alert", {{"title", "Assistant"}, {"body", body}}},
                                          {"sound", "default"},
                                          {"thread-id", "phone-1"}}},
                                 {"korvelith", {{"type", "reply"}, {"daemon_id", "d-1"}, {"session", "phone-1"}}}}));
  // The characters counted are those of the plain text.
  auto exact = apns::payload_for("d", Outbound::reply("k", "**" + std::string(1000, 'a') + "**"));
  // With its four asterisks the source has 1004 characters. Clipping before converting would cut
  // it and add an ellipsis.
  EXPECT_EQ(exact.payload["aps"]["alert"]["body"], std::string(1000, 'a'));

  auto notice = apns::payload_for("d-1", Outbound::notice("main", "", ""));
  EXPECT_EQ(notice.kind, PushKind::Notice);
  // An empty title stays empty and doesn't fall back to "Assistant", the title a reply gets.
  EXPECT_EQ(notice.payload["aps"]["alert"], (Json{{"title", ""}, {"body", ""}}));
  EXPECT_EQ(notice.payload["korvelith"]["type"], "notice");
}

TEST(PushPayload, TheOutcomeIsASilentUpdateAndEachKindItsPreference) {
  auto push = apns::resolved_payload("d-1", "apv-1", Outcome::Expired);
  EXPECT_EQ(push.kind, PushKind::Resolved);
  EXPECT_FALSE(push.collapse_id);
  // With content-available and no alert or sound, APNs hands the update to the app without showing
  // anything.
  EXPECT_EQ(push.payload, (Json{{"aps", {{"content-available", 1}}},
                                {"korvelith",
                                 {{"type", "approval_resolved"},
                                  {"daemon_id", "d-1"},
                                  {"approval_id", "apv-1"},
                                  {"outcome", "expired"}}}}));

  struct Row {
    PushKind kind;
    std::string type, priority;
    // Whether a device with just that one preference switched on receives the kind.
    bool approvals_only, notices_only, replies_only;
  };
  // An outcome follows the approvals preference, so a device that gets the requests also learns
  // how they ended. APNs requires priority 5 for background pushes, hence the one row that
  // differs.
  for (const auto& r : std::vector<Row>{{PushKind::Approval, "alert", "10", true, false, false},
                                        {PushKind::Notice, "alert", "10", false, true, false},
                                        {PushKind::Reply, "alert", "10", false, false, true},
                                        {PushKind::Resolved, "background", "5", true, false, false}}) {
    EXPECT_EQ(apns::push_type(r.kind), r.type);
    EXPECT_EQ(apns::priority(r.kind), r.priority);
    // DevicePrefs is filled by position: approvals, notices, replies. Reordering its members would
    // change what these three lines test without a compile error.
    EXPECT_EQ(apns::admits(DevicePrefs{true, false, false}, r.kind), r.approvals_only);
    EXPECT_EQ(apns::admits(DevicePrefs{false, true, false}, r.kind), r.notices_only);
    EXPECT_EQ(apns::admits(DevicePrefs{false, false, true}, r.kind), r.replies_only);
  }
}

}  // namespace
