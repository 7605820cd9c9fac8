// Memory files, the organizer's inbox and the tracking keys through the agent API.

#include "korvelith_agent/api/memory.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>
#include <korvelith_testing/file_size_limit.hpp>

using namespace run_fixture;
namespace fs = std::filesystem;
namespace kd = korvelith_core::decode;

namespace {

// The message is compared only as far as the expected text goes, so a caller can pass "USER.md: "
// and leave the system's own reason open, or "" to check just the code and status.
void expect_error(const api::Result& got, std::string_view code, uint16_t status, std::string_view message,
                  std::string_view what) {
  // A result that holds a value has no error to read, so the check must stop here before the lines
  // below reach for it. It leaves this helper, not the test that called it.
  ASSERT_FALSE(got.has_value()) << what;
  EXPECT_EQ(got.error().code, code) << what;
  EXPECT_EQ(got.error().status, status) << what;
  EXPECT_EQ(got.error().message.substr(0, message.size()), message) << what << ": " << got.error().message;
}

}  // namespace

TEST(ApiMemory, FilesAreReadAndWrittenUnderTheNamesAsSent) {
  World w;
  w.open(no_heartbeat());
  auto& a = *w.agent;

  auto put = api::memory_put(a, "memory/2026-01-31.md", {"\xc3\xa9\xc3\xa9\xc3\xa9"});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  // The count is in bytes, not characters: three letters of two UTF-8 bytes each give 6.
  EXPECT_EQ(*put, (Json{{"bytes", 6}, {"file", "memory/2026-01-31.md"}}));
  // The name without its ".md" reaches the same note, and "file" repeats the name as it was sent,
  // not the file's full name.
  EXPECT_EQ(*api::memory_get(a, "memory/2026-01-31"),
            (Json{{"file", "memory/2026-01-31"}, {"text", "\xc3\xa9\xc3\xa9\xc3\xa9"}}));
  EXPECT_EQ(api::memory_get(a, "memory/2026-02-01")->at("text"), "") << "a daily note not written yet reads empty";
  ASSERT_TRUE(api::memory_put(a, "USER.md", {"likes tea\n"}));
  EXPECT_EQ(api::memory_get(a, "USER.md")->at("text"), "likes tea\n");

  const std::string refusal = " is not a memory file (MEMORY.md, USER.md, persona.md or memory/YYYY-MM-DD.md)";
  // Names are matched exactly: another case, a leading slash or a way up to the parent folder is
  // refused even where the last part is a real memory file.
  for (const char* name : {"notes.md", "../MEMORY.md", "memory.md", "/MEMORY.md"}) {
    expect_error(api::memory_get(a, name), "bad_memory_file", 400, kd::quote(name) + refusal, name);
    expect_error(api::memory_put(a, name, {"x"}), "bad_memory_file", 400, kd::quote(name) + refusal, name);
  }

  // A missing MEMORY.md is a 404, unlike a daily note that was not written yet, which reads as
  // empty text.
  fs::remove(w.dir / "MEMORY.md");
  expect_error(api::memory_get(a, "MEMORY.md"), "memory_file_missing", 404, "MEMORY.md: ", "missing MEMORY.md");
  // The disk failing is no fault of the name: a full disk, and a file where the notes'
  // folder goes.
  {
    // The new text is 21 bytes and the limit is 4, so the write has to fail. The limit ends with
    // this block, before the file is read back and the next case writes its own file.
    korvelith_testing::ScopedFileSizeLimit full(4);
    expect_error(api::memory_put(a, "USER.md", {"likes tea, and coffee"}), "memory_store", 500, "USER.md: ", "full disk");
  }
  EXPECT_EQ(api::memory_get(a, "USER.md")->at("text"), "likes tea\n") << "the file is as it was";
  fs::remove_all(w.dir / "memory");
  korvelith_testing::write_file(w.dir / "memory", "");
  expect_error(api::memory_put(a, "memory/2026-03-01.md", {"x"}), "memory_store", 500, "", "unwritable note");
}

TEST(ApiInbox, ListAndCreateWithTheirEvent) {
  World w;
  w.open(no_heartbeat());
  auto& a = *w.agent;
  EXPECT_EQ(api::inbox_list(a), (Json{{"items", Json::array()},
                                      {"providers", {{"aftership", false}, {"flightaware", false}}}}));
  // Subscribed before the refusals, so that one queue shows both that they announce nothing and
  // that the later creation does.
  auto sub = a.subscribe();

  organizer::CreateItem blank;
  blank.title = "   ";
  expect_error(api::inbox_create(a, blank), "inbox_create", 400,
               "Use a title of 1\u2013240 characters and notes under 16000 characters", "blank title");
  organizer::CreateItem parcel;
  parcel.title = "Parcel";
  // The title is valid here, so the refusal comes from the watch: a package needs the aftership
  // key, and none is stored in this world.
  parcel.watch.value = organizer::ItemKind::Package{.tracking_id = "trk_1"};
  expect_error(api::inbox_create(a, parcel), "inbox_create", 400, "Connect aftership in tracking settings first",
               "no key");
  EXPECT_FALSE(sub.try_recv()) << "a refusal announces nothing";

  organizer::CreateItem call;
  call.title = "  Call the bank ";
  call.due_at = w.host->now().plus(std::chrono::hours(2));
  auto made = api::inbox_create(a, call);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->at("title"), "Call the bank");
  EXPECT_EQ(made->at("status"), "Waiting");
  // try_recv does not wait, so the event must already be queued when inbox_create returns.
  auto e = sub.try_recv();
  ASSERT_TRUE(e) << "announced before the answer";
  auto event = Json::parse(e->to_line());
  EXPECT_EQ(event["type"], "inbox");
  EXPECT_EQ(event["change"], "created");
  EXPECT_EQ(event["id"], made->at("id"));
  EXPECT_EQ(Json(event["item"]), *made);
  EXPECT_EQ(api::inbox_list(a)["items"], Json::array({*made}));
}

TEST(ApiTrackingKey, StoresForgetsAndNeverShowsTheKey) {
  World w;
  w.open(no_heartbeat());
  auto& a = *w.agent;
  // The rows run in order on one agent. A trailing newline is refused although spaces around a key
  // are trimmed. The literal "ab\xc2\x85" "c" is split because a hex escape would otherwise take
  // the "c" as another digit; the two bytes before it are the control character U+0085.
  struct Row {
    const char* provider;
    std::string key;
    std::string error;  // empty: stored or forgotten
    bool configured;
  } rows[] = {
      {"AfterShip", "abc", "Unknown tracking provider", false},
      {"aftership", "abc\n", "Invalid API key", false},
      {"aftership", std::string(4097, 'k'), "Invalid API key", false},
      {"aftership", "ab\xc2\x85" "c", "Invalid API key", false},
      {"aftership", "  secret-key  ", "", true},
      {"flightaware", "   ", "", false},
  };
  for (const auto& r : rows) {
    auto got = api::tracking_key(a, r.provider, {r.key});
    // A row with an error is finished here; what follows reads a successful answer.
    if (!r.error.empty()) {
      expect_error(got, "tracking_key", 400, r.error, r.provider);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.provider << ": " << got.error().message;
    EXPECT_EQ(*got, (Json{{"configured", r.configured}})) << r.provider;
  }
  // value() unwraps the store's result and the next line asks whether a key was there, so a
  // failing store and an absent key stay apart.
  auto stored = w.host->secret_store->get("tracking-aftership").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->view(), "secret-key") << "stored trimmed";
  const auto listed = api::inbox_list(a);
  EXPECT_EQ(listed["providers"], (Json{{"aftership", true}, {"flightaware", false}}));
  // The whole answer is searched as text, so the key would be found under whatever field it turned
  // up in.
  EXPECT_EQ(listed.dump().find("secret-key"), std::string::npos);

  // A blank key forgets the stored one.
  EXPECT_EQ(*api::tracking_key(a, "aftership", {" "}), (Json{{"configured", false}}));
  // The entry is gone from the secret store, not kept there as an empty string.
  EXPECT_FALSE(w.host->secret_store->get("tracking-aftership").value());
}

TEST(ApiRequests, MemoryPutAndTrackingKeyReadAsTheDecoderSays) {
  // A JSON array fills the fields by position and an unknown field is ignored, while a missing or
  // repeated field is an error.
  EXPECT_EQ(kd::from_bytes<api::MemoryPut>(R"(["all of it"])").value().text, "all of it");
  EXPECT_EQ(kd::from_bytes<api::MemoryPut>(R"({"text":"a","more":1})").value().text, "a");
  EXPECT_EQ(kd::from_bytes<api::MemoryPut>("{}").error().message, "missing field `text`");
  EXPECT_EQ(kd::from_bytes<api::TrackingKey>(R"({"key":"a","key":"b"})").error().message, "duplicate field `key`");
  EXPECT_EQ(kd::from_bytes<api::TrackingKey>("7").error().message,
            "invalid type: integer `7`, expected struct TrackingKey");
}
