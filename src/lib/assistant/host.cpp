/*
 * Supplies the assistant with what it needs from the app: model endpoints, the time, the Trash,
 * calendars, mailboxes and workspace folders. An endpoint request starts from the saved
 * preferences, takes a key from the vault for a remote provider or brings up a llama-server for a
 * local file, and ends as an address and model name the agent can call. Chat uses the app's shared
 * server, while the two slots each hold a further server behind a mutex, created on first use and
 * replaced or stopped later. File checks made on the way to an endpoint run off the runtime
 * threads and must pass before a server is asked to load the file.
 */
#include "korvelith_lib/assistant/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>

#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_core/catalog.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/gguf.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/calendar/calendar.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/meetings/calendar.hpp"
#include "korvelith_native/meetings.hpp"
#include "korvelith_native/trash.hpp"

namespace korvelith_lib::assistant::host {

namespace catalog = korvelith_core::catalog;
namespace gguf = korvelith_core::gguf;
namespace llama = korvelith_core::llama;
namespace rt = korvelith_core::rt;
using agent_host::LlmEndpoint;
using agent_host::OptionalEndpoint;
using agent_host::ThinkingDialect;
using korvelith_agent::util::IoError;
using korvelith_core::SecretString;

namespace {

constexpr std::uint32_t kGpuLayers = 999;

using rt::off_runtime;

std::string local_base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

// The order decides when a template has several abilities: one that reports both reasoning_effort
// and thinking gets ReasoningEffort, because the first match returns.
ThinkingDialect dialect_of(std::string_view chat_template) {
  auto abilities = llama::template_abilities(chat_template);
  if (abilities.reasoning_effort) return ThinkingDialect::ReasoningEffort;
  if (abilities.reasoning_strength) return ThinkingDialect::ReasoningStrength;
  if (abilities.thinking) return ThinkingDialect::EnableThinking;
  return ThinkingDialect::None;
}

// Why the file cannot be opened as a model, or none when its header reads.
std::optional<std::string> unopenable(const std::string& path) {
  if (gguf::read_meta(path)) return std::nullopt;
  return gguf::header_problem(path);
}

// A header that cannot be read offers no tools.
bool supports_tools(const std::string& path) {
  auto meta = gguf::read_meta(path);
  return meta && gguf::template_supports_tools(*meta);
}

}  // namespace

// Two requests with equal keys share one embedding server. Pooling "mean" with ubatch 512 gives
// "mean|512"; no pooling gives "|512", and so does an empty string.
std::string embed_key(const std::optional<std::string>& pooling, std::uint32_t ubatch) {
  return fmt::format("{}|{}", pooling.value_or(std::string()), ubatch);
}

// ---- EmbedSlot ----

std::expected<std::shared_ptr<LlamaServer>, std::string> EmbedSlot::get_or_create(std::optional<std::string> pooling,
                                                                                  std::uint32_t ubatch) {
  // An empty pooling has the same key as an absent one, so it is made absent here. Otherwise one
  // key could stand for two different configurations, and whichever came first would decide the
  // server's settings.
  if (pooling && pooling->empty()) pooling.reset();
  auto key = embed_key(pooling, ubatch);
  // The lock is held from the comparison to the emplace, so two callers that arrive together
  // cannot both create a server.
  std::lock_guard lock(mutex_);
  if (slot_ && slot_->first == key) return slot_->second;
  // The old server is shut down before its successor exists. Anyone still holding its pointer then
  // holds a stopped server. If resolving the executable fails below, the slot stays empty and the
  // next call tries again.
  if (slot_) {
    slot_->second->shutdown();
    slot_.reset();
  }
  auto executable = resolve_("llama-server");
  if (!executable) return std::unexpected(std::move(executable.error()));
  llama::ServerConfig config;
  config.executable = std::move(*executable);
  config.embedding = llama::EmbeddingMode{std::move(pooling)};
  config.ubatch = ubatch;
  config.n_gpu_layers = kGpuLayers;
  auto server = LlamaServer::create(std::move(config));
  slot_.emplace(std::move(key), server);
  return server;
}

std::shared_ptr<LlamaServer> EmbedSlot::current() const {
  std::lock_guard lock(mutex_);
  return slot_ ? slot_->second : nullptr;
}

// The pointer is taken out under the lock and shut down after the lock is released, so a slow
// shutdown does not block callers of current() or get_or_create(). A second call finds nothing to
// stop.
void EmbedSlot::stop() {
  std::shared_ptr<LlamaServer> server;
  {
    std::lock_guard lock(mutex_);
    if (slot_) server = std::move(slot_->second);
    // Moving the pointer out leaves the key behind with a null server. Without this reset, the
    // next get_or_create with the same key would return that null pointer as a success.
    slot_.reset();
  }
  if (server) server->shutdown();
}

// ---- DecideSlot ----

std::expected<std::shared_ptr<LlamaServer>, std::string> DecideSlot::get_or_create() {
  // This slot needs no key, since its configuration does not vary between calls; the model file is
  // named later, when the server is started in endpoint_for. A failed resolve leaves server_ null,
  // so the next call tries again.
  std::lock_guard lock(mutex_);
  if (server_) return server_;
  auto executable = resolve_("llama-server");
  if (!executable) return std::unexpected(std::move(executable.error()));
  llama::ServerConfig config;
  config.executable = std::move(*executable);
  config.n_gpu_layers = kGpuLayers;
  server_ = LlamaServer::create(std::move(config));
  return server_;
}

std::shared_ptr<LlamaServer> DecideSlot::current() const {
  std::lock_guard lock(mutex_);
  return server_;
}

void DecideSlot::stop() {
  std::shared_ptr<LlamaServer> server;
  {
    std::lock_guard lock(mutex_);
    // A moved-from shared_ptr is null, so this also empties the slot and the next get_or_create
    // builds a new server.
    server = std::move(server_);
  }
  if (server) server->shutdown();
}

// ---- the test clock ----

korvelith_agent::clock::Instant TestClock::at(std::chrono::steady_clock::time_point steady) const {
  namespace clock = korvelith_agent::clock;
  // A steady time before the origin counts as zero elapsed, so the result does not fall before the
  // start.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(steady - origin, {}));
  // The shifted time stops at the end of the clock's range instead of overflowing: a start
  // near that end, or a long run at a high rate, would pass it. The room left is not taken as
  // `kEndOfTime - start`, which itself overflows for a start long before 1970.
  if (start >= clock::kEndOfTime || elapsed > std::chrono::nanoseconds::max() / rate) return clock::kEndOfTime;
  // The division in the check above guarantees that this product fits; it also requires a rate of
  // at least 1, which test_clock enforces. At rate 60, two real seconds become 120 shifted
  // seconds.
  const auto shifted = elapsed * rate;
  // The comparison subtracts from the end rather than adding to the start, so it cannot overflow.
  // With a start 10 seconds before the end and a shift of 120 seconds, the start lies past end
  // minus 120, and the end itself is returned.
  return start > clock::kEndOfTime - shifted ? clock::kEndOfTime : start + shifted;
}

// Either setting is enough: a start alone runs at rate 1, and a rate alone starts from now. One
// malformed value drops the whole clock, even when the other is good, and the caller then sees the
// same answer as with neither set.
std::optional<TestClock> test_clock(const char* start, const char* rate, korvelith_agent::clock::Instant now,
                                    std::chrono::steady_clock::time_point origin) {
  if (!start && !rate) return std::nullopt;
  TestClock clock{now, origin, 1};
  if (start) {
    auto read = korvelith_agent::clock::parse_rfc3339(start);
    if (!read) return std::nullopt;
    clock.start = read->instant;
  }
  if (rate) {
    const std::string_view text(rate);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so "10x" reads as 10 and is refused
    // because the end was not reached. A number too large for 64 bits is refused through ec, and
    // zero through the lower bound.
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > kMaxTestClockRate)
      return std::nullopt;
    clock.rate = n;
  }
  return clock;
}

namespace {

std::optional<TestClock> read_test_clock() {
#ifdef KORVELITH_DEVELOPMENT_BUILD
  // Only tests shift the clock: in a build for distribution the shifted dates would be
  // written into the owner's own files (last runs, approvals, token expiries) and stay.
  auto clock = test_clock(std::getenv(kTestClockStartSetting), std::getenv(kTestClockRateSetting),
                          korvelith_agent::clock::LocalTime::now().instant, std::chrono::steady_clock::now());
  if (clock)
    korvelith_core::log::line(
        "assistant", fmt::format("test clock: start {}, rate {}",
                                 korvelith_agent::clock::LocalTime::at(clock->start).rfc3339(), clock->rate));
  return clock;
#else
  return std::nullopt;
#endif
}

// Read once, when the first host of the process asks.
const std::optional<TestClock>& process_test_clock() {
  // A function-local static is initialised once even when threads race, so every host shares one
  // origin and they agree on the time. The AppHost constructor calls this to fix the origin at
  // that moment rather than at the first now().
  static const std::optional<TestClock> clock = read_test_clock();
  return clock;
}

}  // namespace

// ---- AppHost ----

AppHost::AppHost(AppState& app, fs::path state_dir, std::shared_ptr<SharedPrefs> prefs,
                 std::shared_ptr<EmbedSlot> embed, std::shared_ptr<DecideSlot> decide,
                 std::shared_ptr<SharedWorkspaces> workspaces, std::shared_ptr<notifier::Notifier> notifier)
    : app_(app),
      state_dir_(std::move(state_dir)),
      prefs_(std::move(prefs)),
      embed_(std::move(embed)),
      decide_(std::move(decide)),
      workspaces_(std::move(workspaces)),
      secrets_(std::make_shared<secrets::VaultSecretStore>()),
      notifier_(std::move(notifier)) {
  (void)process_test_clock();
}

korvelith_agent::clock::LocalTime AppHost::now() const {
  const auto& clock = process_test_clock();
  if (!clock) return korvelith_agent::clock::LocalTime::now();
  return korvelith_agent::clock::LocalTime::at(clock->at(std::chrono::steady_clock::now()));
}

// The result can be null, so callers check it before use or leave that to endpoint_for.
std::shared_ptr<LlamaServer> AppHost::shared_server() const { return app_.state<LlamaServer>(); }

// Trailing slashes go first so that the suffix test sees the last path segment: "host/v1/" becomes
// "host/v1", and "host/api//" becomes "host/api/v1" without a doubled slash or a second "/v1".
std::string AppHost::remote_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) return std::string(base_url);
  return std::string(base_url) + "/v1";
}

// There are three outcomes: an error when the vault could not be read, an empty optional when it
// holds no such key, and the key itself. The callers differ on the middle one: endpoint_for
// refuses, embedding_endpoint goes on without a key.
rt::Task<std::expected<std::optional<SecretString>, std::string>> AppHost::provider_key(std::string provider_id) {
  try {
    secrets::Operation op = secrets::Get{};
    auto read = secrets::operate(secrets::Namespace::ProviderKeys, std::move(provider_id), std::move(op));
    auto result = co_await std::move(read);
    if (!result) co_return std::unexpected(std::move(result.error().message));
    if (!*result) co_return std::optional<SecretString>();
    SecretString key(std::move(**result));
    co_return std::optional<SecretString>(std::move(key));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join: ") + e.what());
  }
}

// The choice is taken by value, so it lives in the coroutine's frame across the suspensions. A
// remote choice returns early and ignores the server, which may then be null; a local one needs a
// server, and this is checked after the file so that a problem with the file is reported first.
rt::Task<std::expected<LlmEndpoint, std::string>> AppHost::endpoint_for(ModelChoice choice,
                                                                        std::shared_ptr<LlamaServer> server) {
  if (const auto* remote = choice.remote()) {
    LlmEndpoint endpoint;
    if (remote->requires_key) {
      auto read = provider_key(remote->provider_id);
      auto key = co_await std::move(read);
      if (!key) co_return std::unexpected(std::move(key.error()));
      if (!*key) co_return std::unexpected("the provider " + remote->provider_id + " has no API key in the vault");
      endpoint.key = std::move(**key);
    }
    endpoint.base_url = remote_base(remote->base_url);
    endpoint.model = remote->model;
    // The provider is not asked: any remote model is taken to support tools.
    endpoint.supports_tools = true;
    endpoint.thinking = remote->thinking;
    co_return endpoint;
  }

  // A choice that is not remote is taken to be local. The path is copied because the jobs below
  // run on other threads and each captures its own copy.
  const std::string path = choice.local()->path;
  std::function<bool()> check = [path] { return catalog::model_ready(path); };
  auto checked = off_runtime(std::move(check));
  auto ready = co_await std::move(checked);
  // Two results are nested here: the outer one says whether the job ran, the inner one gives its
  // answer. Testing just the outer one would let a file that is still downloading through.
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (!*ready) co_return std::unexpected(path + " is still downloading");
  // A file that is no model is said so in a line of its own, not by the log of a server
  // that failed to load it (which holds the owner's paths).
  std::function<std::optional<std::string>()> inspect = [path] { return unopenable(path); };
  auto inspecting = off_runtime(std::move(inspect));
  auto problem = co_await std::move(inspecting);
  if (!problem) co_return std::unexpected(std::move(problem.error()));
  if (*problem) co_return std::unexpected(choice.label() + " cannot be opened: " + **problem);
  if (!server) co_return std::unexpected(std::string("no language-model server to run ") + path);

  // The port is known once the server runs, and both the properties request and the base address
  // need it, so this step has to come before them.
  auto start = server->ensure_running(path, llama::LaunchParams{});
  auto port = co_await std::move(start);
  if (!port) co_return std::unexpected(std::move(port.error()));
  auto fetch = llama::fetch_props(*port);
  auto props = co_await std::move(fetch);
  if (!props) co_return std::unexpected(std::move(props.error()));

  std::function<bool()> read_tools = [path] { return supports_tools(path); };
  auto reading = off_runtime(std::move(read_tools));
  auto tools = co_await std::move(reading);
  if (!tools) co_return std::unexpected(std::move(tools.error()));

  LlmEndpoint endpoint;
  endpoint.base_url = local_base(*port);
  endpoint.model = choice.label();
  // A missing or zero context size leaves the endpoint's field as it was, so zero is not passed on
  // as a real limit.
  if (props->default_generation_settings && props->default_generation_settings->n_ctx.value_or(0) != 0)
    endpoint.context_size = props->default_generation_settings->n_ctx;
  // Tool support comes from the file's header, the thinking dialect from the template the running
  // server reports.
  endpoint.supports_tools = *tools;
  endpoint.thinking = dialect_of(props->chat_template);
  co_return endpoint;
}

rt::Task<std::expected<LlmEndpoint, std::string>> AppHost::llm_endpoint() {
  auto model = prefs_->get().model;
  if (!model) co_return std::unexpected(std::string(kNoModel));
  auto task = endpoint_for(std::move(*model), shared_server());
  co_return co_await std::move(task);
}

// An empty result means that no decision model is chosen; an error means that one is chosen but
// could not be made ready. Callers must keep the two apart.
rt::Task<OptionalEndpoint> AppHost::decision_endpoint() {
  auto prefs = prefs_->get();
  if (!prefs.decision) co_return std::nullopt;
  auto shared = shared_server();
  const auto* local = prefs.decision->local();
  const bool shared_runs_it = local && shared && shared->is_using(local->path);
  const bool is_chat_model = local && prefs.model && prefs.model->local() && prefs.model->local()->path == local->path;
  std::shared_ptr<LlamaServer> server = shared;
  // A dedicated server is used when the local file is neither loaded on the shared server nor the
  // chosen chat model. With chat on a.gguf and decisions on b.gguf, b gets its own server, so the
  // shared one is not asked to run it. With a.gguf for both, the shared server is used even before
  // it has loaded the file.
  if (local && !shared_runs_it && !is_chat_model) {
    auto dedicated = decide_->get_or_create();
    if (!dedicated) co_return OptionalEndpoint(std::unexpected(std::move(dedicated.error())));
    server = std::move(*dedicated);
  }
  auto task = endpoint_for(std::move(*prefs.decision), std::move(server));
  auto endpoint = co_await std::move(task);
  co_return OptionalEndpoint(std::move(endpoint));
}

rt::Task<OptionalEndpoint> AppHost::embedding_endpoint() {
  auto choice = prefs_->get().embedding;
  if (!choice) co_return std::nullopt;
  using Failed = std::unexpected<std::string>;

  if (const auto* remote = choice->remote()) {
    LlmEndpoint endpoint;
    if (remote->provider_id) {
      auto read = provider_key(*remote->provider_id);
      auto key = co_await std::move(read);
      if (!key) co_return OptionalEndpoint(Failed(std::move(key.error())));
      // A missing key is no error here: the request goes out without one.
      if (*key) endpoint.key = std::move(**key);
    }
    endpoint.base_url = remote_base(remote->base_url);
    endpoint.model = remote->model;
    co_return OptionalEndpoint(std::move(endpoint));
  }

  const auto local = *choice->local();
  // A header that cannot be read is not checked: the server has the last word.
  std::function<bool()> check = [path = local.path] {
    auto meta = gguf::read_meta(path);
    return !meta || gguf::is_embedding_model(*meta);
  };
  auto checking = off_runtime(std::move(check));
  auto embeds = co_await std::move(checking);
  if (!embeds) co_return OptionalEndpoint(Failed(std::move(embeds.error())));
  if (!*embeds) co_return OptionalEndpoint(Failed(local.path + " is a chat model, not an embedding model"));

  // Pooling and ubatch select the server, so a change to either shuts down the one in the slot.
  // The model path is not part of the key; it goes to ensure_running below.
  auto server = embed_->get_or_create(local.pooling, local.ubatch.value_or(kDefaultUbatch));
  if (!server) co_return OptionalEndpoint(Failed(std::move(server.error())));
  auto start = (*server)->ensure_running(local.path, llama::LaunchParams{});
  auto port = co_await std::move(start);
  if (!port) co_return OptionalEndpoint(Failed(std::move(port.error())));
  LlmEndpoint endpoint;
  endpoint.base_url = local_base(*port);
  endpoint.model = file_stem_label(local.path);
  co_return OptionalEndpoint(std::move(endpoint));
}

rt::Task<void> AppHost::notify(std::string title, std::string body) {
  auto shown = notifier::show(notifier_, std::move(title), std::move(body));
  co_await std::move(shown);
}

std::expected<void, IoError> AppHost::discard(const fs::path& path) {
  if (!path.is_absolute())
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "path must be absolute"});
  // The folder is resolved, the last name kept: a link is moved itself, never the file it
  // points to, which may lie anywhere.
  auto plain = path.lexically_normal();
  // "/a/b/" has no last name after normalising, so its parent "/a/b" is used and the name becomes
  // "b". For "/" the name is still empty, and the check below refuses it.
  if (!plain.has_filename()) plain = plain.parent_path();  // a trailing separator
  const auto name = plain.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "path must name a file"});
  std::error_code ec;
  const auto folder = fs::canonical(plain.parent_path(), ec);
  if (ec) return std::unexpected(IoError{ec, korvelith_core::fsguard::io_text(ec)});
  // From here on the resolved folder plus the kept name is what gets checked and moved, not the
  // path as given, so a link among the parent folders cannot make the two differ. The status call
  // does not follow a link, so a link whose target is gone can still be discarded.
  const auto target = folder / name;
  (void)fs::symlink_status(target, ec);
  if (ec) return std::unexpected(IoError{ec, korvelith_core::fsguard::io_text(ec)});

  bool allowed = false;
  // A private path is refused before either permission is considered, even when it lies inside the
  // assistant's folder or an opened one.
  if (!access::is_private(target)) {
    const auto state = fs::weakly_canonical(state_dir_, ec);
    // Entries inside the assistant's folder may go, but not the folder itself. If that folder
    // cannot be resolved, this route is skipped and the opened folders are still tried.
    if (!ec && target != state && access::inside(target, state)) allowed = true;
    if (auto grants = app_.state<access::AccessState>(); !allowed && grants) {
      auto roots = grants->roots();
      // The grant is checked for the containing folder, and the target must not be an opened
      // folder itself. With "/a" and "/a/b" both opened, "/a/b/c" may be moved, but "/a/b" is
      // refused although its parent is granted.
      allowed = grants->ensure_root(folder.string()).has_value() &&
                std::ranges::none_of(roots, [&](const fs::path& root) { return root == target; });
    }
  }
  if (!allowed)
    return std::unexpected(IoError{std::make_error_code(std::errc::permission_denied),
                                   fmt::format("{} was not moved to the Trash: it is not inside the assistant's "
                                               "folder or a folder you have opened in Korvelith",
                                               path.string())});
  auto moved = korvelith_native::trash::move_to_trash(target);
  if (!moved) return std::unexpected(IoError::other(std::move(moved.error())));
  return {};
}

// Local files are checked on the calling thread, including a read of the model's header, so this
// belongs on a thread that may block. Without a chosen model the facts keep their defaults.
agent_host::ModelFacts AppHost::model_facts() const {
  auto prefs = prefs_->get();
  agent_host::ModelFacts facts;
  if (prefs.model) {
    facts.model = prefs.model->label();
    if (const auto* local = prefs.model->local()) {
      facts.model_ready = catalog::model_ready(local->path);
      facts.model_supports_tools = supports_tools(local->path);
    } else {
      facts.model_ready = true;
      facts.model_supports_tools = true;
    }
  }
  if (prefs.embedding) {
    if (const auto* local = prefs.embedding->local())
      facts.embedding_model = file_stem_label(local->path);
    else
      facts.embedding_model = prefs.embedding->remote()->model + " (" + prefs.embedding->remote()->base_url + ")";
  }
  return facts;
}

// Refuses in one case: the chosen model is local and the shared server has a different model
// loaded. A background run would otherwise ask that server for another file while the loaded one
// may be in use. With no model chosen the answer is still yes, and llm_endpoint then reports the
// missing model.
bool AppHost::may_run_proactively() const {
  auto model = prefs_->get().model;
  if (!model || model->remote()) return true;
  auto shared = shared_server();
  if (!shared || !shared->loaded_model()) return true;
  return shared->is_using(model->local()->path);
}

std::shared_ptr<korvelith_agent::calendar_view::LocalCalendar> AppHost::local_calendar() const {
  // Built on runtime threads for every run: the access as last read off them, never the disk.
  if (meetings::known_calendar_status() != korvelith_native::meetings::kGranted) return nullptr;
  return std::make_shared<meetings::MacCalendar>();
}

// Null means either that the app keeps no mailbox state or that the state holds no mailboxes;
// calendars() follows the same rule.
std::shared_ptr<korvelith_agent::mailbox::Mailboxes> AppHost::mailboxes() const {
  auto state = app_.state<mailbox::MailboxState>();
  return state ? state->mailboxes : nullptr;
}

std::shared_ptr<korvelith_agent::calendar_store::Calendars> AppHost::calendars() const {
  auto state = app_.state<calendar::CalendarState>();
  return state ? state->calendars : nullptr;
}

// An unset preference counts as no: reading the Mac's calendar needs an explicit yes.
bool AppHost::may_read_local_calendar() const { return prefs_->get().mac_calendar.value_or(false); }

std::optional<korvelith_search::SearchConfig> AppHost::search_config() const { return prefs_->get().search; }

std::optional<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>> AppHost::workspaces() const {
  return workspaces_->get();
}

std::vector<korvelith_agent::tools::workspace::Root> AppHost::workspace_roots(
    const std::vector<std::string>& paths) const {
  std::vector<korvelith_agent::tools::workspace::Root> roots;
  auto grants = app_.state<access::AccessState>();
  if (!grants) return roots;
  // A path without a grant is left out silently, so the result can be shorter than the input and
  // positions need not match. Each root is built from the canonical path the grant check returned,
  // not from the text passed in.
  for (const auto& path : paths)
    if (auto canonical = grants->ensure_root(path)) roots.push_back(access::confined_root(*canonical));
  return roots;
}

}  // namespace korvelith_lib::assistant::host
