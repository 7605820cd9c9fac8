#pragma once

// A stand-in for the parcel-tracking API (under /tracking/2026-07) and the flight-data
// API (under /aeroapi/flights/) on 127.0.0.1, over HTTPS with a fresh self-signed
// certificate, for tests and for people (the `tracking-standin` program).
//
// Nothing is built in: every answer comes from a script, one route at a time. A route is
// a method and a path as sent (escapes kept, no query); its answers are served in order
// and the last one repeats. A route without a script gets 404 with a parcel-service
// error body. Every request is logged with its decoded query, headers and body (the last
// kLogLimit requests, each body cut at kLogBodyLimit bytes).
//
// Once expect_keys() is called, each service checks its own key header as the real ones
// do: `as-api-key` under /tracking/2026-07, `x-apikey` under /aeroapi/flights/. A request
// without it, or with another value, gets 401 with that service's error body.
//
// The program takes the same script over control routes (plain JSON bodies), answered only
// after serve_control() and only with its token in the X-Standin-Token header:
// POST /_control/script {"method", "path", "answers": [{"status", "body" (text or JSON),
// "delay_ms", "location"}]}, POST /_control/keys {"aftership", "flightaware"},
// GET /_control/log, DELETE /_control/log (clears it), POST /_control/reset (scripts, keys
// and log).

#include <korvelith_testing/http_server.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracking_standin {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kAftershipPath = "/tracking/2026-07";
inline constexpr std::string_view kFlightawarePath = "/aeroapi/flights/";
inline constexpr std::string_view kControlTokenHeader = "X-Standin-Token";
inline constexpr std::size_t kLogLimit = 1000;
inline constexpr std::size_t kLogBodyLimit = 64 * 1024;

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
  std::optional<std::string> location;  // sent as Location (a redirect's target)
};
// A JSON answer, and one of any text.
Answer json_answer(int status, const Json& body);
Answer text_answer(int status, std::string body);

// One request as it arrived.
struct Seen {
  std::string method;
  std::string target;  // as sent
  std::string path;    // as sent, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
  korvelith_testing::HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class TrackingStandin {
 public:
  TrackingStandin();
  ~TrackingStandin();
  TrackingStandin(const TrackingStandin&) = delete;
  TrackingStandin& operator=(const TrackingStandin&) = delete;

  std::string base() const;             // https://127.0.0.1:<port>
  std::string aftership_base() const;   // base() + "/tracking/2026-07"
  std::string flightaware_base() const; // base() + "/aeroapi/flights/"
  // The certificate to trust, as PEM, and written to a file (0600).
  const std::string& ca_pem() const;
  void write_ca(const std::filesystem::path& file) const;

  // Replaces the route's answers.
  void script(std::string method, std::string path, std::vector<Answer> answers);
  void script(std::string method, std::string path, Answer answer) {
    script(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
  }
  // From now on each service demands its key (see above).
  void expect_keys(std::string aftership, std::string flightaware);
  // Answers the control routes to requests that carry `token` (the program's, per start).
  void serve_control(std::string token);

  // Service requests (not control ones) taken and not yet answered or given up by the
  // client, and the most there were at once since the start or the last reset.
  std::size_t in_flight() const;
  std::size_t most_in_flight() const;
  // While held, every service request waits, unanswered, until release() or until its
  // client gives up (the wait ends with the client).
  void hold();
  void release();

  std::vector<Seen> requests() const;
  void clear_requests();
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<korvelith_testing::HttpTestServer> server_;
};

}  // namespace tracking_standin
