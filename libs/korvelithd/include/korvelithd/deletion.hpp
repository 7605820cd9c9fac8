#pragma once

// Deleting a local model through the daemon: confined to the models folder, after its
// servers are stopped and the downloads into its folder cancelled, removing what the
// model store's deletion plan names. Offered only with --enable-pull.

#include <korvelith_core/catalog.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "korvelithd/http.hpp"

namespace korvelithd::deletion {

struct DeleteRequest {
  std::string model;  // the exact model id (`korvelith.canonical_id` of the listing)
};

// POST /models/delete
korvelith_core::rt::Task<http::Response> delete_model(http::Request& request);

// Both paths made canonical, the model strictly inside the folder; the refusal text
// otherwise (a model file that is a link leading out of the folder is refused).
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> confine(
    const std::filesystem::path& model, const std::filesystem::path& models_dir);

// Carries the plan out (blocking): a folder with everything in it and then its empty
// parents below the models folder, or the model file and then each other planned file
// (one that cannot go is logged and skipped). The removed paths, or why the folder or
// the model file could not be removed.
std::expected<std::vector<std::filesystem::path>, std::string> execute(const korvelith_core::catalog::DeletionPlan& plan,
                                                                       const std::filesystem::path& model,
                                                                       const std::filesystem::path& models_dir);

}  // namespace korvelithd::deletion

template <>
struct korvelith_core::decode::Record<korvelithd::deletion::DeleteRequest> {
  using R = korvelithd::deletion::DeleteRequest;
  static constexpr std::string_view expecting = "struct DeleteRequest";
  static constexpr auto fields = std::tuple{korvelith_core::decode::required("model", &R::model)};
};
