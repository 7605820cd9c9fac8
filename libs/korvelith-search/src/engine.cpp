#include "korvelith_search/engine.hpp"

namespace korvelith_search::engine {

std::string_view name(EngineId id) {
  switch (id) {
    case EngineId::duckduckgo:
      return "duckduckgo";
    case EngineId::brave:
      return "brave";
    case EngineId::bing:
      return "bing";
    case EngineId::wikipedia:
      return "wikipedia";
    case EngineId::searxng:
      return "searxng";
  }
  return "duckduckgo";
}

std::expected<EngineId, std::string> parse_name(std::string_view text) {
  for (EngineId id : kEngines)
    if (name(id) == text) return id;
  std::string message = "unknown variant `" + std::string(text) + "`, expected one of";
  const char* sep = " ";
  for (EngineId id : kEngines) {
    message += sep;
    message += "`" + std::string(name(id)) + "`";
    sep = ", ";
  }
  return std::unexpected(std::move(message));
}

namespace {

template <class J>
void read(const J& j, EngineId& id) {
  if (!j.is_string()) throw J::type_error::create(302, "engine name must be a string", &j);
  auto parsed = parse_name(j.template get<std::string>());
  if (!parsed) throw J::other_error::create(501, parsed.error(), &j);
  id = *parsed;
}

}  // namespace

void to_json(korvelith_core::json::Json& j, EngineId id) { j = std::string(name(id)); }
void from_json(const korvelith_core::json::Json& j, EngineId& id) { read(j, id); }
void to_json(korvelith_core::json::OrderedJson& j, EngineId id) { j = std::string(name(id)); }
void from_json(const korvelith_core::json::OrderedJson& j, EngineId& id) { read(j, id); }

}  // namespace korvelith_search::engine
