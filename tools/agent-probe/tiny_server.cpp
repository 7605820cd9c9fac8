#include "tiny_server.hpp"

#include <korvelith_core/http_client.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tiny_gguf/tiny_model.hpp"

namespace agent_probe {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int pick_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

std::optional<TinyServer> TinyServer::start(const fs::path& llama_server, const fs::path& dir, std::string* why) {
  auto fail = [&](std::string m) -> std::optional<TinyServer> {
    if (why) *why = std::move(m);
    return std::nullopt;
  };
  if (!fs::exists(llama_server)) return fail("no llama-server at " + llama_server.string());
  const fs::path model = dir / "tiny.gguf";
  tiny_gguf::make_tiny_model(model);
  const int port = pick_port();
  if (port == 0) return fail("no free port");
  const fs::path log = dir / "llama-server.log";
  // Its output goes to a log file: the server is chatty and a pipe nobody drains stalls it.
  korvelith_core::process::Command cmd("/bin/sh");
  cmd.args({"-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", llama_server.string(), "-m", model.string(), "--host",
            "127.0.0.1", "--port", std::to_string(port), "-c", std::to_string(kContext), "-np", "1", "-t", "2",
            "-n", "24", "--ignore-eos", "--no-webui", "--offline",
            // The model says 512; the assistant's system prompt alone is longer in bytes.
            "--override-kv", "llama.context_length=int:" + std::to_string(kContext)})
      .env("LOG", log.string())
      .std_in(korvelith_core::process::Stdio::Null)
      .kill_on_drop(true);
  auto child = korvelith_core::process::Child::spawn(cmd);
  if (!child) return fail("cannot start llama-server: " + child.error().message());
  TinyServer server(std::move(*child), port, log);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = server.child_->try_wait(); st && *st) return fail("llama-server ended: " + (*st)->describe());
    auto r = korvelith_core::http::fetch_blocking(
        korvelith_core::http::Request("http://127.0.0.1:" + std::to_string(port) + "/health"));
    if (r && r->status == 200) return server;
    std::this_thread::sleep_for(100ms);
  }
  return fail("llama-server did not turn healthy; its log:\n" + server.log());
}

TinyServer::~TinyServer() = default;

korvelith_agent::host::LlmEndpoint TinyServer::endpoint() const {
  korvelith_agent::host::LlmEndpoint e;
  e.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  e.model = "tiny";
  e.context_size = kContext;
  e.supports_tools = false;
  return e;
}

std::string TinyServer::log() const {
  std::ifstream in(log_);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace agent_probe
