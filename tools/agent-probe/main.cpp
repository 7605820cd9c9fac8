// agent-probe: takes one message through the assistant's turn loop and prints each agent
// event as a JSON line while the run goes, then the run's outcome. Or calls one built-in
// tool on a state folder and prints its result (after the inbox events the organizer
// tools announce, one JSON line each).
//
//   agent-probe --tiny "Hello"                       # starts llama-server on a tiny model
//   agent-probe --base-url http://127.0.0.1:8080/v1 --model m --context 8192 "Hello"
//   agent-probe --state ~/st --tool remember '{"text":"likes tea","kind":"user"}'
//   agent-probe --state ~/st --embed-url http://127.0.0.1:8081/v1 --tool memory_search '{"query":"tea"}'
//   agent-probe --state ~/st --tool save_commitment '{"title":"Send the lease","source":"chat"}'
//   agent-probe --tiny --heartbeat                   # one heartbeat check
//   agent-probe --tiny --state ~/st --job job-1a2b3c4d  # one run of a stored job
//   agent-probe --state ~/st --mirror ~/mail/acc-1 --account ann@example.com  # one detector scan
//   agent-probe --tiny --mirror ~/mail/acc-1 --account ann@example.com  # a scan, then the detection loop
//
// A heartbeat or job run ends with one JSON line of what reached the owner: the reports
// handed to the owner's channels and the notifications raised. A detector scan reads the
// account's mirror folder (as the mail sync writes it) with the order and the follow-up
// detector and prints one JSON line: for each, how many messages it queued and decided
// about and its queued candidates ("orders", "follow_ups"; null for a detector switched
// off with --no-orders or --no-follow-ups, which is not scanned), then the detectors'
// status. Given a model as well (--tiny or --base-url), the detection loop then reads what
// was queued until it is idle: its `detect` and `inbox` events are printed as they come,
// then one JSON line of the cards on the inbox and the scan files' verdicts.

#include "korvelith_build_paths.h"
#include <CLI/CLI.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/http.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/run/loop.hpp"
#include "korvelith_agent/state/session.hpp"
#include "korvelith_agent/tools/organizer_tools.hpp"
#include "tiny_server.hpp"

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using namespace korvelith_agent;

namespace {

// The probe's host: one endpoint, the given state folder, the folders given with --root,
// notifications and discarded files reported on standard error.
class ProbeHost : public host::AgentHost {
 public:
  ProbeHost(host::LlmEndpoint e, fs::path state, std::vector<tools::workspace::Root> roots)
      : endpoint_(std::move(e)), state_(std::move(state)), roots_(std::move(roots)) {}
  rt::Task<std::expected<host::LlmEndpoint, std::string>> llm_endpoint() override { co_return endpoint_; }
  const fs::path& state_dir() const override { return state_; }
  host::SecretStore& secrets() const override { return *secrets_; }
  std::shared_ptr<host::SecretStore> secrets_arc() const override { return secrets_; }
  rt::Task<void> notify(std::string title, std::string body) override {
    std::cerr << "[agent-probe] notification: " << title << ": " << body << "\n";
    std::lock_guard lock(mu_);
    notifications_.push_back({{"title", title}, {"body", body}});
    co_return;
  }
  korvelith_core::json::OrderedJson notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  std::expected<void, util::IoError> discard(const fs::path& path) override {
    std::cerr << "[agent-probe] left in place (no Trash here): " << path.string() << "\n";
    return {};
  }
  host::ModelFacts model_facts() const override { return {endpoint_.model, true, endpoint_.supports_tools, {}}; }
  bool may_run_proactively() const override { return true; }
  std::shared_ptr<mailbox::Mailboxes> mailboxes() const override { return mail; }
  std::shared_ptr<calendar_store::Calendars> calendars() const override { return nullptr; }
  std::shared_ptr<calendar_view::LocalCalendar> local_calendar() const override { return nullptr; }
  bool may_read_local_calendar() const override { return false; }
  rt::Task<host::OptionalEndpoint> embedding_endpoint() override { co_return std::nullopt; }
  rt::Task<host::OptionalEndpoint> decision_endpoint() override { co_return std::nullopt; }
  std::optional<korvelith_search::SearchConfig> search_config() const override { return std::nullopt; }
  std::optional<std::vector<workspace_scope::WorkspaceSnapshot>> workspaces() const override { return std::nullopt; }
  std::vector<tools::workspace::Root> workspace_roots(const std::vector<std::string>& paths) const override {
    std::vector<tools::workspace::Root> out;
    for (const auto& p : paths)
      for (const auto& r : roots_)
        if (tools::workspace::path_under(p, r.path)) {
          out.push_back({p});
          break;
        }
    return out;
  }

  std::shared_ptr<mailbox::Mailboxes> mail;  // the mirror of --mirror

 private:
  host::LlmEndpoint endpoint_;
  fs::path state_;
  std::vector<tools::workspace::Root> roots_;
  std::shared_ptr<host::MemorySecretStore> secrets_ = std::make_shared<host::MemorySecretStore>();
  mutable std::mutex mu_;
  korvelith_core::json::OrderedJson notifications_ = korvelith_core::json::OrderedJson::array();
};

// The owner's one channel here: keeps what it is handed, to print at the end.
class ProbeChannel : public channels::Channel {
 public:
  std::string id() const override { return "agent-probe"; }
  rt::Task<std::expected<void, std::string>> deliver(const channels::Outbound& message) override {
    korvelith_core::json::OrderedJson sent{{"session", message.session}, {"text", message.text}};
    sent["title"] = message.title ? korvelith_core::json::OrderedJson(*message.title) : nullptr;
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(sent));
    co_return std::expected<void, std::string>{};
  }
  korvelith_core::json::OrderedJson sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  korvelith_core::json::OrderedJson sent_ = korvelith_core::json::OrderedJson::array();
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

// One call of a built-in tool, as the model would make it, on the memory of `state_dir`;
// the result's text goes to standard output. Exit status 1 for an error result.
int call_tool(const std::string& name, const std::string& args_text, const fs::path& state_dir,
              std::vector<tools::workspace::Root> roots, const std::string& embed_url, const std::string& embed_model) {
  auto args = korvelith_core::json::parse_strict(args_text);
  if (!args) {
    std::cerr << "agent-probe: the tool's arguments: " << args.error().message << "\n";
    return 2;
  }
  // The same lock the agent takes: two processes writing one folder's memory files and
  // index, each from its own state, would lose each other's writes.
  const fs::path lock_path = state_dir / "lock";
  auto lock = agent::take_lock(lock_path);
  if (!lock) {
    if (std::holds_alternative<agent::LockBusy>(lock.error()))
      std::cerr << "agent-probe: " << agent::OpenError::locked(lock_path).text() << "\n";
    else
      std::cerr << "agent-probe: " << std::get<std::string>(lock.error()) << "\n";
    return 1;
  }
  memory::MemoryStore store(state_dir);
  if (auto seeded = store.seed(); !seeded) {
    std::cerr << "agent-probe: " << seeded.error().message << "\n";
    return 1;
  }
  const auto registry = tools::ToolRegistry::builtin();
  auto tool = registry.get(name);
  tools::ToolContext ctx;
  ctx.roots = std::move(roots);
  ctx.memory = &store;
  // The organizer's inbox of that folder, opened only for the tools that use it, so an
  // inbox file that does not read fails only those. Without the owner's keychain no
  // tracking service has a key here.
  std::shared_ptr<const organizer::Organizer> inbox;
  if (std::dynamic_pointer_cast<const tools::organizer_tools::InboxTool>(tool)) {
    auto opened = organizer::Organizer::open(state_dir / "inbox.json", std::make_shared<host::MemorySecretStore>());
    if (!opened) {
      std::cerr << "agent-probe: " << opened.error() << "\n";
      return 1;
    }
    inbox = std::move(*opened);
    ctx.organizer = inbox.get();
  }
  ctx.emit = [](events::AgentEvent e) { std::cout << e.to_line() << std::endl; };
  ctx.skills_dir = state_dir / "skills";
  ctx.now = clock::LocalTime::now();
  if (!embed_url.empty()) {
    host::LlmEndpoint endpoint;
    endpoint.base_url = embed_url;
    endpoint.model = embed_model;
    auto embedder = std::make_shared<embed::OpenAiEmbedder>(endpoint);
    rt::block_on(embedder->probe());
    ctx.embedder = embedder;
  }
  oai::ToolCall call{"probe", name, std::move(*args)};
  auto result = rt::block_on(tools::ToolRegistry::dispatch(std::move(tool), ctx, call));
  std::cout << result.text << std::endl;
  return result.is_error ? 1 : 0;
}

korvelith_core::json::OrderedJson outcome_json(const run::RunOutcome& outcome) {
  korvelith_core::json::OrderedJson out;
  out["run_id"] = outcome.run_id;
  out["text"] = outcome.text;
  out["notices"] = outcome.notices;
  out["stop"] = outcome.stop.to_json();
  if (outcome.usage) out["usage"] = outcome.usage->to_json();
  out["suppressed"] = outcome.suppressed;
  return out;
}

// One heartbeat or job run, its events printed as they come, then one line of what
// reached the owner. Exit status 1 when the run was refused or failed.
int run_background(agent::Agent& agent, const ProbeHost& host, bool heartbeat, const std::string& job_id,
                   const std::shared_ptr<std::promise<void>>& printed) {
  auto channel = std::make_shared<ProbeChannel>();
  agent.router().register_owner(channel);
  korvelith_core::json::OrderedJson out;
  bool failed = false;
  if (heartbeat) {
    auto ran = rt::block_on(agent.background().run_heartbeat());
    if (ran) out["outcome"] = outcome_json(*ran);
    else out["error"] = ran.error().text();
    failed = !ran || std::holds_alternative<run::RunStop::Error>(ran->stop.value);
    if (ran) printed->get_future().wait();
  } else {
    auto ran = rt::block_on(agent.background().run_job(job_id));
    if (ran) out["outcome"] = outcome_json(*ran);
    else out["error"] = ran.error();
    failed = !ran || std::holds_alternative<run::RunStop::Error>(ran->stop.value);
    if (ran) printed->get_future().wait();
  }
  out["delivered"] = channel->sent();
  out["notifications"] = host.notifications();
  std::cout << korvelith_core::json::dump(out) << std::endl;
  return failed ? 1 : 0;
}

// The mirror is only read here: a sync never starts, so no token is ever asked for.
class NoTokens : public mailbox::TokenSource {
 public:
  rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("agent-probe reads the mirror only"));
  }
};

// Prints the loop's `detect` and `inbox` events; done once a pass that was busy ends.
rt::Task<void> print_detection(korvelith_core::Subscriber<events::AgentEvent> sub,
                               std::shared_ptr<std::promise<void>> idle) {
  for (;;) {
    auto e = co_await sub.recv();
    if (!e) {
      if (e.error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
      break;
    }
    auto line = korvelith_core::json::Json::parse(e->to_line());
    if (line["type"] != "detect" && line["type"] != "inbox") continue;
    std::cout << e->to_line() << std::endl;
    if (line["type"] == "detect" && line["busy"] == false) break;
  }
  idle->set_value();
}

// What the loop left: the inbox's cards and each scan file's verdicts.
template <class Scanner>
korvelith_core::json::OrderedJson verdicts(const Scanner& scanner) {
  korvelith_core::json::OrderedJson out = korvelith_core::json::OrderedJson::object();
  for (const auto& [id, seen] : scanner.state().seen)
    if (!std::holds_alternative<detect::SeenOutcome::NotCandidate>(seen.outcome.value)) out[id] = detect::to_json(seen);
  return out;
}

// Which detectors a mirror scan runs, and the model the loop reads with after it.
struct MirrorRun {
  bool orders = true;
  bool follow_ups = true;
  bool screen = false;
  std::optional<host::LlmEndpoint> model;
  uint32_t timeout_s = 600;  // the longest the loop is waited for
};

// One scan of each detector over the account's mirror folder, as the scheduler's tick runs
// them, then what they left; with a model, the detection loop until it is idle. Exit
// status 1 when the agent does not open or the scan fails.
int scan_mirror(const fs::path& state_dir, const fs::path& mirror, const std::string& address, const MirrorRun& run) {
  const fs::path folder = mirror.lexically_normal().has_filename() ? mirror.lexically_normal()
                                                                   : mirror.lexically_normal().parent_path();
  // An account that is not there would open empty and scan nothing.
  if (std::error_code ec; !fs::is_directory(folder, ec)) {
    std::cerr << "agent-probe: no mirror folder at " << folder.string() << "\n";
    return 1;
  }
  auto probe_host =
      std::make_shared<ProbeHost>(run.model.value_or(host::LlmEndpoint{}), state_dir, std::vector<tools::workspace::Root>{});
  probe_host->mail = mailbox::Mailboxes::create(folder.parent_path(), "", http::client(), std::make_shared<NoTokens>());
  auto account = probe_host->mail->account(folder.filename().string(), address);
  if (!account) {
    std::cerr << "agent-probe: " << account.error() << "\n";
    return 1;
  }
  config::AssistantConfig cfg;
  cfg.heartbeat.every = "off";
  cfg.orders.enabled = run.orders;
  cfg.follow_ups.enabled = run.follow_ups;
  cfg.decision_screen = run.screen;
  auto agent = agent::Agent::open_with(cfg, probe_host, oai::OpenAiClient::make_default(), nullptr, {});
  if (!agent) {
    std::cerr << "agent-probe: " << agent.error().text() << "\n";
    return 1;
  }
  const std::vector<std::string> accounts{(*account)->email()};
  const auto now = probe_host->now();
  korvelith_core::json::OrderedJson out;
  // Each detector's scan as the tick runs them, orders first; a detector that is off is
  // not scanned, and its scan file is left as it is.
  auto scan = [&](const auto& scanner, std::string_view key, std::string_view label) {
    if (!scanner->active()) {
      out[std::string(key)] = nullptr;
      return true;
    }
    auto scanned = scanner->scan(*probe_host->mail, accounts, now);
    if (!scanned) {
      std::cerr << "agent-probe: " << label << ": " << scanned.error() << "\n";
      return false;
    }
    const auto state = scanner->state();
    korvelith_core::json::OrderedJson part;
    part["queued_now"] = *scanned;
    part["seen"] = state.seen.size();
    auto queued = korvelith_core::json::OrderedJson::array();
    for (const auto& c : state.queued) queued.push_back(detect::to_json(c));
    part["queued"] = std::move(queued);
    out[std::string(key)] = std::move(part);
    return true;
  };
  if (!scan((*agent)->order_scanner(), "orders", "orders scan")) return 1;
  if (!scan((*agent)->follow_up_scanner(), "follow_ups", "follow-ups scan")) return 1;
  out["detect"] = detect::to_json((*agent)->detection().detect_status());
  std::cout << korvelith_core::json::dump(out) << std::endl;
  if (!run.model || (*agent)->detection().detect_status().pending == 0) return 0;
  if (korvelith_core::power::inference_paused()) {
    std::cerr << "agent-probe: inference is paused on this machine; nothing is read\n";
    return 0;
  }

  auto idle = std::make_shared<std::promise<void>>();
  rt::spawn("agent-probe detection events", print_detection((*agent)->subscribe(), idle));
  korvelith_core::CancelToken stop;
  rt::spawn("agent-probe detection", agent::Detection::run_detect_loop(*agent, stop));
  // The loop may never settle (inference paused since the check, a loop that ended on a
  // throw): the probe then says so rather than hang.
  const bool settled =
      idle->get_future().wait_for(std::chrono::seconds(run.timeout_s)) == std::future_status::ready;
  stop.cancel();
  if (!settled)
    std::cerr << "agent-probe: the detection loop did not settle within " << run.timeout_s << " s\n";
  korvelith_core::json::OrderedJson left;
  auto cards = korvelith_core::json::OrderedJson::array();
  for (const auto& item : (*agent)->organizer()->list()) cards.push_back(organizer::to_json(item));
  left["inbox"] = std::move(cards);
  left["orders"] = verdicts(*(*agent)->order_scanner());
  left["follow_ups"] = verdicts(*(*agent)->follow_up_scanner());
  left["detect"] = detect::to_json((*agent)->detection().detect_status());
  std::cout << korvelith_core::json::dump(left) << std::endl;
  return settled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One assistant run, with its events as JSON lines"};
  std::string message, base_url, model = "default", session_key = "main", origin_text = "app", state;
  std::optional<uint32_t> context;
  uint32_t max_iterations = 8;
  bool tiny = false, tools = false, heartbeat = false;
  std::string job_id;
  std::vector<std::string> root_dirs, tool;
  std::string embed_url, embed_model = "default";
  std::string mirror, account;
  bool no_orders = false, no_follow_ups = false, screen = false;
  uint32_t detect_timeout = 600;
  auto* message_opt = app.add_option("message", message, "The owner's message");
  auto* tool_opt = app.add_option("--tool", tool, "Call one built-in tool instead: NAME and its JSON arguments")
                       ->expected(2)
                       ->excludes(message_opt);
  app.add_option("--embed-url", embed_url, "With --tool: embeddings endpoint base URL (ending in /v1)");
  app.add_option("--embed-model", embed_model, "With --tool: embedding model name");
  auto* heartbeat_opt =
      app.add_flag("--heartbeat", heartbeat, "Run one heartbeat check instead of a message")->excludes(message_opt);
  auto* job_opt = app.add_option("--job", job_id, "Run the stored job of this id instead of a message")
                      ->excludes(message_opt)
                      ->excludes(heartbeat_opt);
  // A mirror scan takes a model only for its detection loop: any other request given with
  // it would be dropped unsaid.
  auto* mirror_opt = app.add_option("--mirror", mirror,
                                    "Scan this account mirror folder for orders and follow-ups instead (with a model: "
                                    "then read what was queued)")
                         ->excludes(message_opt)
                         ->excludes(heartbeat_opt)
                         ->excludes(job_opt)
                         ->excludes(tool_opt);
  app.add_option("--account", account, "With --mirror: the account's address")->needs(mirror_opt);
  app.add_flag("--no-orders", no_orders, "With --mirror: the order detector is switched off")->needs(mirror_opt);
  app.add_flag("--no-follow-ups", no_follow_ups, "With --mirror: the follow-up detector is switched off")
      ->needs(mirror_opt);
  app.add_flag("--screen", screen, "With --mirror and a model: screen candidates with a yes/no decision first")
      ->needs(mirror_opt);
  app.add_option("--timeout", detect_timeout, "With --mirror and a model: seconds to wait for the detection loop")
      ->needs(mirror_opt);
  app.add_flag("--tiny", tiny, "Start llama-server on a generated tiny model and run against it");
  app.add_option("--base-url", base_url, "Chat endpoint base URL (ending in /v1)");
  app.add_option("--model", model, "Model name sent in the request");
  app.add_option("--context", context, "The endpoint's context size in tokens");
  app.add_flag("--tools", tools, "The endpoint supports tool calls");
  app.add_option("--state", state, "Assistant state folder (default: a scratch folder, removed afterwards)");
  app.add_option("--session", session_key, "Session key");
  app.add_option("--origin", origin_text, "The label of a plain run: app, heartbeat or job:<id>");
  app.add_option("--max-iterations", max_iterations, "Iterations with tools per run");
  app.add_option("--root", root_dirs, "A workspace folder the assistant's file tools may read (repeatable)");
  CLI11_PARSE(app, argc, argv);
  const bool background = heartbeat || !job_id.empty();
  if (tool_opt->count() == 0 && message_opt->count() == 0 && !background && mirror.empty()) {
    std::cerr << "agent-probe: give a message, --heartbeat, --job ID, --tool NAME JSON or --mirror FOLDER\n";
    return 2;
  }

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
  if (!mirror.empty() && account.empty()) {
    std::cerr << "agent-probe: --mirror needs --account ADDRESS\n";
    return 2;
  }
  if (!mirror.empty() && !tiny && base_url.empty())
    return scan_mirror(state_dir, mirror, account, {!no_orders, !no_follow_ups, screen, std::nullopt, detect_timeout});
  if (!tool.empty()) return call_tool(tool[0], tool[1], state_dir, std::move(roots), embed_url, embed_model);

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
  if (!mirror.empty()) return scan_mirror(state_dir, mirror, account, {!no_orders, !no_follow_ups, screen, endpoint, detect_timeout});

  auto probe_host = std::make_shared<ProbeHost>(endpoint, state_dir, roots);
  auto agent = agent::Agent::open_with(cfg, probe_host,
                                       oai::OpenAiClient::make_default(),
                                       std::make_shared<tools::ToolRegistry>(tools::ToolRegistry::builtin()), roots);
  if (!agent) {
    std::cerr << "agent-probe: " << agent.error().text() << "\n";
    return 1;
  }

  // Events are printed by their own task as they arrive, so a run shows while it goes.
  auto printed = std::make_shared<std::promise<void>>();
  rt::spawn("agent-probe events", print_events((*agent)->subscribe(), printed));

  if (background) return run_background(**agent, *probe_host, heartbeat, job_id, printed);

  auto ran = rt::block_on((*agent)->runs().run(key->str(), {message}, *origin));
  if (!ran) {
    std::cerr << "agent-probe: " << ran.error().text() << "\n";
    return 1;
  }
  printed->get_future().wait();
  const auto& outcome = *ran;
  auto sess = (*agent)->sessions().get(*key);

  auto out = outcome_json(outcome);
  if (sess && *sess) out["transcript"] = (*sess)->transcript().path().string();
  std::cout << korvelith_core::json::dump(out) << std::endl;
  return std::holds_alternative<run::RunStop::Error>(outcome.stop.value) ? 1 : 0;
}
