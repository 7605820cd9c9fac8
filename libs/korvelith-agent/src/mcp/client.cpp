#include <signal.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/leash.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/mcp.hpp"
#include "mcp/lines.hpp"

namespace korvelith_agent::mcp {

namespace asio = boost::asio;
namespace process = korvelith_core::process;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using rt::Task;
using Clock = std::chrono::steady_clock;

namespace detail {

// Requests waiting for their answers; each slot is a one-answer channel, closed to tell
// its caller the server is gone.
struct Pending {
  std::mutex mu;
  std::map<std::uint64_t, korvelith_core::Channel<RpcResponse>> waiting;

  void drop_all() {
    std::map<std::uint64_t, korvelith_core::Channel<RpcResponse>> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(waiting);
    }
    for (auto& [id, slot] : gone) slot.close();
  }
};

// The child's standard input. `pipe` is touched only with `gate` held, so one frame is
// written at a time and always whole; `closing` aborts a write the server never takes in
// once the client ends, which is the only way a frame is cut short.
struct Stdin {
  korvelith_core::sidecar::SpawnGate gate;
  std::optional<asio::posix::stream_descriptor> pipe;
  CancelToken closing;
  // Answers to the server's own requests whose writer has not ended yet, and whether the
  // server's requests are being dropped because too many wait.
  std::atomic<std::size_t> answers{0};
  std::atomic<bool> dropping{false};
};

}  // namespace detail

using detail::Pending;
using detail::Stdin;

PendingGuard::~PendingGuard() {
  if (!armed_) return;
  // The table's lock is a plain mutex held only for map updates, so the slot can go at
  // once instead of in a task of its own.
  std::lock_guard lock(pending_->mu);
  pending_->waiting.erase(id_);
}

OrderedJson McpEvent::to_json() const {
  if (kind == Kind::Stderr) return OrderedJson{{"kind", "stderr"}, {"id", id}, {"line", line}};
  return OrderedJson{{"kind", "server_exited"}, {"id", id}, {"message", message ? OrderedJson(*message) : OrderedJson()}};
}

namespace {

constexpr std::size_t kReadBytes = 8 * 1024;
// Answers to the server's requests that may wait for its input at once; a server that
// stops reading while it sends pings gets no more than these.
constexpr std::size_t kMaxWaitingAnswers = 8;

McpError not_running(const std::string& id) { return McpError{McpError::Kind::NotRunning, id}; }

void broadcast(std::optional<McpEvents>& events, McpEvent e) {
  if (events) events->send(std::move(e));
}

// The text of an event: `head`, then `line`, together at most kMaxEventLineBytes (cut at
// a character's start), followed by a note of the bytes cut, those cut before included.
std::string event_text(std::string_view head, std::string_view line, std::size_t cut = 0) {
  std::string out;
  auto take = [&](std::string_view part) {
    std::size_t n = std::min(part.size(), kMaxEventLineBytes - out.size());
    if (n < part.size())
      while (n > 0 && (static_cast<unsigned char>(part[n]) & 0xC0) == 0x80) --n;
    out.append(part.substr(0, n));
    cut += part.size() - n;
  };
  take(head);
  take(line);
  if (cut > 0) out += " [" + std::to_string(cut) + " bytes cut]";
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A write on a pipe whose reader has gone must fail with EPIPE, not end the app.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct WriteJob {
  std::string frame;
  bool answer = false;               // an answer to the server's own request
  std::atomic<bool> claimed{false};  // by the writer (it writes) or by its caller (it gave up)
  CancelToken given_up;              // the caller stopped waiting: so does the writer
  korvelith_core::Channel<std::expected<void, McpError>> done{1};
};

Task<std::expected<void, McpError>> write_whole(std::shared_ptr<Stdin> in, std::string server_id,
                                                std::shared_ptr<WriteJob> job) {
  if (!in->pipe) co_return std::unexpected(not_running(server_id));
  boost::system::error_code ec;
  auto write = asio::async_write(*in->pipe, asio::buffer(job->frame), asio::redirect_error(asio::use_awaitable, ec));
  auto written = korvelith_core::until_cancelled(in->closing, std::move(write));
  auto r = co_await std::move(written);
  if (!r) co_return std::unexpected(McpError{McpError::Kind::Io, "standard input closed"});
  if (ec) co_return std::unexpected(McpError{McpError::Kind::Io, ec.message()});
  co_return std::expected<void, McpError>{};
}

// The writer task of one frame: waits its turn for the input, then writes the frame
// whole, unless its caller gave up before the turn came.
Task<void> writer(std::shared_ptr<Stdin> in, std::string server_id, std::shared_ptr<WriteJob> job) {
  struct Ended {
    Stdin& in;
    const WriteJob& job;
    ~Ended() {
      if (!job.answer) return;
      in.answers.fetch_sub(1);
      in.dropping.store(false);
    }
  } ended{*in, *job};
  // While a write that the server never takes in holds the input, the writers behind it
  // would otherwise wait until the client ends.
  auto acquiring = korvelith_core::until_cancelled(job->given_up, in->gate.acquire());
  auto turn = co_await std::move(acquiring);
  if (!turn) co_return;
  bool unclaimed = false;
  if (!job->claimed.compare_exchange_strong(unclaimed, true)) co_return;
  auto writing = write_whole(in, std::move(server_id), job);
  auto r = co_await std::move(writing);
  turn->release();
  (void)job->done.try_send(std::move(r));
}

// Writes `frame` through its own writer task, waiting for it until `deadline`. A write
// still waiting for its turn then is never made; one under way is finished in the
// background, so the server never sees half a frame.
Task<std::expected<void, McpError>> write_frame(std::shared_ptr<Stdin> in, std::string server_id, std::string frame,
                                                Clock::time_point deadline, bool answer = false) {
  auto job = std::make_shared<WriteJob>();
  job->frame = std::move(frame);
  job->answer = answer;
  rt::spawn("mcp frame write", writer(in, server_id, job));
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto waited = korvelith_core::within(left, job->done.recv());
  auto r = co_await std::move(waited);
  if (!r) {
    bool unclaimed = false;
    job->claimed.compare_exchange_strong(unclaimed, true);
    job->given_up.cancel();
    co_return std::unexpected(McpError{McpError::Kind::Timeout, {}});
  }
  if (!*r) co_return std::unexpected(McpError{McpError::Kind::Io, "write task failed: the writer ended"});
  co_return std::move(**r);
}

Task<void> read_stderr(process::Fd fd, std::string id, std::optional<McpEvents> events) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd.release());
  // No more of a line is held than its event carries.
  detail::LineSplitter lines(kMaxEventLineBytes, detail::LineSplitter::Overlong::Cut);
  std::vector<char> buf(kReadBytes);
  auto deliver = [&] {
    while (!lines.empty()) {
      auto p = lines.pop();
      // Undecodable bytes are shown replaced rather than ending the task: a server whose
      // standard error nobody drains blocks on its next write.
      std::string text = event_text({}, korvelith_core::utf8::lossy(p.line), p.cut);
      McpEvent e{McpEvent::Kind::Stderr, id, std::move(text), std::nullopt};
      broadcast(events, std::move(e));
    }
  };
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) lines.feed(std::string_view(buf.data(), n));
    if (ec) break;
    deliver();
  }
  lines.finish();
  deliver();
}

}  // namespace

// The reader of the server's standard output: hands each answer to its waiting request,
// reports lines that are not JSON-RPC messages, and ends the client when the output ends.
Task<void> read_output(std::weak_ptr<McpClient> weak, std::shared_ptr<Pending> pending, process::Fd fd,
                       std::string id, std::optional<McpEvents> events) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd.release());
  detail::LineSplitter lines(kMaxLineBytes);
  std::vector<char> buf(kReadBytes);
  std::optional<std::string> reason;

  // False once the stream can no longer be read (a line that is not UTF-8).
  auto handle = [&](detail::LineSplitter::Piece p) -> bool {
    if (p.overlong) {
      McpEvent e{McpEvent::Kind::Stderr, id, "[parse error] line over 64 MiB dropped", std::nullopt};
      broadcast(events, std::move(e));
      return true;
    }
    if (!korvelith_core::utf8::valid(p.line)) {
      reason = "stream did not contain valid UTF-8";
      return false;
    }
    const std::string_view line = trim(p.line);
    if (line.empty()) return true;
    auto msg = korvelith_core::decode::from_bytes<RpcResponse>(line);
    if (!msg) {
      McpEvent e{McpEvent::Kind::Stderr, id, event_text("[parse error] " + msg.error().text() + ": ", line),
                 std::nullopt};
      broadcast(events, std::move(e));
      return true;
    }
    if (msg->method) {
      // The server's own request or notification: never an answer to one of ours.
      if (msg->id && !msg->id->is_null()) {
        if (auto c = weak.lock()) c->answer_server_request(*msg->id, *msg->method);
      }
      return true;
    }
    auto rid = parse_rpc_id(msg->id);
    if (!rid) return true;
    std::optional<korvelith_core::Channel<RpcResponse>> slot;
    {
      std::lock_guard lock(pending->mu);
      if (auto it = pending->waiting.find(*rid); it != pending->waiting.end()) {
        slot = std::move(it->second);
        pending->waiting.erase(it);
      }
    }
    if (slot) (void)slot->try_send(std::move(*msg));
    return true;
  };

  bool readable = true;
  while (readable) {
    boost::system::error_code ec;
    const size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) lines.feed(std::string_view(buf.data(), n));
    if (ec) {
      if (ec != asio::error::eof) reason = ec.message();
      lines.finish();
    }
    while (readable && !lines.empty()) readable = handle(lines.pop());
    if (ec) break;
  }
  sd.close();

  if (auto c = weak.lock()) {
    // Killed and reaped before the client says "exited", so no server outlives that; and
    // marked before the waiting calls fail, so a caller told "exited" finds it so.
    auto ending = c->end_process();
    co_await std::move(ending);
    c->mark_exited(reason);
  }
  pending->drop_all();
  McpEvent e{McpEvent::Kind::ServerExited, id, {}, reason};
  broadcast(events, std::move(e));
}

McpClient::McpClient(Passkey, McpServerConfig config, std::optional<McpEvents> events, McpLimits limits)
    : config_(std::move(config)),
      events_(std::move(events)),
      limits_(limits),
      stdin_(std::make_shared<Stdin>()),
      pending_(std::make_shared<Pending>()) {}

McpClient::~McpClient() {
  stdin_->closing.cancel();
  std::lock_guard lock(child_mu_);
  if (child_ && !child_->reaped()) (void)process::kill_group(child_->pid(), SIGKILL);
  if (child_) korvelith_core::leash::forget_group(child_->pid());
  // The child's own handle kills and reaps the leader.
}

Task<std::expected<McpClient::Client, McpError>> McpClient::spawn(McpServerConfig config,
                                                                   std::optional<McpEvents> events,
                                                                   McpLimits limits) {
  ignore_sigpipe();
  process::Command cmd(config.command);
  cmd.args(config.args)
      .std_in(process::Stdio::Piped)
      .std_out(process::Stdio::Piped)
      .std_err(process::Stdio::Piped)
      .process_group(0)
      .kill_on_drop(true);
  for (const auto& [k, v] : config.env) cmd.env(k, v);
  auto spawned = [&] {
    auto guard = korvelith_core::sidecar::spawn_guard();
    return process::Child::spawn(cmd);
  }();
  if (!spawned) co_return std::unexpected(McpError{McpError::Kind::Spawn, spawned.error().message()});
  // Its own group keeps it out of the sidecars' group; the watchdog still kills it when
  // the app ends without stopping it, even if it never reads its input.
  korvelith_core::leash::watch_group(spawned->pid());

  auto client = std::make_shared<McpClient>(Passkey{}, std::move(config), std::move(events), limits);
  process::Fd in = spawned->take_stdin();
  process::Fd out = spawned->take_stdout();
  process::Fd err = spawned->take_stderr();
  client->child_.emplace(std::move(*spawned));
  if (!in || !out) {
    auto ending = client->end_process();
    co_await std::move(ending);
    co_return std::unexpected(McpError{McpError::Kind::Io, !in ? "missing stdin" : "missing stdout"});
  }
  client->stdin_->pipe.emplace(rt::executor(), in.release());
  rt::spawn("mcp reader", read_output(client, client->pending_, std::move(out), client->config_.id, client->events_));
  if (err) rt::spawn("mcp stderr", read_stderr(std::move(err), client->config_.id, client->events_));

  std::optional<McpError> failure;
  // The deadline goes into the request itself rather than around it: the whole exchange,
  // the frame's write included, ends by then.
  auto init = client->request("initialize", initialize_params(), Clock::now() + limits.handshake);
  auto handshake = co_await std::move(init);
  if (!handshake) {
    failure = std::move(handshake.error());
  } else {
    auto notified = client->notify("notifications/initialized", std::nullopt);
    if (auto n = co_await std::move(notified); !n) failure = std::move(n.error());
  }
  if (failure) {
    auto ending = client->end_process();
    co_await std::move(ending);
    co_return std::unexpected(std::move(*failure));
  }

  auto listing = client->fetch_tools();
  auto tools = co_await std::move(listing);
  if (tools) {
    std::lock_guard lock(client->tools_mu_);
    client->tools_ = std::move(*tools);
  } else {
    const std::string text = tools.error().message();
    korvelith_core::log::line("mcp:" + client->config_.id, "tools/list failed: " + text);
    client->set_last_error("tools/list failed: " + text);
  }
  co_return client;
}

McpClient::Client McpClient::failed(McpServerConfig config, const McpError& error) {
  auto client = std::make_shared<McpClient>(Passkey{}, std::move(config), std::nullopt, McpLimits{});
  client->alive_ = false;
  client->running_.store(false, std::memory_order_release);
  client->last_error_ = error.message();
  return client;
}

Task<std::expected<Json, McpError>> McpClient::call(std::string method, std::optional<Json> params) {
  auto requesting = request(std::move(method), std::move(params), Clock::now() + limits_.request);
  co_return co_await std::move(requesting);
}

Task<std::expected<Json, McpError>> McpClient::request(std::string method, std::optional<Json> params,
                                                        Clock::time_point deadline) {
  {
    std::lock_guard lock(alive_mu_);
    if (!alive_) co_return std::unexpected(not_running(config_.id));
  }
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string frame;
  try {
    frame = request_frame(method, id, params);
  } catch (const std::exception& e) {
    co_return std::unexpected(McpError{McpError::Kind::Framing, std::string("encode request: ") + e.what()});
  }
  korvelith_core::Channel<RpcResponse> slot(1);
  {
    std::lock_guard lock(pending_->mu);
    pending_->waiting.insert_or_assign(id, slot);
  }
  PendingGuard guard(pending_, id);
  auto writing = write_frame(stdin_, config_.id, std::move(frame), deadline);
  if (auto w = co_await std::move(writing); !w) co_return std::unexpected(std::move(w.error()));

  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto waiting = korvelith_core::within(left, slot.recv());
  auto answer = co_await std::move(waiting);
  if (!answer) co_return std::unexpected(McpError{McpError::Kind::Timeout, {}});
  guard.disarm();
  if (!*answer) co_return std::unexpected(McpError{McpError::Kind::Exited, {}});
  RpcResponse& r = **answer;
  if (r.error) co_return std::unexpected(McpError{McpError::Kind::Rpc, std::move(r.error->message), r.error->code});
  if (r.result) co_return std::move(*r.result);
  co_return Json();
}

Task<std::expected<void, McpError>> McpClient::notify(std::string method, std::optional<Json> params) {
  std::string frame;
  try {
    frame = notification_frame(method, params);
  } catch (const std::exception& e) {
    co_return std::unexpected(McpError{McpError::Kind::Framing, std::string("encode notification: ") + e.what()});
  }
  auto writing = write_frame(stdin_, config_.id, std::move(frame), Clock::now() + limits_.request);
  co_return co_await std::move(writing);
}

void McpClient::answer_server_request(const Json& id, const Json& method) {
  Json reply{{"jsonrpc", "2.0"}, {"id", id}};
  if (method.is_string() && method.get_ref<const std::string&>() == "ping")
    reply["result"] = Json::object();
  else
    reply["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  if (stdin_->answers.fetch_add(1) >= kMaxWaitingAnswers) {
    stdin_->answers.fetch_sub(1);
    if (!stdin_->dropping.exchange(true))
      korvelith_core::log::line("mcp:" + config_.id,
                                "the server is not taking its answers in; its requests are dropped until it does");
    return;
  }
  // Sent from its own task: the reader never waits on the server's input.
  rt::spawn("mcp answer", write_frame(stdin_, config_.id, korvelith_core::json::dump(reply) + "\n",
                                      Clock::now() + limits_.request, true));
}

std::size_t McpClient::answers_waiting() const { return stdin_->answers.load(); }

Task<std::expected<McpCallResult, McpError>> McpClient::call_tool(std::string name, Json arguments) {
  Json params{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  auto calling = call("tools/call", std::move(params));
  auto r = co_await std::move(calling);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return render_call_result(*r);
}

Task<std::expected<std::vector<McpToolDescriptor>, McpError>> McpClient::fetch_tools() {
  auto calling = call("tools/list", std::nullopt);
  auto r = co_await std::move(calling);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return tools_from_listing(*r);
}

Task<std::expected<std::vector<McpToolDescriptor>, McpError>> McpClient::refresh_tools() {
  auto fetching = fetch_tools();
  auto r = co_await std::move(fetching);
  if (!r) co_return r;
  std::lock_guard lock(tools_mu_);
  tools_ = *r;
  co_return r;
}

Task<void> McpClient::end_process() {
  auto acquiring = child_gate_.acquire();
  auto turn = co_await std::move(acquiring);
  std::optional<process::Child> child;
  {
    std::lock_guard lock(child_mu_);
    child.swap(child_);
  }
  if (!child) co_return;
  if (!child->reaped()) {
    (void)process::kill_group(child->pid(), SIGKILL);
    (void)process::send_signal(child->pid(), SIGKILL);
  }
  korvelith_core::leash::forget_group(child->pid());
  auto reaping = child->async_wait();
  (void)co_await std::move(reaping);
}

Task<void> McpClient::stop() {
  running_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(alive_mu_);
    alive_ = false;
  }
  auto ending = end_process();
  co_await std::move(ending);
  stdin_->closing.cancel();
  {
    auto acquiring = stdin_->gate.acquire();
    auto turn = co_await std::move(acquiring);
    stdin_->pipe.reset();
  }
  pending_->drop_all();
}

void McpClient::mark_exited(const std::optional<std::string>& reason) {
  running_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(alive_mu_);
    alive_ = false;
  }
  set_last_error(reason.value_or("server exited"));
  std::lock_guard lock(tools_mu_);
  tools_.clear();
}

Task<McpServerStatus> McpClient::status() {
  McpServerStatus s;
  s.id = config_.id;
  s.last_error = last_error();
  std::lock_guard alive(alive_mu_);
  s.running = alive_;
  std::lock_guard tools(tools_mu_);
  s.tools = tools_;
  co_return s;
}

std::optional<std::string> McpClient::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

void McpClient::set_last_error(std::string text) {
  std::lock_guard lock(error_mu_);
  last_error_ = std::move(text);
}

std::vector<McpToolDescriptor> McpClient::cached_tools_now() const {
  // The lock is held only to copy the list, never across a wait, so taking it is brief;
  // giving up instead would register a running server with no tools until the next sync.
  std::lock_guard lock(tools_mu_);
  return tools_;
}

}  // namespace korvelith_agent::mcp
