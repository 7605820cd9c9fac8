/*
 * Takes HTTP requests meant for a language model, makes sure a llama-server process is running for
 * the model, and proxies the request to its port. On the model routes the body is scanned or
 * parsed, the daemon's own settings are taken out, the model is resolved and checked against the
 * slot, and the body goes on with the model's public id in it. Starting goes through one coroutine
 * that takes the slot's start lock, may unload idle models in other slots to retry, and hands back
 * the port with the lock and an in-flight mark. The caller releases the lock before forwarding,
 * while the mark travels with the proxied answer. Error texts and model names pass through helpers
 * that cut the models folder out of paths.
 */
#include "korvelithd/chat.hpp"

#include <korvelith_core/log.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_core/utf8.hpp>

#include <charconv>
#include <filesystem>
#include <fmt/format.h>

#include "korvelithd/proxy.hpp"
#include "korvelithd/resolve.hpp"
#include "korvelithd/routes.hpp"

namespace korvelithd::routes {

// An empty result means the request may go on. The handlers below ask this before they read the
// body or touch a slot, so a paused daemon answers 503 without starting anything.
std::optional<http::Response> paused_response() {
  if (!korvelith_core::power::inference_paused()) return std::nullopt;
  auto r = api_error(http::Status::service_unavailable, korvelith_core::power::PAUSED_TEXT, "inference_paused");
  r.message.set("retry-after", "60");
  return r;
}

}  // namespace korvelithd::routes

namespace korvelithd::chat {

namespace rt = korvelith_core::rt;
namespace json = korvelith_core::json;
using korvelith_core::catalog::ModelInfo;
using state::Slot;

namespace {

// A running model's path as callers of the served API see it: relative to the models
// folder, never the owner's home; the file name alone for one elsewhere.
std::string shown_path(const state::AppState& state, std::string_view path) {
  // With the models folder at /m, /m/a/b.gguf becomes a/b.gguf, while /other/b.gguf becomes
  // b.gguf. If the folder can't be canonicalized the file name alone is used too, so a failure
  // here shows less of the path, not more.
  const std::filesystem::path file(path);
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(state.models_dir, ec);
  if (!ec && korvelith_core::catalog::path_within(file, root)) return file.lexically_relative(root).string();
  return file.filename().string();
}

// A start failure as callers see it: the server's own words name the model files by their
// absolute paths, which become relative to the models folder.
std::string shown_failure(const state::AppState& state, std::string text) {
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(state.models_dir, ec);
  // The folder is tried as configured and in canonical form, because the two differ when a symlink
  // is involved and the text may hold either.
  for (const auto& prefix : {state.models_dir.string(), ec ? std::string() : root.string()}) {
    // An empty prefix would turn into "/" below and strip each slash from the message.
    if (prefix.empty()) continue;
    // The trailing slash keeps a sibling folder intact: /m/ does not match inside /m-old/x.gguf.
    const std::string folder = prefix.ends_with('/') ? prefix : prefix + "/";
    // The search resumes at the same position, since erasing moves the rest of the text there:
    // "open /m/a.gguf" becomes "open a.gguf".
    for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) text.erase(at, folder.size());
  }
  return text;
}

// Request bodies nest no deeper than this.
constexpr json::Limits kBodyLimits{127};

// The view points into the message, so it is good only while that header field stays in place.
// When a name is repeated, the first field counts.
std::optional<std::string_view> first_header(const http::Message& message, std::string_view name) {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message.end()) return std::nullopt;
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

// Tab and 0x20 to 0x7e pass; DEL and bytes from 0x80 up, and so UTF-8 beyond ASCII, do not. Empty
// text passes and is left to the parsers to turn down.
bool printable(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// One leading plus is accepted, so "+4096" gives 4096, while "+", "-1", "++1" and " 4096" give
// nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the plus is removed, so that a lone "+" is caught here as well.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The digits are already checked, so what is left to fail is the range: 4294967295 passes and
  // 4294967296 is refused instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string trim(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return std::string(text);
}



}  // namespace

// Case and surrounding whitespace don't matter: " ON " gives On. An unknown word gives the same
// empty result as no setting, so it raises no error for the caller.
std::optional<config::FlashAttn> parse_flash_attn(std::string_view text) {
  auto t = korvelith_core::utf8::ascii_lower(trim(text));
  if (t == "1" || t == "on" || t == "true") return config::FlashAttn::On;
  if (t == "0" || t == "off" || t == "false") return config::FlashAttn::Off;
  if (t == "auto") return config::FlashAttn::Auto;
  return std::nullopt;
}

// Changes the body: the "korvelith" member is removed, even when it is not an object, so it isn't
// forwarded. Headers are read after the body and win, so n_ctx 4096 in the body with a header of
// 8192 gives 8192. A null body, which is what a scanned request passes in, leaves just the
// headers.
config::RequestOverrides extract_overrides(json::Json& body, const http::Message& headers) {
  config::RequestOverrides out;
  if (body.is_object()) {
    auto it = body.find("korvelith");
    if (it != body.end()) {
      // Moved out before the erase, which destroys the element and invalidates the iterator.
      json::Json own = std::move(*it);
      body.erase(it);
      if (own.is_object()) {
        // Only an integer that fits the launch setting counts, as for the header.
        if (auto n = own.find("n_ctx"); n != own.end()) {
          // The range is tested before the cast, so 4294967296 is ignored rather than cut down to
          // 0. The second branch takes integers stored as signed, and drops negative ones.
          if (n->is_number_unsigned() && n->get<std::uint64_t>() <= UINT32_MAX)
            out.n_ctx = static_cast<std::uint32_t>(n->get<std::uint64_t>());
          else if (n->is_number_integer() && !n->is_number_unsigned() && n->get<std::int64_t>() >= 0 &&
                   n->get<std::int64_t>() <= UINT32_MAX)
            out.n_ctx = static_cast<std::uint32_t>(n->get<std::int64_t>());
        }
        if (auto f = own.find("flash_attn"); f != own.end() && f->is_string())
          out.flash_attn = parse_flash_attn(f->get<std::string>());
      }
    }
  }
  // A header that doesn't parse as a number leaves the value from the body standing.
  if (auto v = first_header(headers, "x-korvelith-n-ctx"); v && printable(*v))
    if (auto n = parse_u32(*v)) out.n_ctx = n;
  if (auto v = first_header(headers, "x-korvelith-flash-attn"); v && printable(*v))
    out.flash_attn = parse_flash_attn(*v);
  return out;
}

// An empty result means the model fits the slot. Transcription is settled first, so a speech model
// sent to chat or embeddings is told about the transcription route. The embedding flag is compared
// with true and with false separately, so a value equal to neither is let through on both routes.
std::optional<http::Response> refuse_slot(const ModelInfo& model, Slot slot, std::string_view public_id) {
  auto refuse = [](std::string_view code, std::string message) {
    return routes::api_error(http::Status::bad_request, message, code);
  };
  if (slot != Slot::Transcription && model.is_transcription)
    return refuse("not_a_chat_model",
                  fmt::format("'{}' is a speech recognition model; it answers /v1/audio/transcriptions", public_id));
  if (slot == Slot::Transcription && !model.is_transcription)
    return refuse("not_a_transcription_model", fmt::format("'{}' is not a speech recognition model", public_id));
  if (slot == Slot::Chat && model.is_embedding == true)
    return refuse("not_a_chat_model",
                  fmt::format("'{}' is an embedding model; it answers /v1/embeddings, not chat", public_id));
  if (slot == Slot::Embeddings && model.is_embedding == false)
    return refuse("not_an_embedding_model", fmt::format("'{}' is a chat model, not an embedding model", public_id));
  return std::nullopt;
}

// A model in use gives 409 and a busy one 503, both with a retry-after of 5 seconds because
// waiting can help. Other failures give 500 without that header.
http::Response load_error_response(std::string_view public_id, const state::LoadError& error) {
  auto message = fmt::format("could not start llama-server for '{}': {}", public_id, error.text());
  if (error.is_in_use()) {
    auto r = routes::api_error(http::Status::conflict, message, "model_in_use");
    r.message.set("retry-after", "5");
    return r;
  }
  if (!error.is_busy()) return routes::api_error(http::Status::internal_server_error, message, "load_failed");
  auto r = routes::api_error(http::Status::service_unavailable, message, "model_busy");
  r.message.set("retry-after", "5");
  return r;
}

// A model not known to be an embedding model goes to the chat slot. The slot chosen here is one
// that refuse_slot accepts for the same model, so catch_all starts the model without calling it.
Slot slot_for(const ModelInfo& model) {
  if (model.is_transcription) return Slot::Transcription;
  return model.is_embedding == true ? Slot::Embeddings : Slot::Chat;
}

// On success the caller owns the start lock and the mark inside Running, and should release the
// lock once it has the port, or other starts on the slot keep waiting. The arguments are taken by
// value because the coroutine uses them after it suspends. A first failure may lead to one retry,
// after models in other slots are unloaded.
rt::Task<std::expected<Running, state::LoadError>> ensure_running(std::shared_ptr<state::AppState> state,
                                                                  ModelInfo model,
                                                                  korvelith_core::llama::LaunchParams params,
                                                                  Slot slot) {
  // Held through the start: a slot that is loading counts as busy.
  state::InFlight mark = state->begin_request(slot);
  // A free lock is taken at once, without a turn of the scheduler.
  korvelith_core::AsyncMutex::Guard start;
  if (auto free = state->start_lock(slot).try_acquire()) {
    start = std::move(*free);
  } else {
    auto locking = state->start_lock(slot).acquire();
    start = co_await std::move(locking);
  }
  auto server = state->supervisor(slot);
  if (!server) co_return std::unexpected(state::LoadError::other(server.error()));
  // A start with other settings ends the running process, and with it every answer it
  // is streaming, for whichever caller: the server counts them.
  if (auto running = (*server)->loaded_model(); running && (*server)->answers() > 0 &&
                                                 !(*server)->warm_port(korvelith_core::llama::canonicalize(model.path), params))
    co_return std::unexpected(state::LoadError::in_use(shown_path(*state, *running), slot));
  auto starting = (*server)->ensure_running(model.path, params);
  auto port = co_await std::move(starting);
  if (port) {
    // Set while the start lock is still held, before the guard passes to the caller.
    mark.serving();
    Running running{std::move(start), std::move(mark), *port};
    co_return running;
  }
  std::string failure = port.error();
  // Unloading other models would not cure a pause or a cancellation, so these return before any
  // slot is touched. They are recognized by their wording alone: if that text changes where it is
  // produced, such failures fall through to the eviction below.
  if (failure.find(korvelith_core::power::PAUSED_TEXT) != std::string::npos ||
      failure.find("cancelled") != std::string::npos)
    co_return std::unexpected(state::LoadError::other(shown_failure(*state, failure)));

  struct Resident {
    Slot slot;
    std::string model;
  };
  // Models held by the other slots, which may be taking the memory this start needs. This slot is
  // skipped, as its own server is the one that just failed.
  std::vector<Resident> residents;
  for (Slot other : {Slot::Chat, Slot::Embeddings, Slot::Transcription}) {
    if (other == slot) continue;
    std::shared_ptr<state::LlamaServer> holder;
    if (other == Slot::Chat) holder = state->chat;
    if (other == Slot::Embeddings && state->embed) holder = state->embed->current();
    if (other == Slot::Transcription) holder = state->transcription;
    // A slot may have no server object yet, the embeddings slot in particular.
    if (!holder) continue;
    if (auto in_use = holder->model_in_use()) residents.push_back(Resident{other, *in_use});
  }
  // With nothing to unload, a retry would meet the same conditions, so the first failure is final.
  if (residents.empty()) co_return std::unexpected(state::LoadError::other(shown_failure(*state, failure)));
  // Each resident is checked before the next loop unloads any. In a single loop, an idle first
  // model could be thrown out and the start still be given up because the second one is busy.
  for (const auto& r : residents) {
    // Requests on the embeddings slot are short and the app starts that server again itself.
    if (r.slot == Slot::Embeddings || state->in_flight(r.slot) == 0) continue;
    korvelith_core::log::line("korvelithd",
                              fmt::format("{} failed to load with {} resident and busy on the {} slot; not evicting it ({})",
                                          model.path, r.model, state::label(r.slot), failure));
    co_return std::unexpected(state::LoadError::busy(shown_path(*state, r.model), shown_failure(*state, failure), r.slot));
  }
  // Reached only when no chat or transcription resident has a request in flight.
  for (const auto& r : residents) {
    korvelith_core::log::line("korvelithd", fmt::format("{} failed to load with {} resident on the {} slot; unloading it ({})",
                                                        model.path, r.model, state::label(r.slot), failure));
    state->shutdown_slot(r.slot);
  }
  korvelith_core::log::line("korvelithd", fmt::format("trying {} once more", model.path));
  // The start lock is still held from the first attempt, so no other start on this slot gets in
  // between. A second failure is reported with its own text and evicts nothing more.
  auto retrying = (*server)->ensure_running(model.path, params);
  auto again = co_await std::move(retrying);
  if (!again) co_return std::unexpected(state::LoadError::other(shown_failure(*state, again.error())));
  mark.serving();
  Running running{std::move(start), std::move(mark), *again};
  co_return running;
}

// The request is held by reference across suspensions, so it must outlive the returned task; the
// same goes for the other handlers here.
rt::Task<http::Response> chat_endpoint(http::Request& request) {
  auto handling = model_endpoint(request, Slot::Chat);
  co_return co_await std::move(handling);
}

rt::Task<http::Response> embeddings_endpoint(http::Request& request) {
  auto handling = model_endpoint(request, Slot::Embeddings);
  co_return co_await std::move(handling);
}

rt::Task<http::Response> model_endpoint(http::Request& request, Slot slot) {
  if (auto paused = routes::paused_response()) co_return std::move(*paused);
  auto state = request.state;
  // A body that one pass vouches for, naming its model by a string and holding none of the
  // daemon's own settings, is passed on as it came with only that name changed; any other
  // is parsed and written afresh.
  const std::string_view text = request.message.body();
  std::optional<proxy::BodyScan> scan = proxy::scan_request_body(text);
  // Dropping the scan sends the body through the parser, where extract_overrides can read the
  // settings and remove them.
  if (scan && scan->own_settings) scan.reset();
  // Stays null when the scan is kept, so the is_object tests below are false and the scan's values
  // are used.
  json::Json body;
  if (!scan) {
    auto parsed = json::parse(text, kBodyLimits);
    if (!parsed)
      co_return routes::api_error(http::Status::bad_request, "invalid JSON body: " + parsed.error().message, "invalid_body");
    body = std::move(*parsed);
  }
  auto overrides = extract_overrides(body, request.message);

  // The name comes from the scan or from a string "model" in the parsed body, then from the
  // daemon's default. A "model" that is not a string counts as absent.
  std::optional<std::string> requested;
  if (scan) requested = scan->model;
  if (body.is_object())
    if (auto m = body.find("model"); m != body.end() && m->is_string()) requested = m->get<std::string>();
  if (!requested) requested = state->cli.default_model;
  if (!requested)
    co_return routes::api_error(http::Status::bad_request,
                                "request has no \"model\"; set one, or start the daemon with --default-model",
                                "model_required");

  auto resolving = resolve::resolve_model(*state->catalog, *requested, state->cli.allow_absolute_model_paths);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error().response();
  ModelInfo model = std::move(*resolved);
  auto params = state->launch_params(resolve::model_id(model), overrides);
  auto naming = resolve::public_id_in(*state->catalog, model);
  std::string public_id = co_await std::move(naming);
  // Checked before the start, so a request on the wrong route can't load a model or push another
  // one out.
  if (auto refused = refuse_slot(model, slot, public_id)) co_return std::move(*refused);

  auto starting = ensure_running(state, model, params, slot);
  auto running = co_await std::move(starting);
  if (!running) co_return load_error_response(public_id, running.error());
  // Forwarding can last as long as the answer does, and holding the lock through it would block
  // other starts on the slot. The mark stays behind to show that the server is in use.
  running->start.release();

  const bool whole = scan ? !scan->streams : proxy::answers_whole(body);
  std::string bytes;
  try {
    if (scan) {
      // The dumped name carries its own quotes, so the replaced span includes the old ones. For
      // {"model":"a","x":1} that span is bytes 9 to 12; with the public id tiny the size is 19 - 3
      // + 6 = 22.
      const std::string name = json::dump(json::Json(public_id));
      bytes.reserve(text.size() - (scan->model_end - scan->model_begin) + name.size());
      bytes.append(text.substr(0, scan->model_begin)).append(name).append(text.substr(scan->model_end));
    } else {
      // Also adds the name when the default model was used. A body that is not an object is
      // written back without one.
      if (body.is_object()) body["model"] = public_id;
      bytes = json::dump(body);
    }
  } catch (const std::exception& e) {
    co_return routes::api_error(http::Status::internal_server_error, std::string("re-serialize body: ") + e.what(),
                                "proxy_error");
  }
  // The mark moves into the forwarding, so the request goes on counting as in flight past this
  // point.
  auto forwarding = proxy::forward(state, std::string(request.message.method_string()), proxy::path_and_query(request),
                                   proxy::request_headers(request.message), std::move(bytes), running->port,
                                   std::move(running->mark), request.cancel, public_id, whole);
  co_return co_await std::move(forwarding);
}

namespace {

// The public id of the model the chat server runs on `loaded`. A file the folder no longer
// lists under that path (renamed since it was loaded) is named by its file name, so that the
// path, which shows the owner's home folder, never reaches a client.
rt::Task<std::string> serving_public_id(std::shared_ptr<state::AppState> state, std::string loaded) {
  auto listing = state->catalog->list();
  auto models = co_await std::move(listing);
  // Paths are compared as exact text. The full listing goes along with the match because the
  // public id is worked out against the other models.
  for (const auto& m : models)
    if (m.path == loaded) co_return resolve::public_id(m, models);
  // Only the name is filled in, so the id is built from the file name and the folder part is lost.
  ModelInfo unlisted;
  unlisted.name = std::filesystem::path(loaded).filename().string();
  co_return resolve::model_id(unlisted);
}

}  // namespace

// Serves a request through whatever the chat server has loaded, and starts the default model only
// when there is no port to use. The model named in the body plays no part in that choice.
rt::Task<http::Response> catch_all(http::Request& request) {
  if (auto paused = routes::paused_response()) co_return std::move(*paused);
  auto state = request.state;
  // Taken before anything is awaited, so the chat slot already counts as busy while this request
  // waits for the lock.
  state::InFlight chat_mark = state->begin_request(Slot::Chat);
  std::optional<std::string> body;
  // An empty body is passed on as no body at all. It is copied here, and read for the whole-answer
  // test before it is moved into the forwarding.
  if (!request.message.body().empty()) body = request.message.body();
  const bool whole = proxy::answers_whole(body);
  std::optional<std::uint16_t> port;
  std::string loaded_path;
  // Asked once without the lock to spare the wait when nothing is loaded, then again under it,
  // because the model may have been stopped or replaced meanwhile.
  if (state->chat->loaded_model()) {
    // Under the slot's start lock, as a start is: a start with other settings that holds
    // it may be stopping this very server, having seen nobody served by it.
    auto locking = state->start_lock(Slot::Chat).acquire();
    auto held = co_await std::move(locking);
    if (auto loaded = state->chat->loaded_model()) {
      // May come back empty, in which case the request goes on to the default model below.
      port = state->chat->running_port_for(*loaded);
      loaded_path = *loaded;
    }
    // Marked before the lock is let go at the end of this block, so the next start to take it
    // finds this request already served.
    if (port) chat_mark.serving();
  }
  if (port) {
    // The server names its model by the file's path in completion answers; renamed to its
    // public id as on the model routes.
    auto naming = serving_public_id(state, loaded_path);
    std::optional<std::string> public_id = co_await std::move(naming);
    auto forwarding = proxy::forward(state, std::string(request.message.method_string()), proxy::path_and_query(request),
                                     proxy::request_headers(request.message), std::move(body), *port,
                                     std::move(chat_mark), request.cancel, std::move(public_id), whole);
    co_return co_await std::move(forwarding);
  }
  if (!state->cli.default_model)
    co_return routes::api_error(http::Status::conflict,
                                "no model is loaded; POST /v1/models/load first, send a chat request with a \"model\", "
                                "or start the daemon with --default-model",
                                "no_model_loaded");
  auto resolving = resolve::resolve_model(*state->catalog, *state->cli.default_model,
                                          state->cli.allow_absolute_model_paths);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error().response();
  ModelInfo model = std::move(*resolved);
  // No overrides: the daemon's headers and body settings are not read on this path.
  auto params = state->launch_params(resolve::model_id(model), {});
  auto naming = resolve::public_id_in(*state->catalog, model);
  std::string public_id = co_await std::move(naming);
  Slot slot = slot_for(model);
  auto starting = ensure_running(state, model, params, slot);
  // ensure_running takes its own mark on the slot it starts, so the chat mark is dropped right
  // after it, whether the start worked or not. Otherwise the request would count twice during
  // forwarding, or keep the chat slot busy while an embeddings model answers.
  auto running = co_await std::move(starting);
  { state::InFlight released = std::move(chat_mark); }
  if (!running) co_return load_error_response(public_id, running.error());
  running->start.release();
  // The body goes out as it came; unlike on the model routes, its "model" is not rewritten.
  auto forwarding = proxy::forward(state, std::string(request.message.method_string()), proxy::path_and_query(request),
                                   proxy::request_headers(request.message), std::move(body), running->port,
                                   std::move(running->mark), request.cancel, public_id, whole);
  co_return co_await std::move(forwarding);
}

}  // namespace korvelithd::chat
