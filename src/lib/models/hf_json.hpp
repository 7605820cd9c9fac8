#pragma once

// The hub records as the pages get them: each record's own key order.

#include <vector>

#include "korvelith_core/hf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_lib/ipc/reply.hpp"

namespace korvelith_lib::hf {

template <typename T>
ipc::Json json_of(const T& value) {
  return ipc::Json(korvelith_core::hf::to_json(value));
}

template <typename T>
ipc::Json json_list(const std::vector<T>& values) {
  ipc::Json out = ipc::Json::array();
  for (const auto& v : values) out.push_back(json_of(v));
  return out;
}

}  // namespace korvelith_lib::hf
