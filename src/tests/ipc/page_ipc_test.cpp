/*
 * Checks how a message string from a page turns into a call on the host and a reply string.
 * parse_message is tested alone first, on the accepted shapes and on texts it must refuse.
 * handle_message is then driven with a recording host that keeps its latest call as one line of
 * text, so a test can compare both what reached the host and what went back to the page. The last
 * tests settle which window may emit which event and which JSON value counts as a channel
 * reference.
 */
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvelith_lib::page_ipc::Json;
using korvelith_lib::page_ipc::Message;
using korvelith_lib::page_ipc::parse_message;

TEST(PageIpcMessage, AcceptsTheTwoShapes) {
  auto invoke = parse_message(R"({"kind":"invoke","cmd":"llama_list_models","args":{"modelPath":"/m"}})");
  ASSERT_TRUE(invoke) << invoke.error();
  EXPECT_EQ(invoke->kind, Message::Kind::Invoke);
  EXPECT_EQ(invoke->name, "llama_list_models");
  EXPECT_EQ(invoke->body, Json({{"modelPath", "/m"}}));

  // Left-out args come back as an empty object rather than null, so the body has the same JSON
  // type with and without them.
  auto no_args = parse_message(R"({"kind":"invoke","cmd":"llama_unload"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->body, Json::object());

  auto emit = parse_message(R"({"kind":"emit","event":"indicator:ready","payload":null})");
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->kind, Message::Kind::Emit);
  EXPECT_EQ(emit->name, "indicator:ready");
}

TEST(PageIpcMessage, RefusesEverythingElse) {
  // The texts fail for different reasons: no JSON, no object, no kind, no cmd, a cmd that is not a
  // string, args given as an array, cmd given twice, an event name with a space, an empty one, one
  // holding a quote, and an unknown kind. The doubled cmd is refused outright instead of one of
  // the two being picked.
  for (const char* text : {
           "not json",
           "[]",
           R"({"cmd":"x"})",
           R"({"kind":"invoke"})",
           R"({"kind":"invoke","cmd":5})",
           R"({"kind":"invoke","cmd":"x","args":[1]})",
           R"({"kind":"invoke","cmd":"x","cmd":"y"})",
           R"({"kind":"emit","event":"bad name"})",
           R"({"kind":"emit","event":""})",
           R"({"kind":"emit","event":"a\"b"})",
           R"({"kind":"run","cmd":"x"})",
       }) {
    EXPECT_FALSE(parse_message(text)) << text;
  }
}

// Both calls overwrite last, so it holds just the newest one; a test that expects no call has to
// clear it first.
class RecordingHost final : public korvelith_lib::page_ipc::Host {
 public:
  // Calls done before returning, so the reply is already captured when handle_message comes back.
  // The command "fails" answers with quotes in its error text, which shows whether the envelope
  // escapes them.
  void invoke(std::string window, std::string command, Json args,
              std::function<void(korvelith_lib::page_ipc::Reply)> done) override {
    last = window + " " + command + " " + args.dump();
    if (command == "fails") {
      done(std::unexpected("it \"failed\""));
    } else {
      done(Json{{"ok", true}});
    }
  }
  void page_event(std::string window, std::string name, Json payload) override {
    last = window + " " + name + " " + payload.dump();
  }
  std::function<void()> subscribe(std::function<void(const korvelith_lib::page_ipc::PageEvent&)>) override {
    return [] {};
  }
  std::string last;
};

TEST(PageIpcMessage, RepliesInTheEnvelope) {
  RecordingHost host;
  std::string reply;
  // Each reply expected below differs from the one before it, so a message left unanswered would
  // keep the old text and fail its check.
  auto capture = [&](std::string r) { reply = std::move(r); };

  korvelith_lib::page_ipc::handle_message(host, "main", R"({"kind":"invoke","cmd":"works","args":{"a":1}})", capture);
  EXPECT_EQ(host.last, R"(main works {"a":1})");
  // The outer ok is the envelope, the inner one the host's own result.
  EXPECT_EQ(reply, R"({"ok":{"ok":true}})");

  korvelith_lib::page_ipc::handle_message(host, "main", R"({"kind":"invoke","cmd":"fails"})", capture);
  EXPECT_EQ(reply, R"({"err":"it \"failed\""})");

  korvelith_lib::page_ipc::handle_message(host, "meeting-prompt",
                                          R"({"kind":"emit","event":"meeting-prompt:ready"})", capture);
  // The message had no payload, and the host gets null for it. page_event returns nothing, so the
  // reply carries null as well.
  EXPECT_EQ(host.last, "meeting-prompt meeting-prompt:ready null");
  EXPECT_EQ(reply, R"({"ok":null})");

  korvelith_lib::page_ipc::handle_message(host, "main", "{", capture);
  EXPECT_TRUE(reply.starts_with(R"({"err":"malformed message)")) << reply;
}

TEST(PageIpcMessage, APageSendsOnlyItsOwnEvents) {
  RecordingHost host;
  std::string reply;
  auto capture = [&](std::string r) { reply = std::move(r); };
  // Clearing last before each send makes an empty last afterwards proof that this message never
  // reached the host. The name is pasted into the JSON unescaped, so it must hold no quote or
  // backslash.
  auto emit = [&](std::string_view window, std::string_view name) {
    host.last.clear();
    korvelith_lib::page_ipc::handle_message(
        host, std::string(window), std::string(R"({"kind":"emit","event":")") + std::string(name) + R"(","payload":{"data":"aGk="}})",
        capture);
  };
  // Every core event, as the smallest page would forge it, and names no page owns.
  std::vector<std::string> forged(std::begin(korvelith_lib::event_names::kCoreEvents),
                                  std::end(korvelith_lib::event_names::kCoreEvents));
  // indicator:ready is a page event, but it is refused here because it comes from meeting-prompt
  // and not from dictation-indicator.
  for (const char* other : {"tts:stream:0123", "channel:3", "channels:list", "indicator:ready", "test:ping"})
    forged.emplace_back(other);
  for (const auto& name : forged) {
    emit("meeting-prompt", name);
    EXPECT_EQ(host.last, "") << name;
    EXPECT_EQ(reply, std::string(R"({"err":"event name is reserved for the core: )") + name + "\"}");
  }
  // A page event only from its own window.
  struct Case {
    const char* window;
    const char* name;
    bool passes;
  };
  for (auto [window, name, passes] : {Case{"meeting-prompt", "meeting-prompt:ready", true},
                                      Case{"meeting-prompt", "meeting-prompt:action", true},
                                      Case{"dictation-indicator", "indicator:ready", true},
                                      Case{"main", "meeting-prompt:ready", false},
                                      Case{"main", "indicator:ready", false},
                                      Case{"dictation-indicator", "meeting-prompt:action", false}}) {
    emit(window, name);
    // A passed event must arrive with its window, name and payload unchanged, such as "main x
    // {...}" for a window main; a refused one must leave last empty.
    EXPECT_EQ(host.last, passes ? std::string(window) + " " + name + R"( {"data":"aGk="})" : "") << window << " " << name;
  }
}

TEST(PageIpcMessage, AChannelIsNamedOnlyByAnUnguessableId) {
  using korvelith_lib::page_ipc::channel_id_of;
  // An id is 32 lowercase hex digits.
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(channel_id_of(Json{{"__channel", id}}), id);
  // Near misses: a number, a one-character string, 33 and 31 characters, upper-case digits, a
  // final g outside the hex range, a second key beside __channel, the bare id without its object,
  // and null.
  for (const Json& v : {Json{{"__channel", 7}}, Json{{"__channel", "7"}}, Json{{"__channel", id + "0"}},
                        Json{{"__channel", id.substr(1)}}, Json{{"__channel", "0123456789ABCDEF0123456789ABCDEF"}},
                        Json{{"__channel", "0123456789abcdef0123456789abcdeg"}}, Json{{"__channel", id}, {"x", 1}},
                        Json(id), Json(nullptr)}) {
    EXPECT_FALSE(channel_id_of(v)) << v.dump();
  }
}

}  // namespace
