// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvelithd/assistant/push.hpp"

#include <korvelith_agent/agent.hpp>
#include <korvelith_agent/channels/apns_channel.hpp>
#include <korvelith_agent/channels/devices.hpp>
#include <korvelith_agent/run/prompt.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include "korvelithd/state.hpp"
#include "text_file.hpp"

namespace korvelithd::assistant::push {

namespace apns = korvelith_agent::channels::apns;
namespace events = korvelith_agent::events;
namespace rt = korvelith_core::rt;

namespace {

void say(std::string_view message) { korvelith_core::log::line("korvelithd", fmt::format("apns: {}", message)); }

bool blank(std::string_view text) { return korvelith_core::utf8::trim_space(text).empty(); }

// Wipes the key's text and bytes once push is set up, whichever way it ends.
struct Wiped {
  // The two uses hold the .p8 text and then the DER parsed from it; a string is moved in, so the
  // buffer filled is the one wiped.
  std::string text;
  ~Wiped() { korvelith_core::secure_zero(text); }
};

}  // namespace

// Success does not mean push is on: incomplete settings or an absent key also end without an
// error. An unreadable key file or secret, a key that does not parse and a channel that cannot be
// made are errors.
std::expected<void, std::string> start_with(state::AppState& state, const std::shared_ptr<korvelith_agent::agent::Agent>& agent,
                                            const apns::ApnsConfig& config) {
  namespace devices = korvelith_agent::channels::devices;
  auto registry = devices::DeviceRegistry::open(agent->host().state_dir() / "devices.json");
  // Installed before the first early return, so the device routes work while push is off.
  state.set_devices(registry);

  if (!config.key_id || !config.team_id || !config.topic) {
    // Settings left wholly empty are taken as push not wanted and pass silently; a single one set,
    // say key_file alone, gets the hint.
    if (config.key_file || config.key_id || config.team_id || config.topic || config.api_base)
      say("[assistant.apns] needs key_id, team_id and topic; push is off");
    return {};
  }

  Wiped key_text;
  // A key_file wins over the secret store, which is not asked at all then, even when reading the
  // file fails.
  if (config.key_file) {
    auto read = detail::read_text(*config.key_file);
    if (!read) return std::unexpected(fmt::format("read [assistant.apns] key_file {}: {}", *config.key_file, read.error()));
    key_text.text = std::move(*read);
  } else {
    auto secret = agent->host().secrets().get("apns-key");
    if (!secret) return std::unexpected("read apns-key secret: " + secret.error().message);
    if (!*secret) {
      say("no key (set key_file, or put the .p8 in the secret store as `apns-key`); push is off");
      return {};
    }
    key_text.text = std::string((*secret)->view());
  }

  auto der = apns::parse_p8(key_text.text);
  if (!der) return std::unexpected(std::move(der.error()));
  Wiped key_bytes{std::move(*der)};
  auto channel = apns::ApnsChannel::create(config, key_bytes.text, state.daemon_id, registry);
  if (!channel) return std::unexpected(std::move(channel.error()));

  // Reached only with a working channel, so after any earlier exit state.apns() stays unset and
  // the device routes report apns_configured as false.
  agent->router().register_owner(*channel);
  state.set_apns(*channel);
  say(fmt::format("pushing to {} registered device(s)", registry->list().size()));

  // Subscribed before the watcher runs, so no event from here on is missed.
  auto subscriber = agent->subscribe();
  spawn_watcher(std::move(subscriber), state.stop_token(), *channel, state.shared_from_this());
  return {};
}

// A start opens an entry, assistant messages fill its text, and the finish takes it out and
// decides. Example: an app run says "Let me look", then "Done", and completes while nobody watches
// its session; the one push carries "Done".
std::optional<WatcherPush> RunTable::handle(const events::AgentEvent& event,
                                            const std::function<bool(std::string_view)>& watching) {
  const std::string key = event.run_id.value_or("");
  std::optional<WatcherPush> push;
  std::visit(
      [&]<typename Kind>(const Kind& kind) {
        if constexpr (std::is_same_v<Kind, events::EventKind::RunStarted>) {
          // A repeated start of the same run must drop its old age entry, or evicting that stale
          // entry later would remove the newer run.
          if (auto old = runs_.find(key); old != runs_.end()) by_age_.erase(old->second.order);
          const std::uint64_t order = next_++;
          runs_[key] = Pending{std::holds_alternative<korvelith_agent::run::Origin::App>(kind.origin.value), "", order};
          by_age_.emplace(order, key);
        } else if constexpr (std::is_same_v<Kind, events::EventKind::Message>) {
          auto it = runs_.find(key);
          // The last assistant text wins; a blank message leaves the earlier one in place.
          if (kind.row.role == korvelith_agent::oai::Role::Assistant && it != runs_.end() && !blank(kind.row.content))
            it->second.text = kind.row.content;
        } else if constexpr (std::is_same_v<Kind, events::EventKind::RunFinished>) {
          auto it = runs_.find(key);
          // The start was never seen or the run was evicted, so there is no text to push.
          if (it == runs_.end()) return;
          Pending run = std::move(it->second);
          // Taken out of both maps before the checks, so a run that earns no push leaves nothing
          // behind.
          by_age_.erase(run.order);
          runs_.erase(it);
          const bool ended_well = std::holds_alternative<korvelith_agent::run::RunStop::Completed>(kind.stop.value) ||
                                  std::holds_alternative<korvelith_agent::run::RunStop::MaxIterations>(kind.stop.value);
          if (event.session && run.from_app && !kind.suppressed && ended_well && !blank(run.text) &&
              !korvelith_agent::prompt::is_no_reply(run.text) && !watching(*event.session))
            push = ReplyPush{*event.session, std::move(run.text)};
        } else if constexpr (std::is_same_v<Kind, events::EventKind::ApprovalResolved>) {
          // Independent of the run table and of who is watching: each resolved approval gives a
          // push.
          push = OutcomePush{kind.id, kind.outcome};
        }
      },
      event.kind.value);
  // Bounds the table when finishes never arrive. Orders only grow, so the first age entry is the
  // oldest run; its key is read from there, hence by_age_ is erased last.
  while (runs_.size() > kMaxRuns) {
    auto oldest = by_age_.begin();
    runs_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  return push;
}

namespace {

rt::Task<void> send_push(std::shared_ptr<apns::ApnsChannel> channel, WatcherPush push) {
  apns::ApnsChannel::Sent sent;
  if (auto* reply = std::get_if<ReplyPush>(&push)) {
    auto prepared = apns::payload_for(channel->daemon_id(),
                                      korvelith_agent::channels::Outbound::reply(reply->session, reply->text));
    auto sending = channel->send(std::move(prepared));
    sent = co_await std::move(sending);
  } else {
    const auto& outcome = std::get<OutcomePush>(push);
    auto sending = channel->send_resolved(outcome.approval_id, outcome.outcome);
    sent = co_await std::move(sending);
  }
  // Failures are only logged; nothing is sent again from here.
  for (const auto& failure : sent.failures) say(failure);
}

rt::Task<void> watch(korvelith_core::Subscriber<events::AgentEvent> events, korvelith_core::CancelToken stop,
                     std::shared_ptr<apns::ApnsChannel> channel, std::shared_ptr<const state::AppState> state) {
  RunTable runs;
  // The reference to state holds because the coroutine's frame owns it and handle calls this
  // before returning.
  auto watching = [&state](std::string_view session) { return state->watching(session); };
  for (;;) {
    auto next = korvelith_core::until_cancelled(stop, events.recv());
    auto got = co_await std::move(next);
    if (!got) co_return;  // shutting down
    if (!*got) {
      // Events were lost: a run whose start is gone gets no push, and one whose finish is gone
      // stays until evicted.
      if ((*got).error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
      co_return;  // the agent is gone
    }
    // Sent on a task of its own, so a slow delivery does not hold up reading and make the
    // subscriber lag.
    if (auto push = runs.handle(**got, watching)) rt::spawn("apns push", send_push(channel, std::move(*push)));
  }
}

}  // namespace

void spawn_watcher(korvelith_core::Subscriber<events::AgentEvent> events, korvelith_core::CancelToken stop,
                   std::shared_ptr<apns::ApnsChannel> channel, std::shared_ptr<const state::AppState> state) {
  rt::spawn("apns watcher", watch(std::move(events), std::move(stop), std::move(channel), std::move(state)));
}

}  // namespace korvelithd::assistant::push
