/*
 * Serves HTTP/1.1 on a loopback address for tests, with or without TLS, and lets a handler decide
 * what goes over the wire. An acceptor thread starts one thread per connection, which reads
 * requests in turn and calls the handler with an exchange to answer through. The handler may send
 * a whole reply, stream chunks, write raw bytes or cut the connection. The stop flag ends the
 * loops, while a mutex guards the open descriptors and the list of finished threads. Handlers for
 * different connections can run at the same time, so state they share needs its own locking. A
 * self-signed certificate for the TLS case is made here too.
 */
#include "korvelith_testing/http_server.hpp"

#include <pthread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace korvelith_testing {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so the characters are made
           // unsigned first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string status_line(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? "Unknown" : reason) + "\r\n";
}

std::string header_lines(const HttpHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

// The first header of that name wins, whatever its letter case.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// "/a?b=1" gives "/a"; without a '?' the whole target is returned.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// Once a write fails, the connection is marked to be closed after the handler returns, as the
// client may have received part of a message.
bool HttpExchange::write_all(std::string_view bytes) {
  if (fd_ < 0 || server_.stopping()) return false;
  if (!write_(bytes)) {
    close_after_ = true;
    return false;
  }
  return true;
}

bool HttpExchange::respond(int status, std::string_view body, const HttpHeaders& headers) {
  if (answered_) return false;
  // Set before the write, so a failed answer still counts and no second one can follow it.
  answered_ = true;
  std::string out = status_line(status) + header_lines(headers);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The client is told that the connection will close, unless the handler gave a Connection header
  // of its own.
  if (!keep_alive_ && !has_header(headers, "connection")) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return write_all(out);
}

// Opens a reply of unknown length: send() then adds pieces and finish() ends it. If the handler
// does not call finish(), the connection loop does.
bool HttpExchange::start(int status, const HttpHeaders& headers) {
  if (answered_) return false;
  answered_ = true;
  chunked_ = true;
  std::string out = status_line(status) + header_lines(headers) + "Transfer-Encoding: chunked\r\n";
  if (!keep_alive_ && !has_header(headers, "connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return write_all(out);
}

bool HttpExchange::send(std::string_view piece) {
  if (!chunked_) return false;
  if (piece.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // A chunk is its size in hexadecimal, a line end, the data and another line end: 26 bytes are
  // sent with "1a" before them.
  int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string out(size, static_cast<size_t>(len));
  out += piece;
  out += "\r\n";
  return write_all(out);
}

bool HttpExchange::finish() {
  if (!chunked_) return false;
  // Cleared first, so the connection loop does not end the body a second time.
  chunked_ = false;
  return write_all("0\r\n\r\n");
}

// Waits for the given time and returns true, or returns false early if the client goes away or the
// server stops. A handler can use it between pieces to notice a client that gave up.
bool HttpExchange::pause(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !server_.stopping();
    if (server_.stopping() || fd_ < 0) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // Slices of at most 50 ms let a stop be noticed soon even with a long wait.
    int slice = static_cast<int>(std::min<long long>(left.count(), 50));
    int r = ::poll(&p, 1, slice);
    if (r > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        close_after_ = true;
        return false;
      }
      // Data from the client (a pipelined request): leave it, keep waiting.
      if (!server_.sleep_for(std::chrono::milliseconds(slice))) return false;
    }
  }
}

// The bytes go out as given, with no status line or framing added. The connection closes
// afterwards, because the client could not tell where the next reply begins.
bool HttpExchange::send_raw(std::string_view bytes) {
  answered_ = true;
  close_after_ = true;
  return write_all(bytes);
}

void HttpExchange::drop() {
  answered_ = true;
  close_after_ = true;
  // The connection is shut down but not closed: the descriptor belongs to the socket in serve(),
  // and closing it here would free its number too early.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// One context, set up before the acceptor starts, is used by all TLS connections.
struct HttpTestServer::Tls {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

// Listening has begun by the time this returns, so a client may connect at once.
HttpTestServer::HttpTestServer(HttpHandler handler, std::optional<TlsIdentity> tls, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context.use_certificate_chain(boost::asio::buffer(tls->cert_pem));
    tls_->context.use_private_key(boost::asio::buffer(tls->key_pem), boost::asio::ssl::context::pem);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: no socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: not an IPv4 loopback address: " + address_);
  }
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the system picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on " + address_);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and other members right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::url(std::string_view path) const {
  return (tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_) + std::string(path);
}

// Returns true if the time passed in full and false if the server is stopping.
bool HttpTestServer::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping(); });
}

void HttpTestServer::stop() {
  // A later call, such as the destructor's after an explicit stop, returns at once.
  if (stopping_.exchange(true)) return;
  {
    // The flag is set before this lock is taken. A connection being accepted is therefore either
    // in `open_fds_` already or will see the flag, and a sleeper either sees the flag or is
    // already waiting for the notification. The shutdown wakes threads blocked in a read or write.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // No new connection threads can appear once the acceptor has ended.
  for (auto& t : connections_)
    if (t.joinable()) t.join();
}

void HttpTestServer::accept_loop() {
  // Named, so a test can tell the server's threads from those of the code under test.
  pthread_setname_np(pthread_self(), kThreadName);
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout lets the loop look at the stop flag when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    if (stopping()) {
      ::close(fd);
      break;
    }
    // A finished thread touches nothing after it is listed, so joining it here is quick.
    std::erase_if(connections_, [this](std::thread& t) {
      if (std::ranges::find(finished_, t.get_id()) == finished_.end()) return false;
      t.join();
      return true;
    });
    // The ids listed were all joined just now under this same lock. They must go, because the
    // system may give a finished thread's id to a new one.
    finished_.clear();
    open_fds_.insert(fd);
    // The lock is still held here, so even a connection that ends at once cannot list its id
    // before its thread is in `connections_`.
    connections_.emplace_back([this, fd] {
      pthread_setname_np(pthread_self(), kThreadName);
      serve(fd);
      std::lock_guard done(mutex_);
      finished_.push_back(std::this_thread::get_id());
    });
  }
}

// Handles the requests of one connection in turn, over a plain or a TLS stream, until an error, a
// stop or an answer that closes it.
template <typename Stream>
void HttpTestServer::serve_stream(Stream& stream, int fd) {
  auto write = [&stream](std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  };
  // Kept for the whole connection, since a read can bring in the start of the next request along
  // with this one.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  // The head, then the body kept whole or only counted.
  auto read_request = [&]<class Body>(http::request_parser<Body>& parser, HttpRequest& req) {
    parser.header_limit(64 * 1024);
    // Beast's own limit on request bodies would turn away large uploads.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer, parser, ec);
    if (ec) return false;
    // Such a client holds its body back until it gets this interim reply, or until it tires of
    // waiting.
    if (iequals(parser.get()[http::field::expect], "100-continue")) write("HTTP/1.1 100 Continue\r\n\r\n");
    if constexpr (std::is_same_v<Body, http::buffer_body>) {
      char scratch[1 << 16];
      while (!parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        http::read(stream, buffer, parser, ec);
        // need_buffer means that `scratch` is full, not that reading failed; the next round offers
        // it again from the start.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return false;
        // After a read, `size` is the room left: with 65036 of the 65536 bytes unused, 500 are
        // counted.
        req.body_bytes += sizeof scratch - parser.get().body().size;
      }
    } else {
      http::read(stream, buffer, parser, ec);
      if (ec) return false;
      req.body = std::move(parser.get().body());
      req.body_bytes = req.body.size();
    }
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Repeated headers stay separate entries.
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return true;
  };
  while (!stopping()) {
    HttpRequest req;
    bool keep_alive = false;
    // Counting in place of keeping lets a test send a large body without the server holding it in
    // memory. `req.body` then stays empty.
    if (discard_bodies_) {
      http::request_parser<http::buffer_body> parser;
      if (!read_request(parser, req)) break;
      keep_alive = parser.get().keep_alive();
    } else {
      http::request_parser<http::string_body> parser;
      if (!read_request(parser, req)) break;
      keep_alive = parser.get().keep_alive();
    }
    ++requests_;

    HttpExchange exchange(*this, fd, keep_alive, write);
    try {
      handler_(req, exchange);
      if (!exchange.answered()) exchange.respond(500, "the test handler gave no answer");
    } catch (const std::exception& e) {
      // An exception before any answer becomes a 500 with its text. After that the reply can no
      // longer be changed, so the connection is just closed, and a client reading chunks sees the
      // body end too soon.
      if (!exchange.answered()) exchange.respond(500, e.what());
      exchange.chunked_ = false;  // a stream cut short: no final chunk
      exchange.close_after_ = true;
    }
    if (exchange.chunked_) exchange.finish();
    if (exchange.close_after_ || !exchange.keep_alive_) break;
  }
}

void HttpTestServer::serve(int fd) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (!ec) {
    if (tls_) {
      // The TLS stream refers to the socket instead of owning it, so the descriptor stays open
      // until this function returns.
      boost::asio::ssl::stream<tcp::socket&> stream(socket, tls_->context);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) serve_stream(stream, fd);
    } else {
      serve_stream(socket, fd);
    }
  }
  {
    // The descriptor leaves the set before it is closed. Once closed, its number could go to a new
    // connection, and this erase would remove that one's entry, or stop() would shut down a
    // stranger's descriptor.
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
  }
  // The socket object closes the descriptor.
}

namespace {

std::string base64(const unsigned char* data, size_t size) {
  // Base64 turns 3 bytes into 4 characters, rounded up, and EVP_EncodeBlock adds a terminating
  // zero. 32 bytes need 44 characters plus that zero, which the resize below removes.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the caller frees it.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Makes a new key on each call, with a certificate that it signs itself and a pin of the public
// key in the form curl takes.
TlsIdentity TlsIdentity::self_signed() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("test certificate: no key");
  // The value 2 stands for X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a small difference between clocks does no harm.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so it has to come after them.
  X509_sign(cert, key, EVP_sha256());

  TlsIdentity id;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  id.cert_pem = bio_text(cert_bio);
  id.key_pem = bio_text(key_bio);
  BIO_free(cert_bio);
  BIO_free(key_bio);

  unsigned char* spki = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which is why it is freed below.
  // The pin is the hash of the encoded public key and not of the certificate.
  int spki_len = i2d_PUBKEY(key, &spki);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(spki, static_cast<size_t>(spki_len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  id.pin = "sha256//" + base64(digest, digest_len);

  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace korvelith_testing
