// agent-probe: takes one message through the assistant's turn loop and prints each agent
// event as a JSON line while the run goes, then the run's outcome.
//
//   agent-probe --tiny "Hello"                       # starts llama-server on a tiny model
//   agent-probe --base-url http://127.0.0.1:8080/v1 --model m --context 8192 "Hello"

#include <CLI/CLI.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <future>
#include <optional>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/run_loop.hpp"
#include "korvelith_agent/session.hpp"
#include "tiny_server.hpp"

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using namespace korvelith_agent;

namespace {

class ProbeHost : public host::AgentHost {
 public:
  explicit ProbeHost(host::LlmEndpoint e) : endpoint_(std::move(e)) {}
  rt::Task<std::expected<host::LlmEndpoint, std::string>> llm_endpoint() override { co_return endpoint_; }
  rt::Task<void> notify(std::string title, std::string body) override {
    std::cerr << "[agent-probe] notification: " << title << ": " << body << "\n";
    co_return;
  }

 private:
  host::LlmEndpoint endpoint_;
};

rt::Task<void> print_events(korvelith_core::Subscriber<events::AgentEvent> sub,
                            std::shared_ptr<std::promise<void>> done) {
  for (;;) {
    auto e = co_await sub.recv();
    if (!e) {
      if (e.error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
      break;
    }
    std::cout << e->to_line() << std::endl;
    if (std::holds_alternative<events::EventKind::RunFinished>(e->kind.value)) break;
  }
  done->set_value();
}

std::optional<run::Origin> parse_origin(const std::string& text) {
  if (text == "app") return run::Origin::app();
  if (text == "heartbeat") return run::Origin::heartbeat();
  if (text.starts_with("job:")) return run::Origin::job(text.substr(4));
  return std::nullopt;
}

// A folder under the system's temporary folder, removed at the end unless kept.
struct ScratchDir {
  fs::path path;
  bool keep = false;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "agent-probe-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!keep && !path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One assistant run, with its events as JSON lines"};
  std::string message, base_url, model = "default", session_key = "main", origin_text = "app", state;
  std::optional<uint32_t> context;
  uint32_t max_iterations = 8;
  bool tiny = false, tools = false;
  std::vector<std::string> root_dirs;
  app.add_option("message", message, "The owner's message")->required();
  app.add_flag("--tiny", tiny, "Start llama-server on a generated tiny model and run against it");
  app.add_option("--base-url", base_url, "Chat endpoint base URL (ending in /v1)");
  app.add_option("--model", model, "Model name sent in the request");
  app.add_option("--context", context, "The endpoint's context size in tokens");
  app.add_flag("--tools", tools, "The endpoint supports tool calls");
  app.add_option("--state", state, "Assistant state folder (default: a scratch folder, removed afterwards)");
  app.add_option("--session", session_key, "Session key");
  app.add_option("--origin", origin_text, "app, heartbeat or job:<id>");
  app.add_option("--max-iterations", max_iterations, "Iterations with tools per run");
  app.add_option("--root", root_dirs, "A workspace folder the assistant's file tools may read (repeatable)");
  CLI11_PARSE(app, argc, argv);

  auto origin = parse_origin(origin_text);
  if (!origin) {
    std::cerr << "agent-probe: unknown origin " << origin_text << "\n";
    return 2;
  }
  auto key = session::SessionKey::parse(session_key);
  if (!key) {
    std::cerr << "agent-probe: " << key.error() << "\n";
    return 2;
  }

  ScratchDir scratch;
  fs::path state_dir = state.empty() ? scratch.path / "state" : fs::path(state);
  std::optional<agent_probe::TinyServer> server;
  host::LlmEndpoint endpoint;
  if (tiny) {
    std::string why;
    server = agent_probe::TinyServer::start(fs::path(KORVELITH_SIDECAR_DIR) / "llama-server", &why);
    if (!server) {
      std::cerr << "agent-probe: " << why << "\n";
      return 1;
    }
    endpoint = server->endpoint();
  } else if (!base_url.empty()) {
    endpoint.base_url = base_url;
    endpoint.model = model;
    endpoint.context_size = context;
    endpoint.supports_tools = tools;
  } else {
    std::cerr << "agent-probe: give --tiny or --base-url\n";
    return 2;
  }

  std::error_code ec;
  fs::create_directories(state_dir, ec);
  config::AssistantConfig cfg;
  cfg.max_iterations = max_iterations;
  std::vector<tools::workspace::Root> roots;
  for (const auto& d : root_dirs) {
    auto canonical = fs::canonical(d, ec);
    if (ec) {
      std::cerr << "agent-probe: " << d << ": " << ec.message() << "\n";
      return 2;
    }
    roots.push_back({canonical});
  }
  auto agent = agent::Agent::open(
      {cfg, std::make_shared<ProbeHost>(endpoint), oai::OpenAiClient::make_default(), state_dir, roots, nullptr,
       std::make_shared<tools::ToolRegistry>(tools::ToolRegistry::builtin())});
  if (!agent) {
    std::cerr << "agent-probe: " << agent.error().message << "\n";
    return 1;
  }
  (void)(*agent)->memory().seed();
  auto sessions = session::SessionStore::open(state_dir / "sessions");
  if (!sessions) {
    std::cerr << "agent-probe: " << sessions.error().message << "\n";
    return 1;
  }
  auto sess = (*sessions)->get_or_create(*key);
  if (!sess) {
    std::cerr << "agent-probe: " << sess.error().message << "\n";
    return 1;
  }
  auto claim = (*sess)->try_begin_run();

  // Events are printed by their own task as they arrive, so a run shows while it goes.
  auto printed = std::make_shared<std::promise<void>>();
  rt::spawn("agent-probe events", print_events((*agent)->subscribe(), printed));

  auto outcome = rt::block_on(run::run_loop(*agent, *sess, {message}, *origin, agent::new_run_id(), claim->cancel));
  printed->get_future().wait();
  (*sess)->end_run(*claim);

  korvelith_core::json::OrderedJson out;
  out["run_id"] = outcome.run_id;
  out["text"] = outcome.text;
  out["notices"] = outcome.notices;
  out["stop"] = outcome.stop.to_json();
  if (outcome.usage) out["usage"] = outcome.usage->to_json();
  out["suppressed"] = outcome.suppressed;
  out["transcript"] = (*sess)->transcript().path().string();
  std::cout << korvelith_core::json::dump(out) << std::endl;
  return std::holds_alternative<run::RunStop::Error>(outcome.stop.value) ? 1 : 0;
}
