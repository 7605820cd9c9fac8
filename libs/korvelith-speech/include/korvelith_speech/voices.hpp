#pragma once

// The built-in voice catalogue: for each text-to-speech engine the voices its sidecar
// knows, addressed by index, the engine's default voice and its edit presets. A voice's
// id is the number the sidecar receives, so ids and order must never be renumbered; its
// key is the stable name the daemon's speech route accepts.
//
// The catalogue is the document voices/catalog.json, built into the program (the web UI
// imports the same file) and read once, on first use.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/json.hpp"
#include "korvelith_speech/engines.hpp"

namespace korvelith_speech::voices {

using engines::TtsEngine;
using korvelith_core::json::Json;

struct Voice {
  std::uint32_t id = 0;
  std::string key;
  std::string name;
  std::optional<std::string> gender;
  std::optional<std::string> group;  // the label of the group it was listed under
  std::optional<std::string> file;   // a cloning preset's clip in the sidecar's bundle
  bool operator==(const Voice&) const = default;
};

struct Edit {
  std::string id;  // "emotion:happy"
  std::string name;
  bool operator==(const Edit&) const = default;
};

struct Group {
  std::string label;
  std::vector<Voice> voices;
};

// One engine's member of the document.
struct EngineEntry {
  std::uint32_t default_id = 0;
  std::vector<Group> groups;
  std::vector<Voice> voices;
  std::vector<Edit> edits;
};

struct EngineVoices {
  std::vector<Voice> voices;  // ungrouped voices first, then every group's in order
  std::vector<Edit> edits;
  std::uint32_t default_id = 0;
};

// The document text built into the program.
std::string_view embedded_document();

// Reads a catalogue document: members in any order, unknown members skipped, a member
// given twice, a missing required member or a value of the wrong type refused. The
// result holds the six engines in engine order.
std::expected<std::vector<EngineEntry>, std::string> parse_document(std::string_view text);

// The engine's voices, valid for the whole process. The first call builds the catalogue;
// an embedded document that does not parse ends the process ("voices/catalog.json: …").
const EngineVoices& for_engine(TtsEngine engine);

// The id the engine's sidecar receives for the voice the caller named: a decimal number
// (an optional "+", at most 4294967295) is only ever an id; otherwise the first voice
// whose key, then whose name, equals the trimmed text ignoring ASCII case. None when the
// engine has no such voice.
std::optional<std::uint32_t> resolve(TtsEngine engine, std::string_view voice);

EngineVoices flatten(EngineEntry entry);

// Objects whose members come out alphabetically; absent members are left out.
void to_json(Json& out, const Voice& voice);
void to_json(Json& out, const Edit& edit);

}  // namespace korvelith_speech::voices
