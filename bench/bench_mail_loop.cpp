// How long an owner's message waits for the model while the mail loop summarises: from
// the submit to the run's first model request, with the scripted model server taking 2 s
// for every request. The loop holds the model for one summary at a time, so the wait is
// at most what is left of the summary under way.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "timing.hpp"
#include "korvelith_agent/agent.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_testing/testing.hpp"

using namespace run_fixture;
namespace rt = korvelith_core::rt;
using bench::Clock;

namespace {

constexpr int kRounds = 6;
constexpr auto kPerRequest = std::chrono::seconds(2);
constexpr const char* kOwnerText = "What is on my list today?";

struct Starts {
  std::mutex mu;
  std::vector<Clock::time_point> at;  // one per request, in the order they arrived
  size_t count() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

Script slow(std::shared_ptr<Starts> starts, std::string reply) {
  auto s = text(std::move(reply));
  s.on_start = [starts] {
    {
      std::lock_guard lock(starts->mu);
      starts->at.push_back(Clock::now());
    }
    std::this_thread::sleep_for(kPerRequest);
  };
  return s;
}

}  // namespace

int main() {
  World w;
  auto cfg = no_heartbeat();
  cfg.orders.every = "off";
  cfg.follow_ups.every = "off";
  w.host->mail = empty_mailboxes(w.dir.path() / "mirror");
  auto account = w.host->mail->account("acc-1", "ann@example.com").value();
  for (int i = 0; i < 40; ++i) {
    const auto id = "m" + std::to_string(i);
    (void)account->put({id, "t-" + id, "Bob <bob@example.com>", "ann@example.com", "Subject " + id,
                        "Sat, 01 Mar 2025 08:00:00 +0000", "", "Body of " + id, {"INBOX"}});
  }
  account->update_store([](mailbox::Store& s) { s.state.backfill_complete = true; });
  (void)account->persist_index();
  w.open(cfg);
  GoogleRoster roster;
  (void)roster->add("ann@example.com", korvelith_core::SecretString("refresh"), {}, w.host->now());
  w.agent->accounts().set_google(roster.accounts);
  if (auto scanned = rt::block_on(w.agent->mail_work().mail_scan_tick()); !scanned) {
    std::fprintf(stderr, "scan: %s\n", scanned.error().c_str());
    return 1;
  }

  auto starts = std::make_shared<Starts>();
  for (int i = 0; i < 3 * kRounds + 40; ++i) w.client->push(slow(starts, "A short summary."));
  korvelith_core::CancelToken stop;
  rt::spawn("mail loop", agent::MailWork::run_mail_loop(w.agent, stop));

  std::vector<double> waits;
  for (int round = 0; round < kRounds; ++round) {
    // Into a summary, at a different point of it each round.
    const size_t before = starts->count();
    if (!korvelith_testing::eventually([&] { return starts->count() > before; }, std::chrono::seconds(30))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * round));
    const size_t asked = w.client->requests().size();
    const auto submitted = Clock::now();
    auto sub = w.agent->subscribe();
    auto id = w.agent->runs().submit("main", {kOwnerText}, run::Origin::app());
    if (!id) break;
    // The run's request is the first one that carries the owner's text.
    size_t index = 0;
    bool found = korvelith_testing::eventually(
        [&] {
          auto requests = w.client->requests();
          for (size_t i = asked; i < requests.size(); ++i)
            for (const auto& m : requests[i].messages)
              if (m.content.find(kOwnerText) != std::string::npos) {
                index = i;
                return starts->count() > i;
              }
          return false;
        },
        std::chrono::seconds(30));
    if (!found) break;
    Clock::time_point started;
    {
      std::lock_guard lock(starts->mu);
      started = starts->at[index];
    }
    waits.push_back(std::chrono::duration<double, std::milli>(started - submitted).count());
    // The run ends before the next round.
    (void)events_of(sub, *id);
  }
  stop.cancel();
  if (waits.empty()) {
    std::fprintf(stderr, "no owner request reached the model\n");
    return 1;
  }
  std::sort(waits.begin(), waits.end());
  std::printf("owner's submit to first model request, while summarising at %lld s a summary:\n",
              static_cast<long long>(kPerRequest.count()));
  std::printf("  p50 %8.1f ms   max %8.1f ms   (%zu rounds)\n", waits[waits.size() / 2], waits.back(), waits.size());
  std::printf("summaries stored meanwhile: %llu\n",
              static_cast<unsigned long long>(w.agent->accounts().mail_index()->status().summarized));
  return 0;
}
