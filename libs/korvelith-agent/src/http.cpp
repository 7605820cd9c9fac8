#include "korvelith_agent/http.hpp"

namespace korvelith_agent::http {

Client::Client() {
  options_.user_agent = "korvelith/0.1.0";
  options_.timeout = std::chrono::seconds(30);
}

const Client& client() {
  static const Client shared;
  return shared;
}

}  // namespace korvelith_agent::http
