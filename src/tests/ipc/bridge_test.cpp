// The loopback bridge against the real core: pages, IPC round trips, events over SSE,
// and the checks that keep other pages and other hosts out.

#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/ipc/bridge.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/core_host.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <mutex>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using korvelith_core::json::Json;
using korvelith_lib::ipc::Call;
using korvelith_lib::ipc::Reply;

// Header names are matched with their exact case, and a repeated header keeps its last value.
// Looking up an absent one with [] gives an empty string.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One HTTP request to the bridge; `host` overrides the Host header.
Answer request(std::uint16_t port, http::verb method, std::string target, std::map<std::string, std::string> headers,
               std::string body = {}, std::optional<std::string> host = std::nullopt) {
  // Everything here is synchronous, so the context is never run. The connection lasts for one
  // request and closes when the function returns.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
  // Set after Host, so an entry named "Host" in the map would replace it.
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the line that sets it.
  req.prepare_payload();
  // These calls throw boost::system::system_error when the connection fails; the stop test relies
  // on that to notice a closed listener.
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  Answer a{static_cast<int>(res.result_int()), {}, res.body()};
  for (auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
  return a;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the real command with one that needs no model files and notes the calling window.
    // Tests read `windows` to prove which calls got through the bridge.
    core.dispatcher().replace(
        "llama_list_models",
        [this](Call& call, std::string model_path) -> korvelith_core::rt::Task<Reply> {
          {
            // The handler need not run on the test's thread, so both sides take the mutex around
            // `windows`.
            std::lock_guard lock(mutex);
            windows.push_back(call.window);
          }
          co_return Json::array({{{"path", model_path + "/tiny.gguf"}, {"name", "tiny.gguf"}}});
        },
        korvelith_lib::ipc::arg<std::string>("modelPath"));
    // Any streaming command: sends two messages through the page's channel.
    core.dispatcher().replace(
        "tts_speak_stream",
        [](Call&, korvelith_lib::ipc::Channel channel) -> korvelith_core::rt::Task<Reply> {
          // Both messages are sent before the command returns. They travel on the window's event
          // stream, while the reply to the call carries just the null result.
          channel.send(Json({{"n", 1}}));
          channel.send(Json({{"n", 2}}));
          co_return Json(nullptr);
        },
        korvelith_lib::ipc::channel("onEvent"));
    auto started = korvelith_lib::bridge::LoopbackBridge::start(host, korvelith_lib::pages::embedded(),
                                                                std::string(korvelith_lib::manifest::kContentSecurityPolicy));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    port = bridge->port();
    // The headers of a well-behaved page. Tests that expect a refusal copy this map and spoil one
    // entry, so the status can be put down to that entry.
    auth = {{"Authorization", "Bearer " + std::string(bridge->token().view())}, {"Content-Type", "application/json"}};
  }

  Answer ipc(const Json& message, std::map<std::string, std::string> headers) {
    return request(port, http::verb::post, "/__ipc", std::move(headers), message.dump());
  }

  // `host` refers to `core`, and the bridge is started on `host`. Members are destroyed in
  // reverse, so the bridge goes before both.
  korvelith_lib::Core core;
  korvelith_lib::CoreHost host{core};
  std::unique_ptr<korvelith_lib::bridge::LoopbackBridge> bridge;
  std::uint16_t port = 0;
  std::map<std::string, std::string> auth;
  std::mutex mutex;
  std::vector<std::string> windows;
};

TEST_F(BridgeTest, ServesThePagesWithTheirPolicy) {
  // No Authorization header: pages are served without the token, and the query string doesn't
  // affect which page is found.
  auto page = request(port, http::verb::get, "/indicator/?x=1", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_TRUE(page.headers["Content-Security-Policy"].starts_with("default-src 'self'; script-src 'self'"));
  EXPECT_NE(page.body.find("<div id=\"app\">"), std::string::npos);
  // The token sits in the URL fragment, which a browser keeps to itself and doesn't send with the
  // request. The page's script has to read it from there.
  EXPECT_EQ(bridge->page_url("indicator/"),
            "http://127.0.0.1:" + std::to_string(port) + "/indicator/#korvelith-bridge=" +
                std::string(bridge->token().view()));
  EXPECT_EQ(bridge->token().size(), 64u);
}

TEST_F(BridgeTest, CommandsRoundTripThroughTheDispatcher) {
  Json call = {{"kind", "invoke"}, {"cmd", "llama_list_models"}, {"args", {{"modelPath", "/models"}}}};
  auto ok = ipc(call, auth);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body), Json({{"ok", Json::array({{{"path", "/models/tiny.gguf"}, {"name", "tiny.gguf"}}})}}));

  // The indicator's page may call none of the app's commands: refused before the dispatcher.
  call["window"] = "dictation-indicator";
  auto refused = ipc(call, auth);
  // A refused command is still a 200 with an "err" body. Other status codes are kept for requests
  // the bridge turns down as such, as the token and origin test shows.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(Json::parse(refused.body), Json({{"err", "Command llama_list_models not allowed by ACL"}}));
  {
    std::lock_guard lock(mutex);
    // Two calls were made and one arrived, which shows that the refused one never reached the
    // handler. It also shows that a message without a window counts as coming from "main".
    EXPECT_EQ(windows, (std::vector<std::string>{"main"}));
  }

  // Failures are the error text, whatever went wrong.
  auto missing = ipc({{"kind", "invoke"}, {"cmd", "llama_list_models"}, {"args", Json::object()}}, auth);
  // The required modelPath is absent. Only the kind of answer is checked, so the wording may
  // change.
  EXPECT_TRUE(Json::parse(missing.body)["err"].is_string()) << missing.body;
  auto unknown = ipc({{"kind", "invoke"}, {"cmd", "no_such_command"}}, auth);
  EXPECT_EQ(Json::parse(unknown.body), Json({{"err", "Command no_such_command not found"}}));
  auto malformed = request(port, http::verb::post, "/__ipc", auth, "{");
  EXPECT_TRUE(Json::parse(malformed.body)["err"].get<std::string>().starts_with("malformed message"));
}

TEST_F(BridgeTest, AHostileMessageIsRefusedAndTheBridgeKeepsAnswering) {
  // 50,000 levels of nesting used to overflow the stack and end the whole app.
  const std::string deep = R"({"kind":"invoke","cmd":"llama_list_models","args":{"modelPath":)" +
                           std::string(50'000, '[') + std::string(50'000, ']') + "}}";
  auto refused = request(port, http::verb::post, "/__ipc", auth, deep);
  ASSERT_EQ(refused.status, 200);
  // The parser stops at its depth limit and the caller gets an ordinary error answer.
  EXPECT_EQ(Json::parse(refused.body), Json({{"err", "malformed message: JSON nested deeper than 256 levels"}}));
  // The explicit length 3 keeps the NUL in the string; without it the literal would end there. The
  // JSON before it is 69 characters long, so the NUL stands at offset 69, the number in the error.
  auto trailing = request(port, http::verb::post, "/__ipc", auth,
                          std::string(R"({"kind":"invoke","cmd":"llama_list_models","args":{"modelPath":"/m"}})") +
                              std::string("\0{}", 3));
  EXPECT_EQ(Json::parse(trailing.body), Json({{"err", "malformed message: unexpected NUL byte at offset 69"}}));

  Json call = {{"kind", "invoke"}, {"cmd", "llama_list_models"}, {"args", {{"modelPath", "/models"}}}};
  // The same app must still answer a normal call after both messages.
  auto ok = ipc(call, auth);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body)["ok"][0]["name"], "tiny.gguf");
}

TEST_F(BridgeTest, RefusesCallersWithoutTheTokenOrFromElsewhere) {
  Json call = {{"kind", "invoke"}, {"cmd", "llama_list_models"}, {"args", {{"modelPath", "/m"}}}};
  std::string origin = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(ipc(call, {{"Content-Type", "application/json"}}).status, 401);
  auto wrong = auth;
  // Has the length of a real token, so this tests the comparison itself; the "abc" case below
  // tests a length that doesn't match.
  wrong["Authorization"] = "Bearer " + std::string(64, '0');
  EXPECT_EQ(ipc(call, wrong).status, 401);
  auto short_token = auth;
  short_token["Authorization"] = "Bearer abc";
  EXPECT_EQ(ipc(call, short_token).status, 401);

  auto foreign = auth;
  foreign["Origin"] = "http://evil.example";
  EXPECT_EQ(ipc(call, foreign).status, 403);
  auto own = auth;
  own["Origin"] = origin;
  // The bridge's own origin, with scheme, address and port, is accepted. This is the one call in
  // the test that may reach the handler, and the count at the end depends on it.
  EXPECT_EQ(ipc(call, own).status, 200);

  // A name rebound to the loopback address cannot reach even the pages.
  EXPECT_EQ(request(port, http::verb::get, "/", {}, {}, "evil.example:" + std::to_string(port)).status, 421);
  // Even "localhost" with a valid token is turned away: the Host header has to carry the numeric
  // address.
  EXPECT_EQ(request(port, http::verb::post, "/__ipc", auth, call.dump(), "localhost:" + std::to_string(port)).status,
            421);

  auto form = auth;
  form["Content-Type"] = "text/plain";
  // A browser lets a foreign page post text/plain without asking the server first, but not
  // application/json. Insisting on JSON therefore brings the browser's own cross-origin check into
  // play.
  EXPECT_EQ(ipc(call, form).status, 415);
  call["window"] = "somewhere-else";
  // An unknown window makes the request itself invalid, hence 400. A known window that lacks the
  // permission gets a 200 with "err".
  EXPECT_EQ(ipc(call, auth).status, 400);
  EXPECT_EQ(request(port, http::verb::get, "/__ipc", auth).status, 405);
  // The event stream needs the token just as commands do.
  EXPECT_EQ(request(port, http::verb::get, "/__events", {}).status, 401);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(windows.size(), 1u) << "a refused call reached the dispatcher";
  }
}

TEST_F(BridgeTest, RefusesFromTheHeadBeforeReadingABody) {
  // A head announcing a large body, and no body: the refusal comes at once.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Leaves out Authorization and announces 30,000,000 bytes that are never sent. A bridge that
  // read the body before checking the token would keep this test waiting in the read below.
  std::string head = "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 30000000\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 401);
  // The unread body makes the connection unusable for another request, since its bytes would be
  // taken for the next head. The bridge has to close it.
  EXPECT_FALSE(res.keep_alive());
}

TEST_F(BridgeTest, CapsTheConnectionsServedAtOnce) {
  asio::io_context io;
  auto connect = [&] {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  };
  // True when the bridge closed the connection without answering.
  auto closed_unanswered = [&](asio::ip::tcp::socket& s) {
    std::string req = "GET /indicator/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    beast::error_code ec;
    asio::write(s, asio::buffer(req), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res, ec);
    return bool(ec);
  };
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  // These send nothing and still take up a place each, so the limit covers open connections and
  // not just running requests.
  for (int i = 0; i < 64; ++i) idle.push_back(connect());
  // The accept loop counts the idle ones as they arrive; wait until the next is turned away.
  bool refused = false;
  // A successful connect only shows that the system queued the connection, not that the bridge has
  // counted it. So the test retries for up to 200 pauses of 50 ms, about 10 s.
  for (int tries = 0; tries < 200 && !refused; ++tries) {
    auto extra = connect();
    // A served extra is closed at the end of its round, so the retries don't add to the 64.
    refused = closed_unanswered(*extra);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused) << "a 65th connection was served";
  // Closes the sockets. The bridge notices this in its own time, so the loop below retries as
  // well.
  idle.clear();
  // Once they are gone, the bridge serves again.
  bool served = false;
  for (int tries = 0; tries < 200 && !served; ++tries) {
    auto again = connect();
    served = !closed_unanswered(*again);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// Reads server-sent events from an open stream.
class EventReader {
 public:
  // Returns once the bridge has sent its first block. Tests emit right after construction and
  // count on the stream being subscribed by then.
  EventReader(std::uint16_t port, const std::string& token, const std::string& window) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET /__events?window=" + window + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    asio::write(socket_, asio::buffer(req));
    read_block("\r\n\r\n");  // the response head
    next_block();              // ": connected"
  }
  // A server-sent event ends with a blank line. There is no timeout: if no event comes, the test
  // hangs here.
  std::string next_block() { return read_block("\n\n"); }
  std::string read_block(std::string_view end) {
    // May read past the delimiter when several events arrive together. `n` counts up to and
    // including the delimiter, and the rest stays in `buffer_` for the next call. Throws when the
    // stream ends.
    auto n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), end);
    std::string block = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return block;
  }

 private:
  // Declared before `socket_`, which is built on it.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

TEST_F(BridgeTest, EventsReachTheirWindowOverSse) {
  std::string token(bridge->token().view());
  EventReader main(port, token, "main");
  EventReader prompt(port, token, "meeting-prompt");

  core.app().events().emit_to("meeting-prompt", "meeting-prompt:view", Json({{"key", "k1"}}));
  // The line break inside the text must reach the page as the two characters \n within the JSON. A
  // raw one would split the data line and break the event's framing.
  core.app().events().emit("hf:progress", Json({{"job_id", "j"}, {"text", "line\nbreak"}}));
  // The first block `main` gets is the second event emitted, which proves that the one for
  // "meeting-prompt" wasn't sent to it.
  EXPECT_EQ(main.next_block(), "event: hf:progress\ndata: {\"job_id\":\"j\",\"text\":\"line\\nbreak\"}\n\n");
  EXPECT_EQ(prompt.next_block(), "event: meeting-prompt:view\ndata: {\"key\":\"k1\"}\n\n");
  EXPECT_EQ(prompt.next_block(), "event: hf:progress\ndata: {\"job_id\":\"j\",\"text\":\"line\\nbreak\"}\n\n");

  // A page's event goes to the core and back out to every window.
  auto sent = ipc({{"kind", "emit"}, {"event", "indicator:ready"}, {"window", "dictation-indicator"}}, auth);
  EXPECT_EQ(Json::parse(sent.body), Json({{"ok", nullptr}}));
  EXPECT_EQ(main.next_block(), "event: indicator:ready\ndata: null\n\n");
  EXPECT_EQ(prompt.next_block(), "event: indicator:ready\ndata: null\n\n");

  // A channel's messages go to the calling window only, under a type no event can have.
  const std::string id(32, 'a');
  // Names no window, so the call counts as one from "main" and its messages are expected there.
  auto streamed = ipc({{"kind", "invoke"}, {"cmd", "tts_speak_stream"}, {"args", {{"onEvent", {{"__channel", id}}}}}},
                      auth);
  EXPECT_EQ(Json::parse(streamed.body), Json({{"ok", nullptr}}));
  const std::string frame = "event: korvelith.channel\ndata: {\"id\":\"" + id + "\",\"message\":";
  EXPECT_EQ(main.next_block(), frame + "{\"n\":1}}\n\n");
  EXPECT_EQ(main.next_block(), frame + "{\"n\":2}}\n\n");
  // An id has to be a string of the right form inside an object. The last value has the right
  // length but capital letters, so case matters too.
  for (const Json& not_a_channel : {Json("7"), Json({{"__channel", 7}}), Json({{"__channel", "channel-7"}}),
                                    Json({{"__channel", std::string(32, 'A')}})}) {
    auto refused = ipc({{"kind", "invoke"}, {"cmd", "tts_speak_stream"}, {"args", {{"onEvent", not_a_channel}}}}, auth);
    EXPECT_TRUE(Json::parse(refused.body).contains("err")) << refused.body;
  }
  // Works as a marker: if channel messages had leaked to this window, they would be queued ahead
  // of it and the next read would return them.
  core.app().events().emit_to("meeting-prompt", "last", Json(nullptr));
  EXPECT_EQ(prompt.next_block(), "event: last\ndata: null\n\n");
}

TEST_F(BridgeTest, APageThatStartsEndsThePageBeforeItInItsWindow) {
  // A command that keeps its channel, as a body stream or a watch does.
  std::mutex held_mutex;
  std::optional<korvelith_lib::ipc::Channel> held;
  // Takes the place of the fixture's version of this command. The channel outlives the call, so
  // what ends it can only be the page's restart.
  core.dispatcher().replace(
      "tts_speak_stream",
      [&](Call&, korvelith_lib::ipc::Channel channel) -> korvelith_core::rt::Task<Reply> {
        // There is no co_await while the lock is held, so it is released on the thread that took
        // it.
        std::lock_guard lock(held_mutex);
        held = std::move(channel);
        co_return Json(nullptr);
      },
      korvelith_lib::ipc::channel("onEvent"));
  std::string token(bridge->token().view());
  EventReader main(port, token, "main");
  const std::string id(32, 'f');
  auto opened = ipc({{"kind", "invoke"}, {"cmd", "tts_speak_stream"}, {"args", {{"onEvent", {{"__channel", id}}}}}},
                    auth);
  // An ok reply means the handler has run and `held` is filled. `send` dereferences it unchecked,
  // so the test must stop here otherwise.
  ASSERT_EQ(Json::parse(opened.body), Json({{"ok", nullptr}}));
  auto send = [&](int n) {
    std::lock_guard lock(held_mutex);
    held->send(Json({{"n", n}}));
  };
  send(1);
  EXPECT_EQ(main.next_block(), "event: korvelith.channel\ndata: {\"id\":\"" + id + "\",\"message\":{\"n\":1}}\n\n");

  // Another window's page starting changes nothing here; this window's does.
  auto other = request(port, http::verb::post, "/__page", auth, Json({{"window", "meeting-prompt"}}).dump());
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(Json::parse(other.body), Json({{"ok", nullptr}}));
  // The channel still delivers, so the restart was applied to "meeting-prompt" alone.
  send(2);
  EXPECT_EQ(main.next_block(), "event: korvelith.channel\ndata: {\"id\":\"" + id + "\",\"message\":{\"n\":2}}\n\n");
  auto reset = request(port, http::verb::post, "/__page", auth, Json({{"window", "main"}}).dump());
  EXPECT_EQ(Json::parse(reset.body), Json({{"ok", nullptr}}));
  // Sent on a channel whose page is gone: the call must do no harm and the message must vanish.
  // The "after" event proves it, being the very next block although it was emitted later.
  send(3);
  core.app().events().emit_to("main", "after", Json(nullptr));
  // Also shows that the restart ended the channel but not the window's open event stream.
  EXPECT_EQ(main.next_block(), "event: after\ndata: null\n\n");

  // The page notice is held to the same rules as a command: no token gives 401, an unknown window
  // 400.
  EXPECT_EQ(request(port, http::verb::post, "/__page", {{"Content-Type", "application/json"}}, "{}").status, 401);
  EXPECT_EQ(request(port, http::verb::post, "/__page", auth, Json({{"window", "nowhere"}}).dump()).status, 400);
}

TEST_F(BridgeTest, StopEndsStreamsAndTheListener) {
  EventReader main(port, std::string(bridge->token().view()), "main");
  bridge->stop();
  // The read ends with an exception because the bridge closes the stream. If stop() left it open,
  // this would block.
  EXPECT_THROW(main.next_block(), boost::system::system_error);
  // Wait for the listener to close, then nothing answers.
  bool refused = false;
  // The listener may close shortly after stop() returns, so this polls for up to 200 pauses of 20
  // ms, about 4 s. A refused connection, or one dropped without an answer, surfaces as the
  // exception caught below.
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      request(port, http::verb::get, "/", {});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const boost::system::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace

namespace {

// The real core on a home of the test's own, with a sound server and the voice-activity
// model, behind the bridge: a page's voice chat as the page starts it.
class BridgeVoiceChat : public ::testing::Test {
 protected:
  // Order matters: the sound server must be up, the voice-activity model in place and the bridge
  // running before the last step, which goes through the bridge itself.
  void SetUp() override {
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    auto vad = korvelith_lib::vad::model_path();
    ASSERT_TRUE(vad) << vad.error();
    // copy_file doesn't create missing directories, and the home is new.
    std::filesystem::create_directories(vad->parent_path());
    std::filesystem::copy_file(korvelith_testing::sidecar_dir() / "onnxruntime/models/silero_vad_v5.onnx", *vad);
    // The file holds only a placeholder text. That is enough for the path to be accepted as a
    // model, and the test never transcribes anything.
    const auto model =
        korvelith_testing::write_file(home / ".config/korvelith/models/ggerganov/whisper.cpp/ggml-base.bin", "weights");
    auto started = korvelith_lib::bridge::LoopbackBridge::start(host, korvelith_lib::pages::embedded(),
                                                                std::string(korvelith_lib::manifest::kContentSecurityPolicy));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    auth = {{"Authorization", "Bearer " + std::string(bridge->token().view())}, {"Content-Type", "application/json"}};
    ASSERT_EQ(invoke("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), Json({{"ok", nullptr}}));
  }

  // Names no window, so commands run as "main", and a voice chat started this way belongs to that
  // window's page. The HTTP status isn't checked; a refusal shows in the parsed body.
  Json invoke(const std::string& command, Json args = Json::object()) {
    const auto answer = request(bridge->port(), http::verb::post, "/__ipc", auth,
                                Json({{"kind", "invoke"}, {"cmd", command}, {"args", std::move(args)}}).dump());
    return Json::parse(answer.body);
  }
  // Sends the notice that a page in `window` has started, which is how a reload looks to the
  // bridge.
  void page_starts(const std::string& window) {
    const auto answer = request(bridge->port(), http::verb::post, "/__page", auth, Json({{"window", window}}).dump());
    ASSERT_EQ(Json::parse(answer.body), Json({{"ok", nullptr}}));
  }

  // HOME is set before `core` is constructed, so the core starts out in the test's own home. The
  // bridge comes after `core` and `host` and is destroyed before them.
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  korvelith_lib::Core core;
  korvelith_lib::CoreHost host{core};
  std::unique_ptr<korvelith_lib::bridge::LoopbackBridge> bridge;
  std::map<std::string, std::string> auth;
};

}  // namespace

TEST_F(BridgeVoiceChat, AReloadEndsTheVoiceChatItsPageStarted) {
  ASSERT_EQ(invoke("voice_chat_start"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("voice_chat_active"), Json({{"ok", true}}));
  // Checks at the sound server that a recorder is really attached, so that its disappearance later
  // means something.
  EXPECT_FALSE(pulse.recording_pids().empty());
  // Another window's page starting leaves it be.
  page_starts("meeting-prompt");
  EXPECT_EQ(invoke("voice_chat_active"), Json({{"ok", true}}));

  page_starts("main");
  // Asked once, without waiting: by the time the notice is answered, the chat must already count
  // as ended. The recorder may take longer to leave the sound server, so that check polls.
  EXPECT_EQ(invoke("voice_chat_active"), Json({{"ok", false}}));
  EXPECT_TRUE(korvelith_testing::eventually([&] { return pulse.recording_pids().empty(); }));
  // The new page may start its own.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return invoke("voice_chat_start") == Json({{"ok", nullptr}}); }));
  // Stops the second chat, so that teardown doesn't begin with a recording under way.
  EXPECT_EQ(invoke("voice_chat_stop"), Json({{"ok", nullptr}}));
}
