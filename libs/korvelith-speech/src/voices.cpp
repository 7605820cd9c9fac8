/*
 * Parses the embedded JSON voice catalog once, flattens each engine's entry into one voice list,
 * and resolves a caller's text to a voice id. Parsing goes down from parse_document through
 * read_entry to the small member readers; it stops at the first error, whose text gains its
 * location on the way back up. The result lives in a static array built on first use, and
 * for_engine picks a slot from it by engine index.
 */
#include "korvelith_speech/voices.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <tuple>

#include "text.hpp"

namespace korvelith_speech::voices {

namespace {

using korvelith_core::json::Json;
using namespace std::string_view_literals;
// The order is a contract: parse_document appends entries in this order, catalog() keeps their
// positions, and for_engine looks them up with engine.index(). Reordering the keys alone would
// hand an engine another one's voices, and the number of keys has to match the array size in
// catalog().
constexpr std::string_view kEngineKeys[] = {"kokoro"sv, "chatterbox"sv, "voxtral"sv,
                                            "fish"sv,   "breeze"sv,     "step_audio"sv};

template <typename T>
using Result = std::expected<T, std::string>;

std::string at(std::string_view where, const std::string& error) { return std::string(where) + ": " + error; }

std::string fmt_index(std::string_view key, std::size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; }

// Has three outcomes: an error for a missing required key, a null pointer for a missing optional
// one, and otherwise a pointer into object, which must outlive it. A key whose value is JSON null
// counts as present.
Result<const Json*> member(const Json& object, std::string_view key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(detail::missing_field(key));
    return nullptr;
  }
  return &*it;
}

// With required set and nullable left false, a successful result holds a string, which is why such
// callers dereference twice without a further check.
Result<std::optional<std::string>> text_member(const Json& object, std::string_view key, bool required,
                                               bool nullable = false) {
  auto value = member(object, key, required);
  if (!value) return std::unexpected(value.error());
  if (!*value || (nullable && (*value)->is_null())) return std::optional<std::string>{};
  if (!(*value)->is_string()) return std::unexpected(detail::bad_type(key, "a string"));
  return (*value)->get<std::string>();
}

Result<std::uint32_t> id_member(const Json& object, std::string_view key) {
  auto value = member(object, key, true);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  // Testing for the unsigned kind first keeps get from converting a negative or fractional number.
  // 4294967295 passes, 4294967296 does not.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(detail::bad_type(key, "an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// An optional array member, each element read by `read`.
template <typename T, typename Read>
Result<std::vector<T>> list_member(const Json& object, std::string_view key, bool required, Read read) {
  auto value = member(object, key, required);
  if (!value) return std::unexpected(value.error());
  std::vector<T> out;
  // An absent optional list gives an empty vector, the same as an empty array in the document.
  if (!*value) return out;
  if (!(*value)->is_array()) return std::unexpected(detail::bad_type(key, "a sequence"));
  for (std::size_t i = 0; i < (*value)->size(); ++i) {
    const Json& element = (**value)[i];
    if (!element.is_object()) return std::unexpected(fmt_index(key, i) + ": expected an object");
    auto item = read(element);
    // Each nesting level adds its own prefix, so a bad voice ends up reported like "fish:
    // groups[1]: voices[0]: ...".
    if (!item) return std::unexpected(fmt_index(key, i) + ": " + item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Voice> read_voice(const Json& v) {
  Voice voice;
  auto id = id_member(v, "id");
  if (!id) return std::unexpected(id.error());
  voice.id = *id;
  for (auto [key, field] : {std::pair{"key"sv, &voice.key}, std::pair{"name"sv, &voice.name}}) {
    auto t = text_member(v, key, true);
    if (!t) return std::unexpected(t.error());
    *field = std::move(**t);
  }
  // Only "file" may be JSON null, which reads as absent; a null "gender" or "group" is a type
  // error.
  for (auto [key, field, nullable] : {std::tuple{"gender"sv, &voice.gender, false},
                                      std::tuple{"group"sv, &voice.group, false},
                                      std::tuple{"file"sv, &voice.file, true}}) {
    auto t = text_member(v, key, false, nullable);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  // "text" and "reader" belong to the sidecar's bundle, but a wrong type is still a broken document.
  for (auto key : {"text"sv, "reader"sv})
    if (auto t = text_member(v, key, false); !t) return std::unexpected(t.error());
  return voice;
}

Result<Edit> read_edit(const Json& v) {
  Edit edit;
  for (auto [key, field] : {std::pair{"id"sv, &edit.id}, std::pair{"name"sv, &edit.name}}) {
    auto t = text_member(v, key, true);
    if (!t) return std::unexpected(t.error());
    *field = std::move(**t);
  }
  return edit;
}

Result<Group> read_group(const Json& v) {
  Group group;
  auto label = text_member(v, "label", true);
  if (!label) return std::unexpected(label.error());
  group.label = std::move(**label);
  auto voices = list_member<Voice>(v, "voices", true, read_voice);
  if (!voices) return std::unexpected(voices.error());
  group.voices = std::move(*voices);
  return group;
}

// Only "default" is required. An entry without "groups", "voices" or "edits" gets empty lists for
// them.
Result<EngineEntry> read_entry(const Json& v) {
  EngineEntry entry;
  auto id = id_member(v, "default");
  if (!id) return std::unexpected(id.error());
  entry.default_id = *id;
  auto groups = list_member<Group>(v, "groups", false, read_group);
  if (!groups) return std::unexpected(groups.error());
  entry.groups = std::move(*groups);
  auto voices = list_member<Voice>(v, "voices", false, read_voice);
  if (!voices) return std::unexpected(voices.error());
  entry.voices = std::move(*voices);
  auto edits = list_member<Edit>(v, "edits", false, read_edit);
  if (!edits) return std::unexpected(edits.error());
  entry.edits = std::move(*edits);
  return entry;
}

// Folds only A to Z, independent of the locale. Other bytes, including those of multi-byte UTF-8
// characters, must match exactly.
bool equal_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Digits only after at most one "+", within 32 bits.
std::optional<std::uint32_t> as_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit accumulator cannot wrap however long the text is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::array<EngineVoices, 6>& catalog() {
  static std::array<EngineVoices, 6> built;
  static std::once_flag once;
  // Concurrent first callers wait here until one of them has filled the array; later calls only
  // read it.
  std::call_once(once, [] {
    auto entries = parse_document(embedded_document());
    if (!entries) {
      // for_engine returns a plain reference and has no way to report an error, so a catalog that
      // does not parse ends the process.
      std::fprintf(stderr, "voices/catalog.json: %s\n", entries.error().c_str());
      std::abort();
    }
    for (std::size_t i = 0; i < built.size(); ++i) built[i] = flatten(std::move((*entries)[i]));
  });
  return built;
}

}  // namespace

Result<std::vector<EngineEntry>> parse_document(std::string_view text) {
  auto doc = korvelith_core::json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected("expected an object");
  std::vector<EngineEntry> out;
  for (auto key : kEngineKeys) {
    auto value = member(*doc, key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object()) return std::unexpected(detail::bad_type(key, "an engine entry"));
    auto entry = read_entry(**value);
    if (!entry) return std::unexpected(at(key, entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

// Ungrouped voices come first, then each group's voices in document order. The order matters
// because resolve returns the first match.
EngineVoices flatten(EngineEntry entry) {
  EngineVoices out;
  out.voices = std::move(entry.voices);
  for (auto& group : entry.groups)
    for (auto& voice : group.voices) {
      // The group's label replaces a "group" value the voice may have carried itself.
      voice.group = group.label;
      out.voices.push_back(std::move(voice));
    }
  out.edits = std::move(entry.edits);
  out.default_id = entry.default_id;
  return out;
}

const EngineVoices& for_engine(TtsEngine engine) { return catalog()[engine.index()]; }

// Tries the id, then the keys of all voices, then the names, so a key match wins over a name match
// earlier in the list.
std::optional<std::uint32_t> resolve(TtsEngine engine, std::string_view voice) {
  const auto& voices = for_engine(engine).voices;
  const std::string_view text = detail::trim_white(voice);
  if (text.empty()) return std::nullopt;
  if (auto n = as_number(text)) {
    for (const auto& v : voices)
      if (v.id == *n) return v.id;
    // A number that matches no id ends the search, so "7" never selects a voice merely named "7".
    // Digits beyond 32 bits are not a number to as_number and go on to the key and name
    // comparison.
    return std::nullopt;
  }
  for (const auto& v : voices)
    if (equal_ascii_fold(v.key, text)) return v.id;
  for (const auto& v : voices)
    if (equal_ascii_fold(v.name, text)) return v.id;
  return std::nullopt;
}

void to_json(Json& out, const Voice& voice) {
  out = Json::object({{"id", voice.id}, {"key", voice.key}, {"name", voice.name}});
  // Unset optional fields are left out of the object rather than written as null.
  if (voice.gender) out["gender"] = *voice.gender;
  if (voice.group) out["group"] = *voice.group;
  if (voice.file) out["file"] = *voice.file;
}

void to_json(Json& out, const Edit& edit) { out = Json::object({{"id", edit.id}, {"name", edit.name}}); }

}  // namespace korvelith_speech::voices
