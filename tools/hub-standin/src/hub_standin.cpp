/*
 * Runs an in-process HTTPS server with two ports, whose certificates are made anew on each
 * construction. The constructor loads the script, builds a CA and a leaf certificate, binds both
 * ports and starts one thread that runs every connection as a coroutine. Each request is tried
 * against the files first. A file answer is sent in pieces and ends its connection, while other
 * answers can keep it open for more requests. The script, the file states and the request record
 * are shared with the caller's threads, so both sides take one mutex to use them.
 */
#include "hub_standin/hub_standin.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace hub_standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// ---- certificates -----------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL step into an exception. Objects held in `Key` and `Cert` are still
// released when it throws.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("hub stand-in certificate: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Builds an extension from OpenSSL's text syntax. The context names issuer and subject because
// some values are computed from them: "hash" reads the subject's public key and "keyid" the
// issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, so `ext` still has to be freed here; -1 appends it after
  // the extensions already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a signed certificate. With a null `issuer` and `issuer_key` it signs itself, which is how
// the CA is made; the leaf passes the CA's certificate and key. The CA must be complete by then,
// because the leaf copies its name and key identifier.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, so a client whose clock runs up to an hour behind still accepts it,
  // until seven days from now. A server left running longer than that fails verification.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  // For a self-signed certificate this reads the subject name back from the same object, so the
  // name entry must be added first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names, so both are needed: the address
    // for base() and cdn(), and localhost for other().
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the certificate invalid. The call returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// `data` points into memory that the BIO owns, so the text is copied out before the BIO is freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Same method for a private key. The null cipher writes it unencrypted, so the TLS context can
// load it without a password.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Replaces each occurrence in place. The search resumes after the inserted text, so a replacement
// that contained `from` would not be expanded again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

// ---- scripts ----------------------------------------------------------------------

Script script_from_json(const nlohmann::json& script) {
  // "routes" and each "path" are read with at(), so leaving one out throws, while "files" and the
  // other fields fall back to defaults. A value of the wrong JSON type throws too.
  Script out;
  for (const auto& r : script.at("routes")) {
    Route route;
    route.method = r.value("method", "GET");
    route.path = r.at("path").get<std::string>();
    if (r.contains("query")) route.query = r["query"].get<std::string>();
    if (r.contains("bearer")) route.bearer = r["bearer"].get<std::string>();
    route.anonymous = r.value("anonymous", false);
    route.status = r.value("status", 200);
    if (r.contains("headers"))
      for (const auto& [k, v] : r["headers"].items()) route.headers.emplace_back(k, v.get<std::string>());
    // A JSON string is used as its bare text; any other value is serialized, so {"a": 1} becomes
    // {"a":1}.
    if (r.contains("body")) route.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
    out.routes.push_back(std::move(route));
  }
  if (script.contains("files")) {
    for (const auto& f : script["files"]) {
      FileRoute file;
      file.path = f.at("path").get<std::string>();
      // "content_file" wins over "content" when both are given. It is read in full now, as binary,
      // so later changes to that file on disk don't affect what is served.
      if (f.contains("content_file")) {
        std::ifstream in(f["content_file"].get<std::string>(), std::ios::binary);
        if (!in) throw std::runtime_error("hub stand-in: cannot read " + f["content_file"].get<std::string>());
        file.content.assign(std::istreambuf_iterator<char>(in), {});
      } else {
        file.content = f.value("content", "");
      }
      file.etag = f.value("etag", file.etag);
      file.on_cdn = f.value("cdn", false);
      file.fail_first = f.value("fail_first", 0);
      file.fail_status = f.value("fail_status", 503);
      if (f.contains("cuts"))
        for (const auto& c : f["cuts"]) file.cuts.insert(c.get<std::uint64_t>());
      file.drip_bytes = f.value("drip_bytes", std::size_t{0});
      file.drip_every = std::chrono::milliseconds(f.value("drip_ms", 0));
      out.files.push_back(std::move(file));
    }
  }
  return out;
}

// ---- the server -------------------------------------------------------------------

namespace {

// How one request for a file is answered, decided under the lock.
struct FileAnswer {
  // `head` goes out first, then the body range. For answers without a body, such as 302, 416 or a
  // scripted failure, `bytes` stays null and only the head is sent.
  int status = 200;
  std::string head;                          // status line and headers
  std::shared_ptr<const std::string> bytes;  // the file, for 200 and 206
  std::uint64_t start = 0, end = 0;          // the body is bytes [start, end)
  bool cut = false;                          // drop the connection at `end`
  std::size_t drip_bytes = 0;
  std::chrono::milliseconds drip_every{0};
};

// Accepts only the open-ended form. "bytes=100-" has 10 characters, so substr(6, 3) gives "100".
// "bytes=0-99", "bytes=-5" and "bytes=-" all give none, and the caller then serves the whole file
// with 200.
std::optional<std::uint64_t> range_start(std::string_view range) {
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  auto digits = range.substr(6, range.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(digits));
}

}  // namespace

// `io` is declared before the acceptors that are built on it, so it is also destroyed after them.
// The ports and `ca_pem` are set before the thread starts and not changed later, which is why they
// are read without the mutex.
struct HubStandin::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::acceptor cdn_acceptor{io};
  std::string ca_pem;
  std::uint16_t port = 0;
  std::uint16_t cdn_port = 0;
  std::thread thread;

  struct FileState {
    // `route` also holds live state: `fail_first` counts down and `cuts` shrinks as requests are
    // answered. Its `content` has been moved into `bytes`, so read the data from there.
    FileRoute route;
    std::shared_ptr<const std::string> bytes;
  };

  // Guards `script`, `files` and `seen`. It must not be held across a co_await: the one server
  // thread would go on to other connections and could block on it.
  mutable std::mutex mutex;
  Script script;
  std::vector<FileState> files;
  std::vector<SeenRequest> seen;

  // Replaces the script and starts its failure counts and cuts afresh; `seen` is kept. The caller
  // must hold the mutex, except in the constructor, where the server thread doesn't run yet.
  void load(Script next) {
    files.clear();
    for (auto& f : next.files) {
      // The content has to be moved out before `f` itself is moved on the next line. Shared
      // ownership lets a transfer in progress keep its bytes when a new script is loaded.
      auto bytes = std::make_shared<const std::string>(std::move(f.content));
      files.push_back(FileState{std::move(f), std::move(bytes)});
    }
    next.files.clear();
    script = std::move(next);
  }

  std::string cdn() const { return fmt::format("https://127.0.0.1:{}", cdn_port); }

  // Copies the request's fields into a record. Status and byte count are left for the caller to
  // fill in. Optional headers stay unset when absent, so a missing header differs from an empty
  // one.
  SeenRequest seen_of(const http::request<http::string_body>& req, bool on_cdn) {
    SeenRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.host = std::string(req[http::field::host]);
    r.user_agent = std::string(req[http::field::user_agent]);
    if (auto it = req.find(http::field::authorization); it != req.end()) r.authorization = std::string(it->value());
    if (auto it = req.find(http::field::range); it != req.end()) r.range = std::string(it->value());
    if (auto it = req.find(http::field::if_range); it != req.end()) r.if_range = std::string(it->value());
    r.cdn = on_cdn;
    return r;
  }

  // The answer for a file route, or none when the request names no file here. `index`
  // is the request's place in `seen`.
  std::optional<FileAnswer> file_answer(const http::request<http::string_body>& req, bool on_cdn, size_t& index) {
    // The query is cut off before matching, so "/f?download=true" finds the file "/f".
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    FileState* file = nullptr;
    for (auto& f : files)
      if (f.route.path == path && req.method() == http::verb::get && (f.route.on_cdn || !on_cdn)) file = &f;
    // Nothing has been recorded at this point; serve() or answer() records the request instead,
    // which keeps it to one entry per request.
    if (!file) return std::nullopt;
    SeenRequest record = seen_of(req, on_cdn);
    FileAnswer a;
    // Completes the answer and files the record, so it can run only once per request: `record` is
    // moved away. Each header in `headers` carries its own line end, and the last "\r\n" in the
    // format is the blank line that closes the head.
    auto finish = [&](int status, std::string headers) {
      a.status = status;
      a.head = fmt::format("HTTP/1.1 {} {}\r\nServer: hub-standin\r\nConnection: close\r\n{}\r\n", status,
                           std::string(http::obsolete_reason(static_cast<http::status>(status))), headers);
      record.status = status;
      index = seen.size();
      seen.push_back(std::move(record));
      return a;
    };
    FileRoute& route = file->route;
    const std::uint64_t size = file->bytes->size();
    // The redirect comes before the failure count, so a request on the hub's port doesn't use up a
    // failure meant for the second port.
    if (route.on_cdn && !on_cdn) return finish(302, fmt::format("Location: {}{}\r\nContent-Length: 0\r\n", cdn(), path));
    // With `fail_first` at 2, the first two requests get `fail_status` and the third gets the
    // file.
    if (route.fail_first > 0) {
      --route.fail_first;
      return finish(route.fail_status, "Content-Length: 0\r\n");
    }
    std::optional<std::uint64_t> start;
    // Without If-Range, or with one equal to the current tag, the range is honoured. Otherwise
    // `start` stays empty and the client gets the whole file, so it can't join pieces of two
    // versions.
    if (record.range && (!record.if_range || *record.if_range == route.etag)) start = range_start(*record.range);
    // For 10 bytes, start 9 still yields the last byte and start 10 gives 416. An empty file
    // answers 416 to any range parsed here.
    if (start && *start >= size)
      return finish(416, fmt::format("Content-Range: bytes */{}\r\nContent-Length: 0\r\n", size));
    a.bytes = file->bytes;
    a.start = start.value_or(0);
    a.end = size;
    // The set is sorted, so this picks the nearest cut strictly inside the body. With 100 bytes
    // and cuts at 30 and 60, a first request gets [0, 30), a resume at 30 gets [30, 60) and a
    // resume at 60 gets the rest. A cut is used up when the answer is decided, not when it is
    // sent.
    for (auto c : route.cuts)
      if (c > a.start && c < size) {
        a.end = c;
        a.cut = true;
        route.cuts.erase(c);
        break;
      }
    a.drip_bytes = route.drip_bytes;
    a.drip_every = route.drip_every;
    // Content-Length promises everything up to the end of the file even when a cut will stop
    // earlier; that is how the client can tell the body is incomplete.
    std::string headers = fmt::format("ETag: {}\r\nAccept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n"
                                      "Content-Length: {}\r\n",
                                      route.etag, size - a.start);
    if (start) {
      // The last position is inclusive: from 30 in a 100-byte file this reads "bytes 30-99/100",
      // with a length of 70.
      headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", a.start, size - 1, size);
      return finish(206, std::move(headers));
    }
    return finish(200, std::move(headers));
  }

  // Takes the answer by value so that the head and the shared bytes live in the coroutine's frame
  // while writes are pending.
  asio::awaitable<void> send_file(beast::ssl_stream<beast::tcp_stream>& stream, FileAnswer a, size_t index) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(std::chrono::seconds(60));
    auto [head_error, h] = co_await asio::async_write(stream, asio::buffer(a.head), asio::as_tuple(asio::use_awaitable));
    if (head_error) co_return;
    // Without a drip size, the body goes out in pieces of 64 KiB.
    const std::size_t step = a.drip_bytes ? a.drip_bytes : std::size_t{64} << 10;
    for (std::uint64_t at = a.start; a.bytes && at < a.end;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(step, a.end - at));
      // Renewed for each piece, so the 60 seconds limit one stalled write and not the whole
      // transfer.
      lowest.expires_after(std::chrono::seconds(60));
      auto [error, m] = co_await asio::async_write(stream, asio::buffer(a.bytes->data() + at, n),
                                                   asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      at += n;
      {
        // Counted only once the write has succeeded, so served_bytes() can follow a transfer while
        // it runs. The lock's scope ends before the wait below.
        std::lock_guard lock(mutex);
        seen[index].body_bytes += n;
      }
      if (a.drip_bytes && a.drip_every.count() && at < a.end) {
        asio::steady_timer timer(io, a.drip_every);
        auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)waited;
      }
    }
    if (a.cut) {
      // Mid-body, without a TLS close: the client sees a broken transfer.
      boost::system::error_code ignored;
      lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest.socket().close(ignored);
      co_return;
    }
    auto [shutdown_error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)shutdown_error;
  }

  // Answers from the scripted routes, for the hub's port only. The chosen route is copied under
  // the lock, so the response can be built after a new script has replaced it.
  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::optional<std::string> query;
    if (auto q = target.find('?'); q != std::string::npos) query = target.substr(q + 1);
    std::optional<std::string> authorization;
    if (auto it = req.find(http::field::authorization); it != req.end()) authorization = std::string(it->value());

    std::optional<Route> chosen;
    {
      std::lock_guard lock(mutex);
      seen.push_back(seen_of(req, false));
      // The first match wins, so narrow routes belong before broad ones: a route with `bearer`
      // followed by a plain 401 route for the same path answers the token's holder and refuses
      // everyone else.
      for (const auto& r : script.routes) {
        if (r.method != req.method_string() || r.path != path) continue;
        // A route without `query` accepts any query; a request without '?' is compared as having
        // an empty one.
        if (r.query && r.query != query.value_or("")) continue;
        if (r.bearer && authorization != "Bearer " + *r.bearer) continue;
        if (r.anonymous && authorization) continue;
        chosen = r;
        break;
      }
      seen.back().status = chosen ? chosen->status : 404;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::server, "hub-standin");
    if (!chosen) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":"Repository not found"})";
    } else {
      res.result(static_cast<unsigned>(chosen->status));
      // Only a default: set() replaces a field of the same name, so a Content-Type in the route
      // overrides it, and of two route headers with one name the later stays.
      res.set(http::field::content_type, "application/json");
      for (auto [k, v] : chosen->headers) {
        replace_all(v, "{base}", base());
        replace_all(v, "{other}", other());
        res.set(k, v);
      }
      std::string body = chosen->body;
      replace_all(body, "{base}", base());
      replace_all(body, "{other}", other());
      res.body() = std::move(body);
    }
    // Derives Content-Length from the body, so it has to follow the last change to it.
    res.prepare_payload();
    return res;
  }

  std::string base() const { return fmt::format("https://127.0.0.1:{}", port); }
  std::string other() const { return fmt::format("https://localhost:{}", port); }

  // Handles one connection from handshake to close. Errors arrive as values through as_tuple and
  // end the connection quietly.
  asio::awaitable<void> serve(tcp::socket socket, bool on_cdn) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    // Lives outside the loop because a read may take in the start of the next request, which the
    // next pass needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
      auto [read_error, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      size_t index = 0;
      if (auto file = file_answer(req, on_cdn, index)) {
        // The file's head says "Connection: close", so the connection isn't reused after it.
        co_await send_file(stream, std::move(*file), index);
        co_return;
      }
      // answer() records its own requests; an unmatched request on the second port skips it and is
      // recorded here.
      if (on_cdn) {
        std::lock_guard lock(mutex);
        seen.push_back(seen_of(req, true));
        seen.back().status = 404;
      }
      auto res = on_cdn ? not_found(req) : answer(req);
      bool keep = res.keep_alive();
      auto [write_error, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (write_error || !keep) break;
    }
    auto [shutdown_error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)shutdown_error;
  }

  http::response<http::string_body> not_found(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::server, "hub-standin");
    res.keep_alive(req.keep_alive());
    res.body() = "not found";
    res.prepare_payload();
    return res;
  }

  // Gives each connection its own coroutine, so a slow drip on one doesn't hold up the others.
  // Closing the acceptor makes the pending accept fail, which ends the loop.
  asio::awaitable<void> accept_loop(tcp::acceptor& from, bool on_cdn) {
    for (;;) {
      auto [error, socket] = co_await from.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket), on_cdn), asio::detached);
    }
  }
};

HubStandin::HubStandin(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->load(std::move(script));
  // The CA's key exists only in this constructor; only its certificate is kept, for ca_pem() and
  // write_ca().
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "hub stand-in test CA", nullptr, nullptr, 1, true);
  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  impl_->ca_pem = pem_of(ca.get());
  std::string leaf_pem = pem_of(leaf.get());
  std::string key_pem = pem_of(leaf_key.get());
  impl_->tls.use_certificate_chain(asio::buffer(leaf_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);

  // Port 0 lets the system choose a free port at each bind, so the real numbers can be read only
  // afterwards, from local_endpoint().
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  for (tcp::acceptor* a : {&impl_->acceptor, &impl_->cdn_acceptor}) {
    a->open(endpoint.protocol());
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind(endpoint);
    a->listen();
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->cdn_port = impl_->cdn_acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(impl_->acceptor, false), asio::detached);
  asio::co_spawn(impl_->io, impl_->accept_loop(impl_->cdn_acceptor, true), asio::detached);
  // Started last, when everything the coroutines use is in place. The ports already listen, so a
  // client may connect as soon as the constructor returns.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HubStandin::~HubStandin() {
  // The acceptors are in use on the server thread, so they are closed there and not from this one.
  // stop() makes run() return without waiting for open transfers, and the join must finish before
  // `impl_` is destroyed.
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->cdn_acceptor.close(ignored);
    impl_->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HubStandin::port() const { return impl_->port; }
std::uint16_t HubStandin::cdn_port() const { return impl_->cdn_port; }
std::string HubStandin::cdn() const { return impl_->cdn(); }
std::string HubStandin::base() const { return impl_->base(); }
std::string HubStandin::other() const { return impl_->other(); }
const std::string& HubStandin::ca_pem() const { return impl_->ca_pem; }

void HubStandin::write_ca(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->ca_pem;
  // A failed open leaves the stream in a failed state, so this one test covers both opening and
  // writing.
  if (!out.flush()) throw std::runtime_error("hub stand-in: cannot write " + path.string());
}

void HubStandin::set_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->load(std::move(script));
}

// Returns a snapshot; the byte count of a transfer still running can be higher in a later call.
std::vector<SeenRequest> HubStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void HubStandin::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

std::uint64_t HubStandin::served_bytes(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::uint64_t total = 0;
  // Compares paths without the query, so "/f?x=1" counts for "/f". Both ports are summed, and a
  // redirect to the second port adds 0.
  for (const auto& r : impl_->seen)
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) total += r.body_bytes;
  return total;
}

}  // namespace hub_standin
