#include "korvelith_agent/tools/google/accounts.hpp"

namespace korvelith_agent::tools::google {

korvelith_core::json::OrderedJson AccountInfo::to_json() const {
  korvelith_core::json::OrderedJson j;
  j["email"] = email;
  j["scopes"] = scopes;
  j["shared_at"] = shared_at.rfc3339();
  j["needs_reshare"] = needs_reshare;
  return j;
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace korvelith_agent::tools::google
