#pragma once

// The transport-independent half of streaming one completion: body fragments in,
// events out.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/runtime.hpp>

#include <expected>
#include <optional>
#include <string>

#include "korvelith_agent/oai.hpp"

namespace korvelith_agent::oai::detail {

// The body of a streamed reply, fragment by fragment.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next fragment; none once the body has ended; an error text when the transport
  // failed (a read time-out included).
  virtual korvelith_core::rt::Task<std::expected<std::optional<std::string>, std::string>> next() = 0;
};

// Reads the event stream of `body` and sends its events; ends with the tool calls and
// Done on success.
korvelith_core::rt::Task<std::expected<void, LlmError>> read_stream(BodySource& body,
                                                                    korvelith_core::Channel<StreamEvent> events,
                                                                    korvelith_core::CancelToken cancel);

}  // namespace korvelith_agent::oai::detail
