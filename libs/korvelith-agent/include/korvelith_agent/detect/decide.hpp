#pragma once

// Lettered decisions: one question with lettered options put to the model, answered by
// reading how likely each option's letter is as the first token, with no text written.
// One forward pass of the model per decision.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "korvelith_agent/host.hpp"
#include "korvelith_agent/oai.hpp"

namespace korvelith_agent::agent {
class Agent;
}

namespace korvelith_agent::decide {

inline constexpr size_t kMinOptions = 2;
inline constexpr size_t kMaxOptions = 26;
// Alternatives asked for the first token.
inline constexpr uint32_t kAlternatives = 20;
// Below this share of the first token's probability on option letters, the model did
// not answer with a letter.
inline constexpr float kMinLetterMass = 0.2f;

struct Question {
  std::string question;
  std::string material;              // what the question is about; the prompt marks it untrusted
  std::vector<std::string> options;  // A for the first, B for the second, ...

  // Options "Yes" (A) and "No" (B).
  static Question yes_no(std::string question, std::string material);
  // The system and user messages of the prompt; the option count is not checked here.
  std::vector<oai::ChatMessage> messages() const;
};

struct Decision {
  std::vector<float> probs;  // one per option, in option order, summing to 1
  float mass = 0;            // the share of the first token on option letters, at most 1
};

struct DecideError {
  enum class Kind { OptionCount, Llm, NoLetter };
  Kind kind = Kind::Llm;
  size_t options = 0;  // OptionCount
  oai::LlmError llm;   // Llm
  std::string token;   // NoLetter: the most likely first token as sent, possibly empty

  static DecideError option_count(size_t n) { return {Kind::OptionCount, n, {}, {}}; }
  static DecideError model(oai::LlmError e) { return {Kind::Llm, 0, std::move(e), {}}; }
  static DecideError no_letter(std::string token) { return {Kind::NoLetter, 0, {}, std::move(token)}; }

  std::string display() const;
};

// Reads the first token's candidates as votes for option letters. Pure.
std::expected<Decision, DecideError> read(std::span<const oai::TokenLogprob> candidates, size_t options);

// One decision on `endpoint`, with the agent's request settings; no request is made for
// an option count outside 2..26. `agent` and `llm` must outlive the await.
korvelith_core::rt::Task<std::expected<Decision, DecideError>> decide(const agent::Agent& agent, oai::LlmClient& llm,
                                                                      host::LlmEndpoint endpoint, Question question,
                                                                      korvelith_core::CancelToken cancel);

// A decision with the endpoint that gave it.
struct Decided {
  Decision decision;
  std::string model;       // the endpoint's model name
  bool dedicated = false;  // a decision model answered, not the chat model standing in
};

template <class T>
struct Timed {
  T value;
  uint64_t millis = 0;  // wall time, truncated
};

// Runs `op` and measures it from its start (a task starts when awaited) to its end.
template <class T>
korvelith_core::rt::Task<Timed<T>> timed(korvelith_core::rt::Task<T> op) {
  const auto start = std::chrono::steady_clock::now();
  T value = co_await std::move(op);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return Timed<T>{std::move(value),
                     static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

// The built-in test question: a yes/no question on a sample e-mail that asks for
// something by a date, which a working model answers "Yes".
Question probe_question();

// The report of a decision test, for the owner's settings.
struct DecisionProbe {
  std::string model;
  bool dedicated = false;
  std::string question;
  std::vector<std::string> options;
  std::vector<float> probs;
  float mass = 0;
  uint64_t millis = 0;

  // Keys "model", "dedicated", "question", "options", "probs", "mass", "millis".
  korvelith_core::json::OrderedJson to_json() const;
};

}  // namespace korvelith_agent::decide
