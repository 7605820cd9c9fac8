#pragma once

// The agent's side of the detectors: their switches at run time, the pick of the next
// candidate, the detection loop that reads the candidates with the models and files them
// on the organizer, the detectors' status, and the lettered decisions that screen a
// candidate (and the owner's test of the decision model). The agent owns one.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvelith_agent/agent/permits.hpp"
#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/detect/decide.hpp"
#include "korvelith_agent/detect/follow_ups.hpp"
#include "korvelith_agent/detect/orders.hpp"
#include "korvelith_agent/detect/records.hpp"
#include "korvelith_agent/organizer/proposals.hpp"

namespace korvelith_agent::agent {

class Agent;

// The candidate the detection loop takes next: an order or a follow-up of the mail.
struct Pick {
  struct Order {
    orders::Candidate candidate;
  };
  struct FollowUp {
    follow_ups::Candidate candidate;
  };
  std::variant<Order, FollowUp> value;
};

class Detection {
 public:
  explicit Detection(Agent& agent, bool decision_screen) : agent_(agent), decision_screen_(decision_screen) {}
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  const WakeSignal& detect_wakeup() const { return detect_wake_; }
  bool decision_screen() const { return decision_screen_.load(); }
  void set_decision_screen(bool on) { decision_screen_.store(on); }
  uint64_t detected() const { return detected_.load(); }
  void count_detected() { detected_.fetch_add(1); }
  // The detectors' switches at run time: switching one on wakes the detection loop; a
  // `detect` event (not busy) follows either way.
  void set_orders_enabled(bool on);
  void set_follow_ups_enabled(bool on);
  // The first queued candidate of the switched-on detectors with fewer than three
  // attempts, orders before follow-ups; the queues are unchanged.
  std::optional<Pick> next_candidate() const;
  // The detection loop: works through the detectors' queues with the models (screened
  // with a yes/no decision when the screen is on, extracted, filed on the organizer)
  // whenever the model permit is free, and waits for the detect wake-up, 30 s or the
  // permit in between. Holds the agent only during a pass; ends when `cancel` fires.
  static korvelith_core::rt::Task<void> run_detect_loop(std::shared_ptr<Agent> self,
                                                        korvelith_core::CancelToken cancel);
  // The candidates still to read in the switched-on scanners and the candidates the
  // detection loop finished; never waits for a scanner's save.
  detect::DetectStatus detect_status() const;
  // A `detect` event with the detectors' status.
  void emit_detect(bool busy) const;

  // One lettered decision on the host's decision model, or on its chat model when no
  // decision model is configured; every failure as one text. Takes no permit: background
  // callers hold the model permit around it.
  korvelith_core::rt::Task<std::expected<decide::Decided, std::string>> decide(decide::Question question,
                                                                              korvelith_core::CancelToken cancel);
  // The built-in test question, timed from the endpoint choice to the answer.
  korvelith_core::rt::Task<std::expected<decide::DecisionProbe, std::string>> probe_decision();

 private:
  // Why a pass of the detection loop ended, or how a candidate's step ended early.
  struct DetectStop {
    enum class Kind { Idle, PermitBusy, ModelUnreachable, Cancelled, Error };
    Kind kind = Kind::Idle;
    std::string error;  // Error
  };
  struct DetectPass {
    DetectStop stop;
    bool busy = false;  // a burst was announced
  };
  // The facts an extraction gives, as the organizer files them.
  using DetectFacts = std::variant<organizer::OrderFacts, organizer::FollowUpFacts>;
  // One pass: candidates taken one at a time while the permit is free.
  korvelith_core::rt::Task<DetectPass> detect_extract_until(korvelith_core::CancelToken cancel);
  // True when the decision sets the candidate aside (recorded "screened").
  korvelith_core::rt::Task<std::expected<bool, DetectStop>> screen_candidate(const Pick& pick,
                                                                             korvelith_core::CancelToken cancel);
  korvelith_core::rt::Task<std::expected<void, DetectStop>> extract_candidate(const Pick& pick,
                                                                              korvelith_core::CancelToken cancel);
  korvelith_core::rt::Task<std::expected<void, std::string>> file_outcome(const Pick& pick, DetectFacts facts,
                                                                          clock::LocalTime now);

  Agent& agent_;
  WakeSignal detect_wake_;
  std::atomic<bool> decision_screen_;
  std::atomic<uint64_t> detected_{0};
};

}  // namespace korvelith_agent::agent
