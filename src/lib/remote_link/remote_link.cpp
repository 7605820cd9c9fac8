/*
 * Gives each remote server a listener on loopback that forwards requests to whichever of the
 * server's addresses currently answers. Opening a link picks an address by probing, asks the
 * server there for its other addresses and certificate pin, saves what it learned and starts the
 * listener. Requests then stream through the link's active address; a failure drops that address,
 * and the next request or the periodic re-probe chooses again. The async running_lock_ orders
 * opening, forgetting and stopping, while plain mutexes guard the saved records and each link's
 * state and are not held across a co_await.
 */
#include "korvelith_lib/remote_link/remote_link.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelithd/auth.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/server.hpp"

namespace korvelith_lib::remote_link {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;
namespace json = korvelith_core::json;
using json::OrderedJson;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRecordFile = 16u << 20;

OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson kind_or_null(const std::optional<std::string>& url) {
  return url ? OrderedJson(std::string(kind_name(kind_of(*url)))) : OrderedJson(nullptr);
}

// Strict by design of its caller, which discards the whole file on one failure: the id must be a
// string, and addresses an array of strings only. A missing or null pin means none, but a pin of
// another type fails the record.
std::optional<Record> read_record(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("daemon_id");
  auto addresses = value.find("addresses");
  if (id == value.end() || !id->is_string() || addresses == value.end() || !addresses->is_array()) return std::nullopt;
  Record r;
  r.daemon_id = id->get<std::string>();
  for (const auto& a : *addresses) {
    if (!a.is_string()) return std::nullopt;
    r.addresses.push_back(a.get<std::string>());
  }
  if (auto pin = value.find("pin"); pin != value.end() && !pin->is_null()) {
    if (!pin->is_string()) return std::nullopt;
    r.pin = pin->get<std::string>();
  }
  return r;
}

}  // namespace

// ---- records ----

Store Store::load(std::optional<fs::path> path) {
  // Every failure below returns a store that has its path but no records, so loading cannot fail
  // for the caller and a later save still knows where to write.
  Store store;
  store.path = std::move(path);
  if (!store.path) return store;
  std::ifstream in(*store.path, std::ios::binary);
  if (!in) return store;
  // Reads one byte past the limit, so that a file of exactly 16 MiB is accepted and a longer one
  // is recognised without reading all of it.
  std::string text(kMaxRecordFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRecordFile) return store;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return store;
  // Records are built aside and moved in at the end, so an early return leaves the store empty and
  // not half filled.
  std::map<std::string, Record> records;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto record = read_record(it.value());
    if (!record) return store;  // one bad record: none at all
    records.emplace(it.key(), std::move(*record));
  }
  store.records = std::move(records);
  return store;
}

// Writes the full map each time. Without a path the records live in memory only. RemoteLinks calls
// this with store_mutex_ held, which keeps the map still and saves one after another. A failed
// write is logged and the records in memory stay.
void Store::save() const {
  if (!path) return;
  OrderedJson out = OrderedJson::object();
  for (const auto& [id, r] : records) {
    OrderedJson record = OrderedJson::object();
    record["daemon_id"] = r.daemon_id;
    record["addresses"] = r.addresses;
    record["pin"] = text_or_null(r.pin);
    out[id] = std::move(record);
  }
  namespace atomic_file = korvelith_core::atomic_file;
  (void)atomic_file::ensure_dir(path->parent_path(), atomic_file::Mode::Private);
  atomic_file::WriteOptions options;
  options.mode = atomic_file::Mode::Private;
  // The temporary name swaps the extension: a file "links.json" is written by way of "links.tmp".
  options.temp_name = path->stem().string() + ".tmp";
  if (!atomic_file::write(*path, json::dump_pretty(out), options))
    korvelith_core::log::line("remote-link", "could not save " + path->string());
}

OrderedJson to_json(const Changed& c) {
  OrderedJson out = OrderedJson::object();
  out["provider_id"] = c.provider_id;
  out["active"] = text_or_null(c.active);
  out["active_kind"] = kind_or_null(c.active);
  return out;
}

// Only the Daemon outcome carries more than its kind. active may still be null there, when the
// link has dropped its address and not yet chosen another.
OrderedJson to_json(const OpenResult& r) {
  OrderedJson out = OrderedJson::object();
  switch (r.kind) {
    case OpenResult::Kind::Daemon:
      out["kind"] = "daemon";
      out["daemon_id"] = r.daemon_id;
      out["local_base"] = r.local_base;
      out["active"] = text_or_null(r.active);
      out["active_kind"] = kind_or_null(r.active);
      break;
    case OpenResult::Kind::NotDaemon: out["kind"] = "not_daemon"; break;
    case OpenResult::Kind::Unreachable: out["kind"] = "unreachable"; break;
  }
  return out;
}

// ---- URLs ----

namespace {
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

std::optional<std::string> root_of(std::string_view text) {
  auto url = korvelith_core::url::parse(trim(text));
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) return std::nullopt;
  const std::uint16_t port = url->port.value_or(url->scheme == "https" ? 443 : 80);
  return url->scheme + "://" + korvelith_core::utf8::ascii_lower(*url->host) + ":" + std::to_string(port);
}

std::string path_of(std::string_view text) {
  auto url = korvelith_core::url::parse(trim(text));
  if (!url || !url->can_take_segments()) return {};
  std::string path;
  for (const auto& segment : url->path) path += "/" + segment;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// ---- pairing ----

std::expected<PairingHint, std::string> read_pairing(const OrderedJson& value) {
  // A hint comes as an object with named members or as an array in the fixed order daemon_id,
  // alts, pin. Both are reduced to three pointers first, so one set of checks serves the two
  // forms. The first bad member ends the reading with its message.
  PairingHint hint;
  auto text = [](const OrderedJson& v, const char* what) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return std::unexpected(std::string(what) + " must be a string or null");
    return std::optional<std::string>(v.get<std::string>());
  };
  auto list = [](const OrderedJson& v) -> std::expected<std::vector<std::string>, std::string> {
    if (!v.is_array()) return std::unexpected(std::string("alts must be an array of strings"));
    std::vector<std::string> out;
    for (const auto& a : v) {
      if (!a.is_string()) return std::unexpected(std::string("alts must be an array of strings"));
      out.push_back(a.get<std::string>());
    }
    return out;
  };
  // A missing daemon_id or pin points at this null value and reads as absent. A missing alts stays
  // a null pointer and is skipped, because list refuses null: in the array form the second member
  // must be an array, even an empty one.
  const OrderedJson none;
  const OrderedJson *id = &none, *alts = nullptr, *pin = &none;
  if (value.is_array()) {
    if (value.size() != 3) return std::unexpected(std::string("a pairing hint array has three members"));
    id = &value[0];
    alts = &value[1];
    pin = &value[2];
  } else if (value.is_object()) {
    if (auto it = value.find("daemon_id"); it != value.end()) id = &*it;
    if (auto it = value.find("alts"); it != value.end()) alts = &*it;
    if (auto it = value.find("pin"); it != value.end()) pin = &*it;
  } else {
    return std::unexpected(std::string("a pairing hint is an object or an array"));
  }
  auto read_id = text(*id, "daemon_id");
  if (!read_id) return std::unexpected(read_id.error());
  hint.daemon_id = std::move(*read_id);
  if (alts) {
    auto read_alts = list(*alts);
    if (!read_alts) return std::unexpected(read_alts.error());
    hint.alts = std::move(*read_alts);
  }
  auto read_pin = text(*pin, "pin");
  if (!read_pin) return std::unexpected(read_pin.error());
  hint.pin = std::move(*read_pin);
  return hint;
}

// ---- links ----

Link::Link(std::string provider_id_, std::string daemon_id_, std::string root_, std::string path_,
           std::optional<korvelith_core::SecretString> api_key, tcp::endpoint local_,
           std::function<void(const Changed&)> on_change, LinkState state)
    : provider_id(std::move(provider_id_)),
      daemon_id(std::move(daemon_id_)),
      root(std::move(root_)),
      path(std::move(path_)),
      local(local_),
      api_key_(std::move(api_key)),
      on_change_(std::move(on_change)),
      state_(std::move(state)) {}

// A link dropped without an explicit stop still cancels its token and wipes its key.
Link::~Link() { stop(); }

std::string Link::local_base() const {
  return "http://" + local.address().to_string() + ":" + std::to_string(local.port()) + path;
}

OpenResult Link::result() const {
  OpenResult r;
  r.kind = OpenResult::Kind::Daemon;
  r.daemon_id = daemon_id;
  r.local_base = local_base();
  r.active = active();
  return r;
}

// Copies both parts under one lock, so they belong together and the caller can suspend without
// holding the mutex.
std::pair<Clients, std::vector<std::string>> Link::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return {state_.clients, state_.candidates};
}

std::optional<std::string> Link::active() const {
  std::lock_guard lock(state_mutex_);
  return state_.active;
}

// Clears the address only if it is still the one that failed. A request that fails late on an old
// address thus leaves alone a newer one chosen in the meantime. No change is announced here; the
// next rechoose does that.
void Link::drop_active(const std::string& url) {
  std::lock_guard lock(state_mutex_);
  if (state_.active && *state_.active == url) state_.active.reset();
}

// Probes the candidates again and stores the winner, or nothing if none matched. rechoose_lock_ is
// held throughout, so requests and the re-probe loop that arrive together take turns and cannot
// overwrite each other's choice with an older one.
rt::Task<std::optional<std::string>> Link::rechoose() {
  auto locking = rechoose_lock_.acquire();
  auto held = co_await std::move(locking);
  auto [clients, candidates] = snapshot();
  auto choosing = choose(daemon_id, std::move(candidates), std::move(clients));
  auto choice = co_await std::move(choosing);
  std::optional<std::string> now;
  if (choice.kind == Choice::Kind::Chosen) now = choice.url;
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    // The comparison is with the address stored now, not the one last announced. After
    // drop_active, choosing the same URL again therefore counts as a change and is announced.
    changed = state_.active != now;
    state_.active = now;
  }
  // Called after the state mutex is released, so the callback can read the link without
  // deadlocking on it.
  if (changed && on_change_) on_change_(Changed{provider_id, now});
  co_return now;
}

// open, forget and stop_all call this and the destructor calls it again, so it must bear
// repeating: call_once keeps the wipe and the test hook to a single run.
void Link::stop() {
  stop_.cancel();
  // Requests still being answered keep the link, but nothing reads its key once it has
  // stopped: a stopped link is out of the running set that `open` compares keys in.
  std::call_once(key_wiped_, [this] {
    if (!api_key_) return;
    api_key_->clear();
    if (test_hooks::on_link_key_dropped) test_hooks::on_link_key_dropped(api_key_->storage());
  });
}

namespace {

rt::Task<void> listen(rt::Task<std::expected<void, std::string>> serving) {
  auto ended = co_await std::move(serving);
  if (!ended) korvelith_core::log::line("remote-link", "listener ended: " + ended.error());
}

// Runs rechoose every kReprobePeriod until the link is gone or stopped. It holds a weak pointer
// while asleep and a strong one for one round only, so the loop by itself does not keep a link
// alive.
rt::Task<void> reprobe(std::weak_ptr<Link> weak, bool immediate, korvelith_core::CancelToken stop) {
  for (bool first = true;; first = false) {
    // immediate skips the first sleep only; later rounds always wait the full period.
    if (!(first && immediate)) {
      auto sleeping = korvelith_core::sleep_for(stop, kReprobePeriod);
      if (!co_await std::move(sleeping)) co_return;
    }
    auto link = weak.lock();
    // The link may have gone or been stopped during the sleep, so both are checked before new
    // probes start.
    if (!link || stop.is_cancelled()) co_return;
    auto choosing = link->rechoose();
    (void)co_await std::move(choosing);
  }
}

}  // namespace

// ---- learning ----

rt::Task<std::optional<ConnectionAnswer>> learn(std::string url, std::string daemon_id,
                                                const std::optional<korvelith_core::SecretString>& api_key,
                                                Clients clients) {
  // Reads the server's own account of its id, addresses and pin. A member of the wrong type
  // rejects the whole answer, so the caller never records part of a malformed one; missing
  // addresses or tls_pin are accepted.
  http::Headers headers;
  if (api_key) headers.emplace_back("Authorization", http::bearer_value(api_key->view()));
  http::Request request("GET", url + "/v1/connection", std::move(headers));
  // The key goes only where it may, and for a name to the addresses judged then.
  auto checking = may_send(url, clients.for_url(url));
  auto options = co_await std::move(checking);
  if (!options) co_return std::nullopt;
  korvelith_core::CancelToken limit;
  korvelith_core::CancelToken head_arrived;
  korvelith_core::cancel_after(limit, kProbeLimit, head_arrived);
  auto opening = http::open_stream(std::move(request), std::move(*options), limit);
  auto stream = co_await std::move(opening);
  head_arrived.cancel();
  if (!stream || stream->status() < 200 || stream->status() > 299) co_return std::nullopt;
  // A fresh limit for the body, apart from the one for the head. The body may be at most 1 MiB.
  korvelith_core::CancelToken body_read;
  korvelith_core::cancel_after(limit, kProbeLimit, body_read);
  auto reading = stream->read_rest(1 << 20);
  auto body = co_await std::move(reading);
  body_read.cancel();
  if (!body) co_return std::nullopt;
  auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  ConnectionAnswer answer;
  auto id = parsed->find("daemon_id");
  if (id == parsed->end() || !id->is_string()) co_return std::nullopt;
  answer.daemon_id = id->get<std::string>();
  if (auto list = parsed->find("addresses"); list != parsed->end()) {
    if (!list->is_array()) co_return std::nullopt;
    for (const auto& a : *list) {
      if (!a.is_object()) co_return std::nullopt;
      auto u = a.find("url");
      auto ip = a.find("ip_url");
      if (u == a.end() || !u->is_string() || ip == a.end() || !ip->is_string()) co_return std::nullopt;
      answer.addresses.emplace_back(u->get<std::string>(), ip->get<std::string>());
    }
  }
  if (auto pin = parsed->find("tls_pin"); pin != parsed->end() && !pin->is_null()) {
    if (!pin->is_string()) co_return std::nullopt;
    answer.tls_pin = pin->get<std::string>();
  }
  // The answer must come from the daemon the probe found. If another one has taken over the
  // address since, its addresses and pin must not be stored under this id.
  if (answer.daemon_id != daemon_id) co_return std::nullopt;
  co_return answer;
}

// ---- forwarding ----

bool is_forwardable(std::string_view name) {
  static constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-authenticate",
                                                    "proxy-authorization", "te", "trailer", "transfer-encoding",
                                                    "upgrade", "host", "content-length"};
  const std::string lower = korvelith_core::utf8::ascii_lower(name);
  return std::find(std::begin(kHopByHop), std::end(kHopByHop), lower) == std::end(kHopByHop);
}

namespace {

// Adds the names a Connection header's value lists, lower case: hop-by-hop for that one
// connection (RFC 9110 7.6.1).
void add_connection_named(std::vector<std::string>& named, std::string_view name, std::string_view value) {
  // "Connection: close, X-Trace" adds "close" and "x-trace". Names not in the fixed list, like the
  // second, are dropped because of this.
  if (!boost::beast::iequals(name, "connection")) return;
  for (auto token : boost::beast::http::token_list(value))
    named.push_back(korvelith_core::utf8::ascii_lower(std::string_view(token.data(), token.size())));
}

bool named_in(const std::vector<std::string>& named, std::string_view name) {
  const std::string lower = korvelith_core::utf8::ascii_lower(name);
  return std::find(named.begin(), named.end(), lower) != named.end();
}

korvelithd::http::Response plain(korvelithd::http::Status status, std::string body) {
  return korvelithd::http::text(status, std::move(body));
}

// Copies the remote body to the local one piece by piece. Each send is awaited before the next
// read, so a slow local reader holds back the remote. Every way out of the loop reaches close,
// without which the reader would wait on.
rt::Task<void> pump(http::BodyStream stream, korvelithd::http::BodyChannel out) {
  for (;;) {
    auto reading = stream.next();
    auto piece = co_await std::move(reading);
    if (!piece || !*piece) break;  // an error ends the local body early
    auto sending = out.send(std::move(**piece));
    if (!co_await std::move(sending)) break;  // the local client went away
  }
  out.close();
}

// Returns the response as soon as its head is built, while a spawned pump fills the body. A status
// or header that the message type refuses with an exception becomes a 502.
korvelithd::http::Response stream_back(http::BodyStream stream) {
  korvelithd::http::Response response;
  try {
    response.message.result(static_cast<unsigned>(stream.status()));
    std::vector<std::string> named;
    // All Connection values are gathered before anything is copied, since the header may come
    // after the fields it names.
    for (const auto& [name, value] : stream.head().headers) add_connection_named(named, name, value);
    for (const auto& [name, value] : stream.head().headers)
      if (is_forwardable(name) && !named_in(named, name)) response.message.insert(name, value);
  } catch (const std::exception& e) {
    return plain(korvelithd::http::Status::bad_gateway, e.what());
  }
  korvelithd::http::BodyChannel channel(korvelithd::http::kStreamCapacity);
  response.stream = channel;
  rt::spawn("remote-link stream", pump(std::move(stream), channel));
  return response;
}

// These two mean that no connection was made, so the server cannot have acted on the request and
// sending it again is no repeat. Other errors may come after it was received, when a second POST
// could take effect twice.
bool connection_failure(const http::Error& e) {
  return e.kind == http::Error::Kind::Connect || e.kind == http::Error::Kind::Resolve;
}

}  // namespace

// Raises this charge to a total of to bytes, or changes nothing and returns false when the shared
// limit would be passed. A value at or below the present charge succeeds at once.
bool BodyBudget::Charge::grow(std::size_t to) {
  if (to <= bytes_) return true;
  const std::size_t more = to - bytes_;
  std::size_t held = budget_->held_.load();
  do {
    // Written with subtractions, as held + more could wrap. With a limit of 100, 90 held and 20
    // more, 90 > 80 refuses. The first test keeps limit_ - more from going below zero. When
    // another request changes held_ in between, the exchange fails and reloads held, and the limit
    // is checked again.
    if (more > budget_->limit_ || held > budget_->limit_ - more) return false;
  } while (!budget_->held_.compare_exchange_weak(held, held + more));
  bytes_ = to;
  return true;
}

void BodyBudget::Charge::shrink_to(std::size_t to) {
  if (to >= bytes_) return;
  budget_->held_.fetch_sub(bytes_ - to);
  bytes_ = to;
}

// Looks at the path before the "?", with "%2e" in either case read as a dot. "/a/%2E%2e/b" is
// refused, while "/a/..b" and "/a?x=/../b" pass.
bool has_dot_segment(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  std::size_t at = 0;
  // With <= the last segment is examined even when it is empty; past it, at becomes size + 1 and
  // the loop ends.
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string segment = korvelith_core::utf8::ascii_lower(path.substr(at, end - at));
    for (std::size_t i; (i = segment.find("%2e")) != std::string::npos;) segment.replace(i, 3, ".");
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

// Judges a request by its head alone, before any body is read. Either plan.answer holds a refusal,
// or the plan streams the body to forward.
korvelithd::router::Router::Plan plan_forward(const std::shared_ptr<Link>& link, const std::shared_ptr<BodyBudget>& budget,
                                              const korvelithd::http::Message& head) {
  korvelithd::router::Router::Plan plan;
  // The listener is keyless and on loopback, so a web page can reach it under any name
  // its DNS gives (rebinding), and the remote daemon's own check sees only the link's
  // Host: the daemon's rule for a keyless loopback server applies here.
  if (auto refused = korvelithd::auth::check_loopback_request(head)) {
    plan.answer = korvelithd::routes::api_error(korvelithd::http::Status::forbidden, *refused, "forbidden_host");
    return plan;
  }
  auto target = head.target();
  if (has_dot_segment(std::string_view(target.data(), target.size()))) {
    // The client would resolve them, sending the remote another path than the one asked.
    plan.answer = plain(korvelithd::http::Status::bad_request, "the request target holds a \".\" or \"..\" segment");
    return plan;
  }
  plan.streamed = true;
  plan.body_limit = kMaxForwardBody;
  // The handler owns shares of the link and the budget, so both outlast the planning call, and the
  // link stays valid for this request even if it is stopped or replaced meanwhile.
  plan.handler = [link, budget](korvelithd::http::Request& request) { return forward(link, request, budget); };
  return plan;
}

namespace {

// The body of a request to the link, read as it arrives, the budget charged with the
// memory it takes (not with what its head declares). The buffer doubles from a start
// chosen so that a body of the declared length (or the largest one, without a length)
// ends in one allocation of about its size, not of twice it.
rt::Task<std::expected<std::shared_ptr<const std::string>, korvelithd::http::Response>> read_body(
    korvelithd::http::Request& request, const std::shared_ptr<BodyBudget>& budget) {
  using Out = std::expected<std::shared_ptr<const std::string>, korvelithd::http::Response>;
  // A null budget means the body is read without being charged.
  auto charge = budget ? std::make_shared<BodyBudget::Charge>(budget) : nullptr;
  // Starts from the bytes the message already holds. Without a body stream these are the whole
  // body, and they are not charged.
  auto text = std::make_unique<std::string>(std::move(request.message.body()));
  if (!request.body) co_return std::shared_ptr<const std::string>(text.release());
  std::size_t expected = kMaxForwardBody;
  // The declared length only picks the buffer's starting size. A value that is not fully a number,
  // or is over the limit, falls back to kMaxForwardBody.
  if (auto length = request.message.find(boost::beast::http::field::content_length); length != request.message.end()) {
    const auto v = length->value();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc{} && end == v.data() + v.size() && n <= kMaxForwardBody) expected = static_cast<std::size_t>(n);
  }
  constexpr std::size_t kFirst = 64 * 1024;
  // Halves the expected size, rounding up, until it is at most 64 KiB. A length of 1,000,000 goes
  // 500,000, 250,000, 125,000, 62,500, and four doublings in the loop below lead back to exactly
  // 1,000,000. Rounding up keeps the last doubling from falling short of the length.
  std::size_t start = expected;
  while (start > kFirst) start = (start + 1) / 2;
  start = std::max<std::size_t>(start, 64);
  auto full = [] {
    korvelithd::http::Response busy = plain(korvelithd::http::Status::service_unavailable,
                                            "too many large requests are in progress through this link; try again shortly");
    busy.message.set(boost::beast::http::field::retry_after, "1");
    return busy;
  };
  for (;;) {
    auto reading = request.body->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return Out(std::unexpect, plain(piece.error().status, piece.error().description));
    if (!*piece) break;
    const std::size_t need = text->size() + (*piece)->size();
    if (need > text->capacity()) {
      // The first growth goes to start and later ones double, repeatedly if one piece is very
      // large. The new size is charged before reserve takes it, so a request over the budget gets
      // its 503 without allocating.
      std::size_t next = text->capacity() < start ? start : text->capacity() * 2;
      while (next < need) next *= 2;
      // The old allocation is freed as soon as its bytes have moved: only the new one counts.
      if (charge && !charge->grow(next)) co_return Out(std::unexpect, full());
      text->reserve(next);
      if (charge) charge->shrink_to(text->capacity());
    }
    text->append(**piece);
  }
  // The body may outlive this request (a transfer is let go after its answer ends), so it
  // holds the budget's charge until its memory is freed.
  co_return std::shared_ptr<const std::string>(text.release(), [charge](const std::string* p) { delete p; });
}

}  // namespace

// Sends one local request to the link's active address and streams the answer back. The whole body
// is read before the first attempt, because a second attempt must be able to send it again.
// Failures to reach the server end as a 502 that carries the last error.
rt::Task<korvelithd::http::Response> forward(std::shared_ptr<Link> link, korvelithd::http::Request& request,
                                             std::shared_ptr<BodyBudget> budget) {
  auto& message = request.message;
  std::string target(message.target());
  if (target.empty()) target = "/";
  const std::string method(message.method_string());
  // Hop-by-hop headers stay on this hop: those of the fixed list, those the Connection
  // header names, and an Expect, which the listener has answered itself.
  std::vector<std::string> named;
  for (const auto& field : message) add_connection_named(named, field.name_string(), field.value());
  http::Headers headers;
  for (const auto& field : message)
    if (is_forwardable(field.name_string()) && !named_in(named, field.name_string()) &&
        !boost::beast::iequals(field.name_string(), "expect"))
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  auto reading = read_body(request, budget);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  // A second attempt sends the same body: shared, so that neither copies it.
  std::shared_ptr<const std::string> body = std::move(*read);
  std::string last_error = "no address answered";
  // The second attempt follows only a refusal by may_send or a failed connection. Both drop the
  // active address first, so the next turn has to choose again and does not hit the same stale
  // address.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto address = link->active();
    if (!address) {
      auto choosing = link->rechoose();
      address = co_await std::move(choosing);
    }
    // rechoose found no matching server, so trying again at once would gain nothing.
    if (!address) break;
    // The tailnet may have gone since the address was chosen.
    auto [clients, candidates] = link->snapshot();
    auto checking = may_send(*address, clients.for_url(*address));
    auto options = co_await std::move(checking);
    if (!options) {
      last_error = *address + ": plain HTTP to a tailnet address goes only through the tailnet";
      link->drop_active(*address);
      continue;
    }
    http::Request outgoing(method, *address + target, headers);
    outgoing.shared_body = body;
    auto opening = http::open_stream(std::move(outgoing), std::move(*options));
    auto stream = co_await std::move(opening);
    // A remote response is passed on whatever its status; a 500 from the server is not a reason to
    // retry.
    if (stream) co_return stream_back(std::move(*stream));
    last_error = *address + ": " + stream.error().message;
    // Dropped even when this request is not retried, so that the next one starts by choosing
    // again.
    link->drop_active(*address);
    if (!connection_failure(stream.error())) break;
  }
  co_return plain(korvelithd::http::Status::bad_gateway, "could not reach the server: " + last_error);
}

// ---- the links ----

RemoteLinks::RemoteLinks(std::optional<fs::path> record_path, std::function<void(const Changed&)> notifier)
    : notifier_(std::move(notifier)), store_(Store::load(std::move(record_path))) {}

// Returns a copy, which the caller can change freely after the lock is gone.
std::optional<Record> RemoteLinks::record(const std::string& provider_id) const {
  std::lock_guard lock(store_mutex_);
  auto it = store_.records.find(provider_id);
  if (it == store_.records.end()) return std::nullopt;
  return it->second;
}

// Binds the listener before the Link is built, because the link needs its final local address. The
// listener and the re-probe loop are then spawned and run on their own until the link is stopped.
rt::Task<std::expected<std::shared_ptr<Link>, std::string>> RemoteLinks::start(
    std::string provider_id, std::string daemon_id, std::string root, std::string path,
    std::vector<std::string> candidates, std::string url,
    const std::optional<korvelith_core::SecretString>& api_key, std::optional<std::string> pin) {
  tcp::acceptor acceptor(rt::io());
  boost::system::error_code ec;
  // Port 0 lets the system pick a free one, read back with local_endpoint. Each step runs only
  // while ec is clear, so the error reported is that of the first step that failed.
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) {
    korvelith_core::log::line("remote-link", provider_id + ": " + ec.message());
    co_return std::unexpected(ec.message());
  }
  // True when a better-ranked candidate exists than the address in use, for example one that was
  // too slow for the grace; the re-probe then starts without sleeping. It relies on the caller
  // having sorted the candidates, and must be worked out before they are moved away.
  const bool immediate = !candidates.empty() && rank(candidates.front()) < rank(url);
  LinkState state;
  state.candidates = std::move(candidates);
  state.clients = make_clients(pin);
  state.active = url;
  auto link = std::make_shared<Link>(std::move(provider_id), std::move(daemon_id), std::move(root), std::move(path),
                                     api_key, local, notifier_, std::move(state));
  // All requests of this link share one budget. The planner also holds the link, so erasing it
  // from running_ does not end the listener: stop must be called as well.
  auto planner = [link, budget = std::make_shared<BodyBudget>(kLinkBodyBudget)](const korvelithd::http::Message& head) {
    return plan_forward(link, budget, head);
  };
  korvelithd::server::Limits limits;
  limits.max_connections = kLinkConnections;
  limits.max_connections_per_peer = kLinkConnectionsPerPeer;
  // Its callers are programs on this machine, which send a body as fast as memory goes:
  // the largest body has its whole time within minutes, not the days a trickle would take.
  limits.body_min_rate = kLinkBodyRate;
  auto serving = korvelithd::server::serve(std::move(acceptor), std::move(planner), link->stopped(), limits);
  rt::spawn("remote-link listener", listen(std::move(serving)));
  rt::spawn("remote-link re-probe", reprobe(link, immediate, link->stopped()));
  co_return link;
}

// Finds the daemon behind base_url, updates its record and returns a running link. running_lock_
// is held to the end, so two opens for one provider cannot both start a listener, and stop_all
// waits for an open under way.
rt::Task<OpenResult> RemoteLinks::open(std::string provider_id, std::string base_url,
                                       const std::optional<korvelith_core::SecretString>& api_key,
                                       std::optional<PairingHint> pairing) {
  OpenResult not_daemon;
  not_daemon.kind = OpenResult::Kind::NotDaemon;
  OpenResult unreachable;
  unreachable.kind = OpenResult::Kind::Unreachable;

  auto root = root_of(base_url);
  if (!root) co_return not_daemon;
  auto locking = running_lock_.acquire();
  auto held = co_await std::move(locking);
  if (stopped_) co_return unreachable;

  if (auto it = running_.find(provider_id); it != running_.end()) {
    // The keys are compared in constant time.
    if (it->second->root == *root && it->second->api_key() == api_key && !pairing) co_return it->second->result();
    it->second->stop();
    running_.erase(it);
  }

  Record record = this->record(provider_id).value_or(Record{});
  if (pairing) {
    std::string id = pairing->daemon_id.value_or("");
    // Addresses and pin belong to one daemon, so a hint naming another id must not inherit them.
    // With the same id, its addresses are added to the known ones.
    if (id != record.daemon_id) record = Record{id, {}, std::nullopt};
    for (const auto& alt : pairing->alts) {
      auto r = root_of(alt);
      if (r && std::find(record.addresses.begin(), record.addresses.end(), *r) == record.addresses.end())
        record.addresses.push_back(*r);
    }
    if (pairing->pin) record.pin = pairing->pin;
  }
  // The address asked for comes first, so it wins ties when the list is sorted by rank later.
  std::vector<std::string> candidates{*root};
  auto add = [&candidates](const std::string& url) {
    if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) candidates.push_back(url);
  };
  for (const auto& a : record.addresses) add(a);

  // Probing already uses the recorded pin, so https candidates are held to it from the first
  // contact on.
  Clients clients = make_clients(record.pin);
  std::optional<std::string> expected;
  if (!record.daemon_id.empty()) expected = record.daemon_id;
  auto choosing = choose(expected, candidates, clients);
  auto choice = co_await std::move(choosing);
  // The remembered daemon was not found at any address. The address asked for is tried once more
  // with any id accepted, as when the server there now has a new identity. clients is unchanged,
  // so a recorded pin still applies to this attempt.
  if (expected && choice.kind != Choice::Kind::Chosen) {
    auto again = choose(std::nullopt, {*root}, clients);
    choice = co_await std::move(again);
    if (choice.kind == Choice::Kind::Chosen) {
      // What was known belongs to the old daemon and is dropped, its addresses as candidates too.
      record = Record{};
      candidates = {*root};
    }
  }
  if (choice.kind == Choice::Kind::Mismatch) co_return not_daemon;
  if (choice.kind == Choice::Kind::NoAnswer) co_return unreachable;

  const std::string url = choice.url;
  const std::string id = choice.daemon_id;
  std::optional<std::string> pin;
  // On first contact or with a changed id, the record starts anew under the id that answered.
  // Otherwise the known pin is kept unless the answer below brings another.
  if (id != record.daemon_id) record = Record{id, {}, std::nullopt};
  else pin = record.pin;
  auto learning = learn(url, id, api_key, clients);
  auto answer = co_await std::move(learning);
  // Learning is optional: if it fails, the link still opens with the addresses and pin already
  // known.
  if (answer) {
    std::vector<std::string> learned;
    for (const auto& [named, numeric] : answer->addresses)
      for (const auto* each : {&named, &numeric}) {
        auto r = root_of(*each);
        if (r && std::find(learned.begin(), learned.end(), *r) == learned.end()) learned.push_back(*r);
      }
    // The server's list replaces the recorded one, which lets old addresses disappear. An empty
    // list keeps what was there.
    if (!learned.empty()) record.addresses = std::move(learned);
    // A pin is taken only where it cannot have been swapped on the way: over TLS, or from
    // this machine or the tailnet, whose traffic is already authenticated.
    const Kind over = kind_of(url);
    if (answer->tls_pin && (url.starts_with("https://") || over == Kind::Loopback || over == Kind::Tailscale))
      pin = answer->tls_pin;
  }
  record.pin = pin;
  for (const auto& a : record.addresses) add(a);
  // Best rank first, as start expects. A stable sort leaves equal ranks in the order they were
  // added.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });

  {
    std::lock_guard lock(store_mutex_);
    auto it = store_.records.find(provider_id);
    // The file is written only when the record differs, so opening the same server again causes no
    // write. The block ends the lock before the next co_await.
    if (it == store_.records.end() || it->second != record) {
      store_.records[provider_id] = record;
      store_.save();
    }
  }

  auto starting = start(provider_id, id, *root, path_of(base_url), std::move(candidates), url, api_key, pin);
  auto link = co_await std::move(starting);
  // Only the local listener can have failed here. The record stays saved, so a later open starts
  // from it.
  if (!link) co_return unreachable;
  running_[provider_id] = *link;
  co_return (*link)->result();
}

// Stops the link first and then removes the record. The inner block releases running_lock_ before
// the file is written, so other providers do not wait for it, and nothing is written if there was
// no record.
rt::Task<void> RemoteLinks::forget(std::string provider_id) {
  {
    auto locking = running_lock_.acquire();
    auto held = co_await std::move(locking);
    if (auto it = running_.find(provider_id); it != running_.end()) {
      it->second->stop();
      running_.erase(it);
    }
  }
  std::lock_guard lock(store_mutex_);
  if (store_.records.erase(provider_id) > 0) store_.save();
}

rt::Task<void> RemoteLinks::stop_all() {
  auto locking = running_lock_.acquire();
  auto held = co_await std::move(locking);
  // Set under the lock: an open already running finishes first and its link is stopped below,
  // while one that comes later sees the flag and returns unreachable.
  stopped_ = true;
  for (auto& [id, link] : running_) link->stop();
  running_.clear();
}

// ---- the app ----

std::shared_ptr<RemoteLinks> new_state(AppState& app) {
  // Without a native root the path stays empty, and links work but are not remembered across runs.
  std::optional<fs::path> path;
  if (auto root = access::native_root()) path = *root / kRecordFile;
  auto gate = EventGate::open(app);
  return std::make_shared<RemoteLinks>(std::move(path), [gate](const Changed& c) { (void)gate->emit(event_names::kRemoteLinkChanged, to_json(c)); });
}

void install_state(AppState& app) { app.manage(new_state(app)); }

namespace {

// Turns the raw arguments into typed ones and opens the link. A malformed hint is refused before
// anything is sent, while NotDaemon and Unreachable are ordinary results and not errors.
rt::Task<std::expected<OrderedJson, std::string>> open_command(ipc::Call& call, std::shared_ptr<RemoteLinks> links,
                                                               std::string provider_id, std::string base_url,
                                                               std::optional<std::string> api_key,
                                                               std::optional<ipc::Json> pairing_arg) {
  // The key is wiped from the call's arguments first. The local string is zeroed only after the
  // SecretString has been built from it; the other way round would store zeros.
  ipc::wipe_argument(call, "apiKey");
  std::optional<korvelith_core::SecretString> key;
  if (api_key) {
    key.emplace(std::string_view(*api_key));
    korvelith_core::secure_zero(*api_key);
  }
  std::optional<PairingHint> pairing;
  if (pairing_arg) {
    auto read = read_pairing(*pairing_arg);
    if (!read) co_return std::unexpected(ipc::invalid_args_text("pairing", "remote_link_open", read.error()));
    pairing = std::move(*read);
  }
  auto opening = links->open(std::move(provider_id), std::move(base_url), key, std::move(pairing));
  auto result = co_await std::move(opening);
  co_return to_json(result);
}

rt::Task<void> forget_command(ipc::Call&, std::shared_ptr<RemoteLinks> links, std::string provider_id) {
  auto forgetting = links->forget(std::move(provider_id));
  co_await std::move(forgetting);
}

}  // namespace

void install_remote_link_commands(ipc::Dispatcher& dispatcher, AppState&) {
  // The bindings stand in the order of open_command's parameters after the call, and must be
  // changed together with them. apiKey and pairing may be left out; providerId and baseUrl may
  // not.
  dispatcher.handle("remote_link_open", open_command, ipc::state<RemoteLinks>("links"),
                    ipc::arg<std::string>("providerId"), ipc::arg<std::string>("baseUrl"),
                    ipc::opt<std::string>("apiKey"), ipc::opt<ipc::Json>("pairing"));
  dispatcher.handle("remote_link_forget", forget_command, ipc::state<RemoteLinks>("links"),
                    ipc::arg<std::string>("providerId"));
}

}  // namespace korvelith_lib::remote_link
