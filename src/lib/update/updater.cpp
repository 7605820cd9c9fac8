/*
 * Finds, downloads and installs updates of the app. check fetches the manifest, and read_manifest
 * turns it into an Offer if it names a newer version with a package for this platform. install
 * takes that offer, downloads the package beside the installation, verifies its signature, unpacks
 * it into a sibling folder and swaps the two folders. The manifest itself is not signed, so
 * install checks the address again and trusts the signed version only after verification. Until
 * the swap, a failure leaves the installed files as they were, and Leftover clears up the
 * temporary ones.
 */
#include "korvelith_lib/update/updater.hpp"

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_lib/update/minisign.hpp"
#include "korvelith_lib/update/package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <regex>
#include <vector>

#ifndef KORVELITH_UPDATER_ENDPOINT
#define KORVELITH_UPDATER_ENDPOINT ""
#endif
#ifndef KORVELITH_UPDATER_PUBKEY
#define KORVELITH_UPDATER_PUBKEY ""
#endif

namespace korvelith_lib::update {

namespace fs = std::filesystem;
namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;

namespace {

constexpr std::size_t kMaxManifestBytes = 1u << 20;
// 4 GiB; the ull suffix makes the shift happen in 64 bits, as the value does not fit in 32.
constexpr std::size_t kMaxPackageBytes = 4ull << 30;

bool all_digits(std::string_view s) {
  // An empty string does not count as a number.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Two digit strings as numbers of any length.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length the
  // order of the text is the order of the numbers. Nothing is converted, so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// "rc.1" gives "rc" and "1". An empty string gives no parts at all, which compare_versions reads
// as a version without a pre-release. The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return korvelith_core::fsguard::io_text(ec); }
std::string errno_text() { return error_text(std::error_code(errno, std::generic_category())); }

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Removes a path when it goes out of scope, unless released.
struct Leftover {
  // Clearing the path is how it is released.
  fs::path path;
  ~Leftover() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The manifest's version is not signed: the version the package was signed for is the one
// its signature's trusted comment names.
std::expected<void, std::string> check_signed_version(const minisign::Signature& signature, std::string_view offered) {
  auto signed_version = minisign::trusted_field(signature, "version");
  if (!signed_version) return std::unexpected(std::string("The update's signature names no version, so it is not installed."));
  // Compared as text, so a signed "1.2.0" does not match an offered "1.2.0+5", although
  // compare_versions ranks them equal.
  if (*signed_version != offered)
    return std::unexpected(fmt::format("The update is signed as version {}, not as the {} offered.", *signed_version, offered));
  return {};
}

bool holds_marker(const fs::path& folder) {
  // lstat does not follow links, so a symbolic link with the marker's name is not accepted.
  struct stat st {};
  return ::lstat((folder / kInstallationMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

http::Options options_for(std::string_view url) {
  http::Options options;
  // check_address has approved this one address; following a redirect would fetch from another it
  // has not seen. A redirect therefore surfaces as a status other than 200.
  options.follow_redirects = false;
  // http is let through only for this machine: hold the connection to that too.
  if (url.starts_with("http:"))
    options.admit_socket = [](const boost::asio::ip::tcp::endpoint& e) { return e.address().is_loopback(); };
  return options;
}

}  // namespace

// Orders two versions by semantic versioning: below zero if a is older, zero if they rank equal,
// above zero if a is newer. Only the sign means anything, as some returns are differences of part
// counts. If either text is not a version the result is empty. Build metadata after "+" is matched
// but ignored.
std::optional<long long> compare_versions(std::string_view a, std::string_view b) {
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)(?:-([\dA-Za-z.-]+))?(?:\+[\dA-Za-z.-]+)?$)");
  std::match_results<std::string_view::const_iterator> ma, mb;
  if (!std::regex_match(a.begin(), a.end(), ma, pattern) || !std::regex_match(b.begin(), b.end(), mb, pattern))
    return std::nullopt;
  auto view = [](const auto& m, int i) { return std::string_view(m[i].first, m[i].second); };
  for (int i = 1; i <= 3; ++i)
    if (int c = compare_numbers(view(ma, i), view(mb, i)); c != 0) return c;
  auto pa = split_dots(ma[4].matched ? view(ma, 4) : std::string_view{});
  auto pb = split_dots(mb[4].matched ? view(mb, 4) : std::string_view{});
  // A release ranks above its own pre-releases: for "1.2.0" against "1.2.0-rc.1" the counts are 0
  // and 2, so the result is 2 and a is newer.
  if (pa.empty() || pb.empty()) return static_cast<long long>(pb.size()) - static_cast<long long>(pa.size());
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (pa[i] == pb[i]) continue;
    // Numeric parts compare as numbers, so "rc.2" comes before "rc.10". A numeric part ranks below
    // one with letters, and two such parts compare as text.
    bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
    if (na && nb) return compare_numbers(pa[i], pb[i]);
    if (na != nb) return na ? -1 : 1;
    return pa[i] < pb[i] ? -1 : 1;
  }
  // With all shared parts equal, the longer pre-release is newer: "rc" against "rc.1" gives 1 - 2
  // = -1.
  return static_cast<long long>(pa.size()) - static_cast<long long>(pb.size());
}

Config build_config() {
  Config config{KORVELITH_UPDATER_ENDPOINT, KORVELITH_UPDATER_PUBKEY};
#ifdef KORVELITH_DEVELOPMENT_BUILD
  // The release server and key a test stands up; never in a build for distribution,
  // where the key the build trusts is the one compiled in.
  if (const char* endpoint = std::getenv("KORVELITH_UPDATER_ENDPOINT")) config.endpoint = endpoint;
  if (const char* key = std::getenv("KORVELITH_UPDATER_PUBKEY")) config.pubkey = key;
#endif
  return config;
}

std::string manifest_url(std::string_view endpoint) {
  std::string url(endpoint);
  if (url.ends_with("/latest.json")) return url;
  while (url.ends_with('/')) url.pop_back();
  return url + "/latest.json";
}

// Used for the manifest's address and again for the package's, which comes out of the manifest.
// Plain http passes only for a loopback host.
std::expected<void, std::string> check_address(std::string_view url) {
  auto parsed = korvelith_core::url::parse(url);
  if (!parsed || !parsed->host) return std::unexpected("The update address is not valid: " + std::string(url));
  if (parsed->scheme == "https" || (parsed->scheme == "http" && loopback_host(*parsed->host))) return {};
  return std::unexpected("Updates are fetched only over https, not from " + std::string(url));
}

// Returns an offer, an empty result when there is nothing newer, or an error. The version is
// judged before the platform entry, so an app that is up to date gets no error from a manifest
// without a package for it.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, std::string_view current) {
  auto parsed = korvelith_core::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("The update manifest is not valid JSON."));
  const Json& m = *parsed;
  // A missing key and a value that is not a string are treated alike.
  auto text_of = [&](const Json& object, std::string_view key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_of(m, "version");
  if (!version) return std::unexpected(std::string("The update manifest names no version."));
  auto order = compare_versions(*version, current);
  if (!order) return std::unexpected("The update manifest's version is not a version: " + *version);
  // An equal or older version is no offer, so the app is not moved back to an earlier release.
  if (*order <= 0) return std::optional<Offer>{};

  auto platforms = m.find("platforms");
  // Points into parsed, which stays alive until the function returns.
  const Json* entry = nullptr;
  if (platforms != m.end() && platforms->is_object())
    if (auto it = platforms->find(kPlatform); it != platforms->end() && it->is_object()) entry = &*it;
  auto url = entry ? text_of(*entry, "url") : std::nullopt;
  auto signature = entry ? text_of(*entry, "signature") : std::nullopt;
  if (!url || !signature)
    return std::unexpected(fmt::format("The update manifest has no package for this computer ({}).", kPlatform));
  // Nothing is verified yet, since there is no package to hash. This catches a malformed signature
  // or a version mismatch before the user is offered a download; install repeats the version check
  // once the signature holds.
  auto parsed_signature = minisign::parse_signature(*signature);
  if (!parsed_signature) return std::unexpected(parsed_signature.error());
  if (auto signed_for = check_signed_version(*parsed_signature, *version); !signed_for)
    return std::unexpected(signed_for.error());
  Offer offer;
  offer.version = *version;
  offer.current_version = std::string(current);
  offer.date = text_of(m, "pub_date");
  offer.body = text_of(m, "notes");
  offer.raw = m;
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

// The arguments are taken by value because the coroutine still needs them after it has suspended,
// when the caller's own may be gone.
rt::Task<std::expected<std::optional<Offer>, std::string>> check(Config config, std::string current,
                                                                  korvelith_core::CancelToken token) {
  if (!config.configured()) co_return std::unexpected(std::string(kNotConfigured));
  const std::string url = manifest_url(config.endpoint);
  if (auto allowed = check_address(url); !allowed) co_return std::unexpected(allowed.error());
  http::Options options = options_for(url);
  options.timeout = std::chrono::seconds(30);
  options.max_body_bytes = kMaxManifestBytes;
  auto response = co_await http::fetch(http::Request(url), options, token);
  if (!response) co_return std::unexpected(response.error().message);
  if (response->status != 200)
    co_return std::unexpected(fmt::format("The update server answered {} for {}.", response->status, url));
  co_return read_manifest(response->body, current);
}

// Blocks until the update is in place or has failed. The address, key, signature and installation
// folder are checked before anything is written, so a bad setup costs no download.
std::expected<void, std::string> install(const Offer& offer, const Config& config, const fs::path& executable,
                                         const Progress& progress, const korvelith_core::CancelToken& token) {
  if (auto allowed = check_address(offer.url); !allowed) return std::unexpected(allowed.error());
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = minisign::parse_signature(offer.signature);
  if (!signature) return std::unexpected(signature.error());

  // For /opt/app/run the installation is /opt/app, the parent /opt and the name "app"; the
  // temporary names then start with "/opt/.app.".
  const fs::path installation = executable.parent_path();
  const fs::path parent = installation.parent_path();
  const std::string name = installation.filename().string();
  if (name.empty() || parent.empty()) return std::unexpected("The installation folder is not known: " + executable.string());
  // The whole folder is going to be exchanged and the old one deleted, so it must be the app's own
  // and not a shared one such as /usr/bin.
  if (!holds_marker(installation))
    return std::unexpected(fmt::format(
        "The app does not run from an installation folder of its own ({} holds no {}), so it cannot update itself there.",
        installation.string(), kInstallationMarker));

  // 1. The package, beside the installation (the same file system, so nothing crosses one).
  std::string download_name = (parent / ("." + name + ".download-XXXXXX")).string();
  // mkostemp replaces the X's in place, so download_name holds the real path only after this call.
  int fd = ::mkostemp(download_name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("The update could not be saved: " + errno_text());
  // From here on every return removes the download, the successful one included.
  Leftover download{download_name};
  std::string write_error;
  // Stays 0 if no response head arrives, which the checks after the transfer tell apart from a
  // refusal by the server.
  long status = 0;
  http::Options options = options_for(offer.url);
  options.max_body_bytes = kMaxPackageBytes;
  options.low_speed_time = std::chrono::seconds(60);
  auto streamed = http::stream_blocking(
      http::Request(offer.url), options, token,
      [&](const http::ResponseHead& head) {
        status = head.status;
        // Stops before the body, so an error page is not written into the package file.
        if (status != 200) return false;
        std::optional<std::uint64_t> length;
        if (auto text = head.header("Content-Length")) {
          std::uint64_t n = 0;
          // The length serves only to report progress; if it cannot be parsed, the download goes
          // on without one.
          if (std::from_chars(text->data(), text->data() + text->size(), n).ec == std::errc{}) length = n;
        }
        if (progress.started) progress.started(length);
        return true;
      },
      [&](std::string_view piece) {
        while (!piece.empty()) {
          // write may take less than it was given: if it takes 60 of 100 bytes, 60 are reported
          // and the loop goes on with the other 40.
          ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            write_error = n < 0 ? errno_text() : "nothing could be written";
            return false;
          }
          if (progress.chunk) progress.chunk(static_cast<std::uint64_t>(n));
          piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      });
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // A callback that returned false has ended the transfer itself, so its own reason comes before
  // the transfer's more general error.
  if (!write_error.empty()) return std::unexpected("The update could not be saved: " + write_error);
  if (status != 0 && status != 200)
    return std::unexpected(fmt::format("The update server answered {} for the package.", status));
  if (!streamed) return std::unexpected(streamed.error().message);
  if (!synced) return std::unexpected("The update could not be saved: " + errno_text());
  if (progress.finished) progress.finished();

  // 2. Nothing of the package is read before its signature holds.
  if (auto verified = minisign::verify_file(*key, *signature, download_name); !verified)
    return std::unexpected(verified.error());
  // The trusted comment is proven now, so this settles which version the package is; the same
  // check in read_manifest worked on an unverified comment.
  if (auto signed_for = check_signed_version(*signature, offer.version); !signed_for)
    return std::unexpected(signed_for.error());

  // 3. Unpacked into a sibling, checked for the executable that the restart will start.
  std::string fresh_name = (parent / ("." + name + ".update-XXXXXX")).string();
  // Made in the installation's parent because swap_folders cannot exchange folders across file
  // systems.
  if (!::mkdtemp(fresh_name.data())) return std::unexpected("The update could not be unpacked: " + errno_text());
  Leftover fresh{fresh_name};
  if (auto unpacked = unpack(download_name, fresh_name); !unpacked) return std::unexpected(unpacked.error());
  struct stat st {};
  const fs::path new_executable = fs::path(fresh_name) / executable.filename();
  // The program must be a regular file its owner can execute. A symbolic link is refused, since
  // lstat looks at the link itself.
  if (::lstat(new_executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return std::unexpected("The update holds no program named " + executable.filename().string() + ".");
  if (!holds_marker(fresh_name))
    return std::unexpected(fmt::format("The update is not a whole installation: it holds no {}.", kInstallationMarker));
  struct stat old {};
  // mkdtemp creates the folder with mode 0700. Without this, an installation that was 0755 would
  // be closed to other users after the swap.
  if (::stat(installation.c_str(), &old) == 0) ::chmod(fresh_name.c_str(), old.st_mode & 07777);

  // 4. One rename puts it in place; the old installation is then where the new one was.
  if (auto swapped = swap_folders(fresh_name, installation); !swapped) return std::unexpected(swapped.error());
  std::error_code ec;
  // After the exchange this path holds the old installation. The update is already in place, so a
  // failure to delete it is logged and not returned as an error.
  fs::remove_all(fresh_name, ec);
  if (ec) korvelith_core::log::info("updater", "the old installation stays at {}: {}", fresh_name, error_text(ec));
  // Released, so that Leftover does not try the same removal again.
  fresh.path.clear();
  return {};
}

}  // namespace korvelith_lib::update
