/*
 * Gathers the manifest's values and the embedded pages into one context, and proves at start-up
 * that the main page exists and decompresses. The work runs on a thread of its own with a chosen
 * stack size while the caller waits for it. A builder that throws ends the process with a message,
 * so a caller that gets a context back has a complete one.
 */
#include "korvelith_lib/shell/context.hpp"

#include "korvelith_lib/shell/manifest.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace korvelith_lib::context {

AppContext build() {
  AppContext ctx;
  ctx.product_name = std::string(manifest::kProductName);
  ctx.identifier = std::string(manifest::kIdentifier);
  ctx.version = std::string(manifest::kVersion);
  ctx.description = std::string(manifest::kDescription);
  ctx.package_name = std::string(manifest::kPackageName);
  ctx.windows.push_back(manifest::main_window());
  ctx.content_security_policy = std::string(manifest::kContentSecurityPolicy);
  ctx.assets = &pages::embedded();

  auto main_page = ctx.assets->find("/index.html");
  if (main_page == ctx.assets->end()) throw std::runtime_error("the embedded pages have no index.html");
  // The decompressed text is thrown away; this only makes a corrupt page fail here instead of on
  // the first request.
  if (auto text = pages::decompress(main_page->second.brotli); !text) {
    throw std::runtime_error("index.html: " + text.error());
  }
  return ctx;
}

namespace {

// Lives on the stack of build_on_thread, which joins the thread before reading it, so no lock is
// needed.
struct Job {
  const std::function<AppContext()>* builder;
  std::optional<AppContext> result;
  std::string failure;
};

void* run_builder(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving a thread's start function would terminate the process, so it is carried
  // back as text; an empty result is what marks the failure.
  try {
    job->result = (*job->builder)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

AppContext build_on_thread(const std::function<AppContext()>& builder) {
  Job job{&builder, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kBuilderStackBytes);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &run_builder, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    // Leaves without running static destructors or exit handlers, hence the explicit flush before
    // it.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

}  // namespace korvelith_lib::context
