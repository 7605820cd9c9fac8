/*
 * Plays scripted HTTPS answers to clients and keeps a log of what they sent. A handler built in
 * the constructor runs for each request and either hands it to the control code or takes it
 * through counting, logging, the hold, the key check and the script lookup, in that order. The
 * handler and the public methods meet in Impl, whose mutex guards the state that changes. Control
 * routes call the same public methods a test would, so both ways of scripting behave alike.
 */
#include "tracking_standin/tracking_standin.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/url.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>

namespace tracking_standin {

using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;

Answer json_answer(int status, const Json& body) { return text_answer(status, body.dump()); }

Answer text_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Puts the logged headers into a temporary HttpRequest, so a lookup here follows the same name
// matching as one on a live request.
std::optional<std::string> Seen::header(std::string_view name) const {
  HttpRequest request;
  request.headers = headers;
  return request.header(name);
}

struct TrackingStandin::Impl {
  // Made once with Impl and not changed here afterwards, so it is read without the mutex, and the
  // reference from ca_pem() holds as long as the object does.
  korvelith_testing::TlsIdentity identity = korvelith_testing::TlsIdentity::self_signed();
  // Mutable so that const readers can lock it. It is not recursive: code that holds it must not
  // call another method that locks it.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<Answer>> scripts;  // under mutex
  std::deque<Seen> log;                                                        // under mutex
  // First the value wanted in as-api-key, second the one for x-apikey; empty means no check.
  std::optional<std::pair<std::string, std::string>> keys;                     // under mutex
  std::optional<std::string> control_token;                                    // under mutex
  std::size_t in_flight = 0, most_in_flight = 0;                               // under mutex
  bool held = false;                                                           // under mutex

  bool holding() const {
    std::lock_guard lock(mutex);
    return held;
  }
  // Counts one service request from its arrival to the handler's end.
  struct InFlight {
    Impl& impl;
    explicit InFlight(Impl& i) : impl(i) {
      std::lock_guard lock(impl.mutex);
      // The count goes up before the comparison, so a second overlapping request takes in_flight
      // from 1 to 2 and the peak becomes 2.
      impl.most_in_flight = std::max(impl.most_in_flight, ++impl.in_flight);
    }
    ~InFlight() {
      std::lock_guard lock(impl.mutex);
      --impl.in_flight;
    }
  };

  // Returns a copy, so the lock is gone before control() runs and calls methods that take it
  // again.
  std::optional<std::string> token() const {
    std::lock_guard lock(mutex);
    return control_token;
  }

  void record(Seen seen) {
    if (seen.body.size() > kLogBodyLimit) seen.body.resize(kLogBodyLimit);
    std::lock_guard lock(mutex);
    // Drops the oldest entry first: with 1000 logged, one leaves and one enters, and the size
    // stays 1000.
    if (log.size() >= kLogLimit) log.pop_front();
    log.push_back(std::move(seen));
  }

  // The refusal the service itself would send for a missing or wrong key, if any.
  std::optional<Answer> refusal(const HttpRequest& req, const std::string& path) {
    std::lock_guard lock(mutex);
    if (!keys) return std::nullopt;
    if (path.starts_with(kAftershipPath)) {
      if (req.header("as-api-key") == keys->first) return std::nullopt;
      return json_answer(401, Json{{"meta", {{"code", 401}, {"message", "Invalid API key."}, {"type", "Unauthorized"}}},
                                   {"data", Json::object()}});
    }
    if (path.starts_with(kFlightawarePath)) {
      if (req.header("x-apikey") == keys->second) return std::nullopt;
      return json_answer(401, Json{{"title", "Unauthorized"}, {"reason", "UnauthorizedError"},
                                   {"detail", "Invalid API key"}, {"status", 401}});
    }
    return std::nullopt;
  }

  // With answers A and B, the first call returns A and erases it, the second returns B and keeps
  // it, and so does every later call. A route scripted with an empty list is treated like one
  // without a script.
  Answer next(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find({method, path});
    if (it == scripts.end() || it->second.empty())
      return json_answer(404, Json{{"meta", {{"code", 4004}, {"message", "Tracking does not exist."}}}, {"data", Json::object()}});
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return a;
  }

  // Must be entered without the mutex held, because the methods of `self` lock it. The caller has
  // already checked the "/_control/" prefix that is cut off here, so "/_control/log" leaves "log".
  Answer control(const HttpRequest& req, TrackingStandin& self) {
    const std::string route = req.path().substr(std::string_view("/_control/").size());
    if (route == "log" && req.method == "GET") {
      Json out = Json::array();
      for (const auto& s : self.requests()) {
        // Pairs go out as two-element arrays rather than object members, so order and repeated
        // names survive: a=1&a=2 becomes [["a","1"],["a","2"]].
        Json query = Json::array(), headers = Json::array();
        for (const auto& [k, v] : s.query) query.push_back({k, v});
        for (const auto& [k, v] : s.headers) headers.push_back({k, v});
        out.push_back({{"method", s.method}, {"target", s.target}, {"path", s.path}, {"query", query},
                       {"headers", headers}, {"body", s.body}});
      }
      return json_answer(200, out);
    }
    if (route == "log" && req.method == "DELETE") {
      self.clear_requests();
      return json_answer(200, Json::object());
    }
    if (route == "keys" && req.method == "POST") {
      // Parsing without exceptions gives a discarded value for malformed text, which fails
      // is_object(). On this non-const object, [] adds a null for a missing key, which then fails
      // is_string(), so both cases end in the 400.
      auto body = Json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body["aftership"].is_string() || !body["flightaware"].is_string())
        return json_answer(400, Json{{"error", "want {aftership, flightaware}"}});
      self.expect_keys(body["aftership"].get<std::string>(), body["flightaware"].get<std::string>());
      return json_answer(200, Json::object());
    }
    if (route == "reset" && req.method == "POST") {
      self.reset();
      return json_answer(200, Json::object());
    }
    if (route == "script" && req.method == "POST") {
      auto body = Json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("method") || !body.contains("path") || !body["answers"].is_array())
        return json_answer(400, Json{{"error", "want {method, path, answers}"}});
      // Collected in full before script() is called, so an answer that fails to convert leaves the
      // route's earlier script in place.
      std::vector<Answer> answers;
      for (const auto& a : body["answers"]) {
        Answer x;
        x.status = a.value("status", 200);
        // Text is sent as it stands and any other JSON value is serialised; without a "body" the
        // default "{}" stays.
        if (a.contains("body")) x.body = a["body"].is_string() ? a["body"].get<std::string>() : a["body"].dump();
        x.delay = std::chrono::milliseconds(a.value("delay_ms", 0));
        if (a.contains("location")) x.location = a["location"].get<std::string>();
        answers.push_back(std::move(x));
      }
      self.script(body["method"].get<std::string>(), body["path"].get<std::string>(), std::move(answers));
      return json_answer(200, Json::object());
    }
    return json_answer(404, Json{{"error", "no such control route"}});
  }
};

// Impl has to exist before the server, which takes its identity and whose handler reaches it
// through `this`.
TrackingStandin::TrackingStandin() : impl_(std::make_unique<Impl>()) {
  server_ = std::make_unique<korvelith_testing::HttpTestServer>(
      [this](const HttpRequest& req, HttpExchange& ex) {
        // Without a '?', find gives npos and substr keeps the whole target.
        const std::string path = req.target.substr(0, req.target.find('?'));
        auto send = [&](const Answer& a) {
          korvelith_testing::HttpHeaders headers{{"Content-Type", "application/json"}};
          if (a.location) headers.emplace_back("Location", *a.location);
          ex.respond(a.status, a.body, headers);
        };
        // The token keeps other local processes from scripting answers or reading the
        // log, which holds the keys the app sent.
        if (auto token = impl_->token(); token && path.starts_with("/_control/")) {
          if (req.header(kControlTokenHeader) != *token)
            return send(json_answer(401, Json{{"error", "missing or wrong control token"}}));
          // Control requests leave here, before the log, the count and the hold, so a reset still
          // gets through while service requests are held.
          return send(impl_->control(req, *this));
        }
        Seen seen;
        seen.method = req.method;
        seen.target = req.target;
        seen.path = path;
        if (auto q = req.target.find('?'); q != std::string::npos)
          seen.query = korvelith_core::url::parse_form(req.target.substr(q + 1));
        seen.headers = req.headers;
        seen.body = req.body;
        // Counted off before the answer goes out: the client may start its next request
        // as soon as it has the answer, and the two must not overlap in the count.
        std::optional<Impl::InFlight> counted(std::in_place, *impl_);
        // Logged before the hold, so a test can see a waiting request in requests().
        impl_->record(std::move(seen));
        // Polls every 20 ms with the mutex free between checks, which lets release() or reset()
        // get in. An early return still counts the request off, through the destructor of
        // `counted`.
        while (impl_->holding())
          if (!ex.pause(std::chrono::milliseconds(20))) return;
        // Keys and scripts are looked up after the hold, so changes made meanwhile apply to
        // waiting requests. A refused request does not use up a scripted answer.
        auto refused = impl_->refusal(req, path);
        Answer a = refused ? std::move(*refused) : impl_->next(req.method, path);
        // The answer has already left the script at this point, so a client that gives up during
        // the delay has still consumed it.
        if (a.delay.count() > 0 && !ex.pause(a.delay)) return;
        counted.reset();
        send(a);
      },
      impl_->identity);
}

// Stops the server while impl_ is still there for its handler to use.
TrackingStandin::~TrackingStandin() { server_->stop(); }

std::string TrackingStandin::base() const { return server_->url(); }
std::string TrackingStandin::aftership_base() const { return server_->url(kAftershipPath); }
std::string TrackingStandin::flightaware_base() const { return server_->url(kFlightawarePath); }
const std::string& TrackingStandin::ca_pem() const { return impl_->identity.cert_pem; }

// Throws when the write fails; the program reports that on stderr and exits with 1.
void TrackingStandin::write_ca(const std::filesystem::path& file) const {
  if (auto written = korvelith_core::atomic_file::write(file, ca_pem(), korvelith_core::atomic_file::Mode::Private); !written)
    throw std::runtime_error("tracking-standin: cannot write " + file.string());
}

void TrackingStandin::script(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(answers);
}

void TrackingStandin::expect_keys(std::string aftership, std::string flightaware) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier pair; only reset() turns the check off again.
  impl_->keys.emplace(std::move(aftership), std::move(flightaware));
}

void TrackingStandin::serve_control(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->control_token = std::move(token);
}

std::size_t TrackingStandin::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}

std::size_t TrackingStandin::most_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most_in_flight;
}

void TrackingStandin::hold() {
  std::lock_guard lock(impl_->mutex);
  impl_->held = true;
}

void TrackingStandin::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->held = false;
}

std::vector<Seen> TrackingStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->log.begin(), impl_->log.end()};
}

void TrackingStandin::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void TrackingStandin::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  impl_->scripts.clear();
  impl_->keys.reset();
  impl_->held = false;
  // The peak restarts from the requests still open, not from zero: with two unfinished it becomes
  // 2. in_flight itself is left alone, since each of those will still subtract itself, and an
  // unsigned count set to zero would wrap.
  impl_->most_in_flight = impl_->in_flight;
}

}  // namespace tracking_standin
