// The download registry, the resume decisions and the interrupted-download scan.

#include "korvelith_core/hf/download.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "korvelith_core/json.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace hf = korvelith_core::hf;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using Kind = hf::AnswerPlan::Kind;

// Eight threads draw 200 ids each, and the set drops duplicates, so it must end with 8 * 200 =
// 1600 entries; one id handed out twice would leave 1599.
TEST(HfDownload, JobIdsAreDistinctAcrossThreads) {
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> ids;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = hf::new_job_id();
        // The id is drawn before the lock is taken, so calls to new_job_id can really overlap. The
        // mutex protects only the set; holding it earlier would serialise the calls and hide a
        // race between them.
        std::lock_guard lock(m);
        ids.insert(id);
      }
    });
  // After the joins no thread touches ids, so the checks below read it without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 1600u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("dl-")) << id;
}

// Attempts count from 1 and the delay is 1000 ms times 2^(attempt - 1), so attempt 3 waits 1000 *
// 4 = 4000 ms.
TEST(HfDownload, BackoffDoublesFromOneSecond) {
  EXPECT_EQ(hf::backoff_delay(1), std::chrono::milliseconds(1000));
  EXPECT_EQ(hf::backoff_delay(2), std::chrono::milliseconds(2000));
  EXPECT_EQ(hf::backoff_delay(3), std::chrono::milliseconds(4000));
}

TEST(HfDownload, PayloadShapesSerialiseInOrder) {
  auto progress = hf::progress_payload("dl-3", 262144, 1048576);
  // Comparing the dumped text fixes the key order as well as the values, and shows that an absent
  // error or dest is written as null instead of being left out.
  EXPECT_EQ(korvelith_core::json::dump(hf::to_json(progress)),
            R"({"job_id":"dl-3","downloaded_bytes":262144,"total_bytes":1048576,"done":false,"paused":false,)"
            R"("cancelled":false,"error":null,"dest":null})");
  auto cancelled = hf::to_json(hf::cancelled_payload("dl-1"));
  // A cancelled job counts as finished: done and cancelled are both true, and the byte count goes
  // back to 0.
  EXPECT_EQ(cancelled["done"], true);
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["downloaded_bytes"], 0);
  EXPECT_TRUE(hf::to_json(hf::progress_payload("dl-2", 5, std::nullopt))["total_bytes"].is_null());
  // Giving up after retries reads as a pause, not an end: paused is true, done stays false, and
  // the error text is passed on unchanged.
  auto stopped = hf::to_json(hf::stopped_payload("dl-4", 7, std::nullopt, "stopped after 4 attempts: x"));
  EXPECT_EQ(stopped["paused"], true);
  EXPECT_EQ(stopped["done"], false);
  EXPECT_EQ(stopped["error"], "stopped after 4 attempts: x");
}

TEST(HfDownload, RegistryFlagsAndListing) {
  auto state = hf::new_state();
  hf::ActiveDownload e;
  e.job_id = "dl-x1";
  e.repo = "o/n";
  e.file = "m.gguf";
  // This copy is taken before registration, yet the pause and cancel made through the registry
  // below show up in it. Copies of a control therefore share their flags, which is how a holder of
  // one learns of a request.
  auto control = e.control;
  // An empty result means the job was added. If the same repo and file are already registered, the
  // id of that earlier job comes back instead.
  EXPECT_FALSE(hf::register_or_running(*state, e));
  hf::ActiveDownload again = e;
  again.job_id = "dl-x2";
  // Copying e also copied a control tied to its flags, so the second job gets one of its own. Its
  // id differs too, which shows that the match is made on repo and file.
  again.control = hf::DownloadControl();
  EXPECT_EQ(hf::register_or_running(*state, again), "dl-x1");

  hf::pause(*state, "dl-999");  // unknown: nothing happens
  EXPECT_FALSE(control.paused());
  hf::set_progress(*state, "dl-x1", 42);
  hf::set_total(*state, "dl-x1", 100);
  auto listed = hf::downloads_active(*state);
  // One entry, not two: the refused second registration left nothing behind. The numbers 42 and
  // 100 come from the two setters above.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (hf::ActiveDownloadInfo{"dl-x1", "o/n", "m.gguf", 42, 100}));
  hf::pause(*state, "dl-x1");
  hf::cancel(*state, "dl-x1");
  // The two flags are independent, so cancelling a paused job leaves it paused as well. Neither
  // call is what takes the job out; remove_job does that.
  EXPECT_TRUE(control.paused());
  EXPECT_TRUE(control.cancelled());
  hf::remove_job(*state, "dl-x1");
  EXPECT_TRUE(hf::downloads_active(*state).empty());
}

TEST(HfDownload, OneWriterPerDestination) {
  auto first = hf::DestinationClaim::take("/m/o/n/f.gguf");
  ASSERT_TRUE(first);
  // The extra "./" leads to the same place, so the claim compares normalised paths. Comparing the
  // raw text would let two writers onto one file.
  EXPECT_FALSE(hf::DestinationClaim::take("/m/o/n/./f.gguf"));
  { auto moved = std::move(*first); }
  // The claim was moved into a local that died at the end of its block, which freed the path. The
  // moved-from object is still alive here, so it must no longer hold or release anything.
  EXPECT_TRUE(hf::DestinationClaim::take("/m/o/n/f.gguf"));
}

TEST(HfDownload, OneLockedWriterPerPartialFile) {
  TempDir dir;
  auto part = dir / "m.gguf.part";
  {
    auto first = hf::PartWriter::acquire(dir / "m.gguf", part);
    ASSERT_TRUE(first) << first.error();
    // The check reports the lock even though this same process holds it, so it can't rely on a
    // lock kind that ignores its own process.
    EXPECT_TRUE(hf::part_in_use(part));
    // Another registry of this process, under another spelling of the same place.
    auto second = hf::PartWriter::acquire(dir / "./m.gguf", part);
    // The second attempt fails at once with a fixed error instead of waiting for the first writer
    // to finish.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), hf::kPartInUse);
  }
  // The empty file it made is gone with it; one with bytes stays.
  EXPECT_FALSE(fs::exists(part));
  korvelith_testing::write_file(part, "bytes");
  { auto held = hf::PartWriter::acquire(dir / "m.gguf", part); ASSERT_TRUE(held); }
  // Taking and dropping the writer neither truncates nor deletes a partial file that has content;
  // a later resume depends on those bytes.
  EXPECT_EQ(korvelith_testing::read_file(part), "bytes");
  EXPECT_FALSE(hf::part_in_use(part));

  // The link points at an existing, unlocked regular file, so only the link itself can be the
  // reason for the refusal below.
  fs::create_symlink(part, dir / "link.gguf.part");
  auto linked = hf::PartWriter::acquire(dir / "link.gguf", dir / "link.gguf.part");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("io: open part: ")) << linked.error();
}

TEST(HfDownload, ContentLengthIsDigitsOnly) {
  // Blanks and tabs around the number are dropped, but a sign, a hex prefix, an inner blank or a
  // comma gives no value. The largest 64-bit value is accepted and the next one up is refused
  // instead of wrapping round to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},        {"1234", 1234},  {" 42\t", 42},  {"18446744073709551615", UINT64_MAX},
      {"-1", {}},      {"+5", {}},      {"", {}},      {"   ", {}},
      {"12 34", {}},   {"0x10", {}},    {"5,5", {}},   {"18446744073709551616", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hf::content_length(text), want) << '"' << text << '"';
}

TEST(HfDownload, KeptTagsAndResumePlans) {
  // Trimming stops at the quotes, which are part of the tag and have to be kept for later
  // comparison.
  EXPECT_EQ(hf::read_tag("  \"abc\"\n", false), "\"abc\"");
  EXPECT_FALSE(hf::read_tag("   ", false));
  // The same text that is accepted above is refused once the second argument is true, whatever its
  // content.
  EXPECT_FALSE(hf::read_tag("\"abc\"", true));
  EXPECT_FALSE(hf::read_tag("\xff", false));
  // A tab is the one control character shown to be recordable; byte 0x01 and an empty tag are not.
  EXPECT_TRUE(hf::recordable_tag("\"a\tb\""));
  EXPECT_FALSE(hf::recordable_tag("\"a\x01\""));
  EXPECT_FALSE(hf::recordable_tag(""));

  struct Case {
    std::uint64_t len;
    std::optional<std::string> tag;
    std::uint64_t offset;
    bool discarded;
  };
  for (const auto& c : std::vector<Case>{{0, std::nullopt, 0, false},
                                         {0, "\"t\"", 0, false},
                                         {100, "\"t\"", 100, false},
                                         {100, std::nullopt, 0, true},
                                         // A weak tag never guards a range request.
                                         {100, "W/\"t\"", 0, true}}) {
    // Resuming takes both bytes on disk and a strong tag. With 100 bytes and no tag the offset
    // falls to 0 and the bytes are reported as discarded; with 0 bytes there is nothing to lose,
    // so the flag stays false.
    auto plan = hf::plan_resume(c.len, c.tag);
    EXPECT_EQ(plan.offset, c.offset) << c.len << " " << c.tag.value_or("-");
    EXPECT_EQ(plan.discarded_bytes, c.discarded);
    // The plan carries a tag exactly when it resumes, so even a good tag is dropped for an empty
    // partial file.
    EXPECT_EQ(plan.tag.has_value(), c.offset > 0);
  }
}

TEST(HfDownload, ContentRangeForms) {
  // Both ends are inclusive and count from 0, so 10-19 is the last stretch of a 20-byte file.
  auto full = hf::parse_content_range("bytes 10-19/20");
  ASSERT_TRUE(full && full->range);
  EXPECT_EQ(full->range->first, 10u);
  EXPECT_EQ(full->total, 20u);
  auto unknown = hf::parse_content_range("bytes 0-9/*");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->total);
  // The form without a range states only the size; a 416 answer uses it.
  auto star = hf::parse_content_range("bytes */77");
  ASSERT_TRUE(star);
  EXPECT_FALSE(star->range);
  EXPECT_EQ(star->total, 77u);
  for (auto bad : {"bytes", "bytes 5-4/10", "bytes 0-10/10", "bytes */*", "items 0-1/2", "bytes x-1/2", "bytes 1-2"})
    EXPECT_FALSE(hf::parse_content_range(bad)) << bad;
}

TEST(HfDownload, AnswerPlans) {
  // start and total are compared only for Write and Complete; in the other rows they are fillers.
  struct Case {
    const char* name;
    std::uint64_t offset;
    int status;
    std::optional<std::string> range;
    std::optional<std::uint64_t> length;
    Kind kind;
    std::uint64_t start;
    std::optional<std::uint64_t> total;
  };
  // A 200 sends the whole file, so writing starts at 0 even if 30 was asked for. A 206 must begin
  // at the offset; with an unknown total, 30 + 20 bytes of length gives 50. A 416 means complete
  // only if the offset equals the stated total: 50 of 50 is done, 60 of 50 starts over.
  const std::vector<Case> cases = {
      {"first 200", 0, 200, {}, 50, Kind::Write, 0, 50},
      {"200 to a range request restarts", 30, 200, {}, 50, Kind::Write, 0, 50},
      {"200 without length", 0, 200, {}, {}, Kind::Write, 0, {}},
      {"206 at the offset appends", 30, 206, "bytes 30-49/50", 20, Kind::Write, 30, 50},
      {"206 with unknown total", 30, 206, "bytes 30-49/*", 20, Kind::Write, 30, 50},
      {"206 elsewhere is not appended", 30, 206, "bytes 0-49/50", 50, Kind::Transient, 0, {}},
      {"206 without Content-Range", 30, 206, {}, 20, Kind::Transient, 0, {}},
      {"416 with the same total is complete", 50, 416, "bytes */50", {}, Kind::Complete, 0, 50},
      {"416 with another total restarts", 60, 416, "bytes */50", {}, Kind::Restart, 0, {}},
      {"416 without a total restarts", 60, 416, {}, {}, Kind::Restart, 0, {}},
      {"416 to a whole request is fatal", 0, 416, "bytes */50", {}, Kind::Fatal, 0, {}},
      {"503 is transient", 30, 503, {}, {}, Kind::Transient, 0, {}},
      {"404 is fatal", 0, 404, {}, {}, Kind::Fatal, 0, {}},
  };
  for (const auto& c : cases) {
    // The view points into c.range, which outlives the call, so no copy is needed.
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    auto plan = hf::plan_answer(c.offset, c.status, range, c.length, std::to_string(c.status));
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    if (plan.kind == Kind::Write || plan.kind == Kind::Complete) {
      EXPECT_EQ(plan.start, c.start) << c.name;
      EXPECT_EQ(plan.total, c.total) << c.name;
    }
  }
  EXPECT_EQ(hf::plan_answer(0, 503, {}, {}, "503 Service Unavailable").reason, "HTTP 503 Service Unavailable");
}

// Points HOME at a temporary folder, so the code under test looks for its models folder there and
// not in the real home of whoever runs the tests.
class Interrupted : public ::testing::Test {
 protected:
  Interrupted() : env("HOME", home.path().string()) {
    root = home / ".config" / "korvelith" / "models";
    fs::create_directories(root);
  }
  // Creates the parent folders and writes n bytes, so n is the size the scan should report as
  // downloaded.
  void write(const fs::path& rel, size_t n) {
    fs::create_directories((root / rel).parent_path());
    korvelith_testing::write_file(root / rel, std::string(n, 'x'));
  }
  // home must stay declared before env: members are built in this order, and the initialiser of
  // env reads home.path().
  TempDir home;
  ScopedEnv env;
  fs::path root;
};

TEST_F(Interrupted, ListsRepositoryPartialFilesOnly) {
  write("owner/name/model.gguf.part", 1000);
  write("owner/name/model.gguf.part.etag", 5);
  write("owner/name/sub/dir/deep.gguf.part", 3);
  write("owner/name/done.gguf", 3);
  // A file needs two folders above it to give an owner and a name; this one has one and the next
  // has none, so neither is listed.
  write("owner/top.gguf.part", 3);
  write("x.part", 3);
  write("a/b/1/2/3/4/5/6/7/nine.part", 1);  // nine folders below the models folder
  // Eight folders deep, a, b and 1 to 6, is still within the scan's reach, one level less than the
  // file above.
  write("a/b/1/2/3/4/5/6/eight.part", 1);
  fs::create_symlink(root / "owner/name/model.gguf.part", root / "owner/name/link.gguf.part");
  fs::create_directories(home / "elsewhere/o/n");
  korvelith_testing::write_file(home / "elsewhere/o/n/hidden.part", "x");
  // If the scan followed folder links, hidden.part would turn up under the repository "linked/n".
  fs::create_directory_symlink(home / "elsewhere/o", root / "linked");

  auto state = hf::new_state();
  auto found = hf::downloads_interrupted(*state);
  ASSERT_TRUE(found) << found.error();
  std::set<std::string> seen;
  for (const auto& d : *found) {
    // The separator shows where the path is split: the first two folders form the repo, the rest
    // is the file, without its .part ending.
    seen.insert(d.repo + "|" + d.file);
    EXPECT_FALSE(d.total_bytes);
    if (d.file == "model.gguf") {
      EXPECT_EQ(d.downloaded_bytes, 1000u);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"owner/name|model.gguf", "owner/name|sub/dir/deep.gguf",
                                         "a/b|1/2/3/4/5/6/eight"}));

  // A running download under the same text is left out; another letter case is not.
  hf::ActiveDownload running;
  running.job_id = "dl-r";
  running.repo = "owner/name";
  running.file = "model.gguf";
  hf::register_or_running(*state, running);
  hf::ActiveDownload other = running;
  other.job_id = "dl-r2";
  other.repo = "Owner/name";
  hf::register_or_running(*state, other);
  found = hf::downloads_interrupted(*state);
  ASSERT_TRUE(found);
  // Three were found before; model.gguf is now left out because it is running, which leaves two.
  EXPECT_EQ(found->size(), 2u);
  for (const auto& d : *found) EXPECT_NE(d.file, "model.gguf");
}

TEST_F(Interrupted, MissingModelsFolderIsEmpty) {
  fs::remove_all(root);
  auto state = hf::new_state();
  auto found = hf::downloads_interrupted(*state);
  // A missing folder counts as no downloads yet, so the result is an empty list and not an error.
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(Interrupted, CancelPathRemovesBothFilesOrSaysWhy) {
  auto state = hf::new_state();
  write("owner/name/model.gguf.part", 10);
  write("owner/name/model.gguf.part.etag", 4);
  ASSERT_TRUE(hf::cancel_path(*state, "owner/name", "model.gguf"));
  EXPECT_FALSE(fs::exists(root / "owner/name/model.gguf.part"));
  EXPECT_FALSE(fs::exists(root / "owner/name/model.gguf.part.etag"));
  // Nothing there is already gone.
  EXPECT_TRUE(hf::cancel_path(*state, "owner/name", "model.gguf"));

  // The repo has to have the owner/name form; the error carries the rejected text as it was given.
  auto bad = hf::cancel_path(*state, "noslash", "model.gguf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid url: noslash");

  // A partial "file" that cannot be removed is not reported as cancelled.
  fs::create_directories(root / "owner/name/stuck.gguf.part/inside");
  // A folder with something in it can't be deleted by a plain remove, which forces the failure
  // without touching permissions.
  auto stuck = hf::cancel_path(*state, "owner/name", "stuck.gguf");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("io: remove stuck.gguf.part")) << stuck.error();

  // A running download is only flagged; its task removes the files.
  hf::ActiveDownload running;
  running.job_id = "dl-c";
  running.repo = "owner/name";
  running.file = "run.gguf";
  auto control = running.control;
  hf::register_or_running(*state, running);
  write("owner/name/run.gguf.part", 3);
  // Success here means the request was accepted, not that the file is gone, as the last check
  // shows. Deleting it now would pull it from under the task still writing.
  EXPECT_TRUE(hf::cancel_path(*state, "owner/name", "run.gguf"));
  EXPECT_TRUE(control.cancelled());
  EXPECT_TRUE(fs::exists(root / "owner/name/run.gguf.part"));
}

}  // namespace
