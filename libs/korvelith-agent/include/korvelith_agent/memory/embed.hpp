#pragma once

// Embedding vectors for texts, images and audio, through an OpenAI-style embeddings
// endpoint (`POST {base}/embeddings`), normally the assistant's embedding model served by
// a local llama-server. Every vector comes back normalised to unit length, so the
// indexes that keep them score by plain dot product.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvelith_agent/host.hpp"

namespace korvelith_agent::embed {

using Vector = std::vector<float>;
// Vectors in input order, or a sentence for the owner.
using Vectors = std::expected<std::vector<Vector>, std::string>;

// Every text sent for embedding is cut to this many characters.
inline constexpr size_t kMaxChars = 1500;

// One input part of an item to embed.
class EmbedPart {
 public:
  struct Text {
    std::string text;
  };
  struct Image {
    std::string mime;   // e.g. image/png
    std::string bytes;  // the whole file
  };
  struct Audio {
    std::string mime;   // e.g. audio/mpeg
    std::string bytes;
  };
  using Value = std::variant<Text, Image, Audio>;

  static EmbedPart text(std::string text) { return EmbedPart(Text{std::move(text)}); }
  static EmbedPart image(std::string mime, std::string bytes) { return EmbedPart(Image{std::move(mime), std::move(bytes)}); }
  static EmbedPart audio(std::string mime, std::string bytes) { return EmbedPart(Audio{std::move(mime), std::move(bytes)}); }

  const Value& value() const { return value_; }

  // The object that stands for the part in a request's `content` list.
  korvelith_core::json::OrderedJson to_content() const;

 private:
  explicit EmbedPart(Value value) : value_(std::move(value)) {}
  Value value_;
};

// An item of `embed_parts`: parts that together yield one vector.
using Item = std::vector<EmbedPart>;

struct Modalities {
  bool vision = false;
  bool audio = false;
  friend bool operator==(const Modalities&, const Modalities&) = default;
};

// The embedding back-end, shared by reference counting between the agent's tasks; every
// implementation is safe to use from several tasks at once.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The identity of the vector space: an index discards its vectors when it changes.
  virtual std::string id() const = 0;
  virtual korvelith_core::rt::Task<Vectors> embed(std::vector<std::string> texts) const = 0;
  virtual Modalities modalities() const = 0;
  virtual korvelith_core::rt::Task<Vectors> embed_parts(std::vector<Item> items) const = 0;
};

// Wire records of the endpoint, read with the strict JSON reader: a repeated key, a
// missing required key or a value of the wrong type makes the whole answer unreadable.
struct PropsModalities {
  bool vision = false;  // false when missing
  bool audio = false;   // false when missing
};

struct Props {
  PropsModalities modalities;  // both false when missing

  static std::expected<Props, std::string> parse(std::string_view body);
};

struct EmbeddingRow {
  uint64_t index = 0;  // the input the row belongs to
  Vector embedding;
};

struct EmbeddingsResponse {
  std::vector<EmbeddingRow> data;

  static std::expected<EmbeddingsResponse, std::string> parse(std::string_view body);
};

// The client of one endpoint. Built, probed once, then only read.
class OpenAiEmbedder final : public Embedder {
 public:
  // Makes no request; both modalities start false.
  explicit OpenAiEmbedder(host::LlmEndpoint endpoint);

  // Asks the server's /props (5 s at most) whether the model reads images and audio.
  // Never fails: any failure leaves both false. Call once, before the embedder is shared.
  korvelith_core::rt::Task<void> probe();

  std::string id() const override { return endpoint_.model; }
  korvelith_core::rt::Task<Vectors> embed(std::vector<std::string> texts) const override;
  Modalities modalities() const override { return modalities_; }
  korvelith_core::rt::Task<Vectors> embed_parts(std::vector<Item> items) const override;

  // One request with a ready-made `input`, which must yield `expected` vectors.
  korvelith_core::rt::Task<Vectors> request(korvelith_core::json::OrderedJson input, size_t expected) const;

  const host::LlmEndpoint& endpoint() const { return endpoint_; }

 private:
  host::LlmEndpoint endpoint_;
  Modalities modalities_;
};

// The longest prefix of valid UTF-8 `text` holding at most `max_chars` characters.
std::string_view truncate(std::string_view text, size_t max_chars);

// Scales `v` to unit length in f32 arithmetic; an all-zero (or NaN) vector stays as it is.
void normalize(Vector& v);

}  // namespace korvelith_agent::embed
