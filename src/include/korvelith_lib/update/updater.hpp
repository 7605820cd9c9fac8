#pragma once

// The app's updates: which release server and key this build trusts, asking the server's
// manifest whether a newer version is out, and installing it (download beside the
// installation, signature check, unpack into a sibling folder, swap).

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_lib::update {

using Json = korvelith_core::json::Json;

// The manifest's entry for this platform.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kNotConfigured = "Updates are not configured for this build.";

// The file at the top of every package and so of every installation folder. An update
// replaces only a folder that carries it: a program run from a folder it shares with other
// files (a bin folder, a build tree) would otherwise have that whole folder swapped out and
// removed.
inline constexpr std::string_view kInstallationMarker = ".korvelith-installation";

// The order of two versions written as semantic versions (build metadata ignored): a
// number whose sign orders `a` against `b`, none when either is not such a version.
std::optional<long long> compare_versions(std::string_view a, std::string_view b);

struct Config {
  std::string endpoint;  // the release server; the manifest is its "/latest.json"
  std::string pubkey;    // the minisign public key file, base64-wrapped
  bool configured() const { return !endpoint.empty() && !pubkey.empty(); }
};

// The build's own (build options), which a development build lets KORVELITH_UPDATER_ENDPOINT
// and KORVELITH_UPDATER_PUBKEY replace.
Config build_config();

// The address of the manifest for an endpoint.
std::string manifest_url(std::string_view endpoint);

// Only https, or http to this machine itself.
std::expected<void, std::string> check_address(std::string_view url);

// A newer version the manifest offers.
struct Offer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // the manifest's pub_date as written
  std::optional<std::string> body;  // the manifest's notes
  Json raw;                         // the whole manifest
  std::string url;                  // the package for this platform
  std::string signature;            // its minisign signature file, base64-wrapped
};

// Reads a manifest's text: none when it offers nothing newer than `current`. The
// manifest's version is not signed, so an offer whose signature's trusted comment names
// another version (its `version:` field) is refused.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, std::string_view current);

// Fetches the manifest from the endpoint and reads it.
korvelith_core::rt::Task<std::expected<std::optional<Offer>, std::string>> check(Config config, std::string current,
                                                                                  korvelith_core::CancelToken token);

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;  // the download is complete
};

// Downloads the offer's package beside the installation folder (the folder of
// `executable`, which must carry the installation marker), checks its signature against
// the key and that it was signed for the offered version, unpacks it into a sibling
// folder, which must carry the marker too, and swaps that in. Blocking; for the blocking pool. On any failure the installation is
// as it was and nothing is left beside it.
std::expected<void, std::string> install(const Offer& offer, const Config& config,
                                         const std::filesystem::path& executable, const Progress& progress,
                                         const korvelith_core::CancelToken& token);

}  // namespace korvelith_lib::update
