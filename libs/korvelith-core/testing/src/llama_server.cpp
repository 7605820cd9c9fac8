/*
 * Runs a llama-server child process on a loopback port with a tiny generated model, so that tests
 * have a live HTTP endpoint. The constructor writes the model and launches the server until its
 * health check answers; the destructor ends it. When the executable does not exist, nothing is
 * started and healthy_ is not set. The process is tracked through pid_, where -1 means that there
 * is nothing left to signal or reap.
 */
#include "korvelith_testing/llama_server.hpp"

#include "korvelith_core/http_client.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace korvelith_testing {

using namespace std::chrono_literals;

TinyLlamaServer::TinyLlamaServer(Options options) : options_(std::move(options)) {
  if (options_.executable.empty()) options_.executable = sidecar_dir() / "llama-server";
  if (!std::filesystem::exists(options_.executable)) return;
  tiny_gguf::make_tiny_model(dir_ / "tiny.gguf");
  // Each attempt asks for a port again, so a port taken between the probe and the server's own
  // bind costs one attempt, not the whole fixture.
  for (int attempt = 0; attempt < 5 && !healthy_; ++attempt) start();
}

TinyLlamaServer::~TinyLlamaServer() { stop(); }

TinyLlamaServer::Options TinyLlamaServer::embeddings() {
  Options o;
  o.context = 2048;
  o.extra = {"--embeddings", "--pooling", "mean", "-b", "2048", "-ub", "2048", "--override-kv",
             "llama.context_length=int:2048"};
  return o;
}

std::string TinyLlamaServer::log() const { return read_file(dir_ / "server.log"); }

void TinyLlamaServer::start() {
  port_ = free_port();
  std::vector<std::string> args{options_.executable.string(), "-m", (dir_ / "tiny.gguf").string(),
                                "--host", "127.0.0.1", "--port", std::to_string(port_),
                                "-c", std::to_string(options_.context), "-np", "1", "-t", "2", "--no-ui", "--offline"};
  args.insert(args.end(), options_.extra.begin(), options_.extra.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = (dir_ / "server.log").string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. If it ended earlier, getppid no
    // longer matches and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A nonzero result means the child is gone, so the attempt ends without using up the 120
    // seconds.
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    auto r = korvelith_core::http::fetch_blocking(korvelith_core::http::Request(base() + "/health"));
    if (r && r->status == 200) {
      healthy_ = true;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  stop();
}

void TinyLlamaServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 rounds of 50 ms give the server about 5 seconds to end before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace korvelith_testing
