// The hub commands: the access token and the model browser's questions.

#include "korvelith_lib/models/hf.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "korvelith_core/channel.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "hf_json.hpp"

namespace korvelith_lib::hf {

namespace rt = korvelith_core::rt;
namespace core = korvelith_core::hf;
using korvelith_core::SecretString;
using ipc::Json;

namespace {

// Names the log category of each line this code writes about reading the saved token.
constexpr std::string_view kLog = "korvelith.hf";
constexpr std::string_view kTokenName = "token";
constexpr std::string_view kNotAToken = "That doesn't look like a HuggingFace access token";
// Counted in bytes, not characters, and inclusive: 1024 bytes pass, 1025 are refused.
constexpr std::size_t kMaxTokenBytes = 1024;

// Turns true once and is not reset here. It says that the read has ended, not that a token was
// found.
std::atomic<bool> token_loaded{false};
std::mutex token_mutex;
// The one pending load, closed when it is done; every waiter awaits it on the runtime.
std::optional<korvelith_core::Channel<bool>> token_done;

// Runs on the thread that ensure_token_loaded starts. A keyring error or an exception is only
// logged, and the flag is still set at the end, so a failed read counts as loaded: the commands go
// on without a saved token and the read is not tried again.
void load_saved_token() {
  try {
    auto saved = secrets::operate_blocking(secrets::Namespace::Huggingface, kTokenName, secrets::Get{});
    if (!saved) {
      korvelith_core::log::line(kLog, "couldn't read the saved token: " + saved.error().message);
    } else if (*saved) {
      core::set_token(std::string_view(**saved));
      // Wiped only now, because set_token reads the text through a view of this same string.
      korvelith_core::secure_zero(**saved);
    }
  } catch (const std::exception& e) {
    korvelith_core::log::line(kLog, std::string("token read task: ") + e.what());
  }
  // The release pairs with the acquire in ensure_token_loaded: whoever sees true also sees what
  // this thread wrote before it.
  token_loaded.store(true, std::memory_order_release);
}

// ---- the token ------------------------------------------------------------------

rt::Task<Json> hf_token_status(ipc::Call&) {
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  Json out = Json::object();
  auto source = core::token_source();
  out["source"] = source ? Json(std::string(core::to_string(*source))) : Json(nullptr);
  co_return out;
}

// Checks the token with the hub, stores it, and only then uses it. Any failure on the way leaves
// the token in use as it was. On success the page gets what whoami answered.
rt::Task<std::expected<std::string, std::string>> hf_token_set(ipc::Call& call, std::string token) {
  SecretString held(core::trim(token));
  korvelith_core::secure_zero(token);
  // The token was handed in by value, so the call still holds a copy of its own that has to be
  // wiped separately.
  ipc::wipe_argument(call, "token");
  if (!plausible_token(held.view())) co_return std::unexpected(std::string(kNotAToken));

  // Waits for the saved token first. Otherwise a slow keyring read could end after this command
  // and put the old token over the new one.
  auto loading = ensure_token_loaded();
  co_await std::move(loading);

  // The view points into held, which lives in the coroutine's frame and so outlasts the wait.
  auto checking = core::whoami(held.view());
  auto account = co_await std::move(checking);
  if (!account) co_return std::unexpected(account.error().message());

  // Passed without a move, since held is read once more below.
  secrets::Operation op = secrets::Set{held};
  auto saving = secrets::operate(secrets::Namespace::Huggingface, std::string(kTokenName), std::move(op));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error().message);

  core::set_token(held.view());
  co_return std::move(*account);
}

// The stored token goes first and the one in memory second: if the keyring refuses the deletion,
// the session keeps its token and the page gets the error.
rt::Task<std::expected<void, std::string>> hf_token_clear(ipc::Call&) {
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  secrets::Operation op = secrets::Delete{};
  auto deleting = secrets::operate(secrets::Namespace::Huggingface, std::string(kTokenName), std::move(op));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(deleted.error().message);
  core::set_token(std::nullopt);
  co_return std::expected<void, std::string>();
}

// ---- the model browser ----------------------------------------------------------

rt::Task<std::expected<Json, std::string>> hf_list_files(ipc::Call&, std::string repo) {
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  auto listing = core::list_files(std::move(repo));
  auto files = co_await std::move(listing);
  if (!files) co_return std::unexpected(files.error().message());
  co_return json_of(*files);
}

rt::Task<std::expected<Json, std::string>> hf_gguf_builds(ipc::Call&, std::string repo) {
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  auto searching = core::gguf_builds(std::move(repo));
  auto rows = co_await std::move(searching);
  if (!rows) co_return std::unexpected(rows.error().message());
  co_return json_list(*rows);
}

rt::Task<std::expected<Json, std::string>> hf_search(ipc::Call&, std::string query) {
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  std::string trimmed(core::trim(query));
  // A query of nothing but blanks answers an empty list without asking the hub.
  if (trimmed.empty()) co_return Json::array();
  core::QueryPairs pairs = {{"search", trimmed}, {"filter", "gguf"}, {"limit", "30"}};
  auto searching = core::fetch_repos(std::move(pairs), "search");
  auto rows = co_await std::move(searching);
  if (!rows) co_return std::unexpected(rows.error().message());
  co_return json_list(*rows);
}

rt::Task<Json> hf_gated(ipc::Call&, std::vector<std::string> repos) {
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  auto checking = core::gated_all(std::move(repos));
  auto modes = co_await std::move(checking);
  Json out = Json::object();
  // A repo without a known mode stays in the answer as null, so the page can tell it from one that
  // is missing.
  for (auto& [id, mode] : modes) out[id] = mode ? Json(*mode) : Json(nullptr);
  co_return out;
}

// Works on the text of the address alone, so it neither waits for the token nor needs to be a
// task.
std::expected<Json, std::string> hf_parse_url(ipc::Call&, std::string url) {
  auto info = core::parse_hf_url(url);
  if (!info) return std::unexpected(info.error().message());
  return json_of(*info);
}

std::expected<std::string, std::string> hf_models_root(ipc::Call&) {
  auto root = korvelith_core::paths::models_root();
  if (!root) return std::unexpected(core::HfError::from(root.error()).message());
  // A native path need not be valid UTF-8, while the reply has to be text.
  return korvelith_core::utf8::lossy(root->native());
}

}  // namespace

// Walks the token one code point at a time and refuses control characters and spaces anywhere in
// it. The UTF-8 check must come first: the loop below trusts each lead byte and reads the bytes
// after it without a bounds check.
bool plausible_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes || !korvelith_core::utf8::valid(token)) return false;
  for (size_t i = 0; i < token.size();) {
    auto c = static_cast<unsigned char>(token[i]);
    // The lead byte gives the length: 0x41 is one byte, 0xC2 (110 in its top three bits) two, 0xE2
    // (1110 in its top four) three, and what remains four.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each following byte adds six bits. For 0xC2 0x85, cp starts as 0x02 and becomes 0x02 << 6 |
    // 0x05 = 0x85, a control character that the next line refuses.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3F);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || core::is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

// The first caller starts the read and every caller, the first included, waits for the channel to
// close. Later calls return at once through the flag.
rt::Task<void> ensure_token_loaded() {
  if (token_loaded.load(std::memory_order_acquire)) co_return;
  std::optional<korvelith_core::Channel<bool>> done;
  bool first = false;
  {
    // The lock covers only the choice of the first caller and the copy of the channel. It is
    // released before the wait, as a mutex must not be held across a suspension that may resume on
    // another thread.
    std::lock_guard lock(token_mutex);
    if (!token_done) {
      token_done.emplace(1);
      first = true;
    }
    done = *token_done;
  }
  if (first) {
    // On a thread of its own: the keyring may take its time (or never answer while it
    // asks the owner for a password), and must hold neither the runtime's threads nor
    // the blocking pool's meanwhile.
    std::thread([done = *done]() mutable {
      // The flag is set inside this call, before the close, so a woken waiter finds it true.
      load_saved_token();
      done.close();
    }).detach();
  }
  // Nothing is ever sent: recv ends because the channel closes, also for a caller that arrives
  // after the close.
  auto closed = done->recv();
  co_await std::move(closed);
}

void install_hf_commands(ipc::Dispatcher& d, AppState&) {
  d.handle("hf_token_status", hf_token_status);
  d.handle("hf_token_set", hf_token_set, ipc::arg<std::string>("token"));
  d.handle("hf_token_clear", hf_token_clear);
  d.handle("hf_list_files", hf_list_files, ipc::arg<std::string>("repo"));
  d.handle("hf_gguf_builds", hf_gguf_builds, ipc::arg<std::string>("repo"));
  d.handle("hf_search", hf_search, ipc::arg<std::string>("query"));
  d.handle("hf_gated", hf_gated, ipc::arg<std::vector<std::string>>("repos"));
  d.handle("hf_parse_url", hf_parse_url, ipc::arg<std::string>("url"));
  d.handle("hf_models_root", hf_models_root);
}

}  // namespace korvelith_lib::hf
