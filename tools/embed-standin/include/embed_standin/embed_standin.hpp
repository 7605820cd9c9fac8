#pragma once

// A stand-in for an OpenAI-style embeddings server in tests and benchmarks: serves
// `POST /v1/embeddings` and `GET /props` on the loopback test server, with the answer
// forms llama-server gives.
//
// Vectors are deterministic: every word (a run of ASCII letters and digits, lowercased)
// adds 1 to one of `dim` dimensions picked by its hash, so texts that share words score
// high against each other. A media part's vector is that of the text after "label:" in
// its bytes (up to a line end or NUL), else one drawn from a hash of all its bytes.
// Vectors are sent unnormalised, as a server may.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace embed_standin {

// The text a vector is computed from: the text of a text input, the label (or, without
// one, the whole bytes) of a media part.
struct Input {
  std::string text;
  bool media = false;
  std::string mime;  // of a media part
  bool labelled = false;  // a media part whose bytes hold "label:"; `text` is the label
};

// What the embeddings route does; applies to every request until changed.
struct Script {
  std::size_t dim = 64;
  // /props: the modalities flags, or `props_status` with `props_body` as given. Without
  // a flag, a part of that medium gets the 500 that llama-server without a projector gives.
  bool vision = false;
  bool audio = false;
  int props_status = 200;
  std::optional<std::string> props_body;  // replaces the generated body
  std::chrono::milliseconds props_delay{0};

  // Faults of the embeddings route.
  int status = 200;            // another status answers a short JSON error
  std::string body;            // when set: the answer's body as is, with `status`
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::size_t> order;  // rows in this order of input positions (e.g. 2, 0, 1)
  std::size_t drop_rows = 0;       // the last this many rows are left out
  std::optional<std::size_t> empty_row;  // this input's vector is []
  std::optional<std::size_t> zero_row;   // this input's vector is all zeros
  std::chrono::milliseconds delay{0};    // before answering
  // An input whose text holds `refuse_marker` makes the whole request a 400.
  std::string refuse_marker;
  // An input whose text holds `short_marker` gets a vector of dim / 2.
  std::string short_marker;
  // Requests after this many embeddings requests answer 503 (none: never).
  std::optional<std::size_t> fail_after;
};

struct Seen {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<Input> inputs;  // of an embeddings request, in order

  std::optional<std::string> header(std::string_view name) const;
};

// The deterministic vector of a text, unnormalised.
std::vector<float> text_vector(std::string_view text, std::size_t dim = 64);
// The deterministic vector of a media file's bytes, unnormalised.
std::vector<float> media_vector(std::string_view bytes, std::size_t dim = 64);
// `v` scaled to unit length, as the client returns it.
std::vector<float> unit(std::vector<float> v);

class EmbedStandin {
 public:
  explicit EmbedStandin(Script script = {});
  ~EmbedStandin();
  EmbedStandin(const EmbedStandin&) = delete;
  EmbedStandin& operator=(const EmbedStandin&) = delete;

  int port() const;
  std::string base() const;  // http://127.0.0.1:<port>/v1

  void set_script(Script script);
  std::vector<Seen> requests() const;
  // Only the requests to the embeddings route.
  std::vector<Seen> embed_requests() const;
  std::size_t embed_request_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace embed_standin
