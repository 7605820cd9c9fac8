#pragma once

// What the HTTP stand-ins of the helper servers (and our own small helper servers) share.
//
//   KORVELITH_STANDIN_ARGS_FILE        the arguments are written there, one a line (the file
//                                      replaced whole, so a reader never sees half of it);
//                                      record() appends a line for each request
//   KORVELITH_STANDIN_LISTEN_DELAY_MS  wait_before_listening() sleeps this long, as a real
//                                      server loading a large model

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One line on standard error, at once.
inline void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

inline std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

// Writes the arguments file when one is asked for.
inline void write_args(const std::vector<std::string>& args) {
  const std::string file = env("KORVELITH_STANDIN_ARGS_FILE");
  if (file.empty()) return;
  std::ofstream out(file + ".tmp");
  for (const auto& a : args) out << a << '\n';
  out.close();
  std::rename((file + ".tmp").c_str(), file.c_str());
}

// Appends one line to the arguments file, when one is asked for.
inline void record(const std::string& line) {
  static const std::string file = env("KORVELITH_STANDIN_ARGS_FILE");
  if (file.empty()) return;
  std::lock_guard lock(record_mutex());
  std::ofstream(file, std::ios::app) << line << '\n';
}

inline void wait_before_listening() {
  if (const std::string d = env("KORVELITH_STANDIN_LISTEN_DELAY_MS"); !d.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(d.c_str(), nullptr, 10)));
}

// Makes `acceptor` listen on host:port; false after saying `cannot_listen` and the reason
// when it cannot.
inline bool listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, unsigned short port,
                      const std::string& cannot_listen) {
  namespace asio = boost::asio;
  try {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return true;
  } catch (const std::exception& e) {
    say(cannot_listen + e.what());
    return false;
  }
}

// Listens on host:port, calls `listening` once it does, then serves every connection on a
// thread of its own, forever. Returns 1 after saying `cannot_listen` and the reason when
// it cannot listen.
inline int serve_forever(const std::string& host, unsigned short port, const std::string& cannot_listen,
                         const std::function<void()>& listening, void (*serve)(boost::asio::ip::tcp::socket)) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (!listen_on(acceptor, host, port, cannot_listen)) return 1;
  listening();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}

using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Answers the requests of one connection in turn until the peer closes it or asks to.
// `answer(socket, request, response)` fills the response; it returns false when it has
// written the reply itself (a stream) and the connection must close. A body over
// `body_limit` bytes gets 413 and the connection is closed.
template <typename Answer>
void serve_requests(boost::asio::ip::tcp::socket& socket, std::uint64_t body_limit, Answer answer) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      Response res{http::status::payload_too_large, parser.get().version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "the body is too large";
      res.prepare_payload();
      res.keep_alive(false);
      http::write(socket, res, ec);
      break;
    }
    if (ec) break;
    const auto& req = parser.get();
    Response res;
    if (!answer(socket, req, res)) break;
    res.keep_alive(req.keep_alive());
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace standin
