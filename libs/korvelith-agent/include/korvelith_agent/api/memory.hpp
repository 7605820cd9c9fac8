#pragma once

// The assistant's memory files, the organizer's inbox, and the tracking services' keys.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>

#include <memory>

#include <string>
#include <string_view>
#include <tuple>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/api/frame.hpp"
#include "korvelith_agent/organizer.hpp"

namespace korvelith_agent::api {

// The body of a memory write: the file's whole new content.
struct MemoryPut {
  std::string text;
};

// The body of a tracking-key change: the provider's key, or blank to forget it.
struct TrackingKey {
  std::string key;
};

// `file` (the name as written) and `text`. A name that is not a memory file is
// "bad_memory_file"; a file that cannot be read "memory_file_missing" (a daily note not
// written yet reads empty).
Result memory_get(const agent::Agent& agent, std::string_view file);
// `file` (as written) and `bytes` (the text's UTF-8 length); a name that is not a memory
// file is "bad_memory_file", a write that fails on disk (full, a file where a folder goes)
// "memory_store" with the store's text.
Result memory_put(const agent::Agent& agent, std::string_view file, const MemoryPut& request);
// `items` in stored order and `providers`: whether each tracking service has a key (the
// keys themselves never leave the secret store).
Json inbox_list(const agent::Agent& agent);
// The new item, announced as `created` before the answer.
Result inbox_create(const agent::Agent& agent, organizer::CreateItem fields);
// The owner's action on one entry, then the listing. A refusal is "inbox_action" with the
// organizer's text and announces nothing; otherwise an accepted entry's watch is checked
// at once (its notices delivered, a failure there only logged) and its reply draft
// started, and then the change is announced.
korvelith_core::rt::Task<Result> inbox_action(std::shared_ptr<agent::Agent> agent, std::string id,
                                              organizer::ItemAction action);
// Stores or forgets the provider's key; `configured` tells whether one is stored now.
Result tracking_key(const agent::Agent& agent, std::string_view provider, const TrackingKey& request);

}  // namespace korvelith_agent::api

template <>
struct korvelith_core::decode::Record<korvelith_agent::api::MemoryPut> {
  static constexpr std::string_view expecting = "struct MemoryPut";
  static constexpr auto fields = std::tuple{required("text", &korvelith_agent::api::MemoryPut::text)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::api::TrackingKey> {
  static constexpr std::string_view expecting = "struct TrackingKey";
  static constexpr auto fields = std::tuple{required("key", &korvelith_agent::api::TrackingKey::key)};
};
