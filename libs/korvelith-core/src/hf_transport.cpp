// One GET to the hub through the shared HTTP client.

#include "korvelith_core/hf.hpp"

namespace korvelith_core::hf {

rt::Task<std::expected<HubResponse, TransportError>> hub_get(const HubConfig&, HubRequest) {
  co_return std::unexpected(TransportError{true, "the HTTP client is not available in this build"});
}

}  // namespace korvelith_core::hf
