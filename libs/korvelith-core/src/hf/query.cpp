// Read-only questions to the hub: repository search, GGUF builds of a model, a
// repository's GGUF files and whether it is gated.

#include <algorithm>
#include <set>

// g++ 12 pairs the coroutine frames of asio's parallel group with the wrong deallocation
// function in its analysis; asio allocates and frees them through the same recycler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "korvelith_core/hf.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/url.hpp"
#include "hf/hub_redirect.hpp"

namespace korvelith_core::hf {

namespace asio = boost::asio;

json::OrderedJson to_json(const HfRepo& repo) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = repo.id;
  out["author"] = repo.author;
  out["model_name"] = repo.model_name;
  out["downloads"] = repo.downloads;
  out["likes"] = repo.likes;
  // Absent values are written as explicit nulls, so the object has the same keys for each
  // repository.
  out["last_modified"] = repo.last_modified ? json::OrderedJson(*repo.last_modified) : nullptr;
  out["gated"] = repo.gated ? json::OrderedJson(*repo.gated) : nullptr;
  return out;
}

json::OrderedJson to_json(const HfFile& file) {
  json::OrderedJson out = json::OrderedJson::object();
  out["path"] = file.path;
  out["size_bytes"] = file.size_bytes;
  return out;
}

json::OrderedJson to_json(const HfRepoFiles& files) {
  json::OrderedJson out = json::OrderedJson::object();
  out["repo"] = files.repo;
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& f : files.files) list.push_back(to_json(f));
  out["files"] = std::move(list);
  return out;
}

// Only a non-empty string counts as a gating mode. A boolean, null or other value gives nullopt,
// the same as a repository without gating.
std::optional<std::string> gated_value(const json::Json& value) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
  return std::nullopt;
}

// ---- answer readers ---------------------------------------------------------------

namespace {

std::expected<json::Json, std::string> read_array(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_array()) return std::unexpected("expected an array");
  return std::move(*parsed);
}

// An optional member of the given kind (null counts as absent); a member of another
// kind makes the answer unreadable, recorded in `error`.
template <typename T>
std::optional<T> member(const json::Json& obj, const char* key, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // T selects the check: text for std::string, otherwise an unsigned 64-bit count. The first
  // mismatch is the one kept in `error`, so a caller can read several members and test once at the
  // end.
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
    if (error.empty()) error = fmt::format("invalid type for `{}`: expected a string", key);
  } else {
    // A signed integer is accepted when it is not negative: 5 passes, while -1 and 5.0 are
    // recorded as errors.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return it->get<std::uint64_t>();
    if (error.empty()) error = fmt::format("invalid type for `{}`: expected u64", key);
  }
  return std::nullopt;
}

}  // namespace

// Turns the search answer into rows in the hub's order. A member of the wrong type fails the whole
// answer, whereas an entry without a usable id is merely skipped.
std::expected<std::vector<HfRepo>, std::string> read_search_answer(std::string_view body) {
  auto array = read_array(body);
  if (!array) return std::unexpected(array.error());
  std::vector<HfRepo> rows;
  for (const auto& item : *array) {
    if (!item.is_object()) return std::unexpected("expected an object in the array");
    std::string error;
    auto id = member<std::string>(item, "id", error);
    auto downloads = member<std::uint64_t>(item, "downloads", error);
    auto likes = member<std::uint64_t>(item, "likes", error);
    auto modified = member<std::string>(item, "lastModified", error);
    if (!error.empty()) return std::unexpected(error);
    if (!id) continue;
    size_t slash = id->find('/');
    // An id without an owner cannot be split into author and model name, so it is left out.
    if (slash == std::string::npos) continue;
    HfRepo row;
    row.id = std::move(*id);
    // The id has been moved into the row, so both parts are cut from row.id; the slash position
    // still holds. "acme/tiny-GGUF" gives "acme" and "tiny-GGUF".
    row.author = row.id.substr(0, slash);
    row.model_name = row.id.substr(slash + 1);
    row.downloads = downloads.value_or(0);
    row.likes = likes.value_or(0);
    row.last_modified = std::move(modified);
    if (auto g = item.find("gated"); g != item.end()) row.gated = gated_value(*g);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps the GGUF files of one page of the tree. Each entry must have a path, directories included,
// or the page counts as unreadable.
std::expected<std::vector<HfFile>, std::string> read_tree_answer(std::string_view body) {
  auto array = read_array(body);
  if (!array) return std::unexpected(array.error());
  std::vector<HfFile> files;
  for (const auto& item : *array) {
    if (!item.is_object()) return std::unexpected("expected an object in the array");
    std::string error;
    auto type = member<std::string>(item, "type", error);
    auto path = member<std::string>(item, "path", error);
    auto size = member<std::uint64_t>(item, "size", error);
    if (!error.empty()) return std::unexpected(error);
    if (!path) return std::unexpected("missing field `path`");
    // A missing type compares unequal to "file", so such an entry is skipped too. The suffix test
    // is case-sensitive.
    if (type != "file" || !path->ends_with(".gguf")) continue;
    // A file listed without a size is reported as 0 bytes.
    files.push_back(HfFile{std::move(*path), size.value_or(0)});
  }
  return files;
}

// The outer expected tells whether the answer could be read, the inner optional whether a mode is
// set. A missing `gated` member is therefore a success with no value.
std::expected<std::optional<std::string>, std::string> read_gated_answer(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected("expected an object");
  auto it = parsed->find("gated");
  if (it == parsed->end()) return std::optional<std::string>{};
  return gated_value(*it);
}

// Finds the address of the next page. Each pass takes one "<address>" and the parameters up to the
// following "<"; with prev listed first, that pass finds no match and the second returns the next
// address. An unclosed bracket ends the search with no result.
std::optional<std::string> next_link(std::string_view header) {
  // Link: <https://…?cursor=…>; rel="next", <…>; rel="prev"
  size_t pos = 0;
  while (pos < header.size()) {
    size_t open = header.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    size_t end = header.find('<', close);
    // For the last link `end` is npos, which as a length takes the rest of the header.
    std::string_view params = header.substr(close + 1, end == std::string_view::npos ? end : end - close - 1);
    std::string lowered(params);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // Lower case and no spaces let `Rel = "Next"` match as well. Only this copy is changed; the
    // address is cut from the original header, since its case matters.
    lowered.erase(std::remove(lowered.begin(), lowered.end(), ' '), lowered.end());
    if (lowered.find("rel=\"next\"") != std::string::npos || lowered.find("rel=next") != std::string::npos)
      return std::string(header.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return std::nullopt;
}

// ---- requests ---------------------------------------------------------------------

namespace {

// One successful answer: its body and, for paged answers, the address of the following page.
struct Fetched {
  std::string body;
  std::optional<std::string> next;
};

// One GET through with_auth with the failures worded for `label`.
rt::Task<std::expected<Fetched, HfError>> get_answer(HubConfig config, std::string address, std::string label) {
  HubRequest request = with_auth(HubRequest{std::move(address), std::nullopt});
  // hub_get takes the configuration by reference. This coroutine holds its own copy as a
  // parameter, which lives until the awaited call is done.
  auto sent = hub_get(config, std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) {
    // Errors from building the request are passed on without the label, as they do not concern
    // this particular question.
    if (answer.error().building) co_return std::unexpected(HfError::http(answer.error().text));
    co_return std::unexpected(HfError::http(label + ": " + answer.error().text));
  }
  // Any 2xx status counts as success; the rest, including a redirect that came without a Location,
  // goes to status_error.
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(status_error(label, answer->status));
  Fetched out{std::move(answer->body), std::nullopt};
  if (auto link = answer->header("link")) out.next = next_link(*link);
  co_return out;
}

// Asks for the members that read_search_answer reads besides the id. fetch_repos adds these pairs
// to each search.
const QueryPairs kExpand = {
    {"expand[]", "downloads"}, {"expand[]", "likes"}, {"expand[]", "lastModified"}, {"expand[]", "gated"}};

template <typename T>
rt::Task<std::vector<T>> join_all(std::vector<rt::Task<T>> tasks) {
  // Runs the tasks concurrently on the caller's executor and returns their results in the order of
  // the input, whichever finishes first. An empty list is answered here, without forming a group;
  // gated_all can pass one.
  if (tasks.empty()) co_return std::vector<T>{};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // With the deferred token co_spawn only describes the operation; the tasks start when the group
  // is launched by the wait below.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // `order` holds the order of completion and is not used; `values` is indexed like the input.
  auto [order, errors, values] = co_await std::move(waiting);
  // wait_for_all lets each task finish before this point, so an exception does not abandon the
  // others. The first one in input order is rethrown.
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(values);
}

}  // namespace

// Runs one model search. The label prefixes transport, status and parse failures, so the caller
// can tell which question went wrong. Both parameters are taken by value because the coroutine may
// run after the caller's variables are gone.
rt::Task<std::expected<std::vector<HfRepo>, HfError>> fetch_repos(QueryPairs query, std::string label) {
  auto config = hub_config();
  if (!config) co_return std::unexpected(config.error());
  auto address = url::parse(config->api + "/models");
  if (!address) co_return std::unexpected(HfError::invalid_url(address.error()));
  query.insert(query.end(), kExpand.begin(), kExpand.end());
  url::append_query_pairs(*address, query);
  auto fetching = get_answer(*config, address->href(), label);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  auto rows = read_search_answer(fetched->body);
  if (!rows) co_return std::unexpected(HfError::http(label + " parse: " + rows.error()));
  co_return std::move(*rows);
}

// Gives two searches that complement each other: GGUF repositories of the same owner matching the
// model's name, and GGUF repositories from anyone tagged as quantized from this one. Each asks for
// 10 rows, which together fit the limit of 20 in merge_builds.
std::pair<QueryPairs, QueryPairs> builds_queries(std::string_view owner, std::string_view name,
                                                 std::string_view repo) {
  QueryPairs same = {{"author", std::string(owner)},
                     {"search", std::string(name)},
                     {"filter", "gguf"},
                     {"sort", "downloads"},
                     {"limit", "10"}};
  QueryPairs derived = {{"filter", "base_model:quantized:" + std::string(repo)},
                        {"filter", "gguf"},
                        {"sort", "downloads"},
                        {"limit", "10"}};
  return {std::move(same), std::move(derived)};
}

// Joins both lists, same-name rows first, without sorting again, so download order holds within
// each part but not across them. A failed search contributes nothing. The arguments are taken by
// value so that their rows can be moved out.
std::vector<HfRepo> merge_builds(std::expected<std::vector<HfRepo>, HfError> same_name,
                                 std::expected<std::vector<HfRepo>, HfError> derived, std::string_view repo) {
  std::vector<HfRepo> out;
  std::set<std::string> seen;
  for (auto* list : {&same_name, &derived}) {
    if (!*list) continue;
    for (auto& row : **list) {
      // Skips the model itself and repeats: with lists [X, Y] and [Y, Z] the result is X, Y, Z.
      // The set receives a copy of the id, so moving the row afterwards does not disturb it.
      if (row.id == repo || !seen.insert(row.id).second) continue;
      out.push_back(std::move(row));
      if (out.size() == 20) return out;
    }
  }
  return out;
}

// Looks for GGUF builds of the model `repo`, running both searches at the same time.
rt::Task<std::expected<std::vector<HfRepo>, HfError>> gguf_builds(std::string repo) {
  size_t slash = repo.find('/');
  std::string owner = slash == std::string::npos ? repo : repo.substr(0, slash);
  std::string name = slash == std::string::npos ? std::string() : repo.substr(slash + 1);
  // Both halves are checked before they go into queries. Without a slash `name` is empty and the
  // address is refused.
  if (slash == std::string::npos || !paths::safe_component(owner) || !paths::safe_component(name))
    co_return std::unexpected(HfError::invalid_url(repo));
  auto [same, derived] = builds_queries(owner, name, repo);
  std::vector<rt::Task<std::expected<std::vector<HfRepo>, HfError>>> searches;
  searches.push_back(fetch_repos(std::move(same), "builds"));
  searches.push_back(fetch_repos(std::move(derived), "builds"));
  auto joining = join_all(std::move(searches));
  auto results = co_await std::move(joining);
  // One failed search is tolerated and the other's rows are returned. Only when both fail is there
  // an error, and it is the first one's.
  if (!results[0] && !results[1]) co_return std::unexpected(results[0].error());
  co_return merge_builds(std::move(results[0]), std::move(results[1]), repo);
}

// Collects the GGUF files of the main branch over as many pages as the hub names. A failure on any
// page discards what was gathered, so a caller does not mistake a partial list for the whole.
rt::Task<std::expected<HfRepoFiles, HfError>> list_files(std::string repo) {
  auto config = hub_config();
  if (!config) co_return std::unexpected(config.error());
  const std::vector<std::string> segments = {"tree", "main"};
  auto address = paths::repo_url(config->api + "/models", repo, segments);
  if (!address) co_return std::unexpected(HfError::from(address.error()));
  // Parsed just to have an origin to compare the following pages with.
  auto api = url::parse(config->api);
  if (!api) co_return std::unexpected(HfError::invalid_url(api.error()));

  // A large repository's tree comes in pages, each naming the next in its Link header.
  // Every page stays on the hub's own origin, so the token never goes elsewhere.
  constexpr int kMaxPages = 100;
  std::vector<HfFile> files;
  std::string next = *address + "?recursive=true";
  for (int page = 0;; ++page) {
    // Tested before the fetch: pages 0 to 99 are read, and a link to a further page ends in this
    // error. This also stops a chain of links that leads back to itself.
    if (page == kMaxPages) co_return std::unexpected(HfError::http("list: too many pages in the file tree"));
    auto fetching = get_answer(*config, next, "list");
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());
    auto entries = read_tree_answer(fetched->body);
    if (!entries) co_return std::unexpected(HfError::http("list parse: " + entries.error()));
    files.insert(files.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
    if (!fetched->next) break;
    auto following = url::parse(*fetched->next);
    // hub_get would merely withhold the token from a foreign address and still send the request;
    // here the request is not made at all.
    if (!following || !detail::same_origin(*following, *api))
      co_return std::unexpected(HfError::http("list: the next page of the file tree is not on the hub"));
    next = following->href();
  }
  // Orders by byte value across all pages, so "B.gguf" comes before "a.gguf". Equal paths keep the
  // order in which they arrived.
  std::stable_sort(files.begin(), files.end(), [](const HfFile& a, const HfFile& b) { return a.path < b.path; });
  co_return HfRepoFiles{std::move(repo), std::move(files)};
}

// Asks for the gating mode of one repository. Success without a value means that no mode was
// reported, which is different from an error.
rt::Task<std::expected<std::optional<std::string>, HfError>> gated(std::string repo) {
  auto config = hub_config();
  if (!config) co_return std::unexpected(config.error());
  auto address = paths::repo_url(config->api + "/models", repo);
  if (!address) co_return std::unexpected(HfError::from(address.error()));
  auto u = url::parse(*address);
  if (!u) co_return std::unexpected(HfError::invalid_url(u.error()));
  const QueryPairs pairs = {{"expand[]", "gated"}};
  url::append_query_pairs(*u, pairs);
  auto fetching = get_answer(*config, u->href(), "gated");
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  auto mode = read_gated_answer(fetched->body);
  if (!mode) co_return std::unexpected(HfError::http("gated parse: " + mode.error()));
  co_return std::move(*mode);
}

// Checks several repositories concurrently. Those whose check fails are left out of the result, so
// an absent name means unknown, while a name with an empty mode was checked and reported none.
rt::Task<GatedModes> gated_all(std::vector<std::string> repos) {
  // The cut comes before duplicates are removed, so repeated names use up part of the limit.
  if (repos.size() > kMaxGatedRepos) repos.resize(kMaxGatedRepos);
  std::set<std::string> unique;
  // Keeps the first occurrence of each name in its original order. The set is captured by
  // reference, so copies of the predicate share it.
  std::erase_if(repos, [&](const std::string& r) { return !unique.insert(r).second; });
  std::vector<rt::Task<std::expected<std::optional<std::string>, HfError>>> checks;
  for (const auto& r : repos) checks.push_back(gated(r));
  auto joining = join_all(std::move(checks));
  auto results = co_await std::move(joining);
  GatedModes out;
  // results[i] belongs to repos[i], so `repos` must not be changed between creating the checks and
  // this loop.
  for (size_t i = 0; i < repos.size(); ++i)
    if (results[i]) out.emplace_back(repos[i], std::move(*results[i]));
  co_return out;
}

}  // namespace korvelith_core::hf
