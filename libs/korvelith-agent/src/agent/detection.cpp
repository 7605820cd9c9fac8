// The detection loop: the detectors' queued candidates taken one at a time while the
// model permit is free, set aside by a yes/no decision when the screen is on, read by
// the chat model and filed on the organizer, each verdict kept in the detector's scan
// file. With the detectors' switches and the next pick.

#include <fmt/format.h>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_search/text.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "korvelith_agent/agent.hpp"

namespace korvelith_agent::agent {

namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::rt::Task;

namespace {

// One organizer pass on its own task, its failure logged as a tick's is.
Task<void> organizer_pass(std::shared_ptr<Agent> agent) {
  auto ticking = agent->organizer_work().organizer_tick();
  if (auto ticked = co_await std::move(ticking); !ticked)
    korvelith_core::log::line("assistant", fmt::format("inbox: {}", ticked.error()));
}


constexpr std::chrono::seconds kIdleWait{30};
// A candidate whose "Yes" is less likely than this is no order or follow-up.
constexpr float kScreenThreshold = 0.1f;
constexpr std::size_t kSnippetChars = 120;

using Facts = std::variant<organizer::OrderFacts, organizer::FollowUpFacts>;
using ParsedFacts = std::expected<std::optional<Facts>, std::string>;

template <class T>
ParsedFacts as_facts(std::expected<std::optional<T>, std::string> parsed) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) return std::optional<Facts>();
  return std::optional<Facts>(Facts(std::move(**parsed)));
}

// What each detector asks and how its reply is read.
struct OrderRoad {
  static constexpr std::uint32_t kTokens = 600;
  static decide::Question question(const orders::Candidate& c) { return orders::screen_question(c); }
  static std::vector<oai::ChatMessage> messages(const orders::Candidate& c, const clock::LocalTime& now) {
    return orders::extraction_messages(c, now);
  }
  static ParsedFacts parse(std::string_view reply, const orders::Candidate& c, const clock::LocalTime&,
                           std::string_view gmail_web) {
    return as_facts(orders::parse_extraction(reply, c, gmail_web));
  }
};

struct FollowUpRoad {
  static constexpr std::uint32_t kTokens = 400;
  static decide::Question question(const follow_ups::Candidate& c) { return follow_ups::screen_question(c); }
  static std::vector<oai::ChatMessage> messages(const follow_ups::Candidate& c, const clock::LocalTime& now) {
    return follow_ups::extraction_messages(c, now);
  }
  static ParsedFacts parse(std::string_view reply, const follow_ups::Candidate& c, const clock::LocalTime& now,
                           std::string_view gmail_web) {
    return as_facts(follow_ups::parse_follow_up(reply, c, now, gmail_web));
  }
};

// `f(road, candidate)` with the pick's detector.
template <class F>
decltype(auto) with_road(const Pick& pick, F&& f) {
  if (const auto* order = std::get_if<Pick::Order>(&pick.value)) return f(OrderRoad{}, order->candidate);
  return f(FollowUpRoad{}, std::get<Pick::FollowUp>(pick.value).candidate);
}

std::string message_id(const Pick& pick) {
  return with_road(pick, [](auto, const auto& c) { return c.message_id; });
}

std::uint32_t attempts(const Pick& pick) {
  return with_road(pick, [](auto, const auto& c) { return c.attempts; });
}

// A change of the pick's scan file, run on the blocking pool: it writes the file.
template <class F>
Task<std::expected<void, std::string>> on_scanner(const Agent& agent, const Pick& pick, F change) {
  std::function<std::expected<void, std::string>()> job;
  if (std::holds_alternative<Pick::Order>(pick.value))
    job = [scanner = agent.order_scanner(), change] { return change(*scanner); };
  else
    job = [scanner = agent.follow_up_scanner(), change] { return change(*scanner); };
  auto saving = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(saving);
}

Task<std::expected<void, std::string>> record(const Agent& agent, const Pick& pick, detect::SeenOutcome outcome,
                                              clock::LocalTime at) {
  auto change = [id = message_id(pick), outcome = std::move(outcome), at](auto& scanner) {
    return scanner.record(id, outcome, at);
  };
  auto saving = on_scanner(agent, pick, std::move(change));
  co_return co_await std::move(saving);
}

Task<std::expected<void, std::string>> note_attempt(const Agent& agent, const Pick& pick, std::string error,
                                                    clock::LocalTime at) {
  auto change = [id = message_id(pick), error = std::move(error), at](auto& scanner) {
    return scanner.note_attempt(id, error, at);
  };
  auto saving = on_scanner(agent, pick, std::move(change));
  co_return co_await std::move(saving);
}

// The first 120 characters of a reply with every run of white space made one space,
// quoted: enough to see what the model did instead of answering in JSON.
std::string snippet(std::string_view reply) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < kSnippetChars && end < reply.size(); ++n)
    end += korvelith_core::utf8::decode_at(reply, end).second;
  return korvelith_core::decode::quote(korvelith_search::text::squash(reply.substr(0, end)));
}

}  // namespace

namespace {

// The status event of a switch, then the wake-up: the page never gets this "not busy"
// after the loop's first "busy". The counts it reads never wait for a scanner's save.
void announce_switch(const Detection& detection, bool wake) {
  detection.emit_detect(false);
  if (wake) detection.detect_wakeup().wake();
}

}  // namespace

// Only a change is announced: the preferences are pushed whole, often with neither switch
// moved. (Two pushes at once can both announce; the event reads the status as it is then.)
void Detection::set_orders_enabled(bool on) {
  const auto& scanner = agent_.order_scanner();
  if (scanner->enabled() == on) return;
  scanner->set_enabled(on);
  announce_switch(*this, on);
}

void Detection::set_follow_ups_enabled(bool on) {
  const auto& scanner = agent_.follow_up_scanner();
  if (scanner->enabled() == on) return;
  scanner->set_enabled(on);
  announce_switch(*this, on);
}

std::optional<Pick> Detection::next_candidate() const {
  const auto& orders = agent_.order_scanner();
  if (orders->active())
    if (auto next = orders->next_candidates(1); !next.empty()) return Pick{Pick::Order{std::move(next.front())}};
  const auto& follow_ups = agent_.follow_up_scanner();
  if (follow_ups->active())
    if (auto next = follow_ups->next_candidates(1); !next.empty())
      return Pick{Pick::FollowUp{std::move(next.front())}};
  return std::nullopt;
}

detect::DetectStatus Detection::detect_status() const {
  detect::DetectStatus status;
  if (const auto& orders = agent_.order_scanner(); orders->active()) status.pending += orders->pending();
  if (const auto& follow_ups = agent_.follow_up_scanner(); follow_ups->active()) status.pending += follow_ups->pending();
  status.done = detected();
  return status;
}

void Detection::emit_detect(bool busy) const {
  agent_.emit({std::nullopt, std::nullopt, {events::EventKind::Detect{busy, detect::to_json(detect_status())}}});
}

Task<void> Detection::run_detect_loop(std::shared_ptr<Agent> self, CancelToken cancel) {
  // The wake-up and the permit are handles of their own: waited on without the agent, so
  // that a closed assistant is not kept open by its idle loop.
  const std::weak_ptr<Agent> weak = self;
  const WakeSignal wake = self->detection_.detect_wake_;
  const PermitSlot slot = self->model_slot_;
  self.reset();
  for (;;) {
    DetectStop stop;
    {
      auto agent = weak.lock();
      if (!agent) co_return;
      bool threw = false;
      // A pass that throws ends that pass only: the scheduler goes on queuing mail, so the
      // loop must go on reading it.
      try {
        auto& detection = agent->detection_;
        auto passing = detection.detect_extract_until(cancel);
        auto pass = co_await std::move(passing);
        if (detection.detect_status().pending == 0) detection.detected_.store(0);
        if (pass.busy) detection.emit_detect(false);
        stop = std::move(pass.stop);
      } catch (const std::exception& e) {
        stop = {DetectStop::Kind::Error, e.what()};
        threw = true;
      } catch (...) {
        stop = {DetectStop::Kind::Error, "an unknown error"};
        threw = true;
      }
      // The page may have been told of a burst that the throw cut short.
      if (threw) agent->detection_.emit_detect(false);
    }
    switch (stop.kind) {
      case DetectStop::Kind::Cancelled: co_return;
      case DetectStop::Kind::PermitBusy: {
        // Only waited for, never kept: the next pass takes it again with its candidate.
        auto waiting = slot.acquire(cancel);
        auto permit = co_await std::move(waiting);
        if (!permit) co_return;
        continue;
      }
      case DetectStop::Kind::Error:
        korvelith_core::log::line("assistant", fmt::format("detect: {}", stop.error));
        break;
      case DetectStop::Kind::Idle:
      case DetectStop::Kind::ModelUnreachable: break;
    }
    auto waiting = korvelith_core::within(cancel, kIdleWait, wake.wait());
    (void)co_await std::move(waiting);
    if (cancel.is_cancelled()) co_return;
  }
}

Task<Detection::DetectPass> Detection::detect_extract_until(CancelToken cancel) {
  using K = DetectStop::Kind;
  DetectPass pass;
  for (;;) {
    if (cancel.is_cancelled()) {
      pass.stop = {K::Cancelled, {}};
      co_return pass;
    }
    if (korvelith_core::power::inference_paused() || !agent_.host().may_run_proactively()) {
      pass.stop = {K::Idle, {}};
      co_return pass;
    }
    // The scanner's lock is also held while its file is written.
    auto picking = rt::blocking([this] { return next_candidate(); });
    auto pick = co_await std::move(picking);
    if (!pick) {
      pass.stop = {K::Idle, {}};
      co_return pass;
    }
    // Never waited for with a candidate in hand: the owner's runs come first.
    auto permit = agent_.try_acquire_model();
    if (!permit) {
      pass.stop = {K::PermitBusy, {}};
      co_return pass;
    }
    if (!pass.busy) {
      emit_detect(true);
      pass.busy = true;
    }
    if (decision_screen()) {
      auto screening = screen_candidate(*pick, cancel);
      auto screened = co_await std::move(screening);
      if (!screened) {
        pass.stop = std::move(screened.error());
        co_return pass;
      }
      if (*screened) {
        permit.reset();
        count_detected();
        emit_detect(true);
        continue;
      }
    }
    auto extracting = extract_candidate(*pick, cancel);
    auto extracted = co_await std::move(extracting);
    permit.reset();
    if (extracted) {
      // The activity file is written (and synced) at each note: off the runtime's threads.
      auto noting = rt::blocking(
          [this] { agent_.background().note_activity(activity::Task::MailReading, true, std::nullopt); });
      co_await std::move(noting);
      count_detected();
      emit_detect(true);
      continue;
    }
    pass.stop = std::move(extracted.error());
    if (pass.stop.kind == K::ModelUnreachable) {
      if (cancel.is_cancelled()) pass.stop = {K::Cancelled, {}};
      else {
        auto noting = rt::blocking([this] {
          agent_.background().note_activity(activity::Task::MailReading, false, "The model couldn't be reached");
        });
        co_await std::move(noting);
      }
    }
    co_return pass;
  }
}

Task<std::expected<bool, Detection::DetectStop>> Detection::screen_candidate(const Pick& pick, CancelToken cancel) {
  using K = DetectStop::Kind;
  auto question = with_road(pick, [](auto road, const auto& c) { return decltype(road)::question(c); });
  auto deciding = decide(std::move(question), cancel);
  auto decided = co_await std::move(deciding);
  if (!decided) {
    if (cancel.is_cancelled()) co_return std::unexpected(DetectStop{K::Cancelled, {}});
    korvelith_core::log::line("assistant", fmt::format("screen: {}; reading it the long way", decided.error()));
    co_return false;
  }
  const auto& probs = decided->decision.probs;
  const float p_yes = probs.empty() ? 0.0f : probs.front();
  if (p_yes >= kScreenThreshold) co_return false;
  auto recording = record(agent_, pick, {detect::SeenOutcome::Screened{p_yes}}, agent_.host().now());
  if (auto recorded = co_await std::move(recording); !recorded)
    co_return std::unexpected(DetectStop{K::Error, std::move(recorded.error())});
  co_return true;
}

Task<std::expected<void, Detection::DetectStop>> Detection::extract_candidate(const Pick& pick, CancelToken cancel) {
  using K = DetectStop::Kind;
  auto failed = [](std::string error) { return std::unexpected(DetectStop{K::Error, std::move(error)}); };
  if (cancel.is_cancelled()) co_return std::unexpected(DetectStop{K::Cancelled, {}});
  // The candidate is left as it is when there is no model to ask.
  auto asking = agent_.host().llm_endpoint();
  auto endpoint = co_await std::move(asking);
  if (!endpoint) co_return failed(std::move(endpoint.error()));
  const auto now = agent_.host().now();
  auto messages = with_road(pick, [&now](auto road, const auto& c) { return decltype(road)::messages(c, now); });
  const std::uint32_t tokens =
      std::holds_alternative<Pick::Order>(pick.value) ? OrderRoad::kTokens : FollowUpRoad::kTokens;
  auto turning = agent_.extraction_turn(*endpoint, std::move(messages), cancel, tokens);
  auto turn = co_await std::move(turning);
  if (!turn) {
    if (cancel.is_cancelled()) co_return std::unexpected(DetectStop{K::Cancelled, {}});
    auto noting = note_attempt(agent_, pick, turn.error().display(), now);
    if (auto noted = co_await std::move(noting); !noted) co_return failed(std::move(noted.error()));
    co_return std::unexpected(DetectStop{K::ModelUnreachable, {}});
  }
  const std::string gmail_web = agent_.config().google.gmail_web();
  auto parsed = with_road(pick, [&](auto road, const auto& c) { return decltype(road)::parse(*turn, c, now, gmail_web); });
  if (!parsed) {
    // Kept in its place with one more attempt: the same pass reads it again at once.
    auto noting = note_attempt(agent_, pick, fmt::format("{}; reply began: {}", parsed.error(), snippet(*turn)), now);
    if (auto noted = co_await std::move(noting); !noted) co_return failed(std::move(noted.error()));
    co_return std::expected<void, DetectStop>{};
  }
  if (!*parsed) {
    auto recording = record(agent_, pick, {detect::SeenOutcome::Nothing{}}, now);
    if (auto recorded = co_await std::move(recording); !recorded) co_return failed(std::move(recorded.error()));
    co_return std::expected<void, DetectStop>{};
  }
  auto filing = file_outcome(pick, std::move(**parsed), now);
  if (auto filed = co_await std::move(filing); !filed) co_return failed(std::move(filed.error()));
  co_return std::expected<void, DetectStop>{};
}

Task<std::expected<void, std::string>> Detection::file_outcome(const Pick& pick, DetectFacts facts, clock::LocalTime now) {
  using SO = detect::SeenOutcome;
  auto store = agent_.organizer_handle();
  auto proposing = rt::off_runtime_expected(
      [store, facts = std::move(facts), now]() -> std::expected<organizer::ProposalOutcome, std::string> {
        if (const auto* order = std::get_if<organizer::OrderFacts>(&facts)) return store->propose_order(*order, now);
        return store->propose_follow_up(std::get<organizer::FollowUpFacts>(facts), now);
      });
  auto proposed = co_await std::move(proposing);
  if (!proposed) {
    // Refused facts are not read again: the same reply would be refused the same way.
    auto recording = record(agent_, pick, {SO::Failed{attempts(pick) + 1, std::move(proposed.error())}}, now);
    co_return co_await std::move(recording);
  }
  SO outcome;
  std::optional<events::InboxChange> change;
  std::string id;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, organizer::ProposalOutcome::Ignored>) {
          outcome.value = SO::Ignored{};
        } else {
          id = v.item.id;
          if constexpr (std::is_same_v<V, organizer::ProposalOutcome::Proposed>) {
            outcome.value = SO::Proposed{id};
            change = events::InboxChange::Proposed;
          } else {
            outcome.value = SO::Updated{id};
            if constexpr (std::is_same_v<V, organizer::ProposalOutcome::Updated>) change = events::InboxChange::Updated;
          }
        }
      },
      proposed->value);
  auto recording = record(agent_, pick, std::move(outcome), now);
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  if (!change) co_return std::expected<void, std::string>{};
  agent_.emit_inbox(*change, id);
  // A new or changed card may be due for a check or a notice now. The pass is not waited
  // for: it may check trackers and wait on the owner's channels for minutes, and this
  // detection still holds the model permit the owner's runs need.
  rt::spawn("inbox pass after filing", organizer_pass(agent_.shared_from_this()));
  co_return std::expected<void, std::string>{};
}

}  // namespace korvelith_agent::agent
