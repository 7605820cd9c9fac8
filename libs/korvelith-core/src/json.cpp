#include "korvelith_core/json.hpp"

#include <set>
#include <vector>

namespace korvelith_core::json {

namespace {

// The SAX-callback parser reports each key as it is read; a stack of key sets (one per
// open object) finds a repeated key without building the document twice.
template <typename J>
std::expected<J, ParseError> parse_checked(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  std::string duplicate_key;
  auto callback = [&](int /*depth*/, typename J::parse_event_t event, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
        keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(key).second) {
          duplicate = true;
          duplicate_key = key;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    J value = J::parse(text.begin(), text.end(), callback, true, false);
    if (duplicate) return std::unexpected(ParseError{"duplicate key \"" + duplicate_key + "\""});
    return value;
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
}

}  // namespace

std::expected<Json, ParseError> parse_strict(std::string_view text) {
  return parse_checked<Json>(text);
}

std::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text) {
  return parse_checked<OrderedJson>(text);
}

std::expected<Json, ParseError> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace korvelith_core::json
