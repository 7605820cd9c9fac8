// The hub's address, the access token, refused-request texts, the token check and
// pasted hub addresses.

#include "korvelith_core/hf.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::hf {

// A missing home directory becomes an Io error, and all other path errors become InvalidUrl with
// their text kept. The repository queries use this when paths::repo_url refuses a name.
HfError HfError::from(const paths::PathError& error) {
  if (error.kind == paths::PathError::Kind::NoHome) return io("no home dir");
  return invalid_url(error.text);
}

// Puts the kind in front of the text, except for Other, whose text stands alone as the complete
// wording of a refusal. The return after the switch answers a kind value outside the listed ones.
std::string HfError::message() const {
  switch (kind) {
    case Kind::Http: return "http: " + text;
    case Kind::Io: return "io: " + text;
    case Kind::InvalidUrl: return "invalid url: " + text;
    case Kind::Other: return text;
  }
  return text;
}

// ---- the hub's address ------------------------------------------------------------

std::expected<HubConfig, HfError> hub_config() {
  // The environment is read again on each call and nothing is cached. A setting that is absent or
  // empty leaves the default address in place.
  std::string endpoint(kDefaultEndpoint);
  if (const char* set = std::getenv(kEndpointSetting); set && *set) endpoint = set;
  auto refused = [&] {
    return std::unexpected(HfError::invalid_url(fmt::format(
        "{} must be an https address of the hub without user name, query or fragment: {}", kEndpointSetting,
        endpoint)));
  };
  auto u = url::parse(endpoint);
  // Site and api are made by appending to this address, so a query or fragment would end up in the
  // middle of them, and a user name or password would be carried into the request addresses.
  if (!u || u->scheme != "https" || !u->host || u->host->empty() || !u->username.empty() ||
      !u->password.empty() || u->query || u->fragment || !u->can_take_segments())
    return refused();
  // The trailing slash has to go before "/api" is appended: a base path of "/mirror/" gives a site
  // ending in "/mirror" and an api ending in "/mirror/api".
  u->pop_if_empty();
  HubConfig config;
  config.site = u->href();
  if (config.site.ends_with('/')) config.site.pop_back();
  config.host = *u->host;
  config.api = config.site + "/api";
  if (const char* ca = std::getenv(kCaFileSetting); ca && *ca) config.ca_file = std::string(ca);
  return config;
}

// ---- refused requests -------------------------------------------------------------

std::string status_text(int status) {
  // Gives text such as "404 Not Found"; a status without a known phrase comes out as the number
  // alone.
  if (auto phrase = http::reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
  return std::to_string(status);
}

// Words a refused request for the user. 401 and 403 become an Other error with advice, naming the
// configured host or a fixed one when the configuration itself is invalid; other statuses become a
// plain Http error.
HfError status_error(std::string_view context, int status) {
  if (status == 401 || status == 403) {
    auto config = hub_config();
    std::string host = config ? config->host : std::string("huggingface.co");
    std::string text = fmt::format(
        "{}: HuggingFace refused access (HTTP {}); the repo may be gated or private. Accept its terms on {}, "
        "then add an access token",
        context, status, host);
    // The text so far ends in "add an access token", so this continues the sentence when a token
    // is already in use and evidently lacks access.
    if (token_source()) text += " that has access to it";
    return HfError::other(std::move(text));
  }
  return HfError::http(fmt::format("{}: HTTP {}", context, status_text(status)));
}

// ---- the token --------------------------------------------------------------------

namespace {

// The token set by the host program. Readers take the mutex shared and set_token takes it
// exclusively.
struct TokenCell {
  std::shared_mutex mutex;
  std::optional<SecretString> token;
};

TokenCell& cell() {
  static TokenCell* c = new TokenCell();  // outlives every task at exit
  return *c;
}

// Looks the variables up once, on the first call, and keeps the result for the life of the
// process, so later changes to the environment are not seen. The returned reference stays valid
// because the object is not deleted.
const std::optional<SecretString>& environment_token() {
  static const std::optional<SecretString>* token = [] {
    auto* out = new std::optional<SecretString>();
    // The first variable that is set and valid UTF-8 decides. If it holds only white space the
    // search still stops at the break, leaving no environment token; an unset or badly encoded one
    // passes the turn to the next name.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
      const char* value = std::getenv(name);
      if (!value) continue;
      std::string_view text(value);
      if (!utf8::valid(text)) continue;
      auto trimmed = trim(text);
      if (!trimmed.empty()) out->emplace(trimmed);
      break;
    }
    return out;
  }();
  return *token;
}

}  // namespace

std::string_view to_string(TokenSource source) {
  return source == TokenSource::Host ? "host" : "environment";
}

// Replaces the host's token. No value, or one that is blank after trimming, clears it, and the
// environment token applies again.
void set_token(std::optional<std::string_view> token) {
  std::optional<SecretString> next;
  if (token) {
    auto trimmed = trim(*token);
    if (!trimmed.empty()) next.emplace(trimmed);
  }
  // The new value is built before the lock is taken, so readers wait only for the move.
  std::unique_lock lock(cell().mutex);
  cell().token = std::move(next);
}

// Follows the same precedence as current_token: the host's token first, then the environment's.
std::optional<TokenSource> token_source() {
  {
    std::shared_lock lock(cell().mutex);
    if (cell().token) return TokenSource::Host;
  }
  if (environment_token()) return TokenSource::Environment;
  return std::nullopt;
}

std::optional<SecretString> env_token() { return environment_token(); }

// Returns a copy made under the shared lock, so a later set_token does not affect a request that
// already has its token.
std::optional<SecretString> current_token() {
  {
    std::shared_lock lock(cell().mutex);
    if (cell().token) return cell().token;
  }
  return environment_token();
}

// With no token available, a bearer already in the request is left as it was.
HubRequest with_auth(HubRequest request) {
  if (auto token = current_token()) request.bearer = std::move(*token);
  return request;
}

// The comparison is exact and the first match wins. hub_get stores names in lower case, so callers
// must ask for "link", not "Link". The view points into this response and must not outlive it.
std::optional<std::string_view> HubResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// ---- the token check --------------------------------------------------------------

std::expected<std::string, std::string> read_whoami_answer(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected("expected an object");
  auto it = parsed->find("name");
  if (it == parsed->end()) return std::unexpected("missing field `name`");
  if (!it->is_string()) return std::unexpected("`name` is not a string");
  return it->get<std::string>();
}

// Checks the token passed in, not the stored one, so a candidate can be tried before set_token.
// The argument is a view, so the caller's string must stay alive until the coroutine has copied it
// into the request.
rt::Task<std::expected<std::string, HfError>> whoami(std::string_view token) {
  auto config = hub_config();
  if (!config) co_return std::unexpected(config.error());
  HubRequest request;
  request.url = config->api + "/whoami-v2";
  request.bearer.emplace(trim(token));
  auto sent = hub_get(*config, std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) {
    // An error flagged as building arose before anything was sent, so it is not reported as a
    // failure to reach the hub.
    if (answer.error().building) co_return std::unexpected(HfError::http(answer.error().text));
    co_return std::unexpected(HfError::http("couldn't reach HuggingFace: " + answer.error().text));
  }
  if (answer->status == 401 || answer->status == 403)
    co_return std::unexpected(HfError::other("HuggingFace rejected this token"));
  if (answer->status != 200)
    co_return std::unexpected(HfError::http("token check: HTTP " + status_text(answer->status)));
  auto name = read_whoami_answer(answer->body);
  if (!name) co_return std::unexpected(HfError::http("token check parse: " + name.error()));
  co_return std::move(*name);
}

// ---- pasted addresses -------------------------------------------------------------

json::OrderedJson to_json(const HfUrlInfo& info) {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = info.kind == HfUrlInfo::Kind::Repo ? "repo" : "file";
  out["repo"] = info.repo;
  if (info.kind == HfUrlInfo::Kind::File) out["path"] = info.path;
  return out;
}

// Accepts either the short form "owner/name" or a full address on the configured host, and
// extracts names only; nothing is requested here.
std::expected<HfUrlInfo, HfError> parse_hf_url(std::string_view input) {
  auto as_received = [&] { return std::unexpected(HfError::invalid_url(std::string(input))); };
  std::string_view t = trim(input);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);

  auto slashes = std::count(t.begin(), t.end(), '/');
  // Trailing slashes are already gone, so "acme/tiny/" has one slash left and counts as the short
  // form, while "acme/tiny/x" goes on to the address parser.
  if (t.find("://") == std::string_view::npos && slashes == 1) {
    if (!paths::repo_parts(t)) return std::unexpected(HfError::invalid_url(std::string(t)));
    return HfUrlInfo{HfUrlInfo::Kind::Repo, std::string(t), {}};
  }

  auto u = url::parse(t);
  if (!u) return as_received();
  auto config = hub_config();
  if (!config) return std::unexpected(config.error());
  if ((u->scheme != "http" && u->scheme != "https") || !u->host || *u->host != config->host ||
      !u->username.empty() || !u->password.empty() || !u->can_take_segments())
    return as_received();

  std::string path;
  for (const auto& seg : u->path) path += "/" + seg;
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      // Decoding comes after splitting, so an encoded slash does not create an extra segment. The
      // loop runs to i == p.size() to collect the last segment, which has no slash after it.
      std::string decoded = url::percent_decode(p.substr(start, i - start));
      if (!utf8::valid(decoded)) return as_received();
      segments.push_back(std::move(decoded));
      start = i + 1;
    }
  }
  // An empty path still passes through the loop once and leaves one empty segment behind.
  if (p.empty()) segments.clear();
  if (segments.size() < 2) return as_received();

  std::string repo = segments[0] + "/" + segments[1];
  if (!paths::repo_parts(repo)) return std::unexpected(HfError::invalid_url(repo));
  // A file address has the form owner/name/resolve/revision/file, hence at least five segments.
  // With "acme/tiny/blob/main/q4/a.gguf" the file is "q4/a.gguf", joined from index 4 on; the
  // revision at index 3 is not kept. Other pages of a repository yield just the repository.
  if (segments.size() < 5 || (segments[2] != "resolve" && segments[2] != "blob"))
    return HfUrlInfo{HfUrlInfo::Kind::Repo, std::move(repo), {}};
  std::string file;
  for (size_t i = 4; i < segments.size(); ++i) {
    if (!paths::safe_component(segments[i])) return as_received();
    if (i > 4) file += '/';
    file += segments[i];
  }
  return HfUrlInfo{HfUrlInfo::Kind::File, std::move(repo), std::move(file)};
}

}  // namespace korvelith_core::hf
