/*
 * Drives the plugin commands through a CoreHost against a private home folder, then checks the
 * reply values, the exact error texts and what is left on disk. A test sends a command with page()
 * or main(), which go through host->invoke and block until the reply comes. What the core pushes
 * unasked, such as watch reports and body chunks, arrives through host->subscribe instead, where
 * ChannelLog or a test's own lambda collects it under a mutex. HOME and the seeded files must be
 * in place before the Core is built, and a subscription must end before the locals it writes to
 * are destroyed.
 */
#include "korvelith_lib/plugins/plugins.hpp"

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/core_host.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <atomic>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using korvelith_lib::ipc::Json;
using korvelith_lib::ipc::Reply;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;

// Members are built in this order and destroyed in reverse, and both matter: the environment is
// set before SetUp makes the core, and at the end the host goes before the core it was built on,
// with the temporary folder last.
class PluginsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Symlinks in the temporary path are resolved first, because the tests compare strings built
  // from `home` with paths that come back from the core. An unresolved prefix could name the same
  // folder and still not match.
  fs::path home = fs::weakly_canonical(dir.path()) / "home";
  fs::path config = home / ".config" / "korvelith";
  ScopedEnv env{"HOME", home.string()};
  // A value inherited from the developer's shell could send the core to a config folder other than
  // `config`, so the variable is overridden as well as HOME.
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  // Held by pointer so that construction can wait for SetUp, after the environment and the seeded
  // files are ready.
  std::unique_ptr<korvelith_lib::Core> core;
  std::unique_ptr<korvelith_lib::CoreHost> host;

  void SetUp() override {
    fs::create_directories(config / "assistant");
    fs::create_directories(home / ".korvelith-native");
    // The two seeded files are ones a page must not read. They have to exist, or a refusal could
    // not be told from a plain missing file.
    korvelith_testing::write_file(config / "assistant" / "jobs.json", "[]");
    korvelith_testing::write_file(home / ".korvelith-native" / "authorized-roots.json", "{\"approved\":[]}");
    core = std::make_unique<korvelith_lib::Core>();
    host = std::make_unique<korvelith_lib::CoreHost>(*core);
  }

  // As a page in `window` calls it, through the same host the transports use.
  Reply page(const std::string& window, const std::string& command, Json args = Json::object()) {
    // The callback refers to this local promise, so the frame must stay until the reply is in;
    // get() sees to that. The host has to answer exactly once: a second answer would throw from
    // set_value, and none at all would block here for good.
    std::promise<Reply> promise;
    auto future = promise.get_future();
    host->invoke(window, command, std::move(args), [&promise](Reply r) { promise.set_value(std::move(r)); });
    return future.get();
  }
  // Stands for the main window, which is allowed more commands than the small ones, though not all
  // of them.
  Reply main(const std::string& command, Json args = Json::object()) { return page("main", command, std::move(args)); }
};

// What the pages' transports receive on channels, as they receive it from the host.
class ChannelLog {
 public:
  // Subscribing happens in the initialiser list, so events may start to arrive before the
  // constructor body is entered.
  explicit ChannelLog(korvelith_lib::CoreHost& host)
      : unsubscribe_(host.subscribe([this](const korvelith_lib::page_ipc::PageEvent& e) {
          std::lock_guard lock(mutex_);
          // A channel message must carry a target, which is dereferenced here. Anything without a
          // channel is kept by name only, so a test can show that channel traffic never turned up
          // as an ordinary event.
          if (e.channel) messages_.push_back({*e.target, *e.channel, e.payload});
          else events_.push_back(e.name);
          cv_.notify_all();
        })) {}
  // Runs before the members are destroyed, so the subscription is dropped while the mutex and the
  // vectors still exist.
  ~ChannelLog() { unsubscribe_(); }

  struct Message {
    std::string window, id;
    Json payload;
  };
  // Returns copies in order of arrival, so the caller can look through them without the lock while
  // more messages come in.
  std::vector<Message> of(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    for (const auto& m : messages_)
      if (m.id == id) out.push_back(m);
    return out;
  }
  // Returns what `done` last said, so false means that the condition was still not met after 60
  // seconds.
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      // `done` usually calls of() or events(), which take this same non-recursive mutex. Holding
      // it across the call would deadlock, so it is let go and taken back before the wait goes on.
      lock.unlock();
      bool d = done();
      lock.lock();
      return d;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::vector<std::string> events_;
  // Has to stay the last member: members are initialised in declaration order, and the subscribed
  // lambda uses the mutex, the condition variable and both vectors.
  std::function<void()> unsubscribe_;
};

Json channel_arg(const std::string& id) { return Json{{"__channel", id}}; }

// How many inotify watches of this process are on `dir` (from /proc/self/fdinfo).
int inotify_watches_on(const fs::path& dir) {
  struct stat st {};
  // A missing folder gives -1, not 0, so a test that expects no watches cannot pass just because
  // the folder is gone.
  if (::stat(dir.c_str(), &st) != 0) return -1;
  char ino[32];
  // The kernel prints the inode in hexadecimal. The trailing space ends the number, so a folder
  // with inode 0x1a does not match a line with ino:1a2f.
  std::snprintf(ino, sizeof ino, "ino:%lx ", static_cast<unsigned long>(st.st_ino));
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo", ec)) {
    std::string info;
    try {
      info = korvelith_testing::read_file(fd.path());
    } catch (...) {
      continue;  // closed meanwhile
    }
    // One inotify descriptor lists a line for each watch it holds, so every such line is looked
    // at, not just the first. The inode search is cut off at the line's end, to keep one watch's
    // number from counting for another.
    for (std::size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) {
      auto end = info.find('\n', at);
      if (info.substr(at, end - at).find(ino) != std::string::npos) ++n;
    }
  }
  return n;
}

TEST_F(PluginsTest, RefusedCallsNameTheCommandAndDoNothing) {
  struct Case {
    const char* window;
    const char* command;
  };
  // The small windows are refused commands outside their own few, and the main window too is
  // refused some plugin commands.
  const Case cases[] = {
      {"meeting-prompt", "bash_exec"},
      {"dictation-indicator", "bash_exec"},
      {"dictation-indicator", "secrets_get"},
      {"meeting-prompt", "plugin:window|is_visible"},
      {"meeting-prompt", "plugin:fs|write_text_file"},
      {"main", "plugin:window|hide"},
      {"main", "plugin:shell|spawn"},
  };
  fs::path target = config / "prefs.json";
  for (const auto& c : cases) {
    // One argument object serves all the cases. It carries a real path and data, so a write that
    // got past the window check would show up as prefs.json in the check after the loop.
    auto r = page(c.window, c.command, Json{{"command", "touch /tmp/x"}, {"cwd", "/"}, {"path", target.string()}, {"data", "{}"}});
    ASSERT_FALSE(r) << c.window << " " << c.command;
    EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
  EXPECT_FALSE(fs::exists(target));
  // What the small pages do use still works.
  EXPECT_TRUE(page("meeting-prompt", "plugin:event|emit", Json{{"event", "meeting-prompt:action"}, {"payload", {{"key", "k"}}}}));
  // ...but never as the core: into the main page's stream, or as a menu or progress event.
  for (const char* name : {"channel:3", "menu://new-session", "hf:progress", "llama:load-progress", "indicator:ready"}) {
    auto forged = page("meeting-prompt", "plugin:event|emit_to", Json{{"target", "main"}, {"event", name}, {"payload", {{"data", "aGk="}}}});
    ASSERT_FALSE(forged) << name;
    EXPECT_EQ(forged.error(), std::string("event name is reserved for the core: ") + name);
    // The plain emit, which names no target, has to refuse the same names; otherwise a broadcast
    // would reach the main page anyway.
    EXPECT_FALSE(page("meeting-prompt", "plugin:event|emit", Json{{"event", name}}));
  }
  // Only sending is reserved: a page may still listen for the core's events.
  EXPECT_TRUE(page("main", "plugin:event|listen", Json{{"event", "menu://settings"}}));
  EXPECT_TRUE(page("dictation-indicator", "plugin:event|listen", Json{{"event", "dictation:state"}}));
  // An app command the meeting prompt uses gets past the window check (to its own answer).
  auto current = page("meeting-prompt", "meeting_prompt_current");
  // The answer depends on whether a prompt is current, so success and failure both pass. Only a
  // refusal by the window check would fail, and error() is read only when there is no value.
  EXPECT_TRUE(current || current.error().find("not allowed") == std::string::npos);
}

TEST_F(PluginsTest, StorageRoundTripThroughTheFileSystemPlugin) {
  ASSERT_TRUE(main("plugin:fs|mkdir", Json{{"path", (config / "workspaces" / "_inbox").string()}, {"options", {{"recursive", true}}}}));
  // Follows the page's way of saving: write the full text under a temporary name, then rename it
  // over the real one, so a reader never finds half a file.
  const fs::path tmp = config / "prefs.json.k3x9a0zq.tmp";
  ASSERT_TRUE(main("plugin:fs|write_text_file", Json{{"path", tmp.string()}, {"data", "{\n  \"theme\": \"dark\"\n}"}}));
  ASSERT_TRUE(main("plugin:fs|rename", Json{{"oldPath", tmp.string()}, {"newPath", (config / "prefs.json").string()}}));
  auto text = main("plugin:fs|read_text_file", Json{{"path", (config / "prefs.json").string()}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, Json("{\n  \"theme\": \"dark\"\n}"));
  EXPECT_EQ(*main("plugin:fs|exists", Json{{"path", tmp.string()}}), Json(false));

  // The write itself goes through a temporary sibling: nothing else is left behind.
  ASSERT_TRUE(main("plugin:fs|write_text_file", Json{{"path", (config / "workspaces.json").string()}, {"data", "[]"}}));
  auto names = main("plugin:fs|read_dir", Json{{"path", config.string()}});
  ASSERT_TRUE(names);
  std::set<std::string> seen;
  for (const auto& e : *names) seen.insert(e["name"].get<std::string>());
  // Compares the whole set, so a leftover temporary file would fail as an extra name. `assistant`
  // comes from SetUp, the other three from the commands above.
  EXPECT_EQ(seen, (std::set<std::string>{"assistant", "prefs.json", "workspaces", "workspaces.json"}));
  // A file created in the ordinary way under umask 022 would get mode 0644, which others can read,
  // so this needs the write to set a tighter mode.
  EXPECT_EQ((fs::status(config / "workspaces.json").permissions() & fs::perms::others_read), fs::perms::none);
}

TEST_F(PluginsTest, ANewFileOnlyIsWrittenWhereNothingIs) {
  const fs::path chat = config / "workspaces" / "_inbox" / "trip.json";
  fs::create_directories(chat.parent_path());
  const Json only_new = {{"createNew", true}};
  ASSERT_TRUE(main("plugin:fs|write_text_file", Json{{"path", chat.string()}, {"data", "{\"id\":\"a\"}"}, {"options", only_new}}));
  EXPECT_EQ(korvelith_testing::read_file(chat), "{\"id\":\"a\"}");
  // A chat there already (written since its name was picked) is kept, and the write fails.
  auto again = main("plugin:fs|write_text_file", Json{{"path", chat.string()}, {"data", "{\"id\":\"b\"}"}, {"options", only_new}});
  ASSERT_FALSE(again);
  // Error 17 is EEXIST on Linux. The text is compared in full, since it is all a page gets to tell
  // a taken name from other failures.
  EXPECT_EQ(again.error(), "failed to open file at path: " + chat.string() + " with error: File exists (os error 17)");
  EXPECT_EQ(korvelith_testing::read_file(chat), "{\"id\":\"a\"}");
  // A folder at the path takes the name just as well.
  const fs::path folder = chat.parent_path() / "trip (2).json";
  fs::create_directory(folder);
  auto on_folder = main("plugin:fs|write_text_file", Json{{"path", folder.string()}, {"data", "{}"}, {"options", only_new}});
  ASSERT_FALSE(on_folder);
  // Opening a folder for writing would ordinarily fail with EISDIR. With createNew it must report
  // the name as taken, the same as for a file.
  EXPECT_EQ(on_folder.error(), "failed to open file at path: " + folder.string() + " with error: File exists (os error 17)");
  fs::remove(folder);
  // Without the option the file is replaced as before.
  ASSERT_TRUE(main("plugin:fs|write_text_file", Json{{"path", chat.string()}, {"data", "{\"id\":\"b\"}"}}));
  EXPECT_EQ(korvelith_testing::read_file(chat), "{\"id\":\"b\"}");
  // Only trip.json may be left: the folder was removed above, and neither the refused writes nor
  // the replacing one may leave a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(chat.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PluginsTest, ARefusedPathReturnsTheErrorText) {
  for (auto p : {config / "assistant" / "jobs.json", home / ".korvelith-native" / "authorized-roots.json"}) {
    auto r = main("plugin:fs|read_text_file", Json{{"path", p.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "forbidden path: " + p.string());
  }
  // A link planted in an allowed folder does not lead into the private folder.
  fs::create_directories(config / "workspaces");
  // As text, the path below lies under the allowed workspaces folder, but it resolves to
  // .korvelith-native/vault. The scope check therefore has to judge the resolved place, not the
  // spelling.
  fs::create_directory_symlink(home / ".korvelith-native", config / "workspaces" / "x");
  auto via_link = (config / "workspaces" / "x" / "vault").string();
  auto w = main("plugin:fs|write_text_file", Json{{"path", via_link}, {"data", "planted"}});
  ASSERT_FALSE(w);
  // The error quotes the path as the page gave it and does not reveal where the link leads.
  EXPECT_EQ(w.error(), "forbidden path: " + via_link);
  EXPECT_FALSE(fs::exists(home / ".korvelith-native" / "vault"));
  // The home folder is in remove's scope, but never removed from a page.
  auto rm = main("plugin:fs|remove", Json{{"path", home.string()}, {"options", {{"recursive", true}}}});
  ASSERT_FALSE(rm);
  // A recursive remove that failed halfway would also return an error, so a file deep in the tree
  // is checked as well.
  EXPECT_TRUE(fs::exists(config / "assistant" / "jobs.json"));
  // The folders in write's scope are not files: refused, and no temporary sibling is left.
  auto siblings = [](const fs::path& dir) {
    // Looks in the parent, since a temporary sibling sits beside its target: for `home` that would
    // be a name such as home.abc.tmp. Each match adds one, as the condition is a bool.
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.parent_path()))
      n += e.path().filename().string().starts_with(dir.filename().string() + ".") && e.path().extension() == ".tmp";
    return n;
  };
  for (const auto& dir : {home, home / ".config"}) {
    auto wd = main("plugin:fs|write_text_file", Json{{"path", dir.string()}, {"data", "x"}});
    ASSERT_FALSE(wd);
    EXPECT_NE(wd.error().find("failed to open file at path: " + dir.string()), std::string::npos) << wd.error();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(siblings(dir), 0);
  }
}

TEST_F(PluginsTest, PathsEventsAndIdentity) {
  auto dir_home = main("plugin:path|resolve_directory", Json{{"directory", "home"}});
  ASSERT_TRUE(dir_home) << dir_home.error();
  EXPECT_EQ(*dir_home, Json(home.string()));
  // The folder can be given by number as well as by name; 21 must lead to the same place as
  // "home".
  EXPECT_EQ(*main("plugin:path|resolve_directory", Json{{"directory", 21}}), Json(home.string()));
  // The trailing slash must go: joining ".config" and "korvelith/" gives the same string as
  // `config`.
  EXPECT_EQ(*main("plugin:path|join", Json{{"paths", {home.string(), ".config", "korvelith/"}}}), Json(config.string()));
  EXPECT_EQ(*main("plugin:path|basename", Json{{"path", "/a/b/chat.json"}, {"ext", ".json"}}), Json("chat"));
  EXPECT_EQ(*main("plugin:path|dirname", Json{{"path", "/a/b/chat.json"}}), Json("/a/b"));
  EXPECT_EQ(*main("plugin:app|version"), Json("0.0.7"));
  EXPECT_EQ(*main("plugin:app|name"), Json("Korvelith"));

  // Can be set only once, so the subscriber filters on the name and exactly one matching event may
  // be sent while it is subscribed.
  std::promise<korvelith_lib::Event> heard;
  auto id = core->app().events().subscribe([&](const korvelith_lib::Event& e) {
    if (e.name == "meeting-prompt:action") heard.set_value(e);
  });
  ASSERT_TRUE(page("meeting-prompt", "plugin:event|emit_to",
                   Json{{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}},
                        {"event", "meeting-prompt:action"},
                        {"payload", {{"key", "k1"}, {"action", "record"}}}}));
  auto e = heard.get_future().get();
  // The lambda refers to the local promise, so it must be removed before the test returns.
  core->app().events().unsubscribe(id);
  // The target was sent as an object with a kind and a label; the core's event keeps just the
  // label. The refusal test above sends the same target as a plain string.
  EXPECT_EQ(e.target, std::optional<std::string>("main"));
  EXPECT_EQ(e.payload["action"], "record");
  EXPECT_EQ(main("plugin:event|emit", Json{{"event", "bad name\n"}}).error(), "invalid event name: bad name\n");
}

TEST_F(PluginsTest, WatchesReportChangedPathsAfterTheDelay) {
  fs::create_directories(config / "workspaces" / "_inbox");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> messages;
  const std::string seven(32, '7');
  auto unsubscribe = host->subscribe([&](const korvelith_lib::page_ipc::PageEvent& e) {
    // Keeps only this channel's messages for the main window. An ordinary event has no channel, so
    // it compares unequal and is dropped too.
    if (e.channel != seven || e.target != std::optional<std::string>("main")) return;
    std::lock_guard lock(mutex);
    messages.push_back(e.payload);
    cv.notify_all();
  });
  auto rid = main("plugin:fs|watch", Json{{"paths", {(config / "workspaces").string()}},
                                          {"options", {{"recursive", true}, {"delayMs", 100}}},
                                          {"onEvent", channel_arg(seven)}});
  ASSERT_TRUE(rid) << rid.error();
  korvelith_testing::write_file(config / "workspaces" / "_inbox" / "a.json", "{}");
  korvelith_testing::write_file(config / "workspaces" / "_inbox" / "b.json", "{}");
  {
    std::unique_lock lock(mutex);
    // The wait is far longer than the 100 ms delay, so a slow machine does not fail the test; it
    // ends as soon as a message is in.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !messages.empty(); }));
    // Only a.json is looked for, since b.json was written after it and may come in a later
    // message.
    auto paths = messages[0]["paths"];
    EXPECT_NE(std::find(paths.begin(), paths.end(), Json((config / "workspaces" / "_inbox" / "a.json").string())),
              paths.end())
        << paths.dump();
  }
  ASSERT_TRUE(main("plugin:fs|unwatch", Json{{"rid", *rid}}));

  // A recursive watch on the allowed folder does not report the private folders under it.
  {
    std::lock_guard lock(mutex);
    // Reports of the first watch must not be taken for those of the second, whose messages are all
    // searched below.
    messages.clear();
  }
  auto whole = main("plugin:fs|watch", Json{{"paths", {config.string()}},
                                            {"options", {{"recursive", true}, {"delayMs", 100}}},
                                            {"onEvent", channel_arg(seven)}});
  ASSERT_TRUE(whole) << whole.error();
  // The private file is changed first and the visible one second. Once c.json has been reported, a
  // report of jobs.json would be expected to have come as well, which gives its absence some
  // meaning.
  korvelith_testing::write_file(config / "assistant" / "jobs.json", "[1]");
  korvelith_testing::write_file(config / "workspaces" / "c.json", "{}");
  {
    const std::string seen_last = (config / "workspaces" / "c.json").string();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& m : messages)
        for (const auto& p : m["paths"])
          if (p == seen_last) return true;
      return false;
    }));
    for (const auto& m : messages)
      for (const auto& p : m["paths"])
        EXPECT_EQ(p.get<std::string>().find((config / "assistant").string()), std::string::npos) << m.dump();
  }
  ASSERT_TRUE(main("plugin:fs|unwatch", Json{{"rid", *whole}}));
  // Outside the scope nothing is watched.
  auto refused = main("plugin:fs|watch", Json{{"paths", {(config / "assistant").string()}}, {"onEvent", channel_arg(std::string(32, '8'))}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "forbidden path: " + (config / "assistant").string());
  // The subscriber writes to the local vector and mutex, so it has to end before they do.
  unsubscribe();
}

TEST_F(PluginsTest, APageResetEndsWhatTheOldPageHeld) {
  // A body that never ends until its reader goes.
  std::atomic<bool> reader_gone{false};
  korvelith_testing::HttpTestServer server([&](const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) {
    ex.start(200, {{"Content-Type", "text/event-stream"}});
    ex.send("data: one\n\n");
    // pause() turns false once the client has gone, which makes the server itself the witness that
    // the transfer really ended.
    while (ex.pause(std::chrono::milliseconds(50))) {
    }
    reader_gone = true;
  });
  ChannelLog log(*host);
  const std::string body_channel(32, 'b'), watch_channel(32, 'c');
  const fs::path watched = config / "workspaces";
  fs::create_directories(watched);

  // Only an unguessable id names a channel; a counted one is refused.
  auto counted = main("plugin:fs|watch", Json{{"paths", {watched.string()}}, {"onEvent", {{"__channel", 1}}}});
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "invalid args `onEvent` for command `watch`: expected a channel");

  auto rid = main("plugin:http|fetch", Json{{"clientConfig", {{"url", server.url("/stream")}}}});
  ASSERT_TRUE(rid) << rid.error();
  // The request goes in steps tied by `rid`: fetch registers it, fetch_send sends it, and
  // fetch_read_body then streams the body to a channel.
  ASSERT_TRUE(main("plugin:http|fetch_send", Json{{"rid", *rid}}));
  std::promise<Reply> body_done;
  // Goes to the host directly because main() would block: this command replies only when the body
  // ends, and this body does not end by itself.
  host->invoke("main", "plugin:http|fetch_read_body", Json{{"rid", *rid}, {"streamChannel", channel_arg(body_channel)}},
               [&](Reply r) { body_done.set_value(std::move(r)); });
  // Waits for the first chunk, so that the reset below hits a transfer that is under way and not
  // one still starting.
  ASSERT_TRUE(log.wait_for([&] { return !log.of(body_channel).empty(); }));
  EXPECT_EQ(log.of(body_channel)[0].window, "main");
  EXPECT_EQ(log.of(body_channel)[0].payload, Json({{"data", "ZGF0YTogb25lCgo="}}));
  auto watch = main("plugin:fs|watch", Json{{"paths", {watched.string()}}, {"options", {{"delayMs", 10}}},
                                            {"onEvent", channel_arg(watch_channel)}});
  ASSERT_TRUE(watch) << watch.error();
  // Sets the baseline: without seeing one watch here, a count of zero after the reset would prove
  // nothing.
  EXPECT_EQ(inotify_watches_on(watched), 1);
  // Channel messages are not events: no listener of any page hears them as one.
  for (const auto& name : log.events()) EXPECT_EQ(name.find("channel"), std::string::npos) << name;

  host->page_reset("main");
  // The transfer is cancelled (the server sees its reader go), the watch's inotify
  // instance is closed, and what the old page's commands still send reaches no page.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return reader_gone.load(); }));
  EXPECT_TRUE(korvelith_testing::eventually([&] { return inotify_watches_on(watched) == 0; }));
  // The read that was still pending must be answered, not dropped, or this get() would never
  // return.
  auto ended = body_done.get_future().get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Request cancelled");
  // The cancellation is told in the command's reply only. On the channel it would land in a page
  // that did not ask for it.
  for (const auto& m : log.of(body_channel)) EXPECT_FALSE(m.payload.contains("error")) << m.payload.dump();
  // Letting go of a watch that the reset already ended is no error, but a request id from the old
  // page can no longer be sent.
  EXPECT_EQ(main("plugin:fs|unwatch", Json{{"rid", *watch}}), Reply(Json(nullptr)));
  EXPECT_FALSE(main("plugin:http|fetch_send", Json{{"rid", *rid}}));
  // The new page opens its own channels, and they work.
  auto again = main("plugin:fs|watch", Json{{"paths", {watched.string()}}, {"options", {{"delayMs", 10}}},
                                            {"onEvent", channel_arg(watch_channel)}});
  ASSERT_TRUE(again) << again.error();
  // Nothing was written in this folder before the reset, so any message on this reused channel id
  // must come from the new watch.
  korvelith_testing::write_file(watched / "d.json", "{}");
  EXPECT_TRUE(log.wait_for([&] { return !log.of(watch_channel).empty(); }));
  ASSERT_TRUE(main("plugin:fs|unwatch", Json{{"rid", *again}}));
}

TEST_F(PluginsTest, OpenerAndNotificationsUseThePlatformOnlyWhenAllowed) {
  std::vector<std::string> opened, shown;
  // Both services are replaced by recorders that report success, so no browser or notification
  // opens and the test sees exactly what would have reached the desktop.
  core->plugins().services().open_url = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  core->plugins().services().notify = [&](const std::string& title, const std::string& body) -> std::expected<void, std::string> {
    shown.push_back(title + ": " + body);
    return {};
  };
  EXPECT_TRUE(main("plugin:opener|open_url", Json{{"url", "https://example.com/docs"}}));
  EXPECT_TRUE(main("plugin:opener|open_url", Json{{"url", "mailto:someone@example.com"}}));
  // The desktop gets the address that was checked, not the page's raw text.
  EXPECT_TRUE(main("plugin:opener|open_url", Json{{"url", " HTTPS://Exa\tmple.COM/a b\n"}}));
  for (const char* bad : {"file:///etc/passwd", "smb://host/share", "javascript:alert(1)"}) {
    auto r = main("plugin:opener|open_url", Json{{"url", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + bad);
  }
  // Choosing the program is refused even for an address that is allowed by itself.
  EXPECT_FALSE(main("plugin:opener|open_url", Json{{"url", "https://example.com"}, {"with", "/usr/bin/xterm"}}));
  // Three entries, so none of the refused calls reached the service. The last one shows the
  // cleaning: outer whitespace and the inner tab are gone, scheme and host are in lower case, and
  // the space in the path has become %20.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs", "mailto:someone@example.com",
                                              "https://example.com/a%20b"}));

  EXPECT_EQ(*main("plugin:notification|is_permission_granted"), Json(true));
  ASSERT_TRUE(main("plugin:notification|notify", Json{{"options", {{"title", "Korvelith"}, {"body", "Notifications are working."}}}}));
  EXPECT_EQ(shown, (std::vector<std::string>{"Korvelith: Notifications are working."}));

  // Without windows, window commands say so rather than pretend.
  auto q = main("plugin:window|is_visible");
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().find("no windows"), std::string::npos) << q.error();
}

}  // namespace
