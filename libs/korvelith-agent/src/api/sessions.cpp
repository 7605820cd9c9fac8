/*
 * Translates API calls on sessions into calls on the agent and shapes the results as JSON.
 * Functions that take a key pass it through session_key first and return its error before touching
 * the agent; from then on they use the parsed form. Errors from the agent become an ApiError whose
 * code depends on the error's kind.
 */
#include "korvelith_agent/api/sessions.hpp"
#include <korvelith_core/utf8.hpp>


namespace korvelith_agent::api {

AnswerResult send(agent::Agent& agent, std::string_view key, const SendRequest& request) {
  auto parsed = session_key(key);
  if (!parsed) return std::unexpected(parsed.error());
  // Trimming serves this test alone: blank content is refused, while accepted content is submitted
  // with its spaces intact.
  if (korvelith_core::utf8::trim_space(request.content).empty())
    return std::unexpected(ApiError(codes::empty_message, "content is empty"));
  auto run_id = agent.runs().submit(parsed->str(), run::Inbound{request.content}, run::Origin::app());
  if (!run_id) {
    if (run_id.error().kind == agent::SubmitError::Kind::Busy)
      return std::unexpected(ApiError(codes::run_in_progress, run_id.error().text()));
    return std::unexpected(ApiError(codes::session_error, run_id.error().text()));
  }
  return Answer{Json{{"run_id", std::move(*run_id)}, {"session", parsed->str()}}, kAccepted};
}

// A valid key with no session behind it is not an error: the answer has running false and no
// messages.
Result messages(agent::Agent& agent, std::string_view key, uint64_t after) {
  auto parsed = session_key(key);
  if (!parsed) return std::unexpected(parsed.error());
  auto found = agent.sessions().get(*parsed);
  if (!found) return std::unexpected(ApiError(codes::session_error, found.error().message));
  Json rows = Json::array();
  bool running = false;
  if (*found) {
    // Read before the rows, so a run that ends in between is still reported as running and a
    // client polling until false asks once more.
    running = (*found)->running();
    for (const auto& row : (*found)->transcript().rows_after(after)) rows.push_back(Json(row.to_json()));
  }
  return Json{{"session", parsed->str()}, {"running", running}, {"messages", std::move(rows)}};
}

Json sessions(agent::Agent& agent) {
  Json list = Json::array();
  for (const auto& s : agent.sessions().list()) list.push_back(Json(s.to_json()));
  return Json{{"sessions", std::move(list)}};
}

Json status(const agent::Agent& agent) {
  Json out = agent.status();
  // Writing by string key below needs an object; an array or a string here would throw.
  if (!out.is_object()) out = Json::object();
  const auto& host = agent.host();
  // Paths are bytes on Linux; one that is not UTF-8 comes out with replacement characters
  // when the value is written.
  out["state_dir"] = host.state_dir().string();
  const auto facts = host.model_facts();
  // The model key is present even when unset, as null; the three after it are left out instead.
  out["model"] = facts.model ? Json(*facts.model) : Json(nullptr);
  if (facts.model_ready) out["model_ready"] = *facts.model_ready;
  if (facts.model_supports_tools) out["model_supports_tools"] = *facts.model_supports_tools;
  if (facts.embedding_model) out["embedding_model"] = *facts.embedding_model;
  return out;
}

Result delete_session(agent::Agent& agent, std::string_view key) {
  auto parsed = session_key(key);
  if (!parsed) return std::unexpected(parsed.error());
  auto deleted = agent.delete_session(parsed->str());
  if (!deleted) {
    using Kind = agent::DeleteSessionError::Kind;
    const auto& e = deleted.error();
    // Kinds not named here fall through to session_error.
    const ErrorCode code = e.kind == Kind::Main       ? codes::main_session
                           : e.kind == Kind::NotFound ? codes::no_session
                           : e.kind == Kind::Running  ? codes::run_in_progress
                           : e.kind == Kind::Pending  ? codes::approvals_pending
                                                      : codes::session_error;
    return std::unexpected(ApiError(code, e.text()));
  }
  return Json{{"deleted", true}, {"session", parsed->str()}};
}

Result cancel(agent::Agent& agent, std::string_view key) {
  auto parsed = session_key(key);
  if (!parsed) return std::unexpected(parsed.error());
  // A valid key gives a successful answer whatever cancel returns; the outcome is in the cancelled
  // field.
  return Json{{"cancelled", agent.runs().cancel(parsed->str())}, {"session", parsed->str()}};
}

}  // namespace korvelith_agent::api
