/*
 * Turns speech engines into their text ids and names and back, and reads them from JSON. Each
 * engine is an index into a constant table, so the accessors are plain lookups and `from_id` is a
 * linear search over the engine list. Both `from_json` functions go through `read_variant`, which
 * accepts a string or a one-key object and words the error text. `to_json` writes the id, which
 * `from_json` reads back.
 */
#include "korvelith_speech/engines.hpp"

#include <cstdlib>
#include <span>

namespace korvelith_speech::engines {

namespace {

struct TtsRow {
  std::string_view id, display, debug;
};
// A row's position is the engine's index, because the accessors read `kTts[v_]`. Moving a row
// without its engine constant would give one engine another's id and names.
constexpr TtsRow kTts[] = {
    {"kokoro", "Kokoro", "Kokoro"},
    {"chatterbox", "Chatterbox", "Chatterbox"},
    {"voxtral", "Voxtral", "Voxtral"},
    {"fish", "Fish S2 Pro", "Fish"},
    {"breeze", "Breeze TTS 2", "Breeze"},
    {"step_audio", "Step-Audio-EditX", "StepAudio"},
};
// Indexed by the engine value in the same way: `kSttIds[e]` must be the id of engine `e`.
constexpr std::string_view kSttIds[] = {"whisper", "granite"};

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> ids) {
  std::string out = "unknown variant `" + std::string(got) + "`, expected ";
  if (ids.size() == 2) return out + "`" + std::string(ids[0]) + "` or `" + std::string(ids[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(ids[i]) + "`";
  }
  return out;
}

// The id of a unit variant: a string, or an object {id: null}. `index` maps an id to its
// position, or -1.
template <typename IndexOf>
std::expected<std::size_t, std::string> read_variant(const Json& v, std::span<const std::string_view> ids,
                                                     std::string_view what, IndexOf index) {
  // Points into `v` rather than copying the string, so it is valid only while `v` is.
  const std::string* id = nullptr;
  if (v.is_string()) {
    id = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    const int i = index(it.key());
    // The key is checked before its value, so {"nope": 5} reports an unknown variant, while
    // {"kokoro": 5} reports "invalid type: integer `5`, expected unit variant TtsEngine::kokoro".
    if (i < 0) return std::unexpected(unknown_variant(it.key(), ids));
    if (!it.value().is_null())
      return std::unexpected("invalid type: " + type_name(it.value()) + ", expected unit variant " +
                             std::string(what) + "::" + it.key());
    return static_cast<std::size_t>(i);
  } else {
    // Objects with no key or with several also end here, reported as "invalid type: map".
    return std::unexpected("invalid type: " + type_name(v) + ", expected enum " + std::string(what));
  }
  const int i = index(*id);
  if (i < 0) return std::unexpected(unknown_variant(*id, ids));
  return static_cast<std::size_t>(i);
}

// `read_variant` takes a contiguous span of ids, and in `kTts` they are interleaved with the
// names, so they are gathered here.
std::array<std::string_view, 6> tts_ids() {
  std::array<std::string_view, 6> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kTts[i].id;
  return out;
}

}  // namespace

std::optional<TtsEngine> TtsEngine::from_id(std::string_view id) {
  for (auto e : kTtsEngines)
    if (kTts[e.index()].id == id) return e;
  return std::nullopt;
}

std::expected<TtsEngine, std::string> TtsEngine::from_json(const Json& value) {
  const auto ids = tts_ids();
  auto i = read_variant(value, ids, "TtsEngine", [](std::string_view id) {
    auto e = TtsEngine::from_id(id);
    return e ? static_cast<int>(e->index()) : -1;
  });
  if (!i) return std::unexpected(i.error());
  // The lambda returned `e->index()`, so this lookup relies on `kTtsEngines` listing the engines
  // in index order.
  return kTtsEngines[*i];
}

std::string_view TtsEngine::id() const { return kTts[v_].id; }
std::string_view TtsEngine::display_name() const { return kTts[v_].display; }
std::string_view TtsEngine::debug_name() const { return kTts[v_].debug; }

bool TtsEngine::platform_ok() const {
  if (v_ == Kokoro) return true;
  // The environment is read on each call, and just the exact text "1" counts: unset, empty or
  // "true" gives false.
  const char* provided = std::getenv("KORVELITH_MLX_AUDIO");
  return provided && std::string_view(provided) == "1";
}

std::optional<SttEngine> SttEngine::from_id(std::string_view id) {
  for (auto e : kSttEngines)
    if (kSttIds[e] == id) return e;
  return std::nullopt;
}

std::expected<SttEngine, std::string> SttEngine::from_json(const Json& value) {
  auto i = read_variant(value, kSttIds, "SttEngine", [](std::string_view id) {
    auto e = SttEngine::from_id(id);
    return e ? static_cast<int>(*e) : -1;
  });
  if (!i) return std::unexpected(i.error());
  return kSttEngines[*i];
}

std::string_view SttEngine::id() const { return kSttIds[v_]; }

void to_json(Json& out, const TtsEngine& e) { out = std::string(e.id()); }
void to_json(OrderedJson& out, const TtsEngine& e) { out = std::string(e.id()); }
void to_json(Json& out, const SttEngine& e) { out = std::string(e.id()); }
void to_json(OrderedJson& out, const SttEngine& e) { out = std::string(e.id()); }

}  // namespace korvelith_speech::engines
