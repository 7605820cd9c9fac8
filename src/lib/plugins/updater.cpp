// The updater plugin: whether the release server offers a newer version, and installing
// it with progress over a channel.
//
//   check {}                          -> null, or {rid, version, currentVersion, date, body, rawJson}
//   download_and_install {rid, onEvent}  events {"event": "Started", "data": {"contentLength"}},
//                                        {"event": "Progress", "data": {"chunkLength"}},
//                                        {"event": "Finished"}; null once installed
//
// The offer a check returns is a resource of the page; closing it (or the page going)
// stops an install in progress before anything is swapped.

#include "impl.hpp"

#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_lib/update/updater.hpp"

#include <atomic>

namespace korvelith_lib::plugins {

namespace rt = korvelith_core::rt;

namespace {

struct PendingUpdate {
  static constexpr std::string_view kKind = "update";
  update::Offer offer;
  update::Config config;
  korvelith_core::CancelToken token;
  std::atomic<bool> installing{false};
};

// Progress pieces are joined up to this many bytes: the page only adds them up.
constexpr std::uint64_t kProgressStep = 256u << 10;

rt::Task<Reply> updater_check(std::shared_ptr<Plugins::State> s, std::shared_ptr<PluginCall> call) {
  auto pending = std::make_shared<PendingUpdate>();
  pending->config = update::build_config();
  auto offered = co_await update::check(pending->config, std::string(manifest::kVersion), pending->token);
  if (!offered) co_return std::unexpected(offered.error());
  if (!*offered) co_return Json(nullptr);
  pending->offer = std::move(**offered);
  const auto& o = pending->offer;
  Json reply = {{"version", o.version},
                {"currentVersion", o.current_version},
                {"date", o.date ? Json(*o.date) : Json(nullptr)},
                {"body", o.body ? Json(*o.body) : Json(nullptr)},
                {"rawJson", o.raw}};
  auto token = pending->token;
  reply["rid"] = s->add(call->window, pending, [token] { token.cancel(); });
  co_return reply;
}

Reply updater_download_and_install(Plugins::State& s, PluginCall& call) {
  auto rid = rid_arg(call);
  if (!rid) return std::unexpected(rid.error());
  auto it = call.args.find("onEvent");
  std::optional<ipc::Channel> channel;
  if (it != call.args.end() && call.open_channel) channel = call.open_channel(*it);
  if (!channel)
    return std::unexpected(ipc::invalid_args_text("onEvent", "download_and_install",
                                                  it == call.args.end()
                                                      ? ipc::missing_key_text("download_and_install", "onEvent")
                                                      : ipc::invalid_type(*it, "a channel")));
  auto pending = s.resource_as<PendingUpdate>(*rid, call.window);
  if (!pending) return std::unexpected(std::string("invalid update id"));
  if (s.services.installed_executable.empty())
    return std::unexpected(std::string("Updates cannot be installed in this run."));
  if (pending->installing.exchange(true)) return std::unexpected(std::string("The update is already being installed."));

  std::uint64_t unsent = 0;
  auto flush = [&] {
    if (unsent == 0) return;
    channel->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
    unsent = 0;
  };
  update::Progress progress;
  progress.started = [&](std::optional<std::uint64_t> length) {
    channel->send(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  };
  progress.chunk = [&](std::uint64_t n) {
    unsent += n;
    if (unsent >= kProgressStep) flush();
  };
  progress.finished = [&] {
    flush();
    channel->send(Json{{"event", "Finished"}});
  };
  auto installed = update::install(pending->offer, pending->config, s.services.installed_executable, progress,
                                   pending->token);
  pending->installing = false;
  if (!installed) return std::unexpected(installed.error());
  s.close_resource(*rid, call.window);
  return Json(nullptr);
}

}  // namespace

void register_updater(Plugins::State& state) {
  auto& h = state.handlers;
  h["plugin:updater|check"].async = updater_check;
  h["plugin:updater|download_and_install"].sync = updater_download_and_install;
}

}  // namespace korvelith_lib::plugins
