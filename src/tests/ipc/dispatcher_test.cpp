/*
 * Exercises command dispatch from the name lookup to the encoded reply: the command table,
 * registering bodies, reading JSON arguments, choosing the thread and turning results or failures
 * into text. A dispatcher test builds its own AppState and Dispatcher, registers a body through
 * handle with one descriptor per declared parameter, sends a call and compares the reply.
 * call_blocking returns the reply directly, while dispatch_invoke takes an Invocation whose
 * ReplyHandle delivers it, which the ordering tests need. A command's entry in the table decides
 * whether its body must be a plain function for the main thread or a coroutine for the runtime.
 * Error texts are compared word for word, so a change of wording in the decoders fails here.
 */
#include "korvelith_lib/ipc/dispatcher.hpp"

#include "korvelith_core/runtime.hpp"
#include "support/fake_main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace {

namespace ipc = korvelith_lib::ipc;
namespace rt = korvelith_core::rt;
using ipc::Json;
using korvelith_lib::AppState;

Json parse(std::string_view text) { return Json::parse(text); }

// An invocation whose reply lands in a future.
struct Pending {
  // Gets moved into dispatch_invoke, while the future stays behind with the test to be waited on.
  ipc::Invocation inv;
  std::future<ipc::Reply> reply;
};

// Builds a call that is sent through dispatch_invoke rather than call_blocking, so that a test can
// look at the moment the reply arrives.
Pending invocation(std::string command, Json args, std::string window = "main") {
  // Shared ownership keeps the promise alive inside the reply callback after this function has
  // returned. The callback may fulfil it once at most, since a second set_value throws.
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  Pending p{ipc::Invocation{std::move(command), std::move(args), std::move(window), {},
                            ipc::ReplyHandle([promise](ipc::Reply r) { promise->set_value(std::move(r)); })},
            promise->get_future()};
  return p;
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsThread) {
  auto table = ipc::command_table();
  // Adding or removing a command, or moving one between threads, means updating this total or the
  // main-thread count below.
  ASSERT_EQ(table.size(), 167u);
  std::set<std::string_view> names;
  int main_thread = 0;
  for (const auto& c : table) {
    // insert reports false in second when the name is already in the set, so a duplicate fails and
    // prints its name.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    if (c.runs == ipc::Runs::Main) ++main_thread;
    // Compares addresses, not contents: the lookup has to return the very entry that the table
    // exposes. A table handed out as a copy of its entries would fail here.
    EXPECT_EQ(ipc::find_command(c.name), &c);
  }
  EXPECT_EQ(main_thread, 23);
  EXPECT_EQ(ipc::find_command("watch_workspace")->runs, ipc::Runs::Main);
  EXPECT_EQ(ipc::find_command("llama_load")->runs, ipc::Runs::Async);
  EXPECT_EQ(ipc::find_command("set_pause_inference_on_battery_lid_closed")->runs, ipc::Runs::Main);
}

TEST(CommandTable, MatchesOnlyTheExactName) {
  // Covers a change of case, a space on either side, a name one letter short or long, the empty
  // name and a dash for an underscore. A lookup that trims, folds case or matches prefixes would
  // accept at least one of them.
  for (std::string_view name : {"LLAMA_LOAD", "llama_load ", " llama_load", "llama_loa", "llama_loadx",
                                "", "plugin:http|fetch", "llama-load"}) {
    EXPECT_EQ(ipc::find_command(name), nullptr) << '"' << name << '"';
  }
}

TEST(Dispatcher, DeclinesUnknownNamesWithoutTouchingTheReply) {
  AppState app;
  ipc::Dispatcher d(app);
  bool replied = false;
  // The invocation is a named variable because the test goes on using it after the dispatcher has
  // declined it.
  ipc::Invocation inv{"LLAMA_LOAD", Json::object(), "main", {},
                      ipc::ReplyHandle([&](ipc::Reply) { replied = true; })};
  // std::move only offers the invocation. When dispatch_invoke returns false it must have left the
  // command and the reply handle in place, so that the caller can still answer, as the send below
  // does.
  EXPECT_FALSE(d.dispatch_invoke(std::move(inv)));
  EXPECT_FALSE(replied);
  EXPECT_FALSE(inv.reply.sent());
  inv.reply.send(std::unexpected(ipc::not_found_text(inv.command)));
  EXPECT_TRUE(replied);

  auto r = d.call_blocking("llama_load ", Json::object());
  ASSERT_FALSE(r);
  // The two spaces are intended: the rejected name ends in a space and is quoted back unchanged,
  // followed by the space of the message itself.
  EXPECT_EQ(r.error(), "Command llama_load  not found");
}

TEST(Dispatcher, EveryUnbuiltCommandSaysSoByName) {
  AppState app;
  ipc::Dispatcher d(app);
  for (const auto& c : ipc::command_table()) {
    EXPECT_FALSE(d.is_built(c.name));
    // The argument object fits no command, yet the reply is about the missing body. The check for
    // a body therefore comes before any argument is read.
    auto r = d.call_blocking(c.name, parse(R"({"unrelated": 1})"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "command `" + std::string(c.name) + "` is not built yet");
  }
}

// llama_load's declared parameters, echoed back so the test sees what was read.
void install_echo_load(ipc::Dispatcher& d, std::atomic<int>& runs) {
  // The descriptors at the end pair up by position with the parameters after Call&: path with the
  // string, nCtx with the optional number and flashAttn with the optional flag. The key that is
  // looked up comes from the descriptor, not from the name of the C++ parameter.
  d.handle(
      "llama_load",
      [&runs](ipc::Call&, std::string path, std::optional<std::uint32_t> n_ctx,
              std::optional<bool> flash) -> rt::Task<Json> {
        // Counts entries into the body, which lets a test tell an argument refused beforehand from
        // a body that ran and failed.
        ++runs;
        // Keys come out of dump in the order they are inserted here, so the expected texts list
        // path, nCtx and flashAttn in that order.
        Json out = Json::object();
        out["path"] = path;
        out["nCtx"] = n_ctx ? Json(*n_ctx) : Json(nullptr);
        out["flashAttn"] = flash ? Json(*flash) : Json(nullptr);
        co_return out;
      },
      ipc::arg<std::string>("path"), ipc::opt<std::uint32_t>("nCtx"), ipc::opt<bool>("flashAttn"));
}

TEST(Dispatcher, ReadsArgumentsByKeyInDeclarationOrder) {
  AppState app;
  ipc::Dispatcher d(app);
  std::atomic<int> runs = 0;
  install_echo_load(d, runs);
  EXPECT_TRUE(d.is_built("llama_load"));

  // Each row sets either ok or err, and the loop takes the success branch when ok is present.
  struct Case {
    const char* args;
    std::optional<const char*> ok;  // echoed arguments
    std::optional<const char*> err;
  };
  const std::string bad = "invalid args `path` for command `llama_load`: ";
  const std::string bad_ctx = "invalid args `nCtx` for command `llama_load`: ";
  // A row is the argument text, then the echoed object or the full error. The key n_ctx is ignored
  // like any unknown key, so nCtx stays null. 4294967295 is the largest 32-bit unsigned value and
  // passes, while 4294967296 is refused instead of wrapping to 0. A missing required key and a key
  // holding null give different errors, and null in place of the whole argument object counts as
  // having no keys.
  const Case cases[] = {
      {R"({"path":"/m.gguf","nCtx":null})", R"({"path":"/m.gguf","nCtx":null,"flashAttn":null})", {}},
      {R"({"path":"/m.gguf","n_ctx":4096})", R"({"path":"/m.gguf","nCtx":null,"flashAttn":null})", {}},
      {R"({"path":"/m.gguf","nCtx":4096,"flashAttn":true,"other":[1]})",
       R"({"path":"/m.gguf","nCtx":4096,"flashAttn":true})", {}},
      {R"({"path":"/m.gguf","nCtx":4294967295})", R"({"path":"/m.gguf","nCtx":4294967295,"flashAttn":null})", {}},
      {"{}", {}, "invalid args `path` for command `llama_load`: command llama_load missing required key path"},
      {"null", {}, "invalid args `path` for command `llama_load`: command llama_load missing required key path"},
      {R"({"path":null})", {}, "invalid args `path` for command `llama_load`: invalid type: null, expected a string"},
      {R"({"path":5})", {}, "invalid args `path` for command `llama_load`: invalid type: integer `5`, expected a string"},
      // The first parameter that fails is the one reported.
      {R"({"path":false,"nCtx":"x"})", {}, "invalid args `path` for command `llama_load`: invalid type: boolean `false`, expected a string"},
      {R"({"path":"/m","nCtx":-1})", {}, "invalid args `nCtx` for command `llama_load`: invalid value: integer `-1`, expected u32"},
      {R"({"path":"/m","nCtx":4294967296})", {}, "invalid args `nCtx` for command `llama_load`: invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"/m","nCtx":1.5})", {}, "invalid args `nCtx` for command `llama_load`: invalid type: floating point `1.5`, expected u32"},
      {R"({"path":"/m","flashAttn":"yes"})", {}, "invalid args `flashAttn` for command `llama_load`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The counter runs on across the rows, so each row compares against its value just before the
    // call: one more on success, the same on an argument error.
    int before = runs;
    auto r = d.call_blocking("llama_load", parse(c.args));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(korvelith_core::json::dump(*r), *c.ok);
      EXPECT_EQ(runs, before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.err);
      EXPECT_EQ(runs, before) << "the body ran despite an argument error";
    }
  }
}

TEST(Dispatcher, ReadsListsAnyValuesAndState) {
  AppState app;
  ipc::Dispatcher d(app);
  // The body returns a number inside a task, and the dispatcher turns it into the JSON reply, here
  // 2 for two names.
  d.handle(
      "hf_gated", [](ipc::Call&, std::vector<std::string> repos) -> rt::Task<std::size_t> {
        co_return repos.size();
      },
      ipc::arg<std::vector<std::string>>("repos"));
  // A lone string is not taken as a list of one element.
  auto r = d.call_blocking("hf_gated", parse(R"({"repos":"a/b"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `repos` for command `hf_gated`: invalid type: string \"a/b\", expected a sequence");
  r = d.call_blocking("hf_gated", parse(R"({"repos":["a/b",3]})"));
  ASSERT_FALSE(r);
  // The text describes the faulty element, the integer 3, but gives no position for it in the
  // list.
  EXPECT_EQ(r.error(), "invalid args `repos` for command `hf_gated`: invalid type: integer `3`, expected a string");
  r = d.call_blocking("hf_gated", parse(R"({"repos":["a/b","c/d"]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(2));

  // A required argument of type any takes null as its value.
  d.handle(
      "assistant_google_tool",
      [](ipc::Call&, std::string name, Json arguments) -> rt::Task<Json> {
        Json out = Json::object();
        out["name"] = name;
        out["arguments"] = arguments;
        co_return out;
      },
      ipc::arg<std::string>("name"), ipc::arg<Json>("arguments"));
  r = d.call_blocking("assistant_google_tool", parse(R"({"name":"t","arguments":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(korvelith_core::json::dump(*r), R"({"name":"t","arguments":null})");
  // Leaving the key out is still an error for a parameter of type any: null is a value, absence is
  // not.
  r = d.call_blocking("assistant_google_tool", parse(R"({"name":"t"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `arguments` for command `assistant_google_tool`: command assistant_google_tool "
            "missing required key arguments");

  // Starts at 41 so that the 42 expected below can come only from the body incrementing the
  // managed object, not from a default value.
  struct Counter {
    int value = 41;
  };
  // The state descriptor takes its argument from AppState instead of the JSON. Registration
  // succeeds although no Counter exists yet, because the lookup happens at the time of the call.
  d.handle(
      "llama_loaded_model", [](ipc::Call&, std::shared_ptr<Counter> c) { return ++c->value; },
      ipc::state<Counter>("counter"));
  r = d.call_blocking("llama_loaded_model");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state not managed for field `counter` on command `llama_loaded_model`. You must call "
            "`.manage()` before using this command");
  // The same registered body now finds its state, without being registered again.
  app.manage_new<Counter>();
  r = d.call_blocking("llama_loaded_model");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(42));
}

TEST(Dispatcher, RefusesBodiesForUnlistedNamesOrTheWrongThread) {
  AppState app;
  ipc::Dispatcher d(app);
  // A body can be attached only to a name in the command table. One letter too many is a
  // programming error and throws at registration, not at the first call.
  EXPECT_THROW(d.handle("llama_loadx", [](ipc::Call&) { return 1; }), std::logic_error);
  // llama_load runs on the runtime, llama_loaded_model on the main thread.
  EXPECT_THROW(d.handle("llama_load", [](ipc::Call&) { return 1; }), std::logic_error);
  // The opposite mismatch: a coroutine is refused for a command listed for the main thread.
  EXPECT_THROW(d.handle("llama_loaded_model", [](ipc::Call&) -> rt::Task<int> { co_return 1; }),
               std::logic_error);
  // A refused registration leaves nothing behind, so the command still counts as unbuilt.
  EXPECT_FALSE(d.is_built("llama_load"));
  d.handle("llama_loaded_model", [](ipc::Call&) { return 1; });
  // A second body for the same command throws and does not replace the first, which is why the
  // call below still answers 1.
  EXPECT_THROW(d.handle("llama_loaded_model", [](ipc::Call&) { return 2; }), std::logic_error);
  EXPECT_EQ(d.call_blocking("llama_loaded_model"), ipc::Reply(Json(1)));
}

TEST(Dispatcher, MainThreadCommandsReplyBeforeReturningInOrder) {
  AppState app;
  ipc::Dispatcher d(app);
  std::vector<std::string> order;
  // Filled in by the body and compared with the test's own thread after the calls.
  std::thread::id ran_on;
  // No main-thread hooks are set on this dispatcher, so the body runs directly on the thread that
  // calls dispatch_invoke. That makes it fine to capture the locals by reference and to change
  // them without a lock.
  d.handle(
      "move_to_trash",
      [&](ipc::Call& call, std::string path) -> std::expected<void, std::string> {
        ran_on = std::this_thread::get_id();
        order.push_back(call.window + ":" + path);
        return {};
      },
      ipc::arg<std::string>("path"));
  std::vector<std::future<ipc::Reply>> replies;
  for (const char* p : {"a", "b", "c"}) {
    auto pending = invocation("move_to_trash", Json{{"path", p}}, "indicator");
    ASSERT_TRUE(d.dispatch_invoke(std::move(pending.inv)));
    // A wait of zero seconds only asks for the current state. The reply has to be there already
    // when dispatch_invoke returns, so a queued call would fail here.
    ASSERT_EQ(pending.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    replies.push_back(std::move(pending.reply));
  }
  EXPECT_TRUE(ran_on == std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<std::string>{"indicator:a", "indicator:b", "indicator:c"}));
  // A body that succeeds with void answers JSON null.
  for (auto& f : replies) EXPECT_EQ(f.get(), ipc::Reply(Json(nullptr)));
}

TEST(Dispatcher, AsyncCommandsRunOnTheRuntimeAndMayAnswerOutOfOrder) {
  AppState app;
  ipc::Dispatcher d(app);
  // Atomic because the reply callback of the second call sets it while the body of the first call,
  // possibly on another thread, polls it.
  std::atomic<bool> second_done = false;
  std::mutex m;
  std::vector<std::string> answered;
  d.handle(
      "assistant_cancel",
      [&](ipc::Call&, std::string key) -> rt::Task<std::string> {
        EXPECT_TRUE(rt::on_runtime_thread());
        // The loop sleeps up to 30000 times for a millisecond, so a runtime that ran the calls
        // strictly one after the other would end in a failed comparison and not in a hang.
        // co_await gives the runtime thread back between polls.
        if (key == "first") {
          // Holds its reply until the second call has answered.
          for (int i = 0; i < 30000 && !second_done; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
        }
        co_return key;
      },
      ipc::arg<std::string>("key"));

  // Makes a reply handle that logs its answer under a name. The key is captured by value because
  // the parameter is gone when the callback runs; the log, the mutex and the flag belong to the
  // test and are captured by reference.
  auto record = [&](std::string key) {
    return ipc::ReplyHandle([&, key](ipc::Reply r) {
      std::lock_guard lock(m);
      answered.push_back(key + "=" + (r ? r->get<std::string>() : r.error()));
      // Set after the push and still under the lock. The first call can finish only once it sees
      // the flag, so its entry lands behind this one.
      if (key == "second") second_done = true;
    });
  };
  std::promise<void> done;
  ASSERT_TRUE(d.dispatch_invoke({"assistant_cancel", Json{{"key", "first"}}, "main", {}, record("first")}));
  ASSERT_TRUE(d.dispatch_invoke({"assistant_cancel", Json{{"key", "second"}}, "main", {}, record("second")}));
  // Polls about twice as long as the first body may hold back its reply, so that a late answer is
  // still recorded before the comparison.
  for (int i = 0; i < 60000; ++i) {
    {
      std::lock_guard lock(m);
      if (answered.size() == 2) break;
    }
    // Sleeps outside the block that holds the lock, otherwise the callbacks could hardly get in to
    // record their answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(m);
  EXPECT_EQ(answered, (std::vector<std::string>{"second=second", "first=first"}));
}

// Stands for a command result with fields of its own. The to_json overload next to it is found
// through the type's namespace, which is all the reply encoder needs to accept it.
struct Template {
  std::string chat_template;
  std::uint32_t n_ctx_train;
};
void to_json(Json& j, const Template& t) {
  j = Json::object();
  j["chat_template"] = t.chat_template;
  j["n_ctx_train"] = t.n_ctx_train;
}

// An error type that is not a string. Its reply text comes from message(), so a body can return a
// structured error and the page still receives one string.
struct TooLarge {
  std::uint64_t size, max;
  std::string message() const { return fmt::format("file too large: {} bytes (max {})", size, max); }
};

TEST(Reply, EncodesValuesCompactlyAndErrorsAsOneString) {
  using ipc::reply_body;
  using ipc::to_reply;
  EXPECT_EQ(reply_body(to_reply(std::expected<void, std::string>{})), "null");
  EXPECT_EQ(reply_body(to_reply(Template{"{{x}}", 4096})), R"({"chat_template":"{{x}}","n_ctx_train":4096})");
  EXPECT_EQ(reply_body(to_reply(std::optional<std::string>{})), "null");
  // An empty optional inside a list or a map is written as null and not left out, so positions and
  // keys are kept.
  EXPECT_EQ(reply_body(to_reply(std::vector<std::optional<int>>{1, std::nullopt})), "[1,null]");
  EXPECT_EQ(reply_body(to_reply(std::map<std::string, std::optional<std::string>>{{"a/b", "auto"}, {"c/d", {}}})),
            R"({"a/b":"auto","c/d":null})");
  // Widening the float to a double first would print 0.10000000149011612. The shortest text that
  // gives back the same float is wanted.
  EXPECT_EQ(reply_body(to_reply(0.1f)), "0.1");
  EXPECT_EQ(reply_body(to_reply(std::string("http://127.0.0.1:8080"))), R"("http://127.0.0.1:8080")");
  // The size is one byte above a maximum of 20 MiB, which is 20971520 bytes. An error becomes a
  // JSON string, with no object around it.
  EXPECT_EQ(reply_body(to_reply(std::expected<int, TooLarge>(std::unexpected(TooLarge{20971521, 20971520})))),
            R"x("file too large: 20971521 bytes (max 20971520)")x");
  // The quotes and the line break of the message are escaped, so the reply remains valid JSON on a
  // single line.
  EXPECT_EQ(reply_body(to_reply(std::expected<int, std::string>(std::unexpected("say \"no\"\n")))),
            R"("say \"no\"\n")");
}

TEST(Dispatcher, CarriesTheWindowEventsAndChannels) {
  AppState app;
  ipc::Dispatcher d(app);
  std::vector<korvelith_lib::Event> seen;
  // The subscriber copies each event, because the reference it receives is not kept past the
  // callback. The returned handle is needed to unsubscribe further down.
  auto sub = app.events().subscribe([&](const korvelith_lib::Event& e) { seen.push_back(e); });
  // The body uses the three ways out besides its return value: an event for everyone, an event
  // aimed at the calling window and a message on the channel that the page passed in.
  d.handle(
      "watch_workspace",
      [](ipc::Call& call, std::string path, ipc::Channel on_change, std::optional<std::uint64_t>) {
        call.events().emit("fs:test", Json{{"path", path}});
        call.events().emit_to(call.window, "fs:mine", nullptr);
        on_change.send(Json{{"changed", path}});
        return std::uint32_t{7};
      },
      ipc::arg<std::string>("path"), ipc::channel("onChange"), ipc::opt<std::uint64_t>("delayMs"));

  std::vector<Json> channel_messages;
  // Turns the JSON value of a channel argument into a Channel. Returning nullopt for anything but
  // a string leaves it to the dispatcher to phrase the refusal.
  ipc::ChannelOpener opener = [&](const Json& v) -> std::optional<ipc::Channel> {
    if (!v.is_string()) return std::nullopt;
    return ipc::Channel(v.get<std::string>(), [&](const Json& m) { channel_messages.push_back(m); });
  };
  // delayMs is left out, which its optional parameter allows. The window name given here is what
  // call.window holds in the body.
  auto r = d.call_blocking("watch_workspace", parse(R"({"path":"/w","onChange":"__CHANNEL__:3"})"),
                           "meeting-prompt", opener);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(7));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "fs:test");
  EXPECT_EQ(korvelith_core::json::dump(seen[0].payload), R"({"path":"/w"})");
  // emit leaves the target empty, while emit_to fills it with the window's label.
  EXPECT_FALSE(seen[0].target);
  EXPECT_EQ(seen[1].target, "meeting-prompt");
  ASSERT_EQ(channel_messages.size(), 1u);
  EXPECT_EQ(channel_messages[0], Json({{"changed", "/w"}}));

  // The number makes the opener return nullopt, so the call fails while reading arguments and the
  // body emits no further events.
  r = d.call_blocking("watch_workspace", parse(R"({"path":"/w","onChange":5})"), "main", opener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `onChange` for command `watch_workspace`: invalid type: integer `5`, expected a channel");
  app.events().unsubscribe(sub);
  app.events().emit("fs:test");
  // Still the two events of the first call: neither the refused call nor the emit after
  // unsubscribing has added one.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Dispatcher, AFailingBodyRepliesAnErrorAndLeavesOthersRunning) {
  AppState app;
  ipc::Dispatcher d(app);
  // Throws straight out of a plain function on the main-thread path. The dispatcher has to catch
  // it and put the command's name in front of the exception text.
  d.handle("serve_status", [](ipc::Call&) -> int { throw std::runtime_error("boom"); });
  d.handle("assistant_state", [](ipc::Call&) -> rt::Task<int> {
    throw std::runtime_error("bang");
    // Never reached, but needed: co_return makes the lambda a coroutine. The exception then
    // travels through the task instead of leaving the call that creates it.
    co_return 0;
  });
  auto r = d.call_blocking("serve_status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command `serve_status` failed: boom");
  r = d.call_blocking("assistant_state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command `assistant_state` failed: bang");
  // After two failed bodies the dispatcher still answers, here with the error for a command that
  // has no body.
  EXPECT_FALSE(d.call_blocking("llama_unload").has_value());

  // A reply handle dropped unanswered still answers.
  std::optional<ipc::Reply> dropped;
  { ipc::ReplyHandle h([&](ipc::Reply r) { dropped = std::move(r); }, "llama_unload"); }
  // The handle's destructor has sent the reply by the end of its scope, using the command name it
  // was constructed with.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->error(), "command `llama_unload` ended without a reply");
}

}  // namespace

namespace {

TEST(Dispatcher, PostsMainThreadCommandsToTheMainLoopInOrder) {
  AppState app;
  ipc::Dispatcher d(app);
  FakeMainLoop loop;
  // The first function tells whether the caller is already on the main thread, the second queues a
  // job for it. The test calls from another thread, so its commands go through the queue.
  d.set_main_thread({[&] { return std::this_thread::get_id() == loop.id(); },
                     [&](std::function<void()> job) { loop.post(std::move(job)); }});
  std::vector<std::string> order;  // touched only on the loop's thread
  bool all_on_loop = true;
  d.handle(
      "unwatch_workspace",
      [&](ipc::Call&, std::uint32_t rid) {
        // A plain bool is enough, because the bodies write it on the loop's thread and the test
        // reads it only after the queue has drained.
        all_on_loop = all_on_loop && std::this_thread::get_id() == loop.id();
        order.push_back(std::to_string(rid));
        return rid;
      },
      ipc::arg<std::uint32_t>("rid"));
  std::vector<std::future<ipc::Reply>> replies;
  for (int i = 0; i < 20; ++i) {
    // Sends twenty calls without waiting for any reply, so that several may be queued at once and
    // a reordering could show.
    auto pending = invocation("unwatch_workspace", Json{{"rid", i}});
    ASSERT_TRUE(d.dispatch_invoke(std::move(pending.inv)));
    replies.push_back(std::move(pending.reply));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(replies[i].get(), ipc::Reply(Json(i)));
  // A reply can arrive while its job is still finishing. Waiting for one more job at the end of
  // the queue makes sure the earlier ones are done before order and all_on_loop are read from this
  // thread.
  std::promise<void> drained;
  loop.post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(all_on_loop);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], std::to_string(i));
}

}  // namespace

namespace engine_args {

// Declared in a named namespace because the Decode specialisations below must be written at
// namespace scope outside the tests and refer to these types by name.
enum class Engine { Whisper, Granite };
struct Remote {
  std::string url;
  std::optional<std::string> model;
};

}  // namespace engine_args

// Teaches the argument reader a new type: a specialisation offers from, which returns either the
// value or an error text. The dispatcher adds the part that names the argument and the command.
template <>
struct korvelith_lib::ipc::Decode<engine_args::Engine> {
  static std::expected<engine_args::Engine, std::string> from(const Json& v) {
    // The order of this list is also the order in which the error text offers the choices.
    // Matching is exact, so Whisper with a capital letter is an unknown variant.
    static constexpr EnumName<engine_args::Engine> names[] = {{engine_args::Engine::Whisper, "whisper"},
                                                              {engine_args::Engine::Granite, "granite"}};
    return decode_enum(v, names);
  }
};

// Reads a record by hand, field by field, and stops at the first error, so a bad url is reported
// before a bad model.
template <>
struct korvelith_lib::ipc::Decode<engine_args::Remote> {
  static std::expected<engine_args::Remote, std::string> from(const Json& v) {
    auto url = field<std::string>(v, "url");
    if (!url) return std::unexpected(url.error());
    auto model = optional_field<std::string>(v, "model");
    // Tests whether reading failed, not whether a model was given. A null model is a success that
    // holds an empty optional, and it passes on to the return below.
    if (!model) return std::unexpected(model.error());
    return engine_args::Remote{std::move(*url), std::move(*model)};
  }
};

namespace {

TEST(Dispatcher, ReadsEnumerationsAndRecords) {
  AppState app;
  ipc::Dispatcher d(app);
  d.handle(
      "dictation_set_model",
      [](ipc::Call&, engine_args::Engine engine, std::optional<engine_args::Remote> remote) -> rt::Task<std::string> {
        // Folds both arguments into one line: the engine, then the address and the model, with a
        // dash for no model and the word local for no remote.
        co_return std::string(engine == engine_args::Engine::Granite ? "granite" : "whisper") + " " +
            (remote ? remote->url + " " + remote->model.value_or("-") : "local");
      },
      ipc::arg<engine_args::Engine>("engine"), ipc::opt<engine_args::Remote>("remote"));
  const std::string prefix = "invalid args `";
  struct Case {
    const char* args;
    std::string want;  // the value, or the error after its prefix
    bool ok;
  };
  // The last two rows show that an optional record may be left out, but once present it must be
  // complete and must be an object.
  const Case cases[] = {
      {R"({"engine":"granite"})", "granite local", true},
      {R"({"engine":"whisper","remote":{"url":"http://h","model":null}})", "whisper http://h -", true},
      {R"({"engine":"whisper","remote":{"url":"http://h","model":"m"}})", "whisper http://h m", true},
      {R"({"engine":"Whisper"})",
       "engine` for command `dictation_set_model`: unknown variant `Whisper`, expected one of `whisper`, `granite`",
       false},
      {R"({"engine":1})",
       "engine` for command `dictation_set_model`: invalid type: integer `1`, expected one of `whisper`, `granite`",
       false},
      {R"({"engine":"whisper","remote":{"model":"m"}})",
       "remote` for command `dictation_set_model`: missing field `url`", false},
      {R"({"engine":"whisper","remote":[]})",
       "remote` for command `dictation_set_model`: invalid type: sequence, expected a map", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = d.call_blocking("dictation_set_model", parse(c.args));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(c.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), prefix + c.want);
    }
  }
}

}  // namespace

namespace {
struct WindowSize {
  std::string label;
  std::optional<std::uint32_t> width;
};
}  // namespace

// Describes the record by a table of its fields instead of a handwritten from. Decode picks this
// up for argument types, so the same declaration serves request bodies and command arguments.
template <>
struct korvelith_core::decode::Record<WindowSize> {
  // Quoted in the error for a list of the wrong length, together with the number of fields.
  static constexpr std::string_view expecting = "struct WindowSize";
  // required makes a missing key an error, while field leaves the optional member empty. The order
  // matters when the record arrives as a list, since elements are then matched by position.
  static constexpr auto fields = std::tuple{required("label", &WindowSize::label), field("width", &WindowSize::width)};
};

// A declared record argument reads by the same rules and texts as a request body.
TEST(DispatcherArgs, DeclaredRecordsReadAsRequestBodiesDo) {
  using ipc::Decode;
  EXPECT_EQ(Decode<WindowSize>::from(parse(R"({"label":"a","width":5})"))->width, 5u);
  EXPECT_EQ(Decode<WindowSize>::from(parse(R"({"width":5})")).error(), "missing field `label`");
  // An error inside a field carries the field's name in front, unlike the missing-field error,
  // which names it within the text.
  EXPECT_EQ(Decode<WindowSize>::from(parse(R"({"label":"a","width":-1})")).error(),
            "width: invalid value: integer `-1`, expected u32");
  // A declared record may also be written as a list, so an empty one fails on its length. The
  // handwritten Remote above refuses the same input for its type.
  EXPECT_EQ(Decode<WindowSize>::from(parse(R"([])")).error(),
            "invalid length 0, expected struct WindowSize with 2 elements");
  EXPECT_EQ(ipc::describe_json(parse("1e300")), "floating point `1e300`");
}

// A double too large for a float is refused rather than narrowed (undefined behaviour).
TEST(DispatcherArgs, FloatsBeyondTheirRangeAreRefused) {
  using ipc::Decode;
  // Just below the largest float, about 3.4028e38, so it is rounded to the nearest float and
  // accepted.
  EXPECT_EQ(Decode<float>::from(parse("3.4e38")), 3.4e38f);
  // An integer is accepted where a float is expected.
  EXPECT_EQ(Decode<float>::from(parse("-7")), -7.0f);
  // The limit belongs to the target type: the same size of number that a float refuses is fine for
  // a double.
  EXPECT_EQ(Decode<double>::from(parse("1e300")), 1e300);
  EXPECT_EQ(Decode<float>::from(parse("1e39")).error(), "invalid value: floating point `1e39`, expected f32");
  EXPECT_EQ(Decode<float>::from(parse("-1e300")).error(), "invalid value: floating point `-1e300`, expected f32");
  // The core decoder gives the same refusal as the argument reader, so both paths need to keep the
  // range check.
  EXPECT_EQ(korvelith_core::decode::from_value<float>(parse("1e39")).error().text(),
            "invalid value: floating point `1e39`, expected f32");
}
