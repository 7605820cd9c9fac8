#pragma once

// The JSON schema pieces every built-in tool's parameters are made of.

#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::tools::schema {

inline Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// A string property that takes one of `values`, in that order.
inline Json one_of(std::string_view description, std::vector<std::string> values) {
  Json p = property("string", description);
  p["enum"] = std::move(values);
  return p;
}

// An object schema that admits no other property; no "required" list when none is.
inline Json object_schema(Json properties, std::vector<std::string> required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace korvelith_agent::tools::schema
