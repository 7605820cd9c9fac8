// Model downloads end to end: the built korvelithctl against the stand-in hub, whose
// files live on a second port (the hub redirects there), with cut connections, failing
// answers and slow drips; the models folder in a temporary home folder.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hub_standin/hub_standin.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::TempDir;
using nlohmann::json;

// kStart names this same file by repository and name, and the constructor's `dest` is where it
// lands on disk, so the three have to change together. Served bytes are also counted under this
// exact path.
constexpr const char* kFilePath = "/o/n/resolve/main/sub/m.gguf";
const std::string kStart = R"({"repo":"o/n","file":"sub/m.gguf"})";
const std::string kToken = "hf_downloadtoken";

// Tests compare digests instead of contents, so a mismatch prints two 64-character strings rather
// than megabytes of random bytes.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating null that snprintf writes; the byte 10 becomes "0a", so
  // leading zeros are kept.
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Seeded afresh on each run. Random content has no repeating pattern, so a piece written twice or
// at the wrong offset shows up in the digest.
std::string random_bytes(size_t n) {
  std::mt19937_64 gen(std::random_device{}());
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Blank lines are skipped; a line that is not JSON makes parse throw, which fails the calling
// test.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(json::parse(l));
  return out;
}

// The shared session, with the download records picked out.
class Session : public korvelith_testing::CtlSession {
 public:
  using CtlSession::CtlSession;
  // The next download record for which `want` holds.
  json progress(const std::function<bool(const json&)>& want) { return event("hf:progress", want); }
};

// Builds the paths a download of kStart uses, but sets no script: a test calls serve() before it
// starts a download, and again when the hub should behave differently.
class Downloads : public ::testing::Test {
 protected:
  // 6 << 20 is 6291456 bytes, which the slow tests rely on: it is large enough that a dripped
  // download is still running when they pause or cancel it.
  Downloads() : content(random_bytes(6 << 20)) {
    hub.write_ca(home / "ca.pem");
    dir = home / ".config/korvelith/models/o/n/sub";
    dest = dir / "m.gguf";
    part = dir / "m.gguf.part";
    etag = dir / "m.gguf.part.etag";
  }

  // The file on the second port, with the faults `edit` adds.
  void serve(const std::function<void(hub_standin::FileRoute&)>& edit = {}) {
    hub_standin::FileRoute file;
    file.path = kFilePath;
    file.content = content;
    file.etag = "\"e1\"";
    file.on_cdn = true;
    // Runs after the defaults, so a test can override any of them. The check is needed because
    // calling an empty std::function throws.
    if (edit) edit(file);
    hub_standin::Script script;
    script.files.push_back(std::move(file));
    hub.set_script(std::move(script));
    // Tests that call serve() twice look at the requests of the second round alone, so the log
    // starts over with the new script.
    hub.clear_requests();
  }

  // Written like the arguments of env(1): "-u" with a name drops that variable, and the
  // assignments follow. The two other token variables are dropped so that a value from the
  // developer's own shell cannot take the place of kToken.
  std::vector<std::string> env() const {
    return {"-u",
            "HUGGING_FACE_HUB_TOKEN",
            "-u",
            "HUGGINGFACEHUB_API_TOKEN",
            "HF_TOKEN=" + kToken,
            "HOME=" + home.path().string(),
            "KORVELITH_VAULT_KEY_STORE=file",
            "KORVELITH_HF_ENDPOINT=" + hub.base(),
            "KORVELITH_HF_CA_FILE=" + (home / "ca.pem").string()};
  }

  // Each call is a process of its own, so two calls share nothing but what is on disk under
  // `home`. The restart tests depend on that.
  korvelith_testing::CommandRun invoke(const std::string& command, const std::string& args,
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words{"invoke", command, args};
    words.insert(words.end(), extra.begin(), extra.end());
    return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), words, env());
  }

  // hf_download_start, followed to its last record.
  json download() {
    // Following stops at "done" or "paused", whichever comes first. A job that ends in an error
    // still exits with 0 here; the error is in the last record, where callers look for it.
    auto r = invoke("hf_download_start", kStart, {"--follow", "hf:progress", "--until", "done,paused", "--timeout",
                                                  "120"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // A null result makes the caller's check of "done" fail in the ordinary way instead of reading
    // the last element of an empty vector. The checks here are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    if (lines.empty()) return nullptr;
    EXPECT_TRUE(lines.front().is_string()) << lines.front();
    return lines.back()["payload"];
  }

  // Every request for the file reached the hub with the token and the second port without.
  void expect_token_only_on_the_hub() {
    // An empty request log passes, so callers also check byte or request counts. Comparing with
    // nullopt demands that the header is absent, not merely blank.
    for (const auto& r : hub.requests()) {
      if (r.cdn) EXPECT_EQ(r.authorization, std::nullopt) << r.target;
      else EXPECT_EQ(r.authorization, "Bearer " + kToken) << r.target;
      EXPECT_EQ(r.user_agent, "korvelith/0.1.0");
    }
  }

  // Members are destroyed in reverse order, so the hub goes before the folder that holds its
  // certificate.
  TempDir home;
  hub_standin::HubStandin hub;
  std::string content;
  fs::path dir, dest, part, etag;
};

TEST_F(Downloads, SurvivesFiveCutsAndFetchesEachByteOnce) {
  std::mt19937_64 gen(std::random_device{}());
  // From 1 to size - 1, so no cut falls before the first byte or after the last, where it would
  // not split the file.
  std::uniform_int_distribution<std::uint64_t> at(1, content.size() - 1);
  // The loop runs on the size of `cuts` rather than a counter, so an offset drawn twice does not
  // leave fewer than five cuts.
  serve([&](hub_standin::FileRoute& f) {
    while (f.cuts.size() < 5) f.cuts.insert(at(gen));
    f.fail_first = 1;  // and one 503 on the way
  });
  auto last = download();
  ASSERT_EQ(last["done"], true) << last;
  EXPECT_TRUE(last["error"].is_null()) << last;
  // The command reports the resolved path, while the temporary folder may itself be reached
  // through a symbolic link.
  EXPECT_EQ(last["dest"], fs::canonical(dest).string());
  EXPECT_EQ(sha256(korvelith_testing::read_file(dest)), sha256(content));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(etag));
  // The digest alone would also pass if a cut made the download start over; the byte count rules
  // that out, since bytes sent twice would push it above the file's size.
  EXPECT_EQ(hub.served_bytes(kFilePath), content.size());
  std::size_t ranged = 0;
  for (const auto& r : hub.requests())
    if (r.cdn && r.range) {
      ++ranged;
      EXPECT_EQ(r.if_range, "\"e1\"");
    }
  // Five cuts make six pieces: the first is asked for without a range and the other five with one.
  // Each of those carries the entity tag in If-Range, so that a file changed in between is sent
  // whole rather than joined to old bytes.
  EXPECT_EQ(ranged, 5u);
  expect_token_only_on_the_hub();
}

TEST_F(Downloads, PausedDownloadSurvivesARestartAndResumesWhereItStopped) {
  serve([](hub_standin::FileRoute& f) {
    // 6291456 bytes in pieces of 65536 are 96 pieces, and at 50 ms each the transfer takes nearly
    // five seconds, which leaves time to pause it midway.
    f.drip_bytes = 64 << 10;
    f.drip_every = std::chrono::milliseconds(50);
  });
  std::uint64_t kept = 0;
  {
    Session s(env());
    s.send("hf_download_start", kStart);
    auto id = s.reply();
    ASSERT_TRUE(id["ok"].is_string()) << id;
    // A second start of the same file while it runs gets the same job.
    s.send("hf_download_start", kStart);
    EXPECT_EQ(s.reply(), id);
    // 262144 bytes are four of the 96 pieces: well past the start and far from the end, so `kept`
    // is neither zero nor the full size.
    ASSERT_FALSE(s.progress([](const json& p) { return p["downloaded_bytes"] >= 262144; }).is_null());
    s.send("hf_downloads_active");
    auto active = s.reply()["ok"];
    ASSERT_EQ(active.size(), 1u) << active;
    EXPECT_EQ(active[0]["job_id"], id["ok"]);
    EXPECT_EQ(active[0]["total_bytes"], content.size());
    s.send("hf_download_pause", json{{"jobId", id["ok"]}}.dump());
    EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
    // The reply to the pause only acknowledges it; the stop itself is told by a later record.
    // Accepting "done" as well lets a download that finished instead fail at the next check rather
    // than wait for a record that never comes.
    auto stopped = s.progress([](const json& p) { return p["paused"] == true || p["done"] == true; });
    ASSERT_EQ(stopped["paused"], true) << stopped;
    EXPECT_TRUE(stopped["error"].is_null());
    kept = stopped["downloaded_bytes"].get<std::uint64_t>();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, content.size());
    s.send("hf_downloads_active");
    EXPECT_EQ(s.reply(), json::parse(R"({"ok":[]})"));
    EXPECT_EQ(s.end(), 0);
  }
  // The count in the last record has to equal the bytes on disk, because the next process resumes
  // from the file and knows nothing of the record.
  EXPECT_EQ(fs::file_size(part), kept);
  EXPECT_EQ(korvelith_testing::read_file(etag), "\"e1\"");

  // Another process finds it among the interrupted downloads.
  auto listed = invoke("hf_downloads_interrupted", "{}");
  // The total is null although the running job reported it: the new process has the partial file
  // and its tag to go by.
  EXPECT_EQ(json::parse(listed.out),
            json::parse(json{{{"repo", "o/n"}, {"file", "sub/m.gguf"}, {"downloaded_bytes", kept},
                              {"total_bytes", nullptr}}}
                            .dump()))
      << listed.err;

  serve();
  auto last = download();
  ASSERT_EQ(last["done"], true) << last;
  EXPECT_EQ(sha256(korvelith_testing::read_file(dest)), sha256(content));
  EXPECT_EQ(hub.served_bytes(kFilePath), content.size() - kept);
  auto seen = hub.requests();
  // The first request is the hub's redirect, the second goes to the other port. With 262144 bytes
  // kept, its range would read "bytes=262144-", and 206 confirms that the rest was sent and not
  // the whole file.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(seen[1].status, 206);
  expect_token_only_on_the_hub();
  EXPECT_EQ(invoke("hf_downloads_interrupted", "{}").out, "[]\n");
}

TEST_F(Downloads, PausedBeforeItsFirstByteItIsStillThereAfterARestart) {
  // The hub keeps failing, so no byte arrives before the pause.
  serve([](hub_standin::FileRoute& f) { f.fail_first = 1000; });
  {
    Session s(env());
    s.send("hf_download_start", kStart);
    auto id = s.reply()["ok"];
    ASSERT_TRUE(id.is_string()) << id;
    s.send("hf_download_pause", json{{"jobId", id}}.dump());
    EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
    auto stopped = s.progress([](const json& p) { return p["paused"] == true || p["done"] == true; });
    ASSERT_EQ(stopped["paused"], true) << stopped;
    EXPECT_EQ(stopped["downloaded_bytes"], 0);
    EXPECT_EQ(s.end(), 0);
  }
  // The empty partial file is what makes the download show up as interrupted later. Removing it on
  // pause because it holds nothing would lose the download.
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), 0u);
  auto listed = invoke("hf_downloads_interrupted", "{}");
  EXPECT_EQ(json::parse(listed.out), json::parse(R"([{"repo":"o/n","file":"sub/m.gguf","downloaded_bytes":0,
                                                     "total_bytes":null}])"))
      << listed.err;

  serve();
  auto last = download();
  ASSERT_EQ(last["done"], true) << last;
  EXPECT_EQ(sha256(korvelith_testing::read_file(dest)), sha256(content));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Downloads, CancelAndDiscardLeaveNothingBehind) {
  serve([](hub_standin::FileRoute& f) {
    f.drip_bytes = 64 << 10;
    f.drip_every = std::chrono::milliseconds(50);
  });
  Session s(env());
  s.send("hf_download_start", kStart);
  auto id = s.reply()["ok"];
  // Waits for real bytes, so that the partial file and its tag exist and their absence afterwards
  // means something.
  ASSERT_FALSE(s.progress([](const json& p) { return p["downloaded_bytes"] > 0; }).is_null());
  s.send("hf_download_cancel", json{{"jobId", id}}.dump());
  EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
  auto last = s.progress([](const json& p) { return p["done"] == true || p["paused"] == true; });
  EXPECT_EQ(last["cancelled"], true) << last;
  EXPECT_EQ(last["downloaded_bytes"], 0);
  // Checked directly after the last record, so the files have to be gone before that record is
  // sent.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(etag));

  // A paused download discarded by its repository file.
  s.send("hf_download_start", kStart);
  // The cancelled job is over, so the same request starts a new one, and the pause below must use
  // the new id.
  id = s.reply()["ok"];
  ASSERT_FALSE(s.progress([](const json& p) { return p["downloaded_bytes"] > 0; }).is_null());
  s.send("hf_download_pause", json{{"jobId", id}}.dump());
  EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
  ASSERT_EQ(s.progress([](const json& p) { return p["paused"] == true || p["done"] == true; })["paused"], true);
  ASSERT_TRUE(fs::exists(part));
  ASSERT_TRUE(fs::exists(etag));
  // Takes the repository and file, as the start does, because a paused download is no longer among
  // the active jobs.
  s.send("hf_download_cancel_path", kStart);
  EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(etag));
  s.send("hf_downloads_interrupted");
  EXPECT_EQ(s.reply(), json::parse(R"({"ok":[]})"));
  // Unknown jobs are ignored; a bad repository id is refused.
  s.send("hf_download_pause", R"({"jobId":"dl-999"})");
  EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
  s.send("hf_download_start", R"({"repo":"noslash","file":"m.gguf"})");
  EXPECT_EQ(s.reply(), json::parse(R"({"err":"invalid url: noslash"})"));
  EXPECT_EQ(s.end(), 0);
}

TEST_F(Downloads, AnotherProcessWritingThePartialFileIsLeftAlone) {
  serve();
  fs::create_directories(dir);
  korvelith_testing::write_file(part, "held");
  // Read-only is enough, since flock does not depend on the open mode. The lock belongs to this
  // open descriptor and lasts until it is closed below.
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto last = download();
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["error"], "io: another download is already writing this file");
  // Discarding must respect the lock too. Here the refusal is the command's own error, with exit
  // status 1, unlike the start above, which succeeds and reports the error in its record.
  auto discard = invoke("hf_download_cancel_path", kStart);
  EXPECT_EQ(discard.status, 1);
  EXPECT_EQ(discard.err, "io: another download is already writing this file\n");
  EXPECT_EQ(korvelith_testing::read_file(part), "held");
  EXPECT_EQ(hub.served_bytes(kFilePath), 0u);
  ::close(fd);

  // Once it is let go, the download goes ahead (the tagless partial file starts over).
  last = download();
  EXPECT_EQ(last["done"], true);
  EXPECT_TRUE(last["error"].is_null()) << last;
  // Had the four bytes "held" been kept as a beginning, the digest would differ.
  EXPECT_EQ(sha256(korvelith_testing::read_file(dest)), sha256(content));
}

TEST_F(Downloads, DeletingAModelEndsTheDownloadsBesideIt) {
  serve([](hub_standin::FileRoute& f) {
    f.drip_bytes = 64 << 10;
    f.drip_every = std::chrono::milliseconds(50);
  });
  auto vars = env();
  vars.push_back("XDG_DATA_HOME=" + (home / "data").string());  // a Trash of the test's own
  Session s(vars);
  s.send("hf_download_start", kStart);
  auto id = s.reply()["ok"];
  ASSERT_FALSE(s.progress([](const json& p) { return p["downloaded_bytes"] > 0; }).is_null());
  // A different model in the same folder: the download is ended because of where its partial file
  // lies, not because its own name was given.
  const fs::path other = dir / "other.gguf";
  korvelith_testing::write_file(other, "GGUF");
  s.send("llama_delete_model", json{{"path", other.string()}, {"root", nullptr}}.dump());
  EXPECT_EQ(s.reply(), json::parse(R"({"ok":null})"));
  auto last = s.progress([](const json& p) { return p["done"] == true || p["paused"] == true; });
  EXPECT_EQ(last["job_id"], id);
  EXPECT_EQ(last["cancelled"], true) << last;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(etag));
  EXPECT_EQ(s.end(), 0);
}

TEST_F(Downloads, RefusedAndMissingFilesEndTheJob) {
  serve([](hub_standin::FileRoute& f) {
    // Just one failing answer, so a retry would succeed. The error therefore shows that a 404 is
    // final, whereas the 503 in the first test is retried.
    f.fail_first = 1;
    f.fail_status = 404;
  });
  auto last = download();
  EXPECT_EQ(last["error"], "http: download: HTTP 404 Not Found");
  EXPECT_EQ(last["done"], true);
  EXPECT_FALSE(fs::exists(part)) << "an empty partial file is not left behind";
  EXPECT_EQ(invoke("hf_downloads_interrupted", "{}").out, "[]\n");

  // Paths that would leave the models folder never reach the hub.
  hub.clear_requests();
  // This name looks harmless and is refused only once its partial file is resolved: the link leads
  // to ca.pem, outside the models folder. The folder `dir` is there from the failed download
  // above.
  fs::create_symlink(home / "ca.pem", dir / "l.gguf.part");
  // Resolves the folder and then adds the name; resolving the whole path would follow the link and
  // give ca.pem instead.
  const std::string linked = fs::canonical(dir).string() + "/l.gguf.part";
  for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
           {"../../x.gguf", "invalid url: ../../x.gguf"},
           {"/abs.gguf", "invalid url: /abs.gguf"},
           {"sub/l.gguf", "invalid url: path escapes models storage: " + linked}}) {
    auto r = invoke("hf_download_start", json{{"repo", "o/n"}, {"file", file}}.dump());
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.err, error + "\n") << file;
  }
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
