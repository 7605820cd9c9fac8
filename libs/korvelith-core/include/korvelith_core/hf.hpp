#pragma once

// The model hub client: the hub's address, the owner's access token, the wording of a
// refused request, the token check, pasted hub addresses, repository search, file lists
// and gated repositories. Downloads build on the same address, token and errors.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_core/secret.hpp"

namespace korvelith_core::paths {
struct PathError;
}

namespace korvelith_core::hf {

inline constexpr std::string_view kUserAgent = "korvelith/0.1.0";

// The hub's web site; the API lives under "/api" on the same host.
inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

// Settings that point the client at another hub (tests use a stand-in on loopback):
// the web site's base address, which must be https, and a PEM file of certificate
// authorities to trust in place of the system's.
inline constexpr const char* kEndpointSetting = "KORVELITH_HF_ENDPOINT";
inline constexpr const char* kCaFileSetting = "KORVELITH_HF_CA_FILE";

// The error of every hub query and download; message() is the owner's text.
struct HfError {
  enum class Kind { Http, Io, InvalidUrl, Other };
  Kind kind = Kind::Other;
  std::string text;

  static HfError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static HfError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static HfError invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
  static HfError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static HfError from(const paths::PathError& error);

  // "http: …", "io: …", "invalid url: …", or the text alone.
  std::string message() const;
  bool operator==(const HfError&) const = default;
};

// Where the hub is for this process's requests.
struct HubConfig {
  std::string site;  // e.g. "https://huggingface.co", no trailing '/'
  std::string host;  // the site's host name, lower case
  std::string api;   // site + "/api"
  std::optional<std::string> ca_file;
};

// The hub named by the settings, else the default. An endpoint that is not an https
// address without user name, password, query or fragment is refused, so no token ever
// travels in the clear.
std::expected<HubConfig, HfError> hub_config();

// The text of a refused request; `context` is the request's short label ("list",
// "gated", "builds", "search", "download").
HfError status_error(std::string_view context, int status);
// "404 Not Found"; the bare number for a code without a standard phrase.
std::string status_text(int status);

// Where the token in use comes from: the app's own cell ("host") or the environment.
enum class TokenSource { Host, Environment };
std::string_view to_string(TokenSource source);

// Replaces the app's token (trimmed; blank means none). The environment token is not
// touched.
void set_token(std::optional<std::string_view> token);
std::optional<TokenSource> token_source();
// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN: the first one set
// decides, trimmed; read once per process.
std::optional<SecretString> env_token();
// The token a request should carry: the app's, else the environment's.
std::optional<SecretString> current_token();

// One GET to the hub.
struct HubRequest {
  std::string url;
  std::optional<SecretString> bearer;  // sent only to the hub's own https origin
};
HubRequest with_auth(HubRequest request);

struct HubResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case

  std::optional<std::string_view> header(std::string_view name) const;
};

// Why a GET produced no answer: the client could not be built, or the exchange failed.
struct TransportError {
  bool building = false;
  std::string text;
};

// Sends one GET with the user agent through a freshly built client. Redirects are
// followed only within the hub's own origin; an answer pointing elsewhere comes back
// as it is.
rt::Task<std::expected<HubResponse, TransportError>> hub_get(const HubConfig& config, HubRequest request);

// The token check: the account name the hub reports for `token` (not the cell's).
rt::Task<std::expected<std::string, HfError>> whoami(std::string_view token);

// A pasted repository id or hub address.
struct HfUrlInfo {
  enum class Kind { Repo, File };
  Kind kind = Kind::Repo;
  std::string repo;
  std::string path;  // for File
  bool operator==(const HfUrlInfo&) const = default;
};
json::OrderedJson to_json(const HfUrlInfo& info);
std::expected<HfUrlInfo, HfError> parse_hf_url(std::string_view input);

// A repository row of the model browser.
struct HfRepo {
  std::string id;
  std::string author;
  std::string model_name;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::optional<std::string> last_modified;
  std::optional<std::string> gated;
  bool operator==(const HfRepo&) const = default;
};
json::OrderedJson to_json(const HfRepo& repo);

struct HfFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  bool operator==(const HfFile&) const = default;
};
json::OrderedJson to_json(const HfFile& file);

struct HfRepoFiles {
  std::string repo;
  std::vector<HfFile> files;
};
json::OrderedJson to_json(const HfRepoFiles& files);

// The gating mode a JSON value names: a non-empty string; anything else is none.
std::optional<std::string> gated_value(const json::Json& value);

// Readers of the hub's answers. A key twice in one object, or a value of the wrong
// type, makes the whole answer unreadable.
std::expected<std::vector<HfRepo>, std::string> read_search_answer(std::string_view body);
// The GGUF files of one page of a tree listing, unsorted.
std::expected<std::vector<HfFile>, std::string> read_tree_answer(std::string_view body);
std::expected<std::optional<std::string>, std::string> read_gated_answer(std::string_view body);
std::expected<std::string, std::string> read_whoami_answer(std::string_view body);

// The address of the next page named by a Link header, if any.
std::optional<std::string> next_link(std::string_view link_header);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Repository search on `{api}/models` with the caller's pairs; `label` names it in errors.
rt::Task<std::expected<std::vector<HfRepo>, HfError>> fetch_repos(QueryPairs query, std::string label);
// Other repositories holding GGUF builds of `repo`: same owner and name, then quantized
// derivatives; at most 20, without `repo` itself.
rt::Task<std::expected<std::vector<HfRepo>, HfError>> gguf_builds(std::string repo);
// The two searches of gguf_builds, in order (for tests).
std::pair<QueryPairs, QueryPairs> builds_queries(std::string_view owner, std::string_view name,
                                                 std::string_view repo);
std::vector<HfRepo> merge_builds(std::expected<std::vector<HfRepo>, HfError> same_name,
                                 std::expected<std::vector<HfRepo>, HfError> derived,
                                 std::string_view repo);
// The repository's GGUF files on its main revision, sorted by path.
rt::Task<std::expected<HfRepoFiles, HfError>> list_files(std::string repo);
// The repository's gating mode, or none.
rt::Task<std::expected<std::optional<std::string>, HfError>> gated(std::string repo);

// The gating modes of the first kMaxGatedRepos ids, asked all at once; an id whose check
// failed is left out, a repeated id answered once, in the order given.
inline constexpr std::size_t kMaxGatedRepos = 64;
using GatedModes = std::vector<std::pair<std::string, std::optional<std::string>>>;
rt::Task<GatedModes> gated_all(std::vector<std::string> repos);

inline std::string_view trim(std::string_view text) { return utf8::trim_space(text); }
inline bool is_unicode_space(char32_t c) { return utf8::is_space(c); }

}  // namespace korvelith_core::hf
