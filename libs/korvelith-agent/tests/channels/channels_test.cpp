// The delivery router: one channel per id in registration order, and a fan-out that
// calls every channel in turn and gathers what failed.

#include "korvelith_agent/channels.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
namespace rt = korvelith_core::rt;
using channels::DeliveryRouter;
using channels::Outbound;
using Strings = std::vector<std::string>;

TEST(DeliveryRouter, DeliversToEveryChannelInTurnAndGathersFailures) {
  DeliveryRouter router;
  auto none = rt::block_on(router.deliver_owner(Outbound::reply("main", "hi")));
  EXPECT_EQ(none.delivered, 0u);
  EXPECT_TRUE(none.errors.empty());

  auto log = std::make_shared<std::vector<std::string>>();
  auto failing = std::make_shared<RecordingChannel>("device offline", "phone", log);
  auto working = std::make_shared<RecordingChannel>(std::nullopt, "desk", log);
  router.register_owner(failing);
  router.register_owner(working);
  auto got = rt::block_on(router.deliver_owner(Outbound::notice("main", "Parcel", "It arrived")));
  EXPECT_EQ(got.delivered, 1u);
  EXPECT_EQ(got.errors, (Strings{"phone: device offline"}));
  EXPECT_EQ(*log, (Strings{"phone", "desk"}));
  ASSERT_EQ(working->sent().size(), 1u);
  EXPECT_EQ(working->sent()[0].title, "Parcel");
  EXPECT_EQ(working->sent()[0].text, "It arrived");
}

TEST(DeliveryRouter, OneChannelPerIdTheNewestLast) {
  DeliveryRouter router;
  auto first = std::make_shared<RecordingChannel>(std::nullopt, "apns");
  auto other = std::make_shared<RecordingChannel>(std::nullopt, "desk");
  auto second = std::make_shared<RecordingChannel>(std::nullopt, "apns");
  router.register_owner(first);
  router.register_owner(other);
  router.register_owner(second);
  EXPECT_EQ(router.owner_channel_ids(), (Strings{"desk", "apns"}));
  (void)rt::block_on(router.deliver_owner(Outbound::reply("main", "hi")));
  EXPECT_TRUE(first->sent().empty()) << "the replaced channel is gone";
  EXPECT_EQ(second->sent().size(), 1u);

  router.unregister_owner("nothing");
  EXPECT_EQ(router.owner_channel_ids(), (Strings{"desk", "apns"}));
  router.unregister_owner("apns");
  EXPECT_EQ(router.owner_channel_ids(), (Strings{"desk"}));
}

TEST(DeliveryRouter, TheKindFollowsTheFields) {
  approvals::PendingApproval held;
  held.id = "apv-1";
  struct Row {
    Outbound message;
    Outbound::Kind kind;
  } rows[] = {
      {Outbound{"main", "Approval needed: x", "a title", held}, Outbound::Kind::ApprovalRequest},
      {Outbound::notice("main", "Title", "body"), Outbound::Kind::Notice},
      {Outbound::reply("s1", "done"), Outbound::Kind::Reply},
  };
  for (const auto& r : rows) EXPECT_EQ(r.message.kind(), r.kind) << r.message.text;
}
