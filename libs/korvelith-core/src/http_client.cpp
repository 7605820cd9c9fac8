#include "korvelith_core/http_client.hpp"

#include "korvelith_core/cert_pin.hpp"
#include "korvelith_core/http_connections.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <variant>

#include "korvelith_core/channel.hpp"
#include "korvelith_core/secret.hpp"

namespace korvelith_core::http {

namespace asio = boost::asio;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "host:port" of the URL for messages: never the path or query, which may carry keys.
std::string host_of(const std::string& url) {
  std::string out = "the server";
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      out = host;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) out += std::string(":") + port;
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string_view h(host);
    loopback = h == "localhost" || h == "[::1]" || h.starts_with("127.");
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

bool valid_method(std::string_view m) {
  return !m.empty() && m.size() <= 16 &&
         std::all_of(m.begin(), m.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

bool valid_header_name(std::string_view n) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenPunct.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error make_error(Error::Kind kind, std::string message, std::string detail = {}) {
  return Error{kind, std::move(message), std::move(detail)};
}

// The read size of a bulk transfer, as curl's own tool reads.
constexpr long kBulkReadBytes = 100 * 1024;

Error cancelled_error() { return make_error(Error::Kind::Cancelled, "The request was cancelled."); }

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // A pinned transfer's own name cache: pinned names must not reach the multi handle's
  // cache, which every other transfer of the process reads.
  CURLSH* names = nullptr;
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(resolve);
    if (names != nullptr) curl_share_cleanup(names);
    // libcurl's copies of the header lines, tokens among them.
    for (curl_slist* item = headers; item != nullptr; item = item->next)
      if (item->data != nullptr) secure_zero(item->data, std::strlen(item->data));
    curl_slist_free_all(headers);
  }
};

// What a body piece's reader did with it.
enum class Flow {
  Take,   // consumed
  Pause,  // no room now: libcurl keeps the piece and offers it again once resumed
  Stop,   // the reader is done: the transfer ends as cancelled
};

// One transfer's callbacks and what they learned.
struct Transfer {
  const Options* options = nullptr;
  const CancelToken* token = nullptr;
  std::function<bool(const ResponseHead&)> on_head;  // false stops the transfer
  std::function<Flow(std::string_view)> on_data;
  CURL* handle = nullptr;

  ResponseHead head;
  bool head_delivered = false;
  bool stopped_by_reader = false;  // a callback stopped the transfer
  bool too_large = false;          // the body passed max_body_bytes
  bool location_seen = false;
  std::uint64_t body_bytes = 0;

  // False stops the transfer.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    if (on_head && !on_head(head)) {
      stopped_by_reader = true;
      return false;
    }
    return true;
  }

  // Called for each TLS connection, after redirects too, so the name checked on a pin
  // mismatch is the host being connected to now.
  static CURLcode ssl_ctx_cb(CURL* curl, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    std::string host;
    if (CURLU* u = curl_url()) {
      char* part = nullptr;
      if (url && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        host = part;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      }
      curl_free(part);
      curl_url_cleanup(u);
    }
    if (host.empty()) return CURLE_SSL_CONNECT_ERROR;
    cert_pin::require(static_cast<SSL_CTX*>(ssl_ctx), *t->options->certificate_pin, std::move(host));
    return CURLE_OK;
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (t->head_delivered) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new response (after 1xx or a followed redirect): start over.
      t->head.headers.clear();
      t->location_seen = false;
      return size * n;
    }
    std::string_view body = trim(line);
    if (body.empty()) {
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      bool interim = status < 200;
      bool redirect_followed = t->options->follow_redirects && status >= 300 && status < 400 && t->location_seen;
      if (!interim && !redirect_followed && !t->deliver_head()) return 0;
      return size * n;
    }
    auto colon = body.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim(body.substr(0, colon)));
      if (iequals(name, "location")) t->location_seen = true;
      t->head.headers.emplace_back(std::move(name), std::string(trim(body.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (!t->deliver_head()) return 0;
    if (len == 0) return 0;
    if (t->options->max_body_bytes && t->body_bytes + len > *t->options->max_body_bytes) {
      t->too_large = true;
      return 0;
    }
    switch (t->on_data ? t->on_data(std::string_view(data, len)) : Flow::Take) {
      case Flow::Take:
        t->body_bytes += len;
        return len;
      case Flow::Pause:
        return CURL_WRITEFUNC_PAUSE;
      case Flow::Stop:
        break;
    }
    t->stopped_by_reader = true;
    return 0;
  }

  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->token->is_cancelled() ? 1 : 0;
  }

  static curl_socket_t open_socket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (address->family != AF_INET && address->family != AF_INET6) return CURL_SOCKET_BAD;
    boost::asio::ip::tcp::endpoint endpoint;
    if (address->addrlen > endpoint.capacity()) return CURL_SOCKET_BAD;
    std::memcpy(endpoint.data(), &address->addr, address->addrlen);
    endpoint.resize(address->addrlen);
    if (!t->options->admit_socket(endpoint)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static int sockopt_cb(void* user, curl_socket_t fd, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t->options->keep_alive) {
      int count = t->options->keep_alive->count;
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    return CURL_SOCKOPT_OK;
  }
};

std::string no_proxy_with_loopback() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.1,::1";
}

std::optional<Error> configure(Easy& easy, Transfer& t, const Request& req, const Options& opt) {
  CURL* h = easy.handle;
  if (!valid_method(req.method))
    return make_error(Error::Kind::InvalidRequest, "The request method is not valid.");
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name) || !valid_header_value(value))
      return make_error(Error::Kind::InvalidRequest, "A request header is not valid.");
  }
  if (curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
    return make_error(Error::Kind::InvalidRequest, "The address is not valid.");

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Transfers share one multi handle but never a connection.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (!opt.use_proxy) {
    // An empty proxy also stops libcurl from reading http_proxy, ALL_PROXY and the rest.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else if (is_loopback_host(req.url)) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else {
    static const std::string no_proxy = no_proxy_with_loopback();
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  }

  bool has_expect = false, has_user_agent = false, has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    has_expect |= iequals(name, "expect");
    has_user_agent |= iequals(name, "user-agent");
    has_content_type |= iequals(name, "content-type");
    // "Name;" is libcurl's way to send a header with an empty value.
    HeaderValue line;
    line.reserve(name.size() + value.size() + 2);
    line.append(name).append(value.empty() ? ";" : ": ").append(value);
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // Waiting for "100 Continue" only adds a second of delay with servers that never send it.
  if (!has_expect) easy.headers = curl_slist_append(easy.headers, "Expect:");
  // libcurl labels a body without a type as a form; a body is sent with the type its
  // caller gave, or none.
  if (!has_content_type) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  if (!has_user_agent && opt.send_user_agent) {
    static const std::string default_agent = std::string("Korvelith/") + KORVELITH_VERSION;
    curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.empty() ? default_agent.c_str() : opt.user_agent.c_str());
  }

  const std::string& body = req.body_to_send();
  bool sends_body = !body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  if (opt.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, opt.low_speed_bytes));
  }
  if (opt.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout->count()));
  if (opt.keep_alive) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.keep_alive->idle.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.keep_alive->interval.count()));
    // libcurl 7.88 has no option for the probe count; the socket takes it directly.
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Transfer::sockopt_cb);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  }

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opt.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opt.verify_tls ? 2L : 0L);
  if (opt.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file->c_str());
  if (opt.pinned_public_key) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, opt.pinned_public_key->c_str());
  if (opt.certificate_pin) {
    // The pin replaces libcurl's own name check; the fallback verification checks the
    // name itself. A resumed session would skip the check, so none is kept.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::ssl_ctx_cb);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }

  if (opt.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt.max_redirects);
    if (opt.redirects_keep_https && iequals(std::string_view(req.url).substr(0, 6), "https:"))
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (opt.decompress) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (opt.join_pieces) {
    // A bulk body goes over HTTP/1.1: over HTTP/2 its one stream moves only as fast as
    // the stream's flow-control window lets it, and a bulk transfer shares its connection
    // with nothing anyway. Reads as large as curl's own tool makes mean fewer calls for
    // each MiB.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBulkReadBytes);
  }

  if (opt.resolve_to) {
    const auto& pin = *opt.resolve_to;
    if (pin.addresses.empty() || pin.host.empty() || pin.host.find_first_of(":,[] \t") != std::string::npos)
      return make_error(Error::Kind::InvalidRequest, "The address is not valid.");
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (size_t i = 0; i < pin.addresses.size(); ++i) {
      if (i > 0) entry += ',';
      const auto& a = pin.addresses[i];
      entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    }
    easy.resolve = curl_slist_append(easy.resolve, entry.c_str());
    easy.names = curl_share_init();
    if (easy.resolve == nullptr || easy.names == nullptr ||
        curl_share_setopt(easy.names, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_easy_setopt(h, CURLOPT_SHARE, easy.names) != CURLE_OK)
      return make_error(Error::Kind::Transfer, "The request could not be started.");
    curl_easy_setopt(h, CURLOPT_RESOLVE, easy.resolve);
  }
  if (opt.admit_socket) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_cb);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  return std::nullopt;
}

Error error_for(CURLcode code, CURL* h, const std::string& url, const char* errbuf) {
  std::string host = host_of(url);
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  using K = Error::Kind;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make_error(K::InvalidRequest, "The address is not valid.", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(K::Resolve, "Could not find the server " + host + ".", detail);
    case CURLE_COULDNT_CONNECT:
      return make_error(K::Connect, "Could not connect to " + host + ".", detail);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return make_error(K::Connect, "Connecting to " + host + " timed out.", detail);
      if (detail.starts_with("Operation too slow"))
        return make_error(K::Stalled, "The server " + host + " stopped sending data.", detail);
      return make_error(K::Timeout, "The request to " + host + " timed out.", detail);
    }
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return make_error(K::Tls, "The server " + host + " did not present the expected key.", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return make_error(K::Tls, "The secure connection to " + host + " could not be verified.", detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return make_error(K::Transfer, "Too many redirects from " + host + ".", detail);
    default:
      return make_error(K::Transfer, "The request to " + host + " failed.", detail);
  }
}

// The result of a finished transfer.
std::expected<ResponseHead, Error> outcome(Transfer& t, CURLcode result, const Request& req, const char* errbuf) {
  if (t.too_large)
    return std::unexpected(make_error(Error::Kind::TooLarge, "The response from " + host_of(req.url) + " is too large."));
  if (t.token->is_cancelled() || t.stopped_by_reader) return std::unexpected(cancelled_error());
  if (result != CURLE_OK) return std::unexpected(error_for(result, t.handle, req.url, errbuf));
  if (!t.deliver_head()) return std::unexpected(cancelled_error());
  return std::move(t.head);
}

// One transfer as the loop holds it: the request, its handle and callbacks, and what to
// do with the outcome.
struct Job {
  using Done = std::move_only_function<void(std::expected<ResponseHead, Error>&&)>;

  Job(Request r, Options o, CancelToken k) : request(std::move(r)), options(std::move(o)), token(std::move(k)) {}

  Request request;
  Options options;
  CancelToken token;
  std::shared_ptr<void> kept;  // a Client's share; outlives `easy`, which uses it
  Easy easy;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  CancelCallback wake;         // wakes the loop when the token is cancelled
  CancelCallback wake_reader;  // a stream's: closes its queue when cancelled
  Done done;
};

// Every asynchronous transfer of the process runs on one thread, in one libcurl multi
// handle: a fan-out of searches or a daemon proxying many streams costs one thread, not
// one each. Callbacks run on that thread and never block: a stream whose reader falls
// behind is paused, not waited for.
class Loop {
 public:
  static Loop& get() {
    static Loop* loop = new Loop;  // never destroyed: transfers may still run during exit
    return *loop;
  }

  // Takes over the job; its `done` runs on the loop's thread.
  void submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  // Asks for a paused transfer to go on; a finished one is left alone.
  void resume(std::weak_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      resumes_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Loop() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    std::thread([this] { run(); }).detach();
  }

  void start(std::shared_ptr<Job> job) {
    if (job->token.is_cancelled()) return finish_now(*job, std::unexpected(cancelled_error()));
    if (curl_multi_add_handle(multi_, job->easy.handle) != CURLM_OK)
      return finish_now(*job, std::unexpected(make_error(Error::Kind::Transfer, "The request could not be started.")));
    CURLM* multi = multi_;
    job->wake = job->token.on_cancel([multi] { curl_multi_wakeup(multi); });
    active_.emplace(job->easy.handle, std::move(job));
  }

  static void finish_now(Job& job, std::expected<ResponseHead, Error> result) {
    job.wake.reset();
    job.wake_reader.reset();
    if (job.done) std::move(job.done)(std::move(result));
  }

  void finish(CURL* handle, CURLcode code) {
    auto it = active_.find(handle);
    if (it == active_.end()) return;
    std::shared_ptr<Job> job = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, handle);
    auto result = outcome(job->t, code, job->request, job->errbuf);
    finish_now(*job, std::move(result));
  }

  void run() {
    pthread_setname_np(pthread_self(), "korvelith-http");
    std::vector<std::shared_ptr<Job>> incoming;
    std::vector<std::weak_ptr<Job>> resumes;
    std::vector<CURL*> cancelled;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
        resumes.swap(resumes_);
      }
      for (auto& job : incoming) start(std::move(job));
      incoming.clear();
      for (auto& weak : resumes) {
        auto job = weak.lock();
        if (job && active_.contains(job->easy.handle)) curl_easy_pause(job->easy.handle, CURLPAUSE_CONT);
      }
      resumes.clear();
      // A paused transfer makes no progress calls, so cancellation is looked for here.
      for (auto& [handle, job] : active_)
        if (job->token.is_cancelled()) cancelled.push_back(handle);
      for (CURL* handle : cancelled) finish(handle, CURLE_ABORTED_BY_CALLBACK);
      cancelled.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> incoming_;
  std::vector<std::weak_ptr<Job>> resumes_;
  std::unordered_map<CURL*, std::shared_ptr<Job>> active_;  // the loop thread's own
};

// Prepares a job for the loop; an invalid request fails here, on the caller's thread.
std::expected<std::shared_ptr<Job>, Error> make_job(Request request, Options options, CancelToken token) {
  global_init();
  auto job = std::make_shared<Job>(std::move(request), std::move(options), std::move(token));
  if (job->easy.handle == nullptr)
    return std::unexpected(make_error(Error::Kind::Transfer, "The request could not be started."));
  job->t.options = &job->options;
  job->t.token = &job->token;
  job->t.handle = job->easy.handle;
  if (auto bad = configure(job->easy, job->t, job->request, job->options)) return std::unexpected(std::move(*bad));
  curl_easy_setopt(job->easy.handle, CURLOPT_ERRORBUFFER, job->errbuf);
  return job;
}

// Lets a job use, and leave behind, the kept connections of a Client, over HTTP/2 where
// TLS can negotiate it. The job holds the share until its handle is gone.
void keep_connections(Job& job, std::shared_ptr<Client::Shared> kept);

// Runs one transfer on the calling thread, in a multi handle of its own.
std::expected<ResponseHead, Error> perform(const Request& req, const Options& opt, const CancelToken& token,
                                           const std::function<bool(const ResponseHead&)>& on_head,
                                           const std::function<bool(std::string_view)>& on_data) {
  global_init();
  if (token.is_cancelled()) return std::unexpected(cancelled_error());
  Easy easy;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (easy.handle == nullptr || multi == nullptr)
    return std::unexpected(make_error(Error::Kind::Transfer, "The request could not be started."));
  Transfer t;
  t.options = &opt;
  t.token = &token;
  t.on_head = on_head;
  if (on_data) t.on_data = [&on_data](std::string_view piece) { return on_data(piece) ? Flow::Take : Flow::Stop; };
  t.handle = easy.handle;
  if (auto bad = configure(easy, t, req, opt)) return std::unexpected(std::move(*bad));
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.handle, CURLOPT_ERRORBUFFER, errbuf);

  if (curl_multi_add_handle(multi.get(), easy.handle) != CURLM_OK)
    return std::unexpected(make_error(Error::Kind::Transfer, "The request could not be started."));
  // Wakes the poll below at once instead of at libcurl's next progress call.
  CURLM* m = multi.get();
  CancelCallback wake = token.on_cancel([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || token.is_cancelled()) break;
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  wake.reset();
  curl_multi_remove_handle(m, easy.handle);
  return outcome(t, result, req, errbuf);
}

struct End {};
// A piece of body that its reader has not taken yet. What arrives while the reader is
// busy joins the piece waiting for it instead of queueing behind it: a bulk transfer is
// handed over in large pieces, and a reader that keeps up still gets each piece the
// moment it arrives.
struct Piece {
  std::mutex mu;
  std::string text;
  bool taken = false;
};
using Event = std::variant<ResponseHead, std::shared_ptr<Piece>, End, Error>;

}  // namespace

void HeaderValue::wipe() noexcept { secure_zero(static_cast<std::string&>(*this)); }

HeaderValue bearer_value(std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  HeaderValue out;
  out.reserve(kScheme.size() + token.size());
  out.append(kScheme).append(token);
  return out;
}

std::optional<std::string_view> reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return std::nullopt;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::expected<ResponseHead, Error> stream_blocking(const Request& request, const Options& options,
                                                   const CancelToken& token,
                                                   const std::function<bool(const ResponseHead&)>& on_head,
                                                   const std::function<bool(std::string_view)>& on_data) {
  return perform(request, options, token, on_head, on_data);
}

std::expected<Response, Error> fetch_blocking(const Request& request, const Options& options,
                                              const CancelToken& token) {
  Response response;
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto head = perform(request, options, token, on_head, on_data);
  if (!head) return std::unexpected(std::move(head.error()));
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

namespace {

// One whole-body transfer on the loop; with `kept`, over that client's kept connections.
rt::Task<std::expected<Response, Error>> fetch_on_loop(Request request, Options options, CancelToken token,
                                                       std::shared_ptr<Client::Shared> kept) {
  using R = std::expected<Response, Error>;
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [request = std::move(request), options = std::move(options), token = std::move(token),
       kept = std::move(kept)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto reply = [handler = std::move(handler), ex](R result) mutable {
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        auto job = make_job(std::move(request), std::move(options), std::move(token));
        if (!job) return reply(std::unexpected(std::move(job.error())));
        if (kept) keep_connections(**job, std::move(kept));
        auto body = std::make_shared<std::string>();
        (*job)->t.on_data = [body](std::string_view piece) {
          body->append(piece);
          return Flow::Take;
        };
        (*job)->done = [reply = std::move(reply), body](std::expected<ResponseHead, Error>&& head) mutable {
          if (!head) return reply(std::unexpected(std::move(head.error())));
          Response response;
          response.status = head->status;
          response.headers = std::move(head->headers);
          response.body = std::move(*body);
          reply(std::move(response));
        };
        Loop::get().submit(std::move(*job));
      },
      asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace

rt::Task<std::expected<Response, Error>> fetch(Request request, Options options, CancelToken token) {
  auto fetching = fetch_on_loop(std::move(request), std::move(options), std::move(token), nullptr);
  co_return co_await std::move(fetching);
}

// The share of a Client: libcurl locks each kind of shared data through these, from the
// loop's thread and from the threads that set up a transfer.
struct Client::Shared {
  CURLSH* share = curl_share_init();
  std::array<std::recursive_mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Runs once the client and its last transfer are gone: every easy handle has left the
  // share, so the kept connections close here.
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

namespace {

void keep_connections(Job& job, std::shared_ptr<Client::Shared> kept) {
  CURL* h = job.easy.handle;
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
  // Small requests share one HTTP/2 connection; a bulk body keeps the HTTP/1.1 that
  // configure() chose for it.
  if (!job.options.join_pieces) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SHARE, kept->share);
  job.kept = std::move(kept);
}

}  // namespace

Client::Client(Options options, std::shared_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

std::expected<std::shared_ptr<Client>, Error> Client::create(Options options) {
  global_init();
  if (options.resolve_to)
    return std::unexpected(make_error(Error::Kind::InvalidRequest, "A client that keeps its connections takes no pinned names."));
  auto shared = std::make_shared<Shared>();
  CURLSH* sh = shared->share;
  if (sh == nullptr || curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return std::unexpected(make_error(Error::Kind::Transfer, "The HTTP client could not be set up."));
  return std::make_shared<Client>(std::move(options), std::move(shared));
}

rt::Task<std::expected<Response, Error>> Client::fetch(Request request, CancelToken token) const {
  auto fetching = fetch_on_loop(std::move(request), options_, std::move(token), shared_);
  co_return co_await std::move(fetching);
}

// A stream's queue holds the head, kPieces pieces and the end: the loop only queues a
// piece while fewer than kPieces wait, so the head and the end always find room and the
// loop's thread never waits for a reader.
constexpr size_t kPieces = 16;
// A piece grows to at most this while it waits for its reader.
constexpr size_t kJoinedBytes = size_t{1} << 20;

struct BodyStream::State {
  Channel<Event> events{kPieces + 2};
  CancelToken token;  // a child of the caller's; cancelled when the stream is dropped
  std::atomic<bool> paused{false};  // the loop holds the transfer back for want of room
  std::weak_ptr<Job> job;

  explicit State(CancelToken t) : token(std::move(t)) {}

  // After a piece was taken: a transfer held back for room may go on.
  void taken() {
    if (paused.exchange(false)) Loop::get().resume(job);
  }
};

BodyStream::BodyStream(std::shared_ptr<State> state, ResponseHead head)
    : state_(std::move(state)), head_(std::move(head)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    head_ = std::move(other.head_);
    done_ = other.done_;
  }
  return *this;
}
BodyStream::~BodyStream() { cancel(); }

void BodyStream::cancel() {
  if (!state_) return;
  state_->token.cancel();
  state_->events.close();
}

rt::Task<std::expected<std::optional<std::string>, Error>> BodyStream::next() {
  using R = std::expected<std::optional<std::string>, Error>;
  if (done_) co_return R{std::nullopt};
  auto state = state_;
  if (!state || state->token.is_cancelled()) co_return std::unexpected(cancelled_error());
  auto event = co_await state->events.recv();
  if (state->token.is_cancelled() || !event) co_return std::unexpected(cancelled_error());
  state->taken();
  if (auto* piece = std::get_if<std::shared_ptr<Piece>>(&*event)) {
    std::lock_guard lock((*piece)->mu);
    (*piece)->taken = true;
    co_return R{std::move((*piece)->text)};
  }
  done_ = true;
  if (auto* error = std::get_if<Error>(&*event)) co_return std::unexpected(std::move(*error));
  co_return R{std::nullopt};
}

rt::Task<std::expected<std::string, Error>> BodyStream::read_rest(size_t max_bytes) {
  std::string out;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    if (out.size() + (*piece)->size() > max_bytes) {
      cancel();
      co_return std::unexpected(make_error(Error::Kind::TooLarge, "The response is too large."));
    }
    out += **piece;
  }
}

rt::Task<std::expected<BodyStream, Error>> open_stream(Request request, Options options, CancelToken token) {
  auto state = std::make_shared<BodyStream::State>(token.child());
  const bool join = options.join_pieces;
  auto job = make_job(std::move(request), std::move(options), state->token);
  if (!job) co_return std::unexpected(std::move(job.error()));
  state->job = *job;
  // Runs on the loop's thread: only ever queues where there is room.
  (*job)->t.on_head = [state](const ResponseHead& head) { return state->events.try_send(head).has_value(); };
  (*job)->t.on_data = [state, join, last = std::weak_ptr<Piece>()](std::string_view data) mutable {
    if (auto waiting = join ? last.lock() : nullptr) {
      std::lock_guard lock(waiting->mu);
      if (!waiting->taken && waiting->text.size() + data.size() <= kJoinedBytes) {
        waiting->text.append(data);
        return Flow::Take;
      }
    }
    if (state->events.size() >= kPieces) {
      state->paused.store(true);
      // The reader may have made room meanwhile, before it could see the flag.
      if (state->events.size() >= kPieces) return Flow::Pause;
      state->paused.store(false);
    }
    auto piece = std::make_shared<Piece>();
    // A piece that may be joined has its full room from the start: growing it step by step
    // would copy what it holds each time, on the thread every transfer shares.
    if (join) piece->text.reserve(kJoinedBytes);
    piece->text.assign(data);
    last = piece;
    return state->events.try_send(std::move(piece)) ? Flow::Take : Flow::Stop;
  };
  (*job)->done = [state](std::expected<ResponseHead, Error>&& result) {
    if (result) (void)state->events.try_send(End{});
    else (void)state->events.try_send(std::move(result.error()));
    state->events.close();
  };
  // A cancelled stream wakes its reader at once.
  (*job)->wake_reader = state->token.on_cancel([state] { state->events.close(); });
  Loop::get().submit(std::move(*job));

  // A caller that abandons the wait for the head (its coroutine unwinds while suspended
  // here) stops the transfer too: nothing would ever read it.
  struct StopUnlessHanded {
    std::shared_ptr<BodyStream::State> state;
    bool handed = false;
    ~StopUnlessHanded() {
      if (!handed) state->token.cancel();
    }
  };
  StopUnlessHanded guard{state};
  auto first = co_await state->events.recv();
  if (!first || state->token.is_cancelled()) co_return std::unexpected(cancelled_error());
  if (auto* error = std::get_if<Error>(&*first)) co_return std::unexpected(std::move(*error));
  if (auto* head = std::get_if<ResponseHead>(&*first)) {
    guard.handed = true;
    co_return BodyStream(state, std::move(*head));
  }
  co_return std::unexpected(make_error(Error::Kind::Transfer, "The response could not be read."));
}

}  // namespace korvelith_core::http
