/*
 * Parses the command line, builds the context, creates the desktop application around a page host
 * and returns what its run gives back as the exit code. The host answers each invoke with an error
 * text and passes page events on to the sinks subscribed to it. It is a local of run, declared
 * before the application, so it is destroyed after it.
 */
#include "korvelith_lib/app.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/context.hpp"
#include "korvelith_lib/desktop.hpp"
#include "korvelith_lib/page_ipc.hpp"

#include <CLI/CLI.hpp>

#include <mutex>
#include <vector>

namespace korvelith_lib {

namespace {

// Stand-in until the command dispatcher is wired in.
class PendingHost final : public page_ipc::Host {
 public:
  void invoke(std::string, std::string command, page_ipc::Json, std::function<void(page_ipc::Reply)> done) override {
    done(std::unexpected("command `" + command + "` is not built yet"));
  }
  void page_event(std::string, std::string name, page_ipc::Json payload) override {
    std::vector<std::function<void(const page_ipc::PageEvent&)>> sinks;
    {
      // The list is copied under the lock and called outside it, so a sink may itself subscribe
      // without deadlocking on this mutex; one added meanwhile first sees the next event.
      std::lock_guard lock(mutex_);
      sinks = sinks_;
    }
    for (auto& s : sinks) s(page_ipc::PageEvent{name, payload, std::nullopt});
  }
  std::function<void()> subscribe(std::function<void(const page_ipc::PageEvent&)> sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
    return [] {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void(const page_ipc::PageEvent&)>> sinks_;
};

}  // namespace

int run(int argc, char** argv) {
  CLI::App cli{"Korvelith desktop assistant", "korvelith"};
  try {
    // CLI11 throws for --help as well: exit prints the help and returns 0 for it, and a nonzero
    // code for a real parse error.
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  PendingHost host;
  auto ctx = context::build_on_thread();
  desktop::Options options;
  options.on_exit = [] { korvelith_core::rt::shutdown(); };
  auto app = desktop::Desktop::create(std::move(ctx), host, std::move(options));
  if (!app) {
    korvelith_core::log::line("korvelith", "could not build the application: no display to open windows on");
    return 1;
  }
  return app->run();
}

}  // namespace korvelith_lib
