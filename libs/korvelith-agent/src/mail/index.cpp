#include "korvelith_agent/mail/index.hpp"

namespace korvelith_agent::mail {

korvelith_core::json::OrderedJson switched_off_status(uint64_t limit) {
  korvelith_core::json::OrderedJson status;
  status["enabled"] = false;
  status["limit"] = limit;
  for (const char* key : {"messages", "summarized", "pending", "unembedded", "target"}) status[key] = 0;
  return status;
}

}  // namespace korvelith_agent::mail
