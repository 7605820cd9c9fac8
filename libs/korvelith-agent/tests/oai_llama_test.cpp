// The streaming client against the real llama-server on a tiny random-weight model: its
// output is noise, but the plumbing (deltas, usage, the end, cancellation) is real.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "korvelith_agent/oai.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvelith_agent;
using namespace korvelith_agent::oai;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::Channel;

namespace {

// llama-server on the tiny model, killed with the test (also when the test dies first).
class LlamaServer {
 public:
  // Without the executable the constructor returns early, leaving healthy_ false and pid_ at -1,
  // so the destructor has nothing to stop.
  LlamaServer() {
    const fs::path exe = korvelith_testing::sidecar_dir() / "llama-server";
    if (!fs::exists(exe)) return;
    tiny_gguf::make_tiny_model(dir_ / "tiny.gguf");
    // The free port can be taken by a parallel test before the server binds it: a server
    // that exits before turning healthy is started again on another port.
    for (int attempt = 0; attempt < 5 && !healthy_; ++attempt) start(exe);
  }

  // Makes one attempt: picks a port, forks the server and polls /health until it answers 200, the
  // child exits or the deadline passes. The outcome is left in healthy_ and pid_.
  void start(const fs::path& exe) {
    port_ = korvelith_testing::free_port();
    std::vector<std::string> args{exe.string(), "-m", (dir_ / "tiny.gguf").string(), "--host", "127.0.0.1",
                                  "--port", std::to_string(port_), "-c", "512", "-np", "1", "-t", "2",
                                  "--no-webui", "--offline"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged and alive until
    // execv. The null pointer added after the loop ends the list, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path log = dir_ / "server.log";
    // Taken before the fork, so the child has the test's own pid to compare with.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. If it died earlier, the child
      // already has another parent, the pids differ and the child leaves by itself.
      if (::getppid() != parent) ::_exit(127);
      // O_TRUNC starts the log afresh on each attempt, so it shows the latest one.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Generous: a loaded machine may take a while to start the process.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG, 0 means the child still runs. Anything else ends the attempt, and pid_
      // becomes 0 so that the destructor does not signal a process that is gone.
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = 0;
        return;
      }
      auto r = korvelith_core::http::fetch_blocking(korvelith_core::http::Request(base() + "/health"));
      if (r && r->status == 200) {
        healthy_ = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  // SIGTERM gets 100 polls of 50 ms, about five seconds, before SIGKILL and a blocking wait. The
  // body runs before the members are destroyed, so the server has stopped by the time dir_ goes
  // away.
  ~LlamaServer() {
    // The guard matters beyond skipping work: kill with pid 0 would signal the test's own process
    // group, and with -1 nearly every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool healthy() const { return healthy_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return korvelith_testing::read_file(dir_ / "server.log"); }
  host::LlmEndpoint endpoint() const {
    host::LlmEndpoint e;
    e.base_url = base() + "/v1/";
    e.model = "tiny";
    // Must agree with the "-c 512" the server is started with.
    e.context_size = 512;
    return e;
  }

 private:
  korvelith_testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool healthy_ = false;
};

// The server starts on the first call and is shared by the later tests in this process. It is
// stopped when the static is destroyed at exit.
LlamaServer& server() {
  static LlamaServer s;
  return s;
}

ChatRequest hello(uint32_t max_tokens) {
  ChatRequest r;
  r.model = "tiny";
  r.messages = {ChatMessage::system("You are terse."), ChatMessage::user("Hello")};
  r.max_tokens = max_tokens;
  r.temperature = 0.0f;
  return r;
}

void require_server() {
  // Checked before server() is touched, so a missing executable gives the setup hint and not an
  // empty log.
  ASSERT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "llama-server")) << "run scripts/setup";
  ASSERT_TRUE(server().healthy()) << "llama-server did not turn healthy; its log:\n" << server().log();
}

}  // namespace

TEST(OaiLlamaServer, StreamsDeltasUsageAndTheEnd) {
  require_server();
  auto client = OpenAiClient::make_default();
  Channel<StreamEvent> ch(64);
  // Nothing receives until the stream has ended, so the 64 slots must hold everything that 16
  // tokens produce.
  auto result = rt::block_on(client->stream(server().endpoint(), hello(16), ch, CancelToken{}));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ch.close();
  std::vector<StreamEvent> events;
  while (auto ev = ch.try_recv()) events.push_back(std::move(*ev));
  ASSERT_FALSE(events.empty());
  size_t deltas = 0;
  std::optional<Usage> usage;
  for (const auto& e : events) {
    if (std::holds_alternative<StreamEvent::Delta>(e.value)) ++deltas;
    // Usage may be reported more than once, and the last report wins.
    if (auto* u = std::get_if<StreamEvent::TokenUsage>(&e.value)) usage = u->usage;
  }
  auto* done = std::get_if<StreamEvent::Done>(&events.back().value);
  ASSERT_NE(done, nullptr) << "the last event is the end marker";
  ASSERT_TRUE(done->finish.has_value());
  ASSERT_TRUE(usage.has_value()) << "the server reports token counts";
  EXPECT_GT(usage->input_tokens, 0u);
  EXPECT_LE(usage->output_tokens, 16u);
  // A random-weight model may stop at once; when it did not, its text came as deltas.
  if (*done->finish == FinishReason::Length) {
    EXPECT_GT(deltas, 0u);
  }
}

TEST(OaiLlamaServer, CancelMidStream) {
  require_server();
  auto client = OpenAiClient::make_default();
  // Room for one event: the reader holds the stream back while it cancels.
  Channel<StreamEvent> ch(1);
  CancelToken cancel;
  std::expected<void, LlmError> result;
  // block_on occupies the test's thread, so receiving needs another one. The loop goes on after
  // cancelling, because a stream waiting for room in the one-slot channel would otherwise stay
  // stuck.
  std::thread reader([&] {
    bool cancelled = false;
    while (auto ev = ch.recv_blocking()) {
      if (!cancelled) {
        cancel.cancel();
        cancelled = true;
      }
    }
  });
  // 400 tokens leave plenty still to generate when the first event triggers the cancel, and still
  // fit the context of 512 with the short prompt.
  result = rt::block_on(client->stream(server().endpoint(), hello(400), ch, cancel));
  // Closing is what ends recv_blocking in the reader, so it has to come before the join, which
  // would otherwise wait forever.
  ch.close();
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "cancelled");
  // The server is still fine for the next call.
  Channel<StreamEvent> again(64);
  // The server runs with one slot ("-np 1"), so this call also needs the cancelled request to have
  // let go of it.
  EXPECT_TRUE(rt::block_on(client->stream(server().endpoint(), hello(4), again, CancelToken{})).has_value());
}

TEST(OaiLlamaServer, FirstTokenLogprobs) {
  require_server();
  auto client = OpenAiClient::make_default();
  auto r = rt::block_on(client->first_token_logprobs(server().endpoint(), hello(1), 5, CancelToken{}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->empty());
  // A logarithm of a probability is at most 0, whatever the random weights produce.
  for (const auto& t : *r) EXPECT_LE(t.logprob, 0.0f);
}

TEST(OaiLlamaServer, PromptTooLargeForTheContext) {
  require_server();
  auto client = OpenAiClient::make_default();
  auto request = hello(4);
  std::string big;
  // 2000 words against a context of 512 tokens, so the prompt alone is too large before anything
  // is generated.
  for (int i = 0; i < 2000; ++i) big += "word ";
  request.messages.push_back(ChatMessage::user(big));
  Channel<StreamEvent> ch(64);
  auto r = rt::block_on(client->stream(server().endpoint(), request, ch, CancelToken{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LlmError::Kind::ContextExceeded) << r.error().display();
}
