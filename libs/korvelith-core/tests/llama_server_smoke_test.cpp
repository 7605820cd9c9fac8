// The set-up builds the real llama-server; this proves it loads our tiny model and
// streams a chat completion over loopback.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A child process killed (and reaped) when the object goes, and also when the test
// process dies first, so the server never outlives the test.
class Child {
 public:
  // argv holds bare pointers into exe_s and copy, so both must live until the fork; the child then
  // works on its own copy of the memory. Everything that allocates is done before the fork,
  // because a child of a process with several threads may only make simple system calls until
  // execv.
  Child(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    std::string exe_s = exe.string();
    argv.push_back(exe_s.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, the death signal would never come. A changed
      // parent id reveals that, and the child leaves at once.
      if (::getppid() != parent) ::_exit(127);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Asks politely first and polls 100 times at 50 ms, about 5 s, before it kills and waits for
  // good. The guard matters after a failed fork: pid_ is then -1, and kill with -1 signals every
  // process the user may reach.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would lead to two destructors stopping and reaping the same process id.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // waitpid gives 0 only while the child is alive. The first call after its exit reaps it and
  // later ones return -1; both count as not running.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Must return the full count, since curl takes any other number as a write error and ends the
// transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
};

// Failure to connect is not reported separately: status simply stays 0, which lets the health loop
// treat a server that is not listening yet like one that is not ready.
Response request(const std::string& url, const std::string* post_body, long timeout_s) {
  Response r;
  CURL* c = ::curl_easy_init();
  curl_slist* headers = ::curl_slist_append(nullptr, "Content-Type: application/json");
  ::curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  ::curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  ::curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  ::curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (post_body) {
    ::curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    ::curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  if (::curl_easy_perform(c) == CURLE_OK) {
    ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    ::curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  }
  ::curl_slist_free_all(headers);
  ::curl_easy_cleanup(c);
  return r;
}

}  // namespace

TEST(LlamaServerSmoke, LoadsTinyModelAndStreamsChatCompletion) {
  const fs::path server = korvelith_testing::sidecar_dir() / "llama-server";
  ASSERT_TRUE(fs::exists(server)) << server << " is missing: run scripts/setup";

  korvelith_testing::TempDir dir;
  tiny_gguf::make_tiny_model(dir / "tiny.gguf");
  const int port = korvelith_testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Declared after dir and so destroyed before it: the server is stopped before its model and log
  // are deleted.
  Child child(server,
              {"-m", (dir / "tiny.gguf").string(), "--host", "127.0.0.1", "--port",
               std::to_string(port), "-c", "512", "-np", "1", "-t", "2", "--no-webui",
               "--offline"},
              dir / "server.log");

  // Generous: a loaded machine may take a while to start the process.
  bool healthy = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Ends on health, on the deadline or as soon as the child exits, so a server that crashes at
  // start fails the test right away and not after 120 s.
  while (!healthy && std::chrono::steady_clock::now() < deadline && child.running()) {
    healthy = request(base + "/health", nullptr, 5).status == 200;
    if (!healthy) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(healthy) << "llama-server did not turn healthy; its log:\n"
                       << korvelith_testing::read_file(dir / "server.log");

  const std::string body = R"({"messages":[{"role":"user","content":"Hello"}],)"
                           R"("stream":true,"max_tokens":8,"temperature":0})";
  const Response r = request(base + "/v1/chat/completions", &body, 120);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.content_type.find("text/event-stream"), std::string::npos) << r.content_type;

  std::vector<std::string> events;
  size_t pos = 0;
  // For "data: {}\r\n" at pos 0, end is 9 and the cut gives "{}\r", from which the carriage return
  // is then removed. pos moves to the line end, so the search goes on behind this event.
  while ((pos = r.body.find("data: ", pos)) != std::string::npos) {
    const size_t end = r.body.find('\n', pos);
    std::string event = r.body.substr(pos + 6, end == std::string::npos ? end : end - pos - 6);
    if (!event.empty() && event.back() == '\r') event.pop_back();
    events.push_back(std::move(event));
    pos = end == std::string::npos ? r.body.size() : end;
  }
  ASSERT_GE(events.size(), 2u) << r.body;
  EXPECT_EQ(events.back(), "[DONE]") << r.body;
  // The first event must be a streamed chunk, not a complete answer sent as one event.
  EXPECT_NE(events.front().find("chat.completion.chunk"), std::string::npos) << events.front();
}
