// The updater's own rules, without the app: the order of versions, what a manifest
// offers, which addresses it may fetch from, the signature check and what a package may
// hold.

#include "korvelith_lib/update/minisign.hpp"
#include "korvelith_lib/update/package.hpp"
#include "korvelith_lib/update/updater.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace update = korvelith_lib::update;
using korvelith_lib::update_packages::Entry;
using korvelith_lib::update_packages::fingerprint;
using korvelith_lib::update_packages::Signer;
using korvelith_lib::update_packages::write_package;

// Reduces an order to -1, 0 or 1, so that the table checks only the direction and not how large a
// number compare_versions returns. The optional is dereferenced without a check, so a caller has
// to assert first that it holds a value.
int sign_of(std::optional<long long> v) { return *v < 0 ? -1 : *v > 0 ? 1 : 0; }

TEST(Versions, OrderAsSemanticVersions) {
  struct Case { const char* a; const char* b; int sign; };
  // Numeric parts compare as numbers, so alpha.2 comes before alpha.10 although the text sorts the
  // other way, and a word ranks above a number. The last case has a major version of twenty
  // digits, more than 64 bits can hold: it must still rank above 1, not overflow or be turned
  // down.
  for (auto c : std::vector<Case>{{"1.0.0-alpha", "1.0.0", -1},
                                  {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
                                  {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
                                  {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                                  {"0.0.10", "0.0.9", 1},
                                  {"1.2.3+build.5", "1.2.3", 0},
                                  {"99999999999999999999.0.0", "1.0.0", 1}}) {
    auto order = update::compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign_of(order), c.sign) << c.a << " vs " << c.b;
  }
  // Text that is not a full version gives no order at all, on either side of the comparison. A
  // result of 0 would make it look equal to the other version.
  EXPECT_FALSE(update::compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(update::compare_versions("1.0.0", "v1.0.1"));
}

// The version field and the signature are set independently, so a test can make them disagree. The
// only platform listed is linux-x86_64, so an offer can be expected only where the reader looks
// for that one.
std::string manifest_signed_as(const std::string& version, const std::string& signature) {
  return korvelith_core::json::Json{{"version", version},
                                    {"notes", "Fixes"},
                                    {"pub_date", "2026-05-01T00:00:00Z"},
                                    {"platforms", {{"linux-x86_64", {{"url", "https://example.org/k.tar.gz"}, {"signature", signature}}}}}}
      .dump();
}

TEST(Manifest, OffersOnlyANewerVersionWithAPackageForThisComputer) {
  korvelith_testing::TempDir dir;
  const Signer signer = Signer::make(dir / "keys");
  // The file is there only to be signed. read_manifest gets the manifest text and the running
  // version, never this path, so what it refuses below rests on the signature's own text and not
  // on the package's bytes.
  const fs::path file = korvelith_testing::write_file(dir / "k.tar.gz", "package");
  const std::string newer = manifest_signed_as("0.0.9", signer.sign(file, "0.0.9"));
  auto offered = update::read_manifest(newer, "0.0.7");
  // The result has two layers: the outer one fails when the manifest is refused, the inner one is
  // empty when there is nothing to offer. The message reads error() only when the outer layer
  // failed.
  ASSERT_TRUE(offered && *offered) << (offered ? "" : offered.error());
  EXPECT_EQ((*offered)->version, "0.0.9");
  EXPECT_EQ((*offered)->date, "2026-05-01T00:00:00Z");
  EXPECT_EQ((*offered)->body, "Fixes");
  EXPECT_EQ((*offered)->url, "https://example.org/k.tar.gz");
  EXPECT_EQ((*offered)->raw["version"], "0.0.9");

  auto same = update::read_manifest(newer, "0.0.9");
  ASSERT_TRUE(same);
  // Being up to date is not an error: the outer layer holds, and only the offer inside it is
  // empty.
  EXPECT_FALSE(*same);
  // These three are errors and not merely "no offer": a newer version with no package for this
  // platform, a version that cannot be ordered, and JSON that is not an object.
  EXPECT_FALSE(update::read_manifest(R"({"version":"0.0.9","platforms":{"darwin-aarch64":{}}})", "0.0.7"));
  EXPECT_FALSE(update::read_manifest(R"({"version":"next"})", "0.0.7"));
  EXPECT_FALSE(update::read_manifest("[1]", "0.0.7"));

  // The manifest's version is not signed; the version the package was signed for is.
  struct Case { const char* what; std::string signed_as; const char* says; };
  // 0.0.9+old ranks equal to 0.0.9 because build data does not count in the order, yet it is
  // refused. The signed version must therefore be the same as the offered one, and comparing the
  // two with compare_versions would let this case through.
  for (const auto& c : std::vector<Case>{{"an older version", "0.0.5", "signed as version 0.0.5, not as the 0.0.9"},
                                         {"a version with build data", "0.0.9+old", "signed as version 0.0.9+old"},
                                         {"no version", "", "names no version"}}) {
    SCOPED_TRACE(c.what);
    auto refused = update::read_manifest(manifest_signed_as("0.0.9", signer.sign(file, c.signed_as)), "0.0.7");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.says), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(update::read_manifest(manifest_signed_as("0.0.9", "c2ln"), "0.0.7")) << "a signature that is none";
}

TEST(Manifest, ReadsTheSignedVersionFromItsOwnField) {
  struct Case { const char* comment; std::optional<std::string> version; };
  // A field starts at the beginning of the comment or after a tab or space, and its name ends at
  // the first colon. So subversion is another field, and in file:version:1.2.3 the version is part
  // of the value of file. An empty value counts as none, and so does a field given twice, since
  // neither value can be preferred.
  for (const auto& c : std::vector<Case>{{"version:1.2.3", "1.2.3"},
                                         {"timestamp:1\tversion:1.2.3\tfile:k.tar.gz", "1.2.3"},
                                         {"file:k.tar.gz version:1.2.3", "1.2.3"},
                                         {"subversion:1.2.3", std::nullopt},
                                         {"version:", std::nullopt},
                                         {"version:1.2.3\tversion:0.0.1", std::nullopt},
                                         {"file:version:1.2.3", std::nullopt}}) {
    // Only the comment is filled in, and the field is still found: trusted_field reads the text
    // without checking any signature. Its answer can be relied on only once verify_file has
    // accepted the same signature.
    update::minisign::Signature sig;
    sig.trusted_comment = c.comment;
    EXPECT_EQ(update::minisign::trusted_field(sig, "version"), c.version) << c.comment;
  }
}

TEST(Manifest, IsFetchedOnlyOverHttpsOrFromThisMachine) {
  // Plain http passes for the loopback address and localhost, with or without a port; the same
  // scheme with another host is refused.
  EXPECT_TRUE(update::check_address("https://releases.example.org/latest.json"));
  EXPECT_TRUE(update::check_address("http://127.0.0.1:8080/latest.json"));
  EXPECT_TRUE(update::check_address("http://localhost/x"));
  EXPECT_FALSE(update::check_address("http://releases.example.org/latest.json"));
  EXPECT_FALSE(update::check_address("file:///etc/passwd"));
  // A base address gets the manifest's name appended, while one that already ends in it stays
  // unchanged, so either form can be configured.
  EXPECT_EQ(update::manifest_url("https://r.example.org/"), "https://r.example.org/latest.json");
  EXPECT_EQ(update::manifest_url("https://r.example.org/latest.json"), "https://r.example.org/latest.json");
}

TEST(Signature, HoldsForTheSignedFileAndNothingElse) {
  korvelith_testing::TempDir dir;
  const Signer signer = Signer::make(dir / "keys");
  const Signer other = Signer::make(dir / "other");
  const fs::path file = korvelith_testing::write_file(dir / "pkg", std::string(100000, 'x'));
  const std::string wrapped = signer.sign(file, "0.0.9");

  auto key = update::minisign::parse_public_key(signer.wrapped_public_key);
  ASSERT_TRUE(key) << key.error();
  auto sig = update::minisign::parse_signature(wrapped);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(update::minisign::verify_file(*key, *sig, file));

  auto flipped = korvelith_testing::read_file(file);
  // Flipping the lowest bit in the middle of the file leaves its length and both ends as they
  // were, so only a check over the whole content can notice.
  flipped[54321] ^= 1;
  korvelith_testing::write_file(dir / "flipped", flipped);
  EXPECT_FALSE(update::minisign::verify_file(*key, *sig, dir / "flipped"));

  auto other_key = update::minisign::parse_public_key(other.wrapped_public_key);
  ASSERT_TRUE(other_key);
  // The other key is well formed and parses, so the refusal has to come from the verification
  // itself.
  EXPECT_FALSE(update::minisign::verify_file(*other_key, *sig, file));

  // The trusted comment is signed too: changing it breaks the global signature.
  auto forged = *sig;
  forged.trusted_comment = "file:something-else";
  auto result = update::minisign::verify_file(*key, forged, file);
  ASSERT_FALSE(result);
  // The key and the file are the pair that verified above, so only the comment can be at fault,
  // and the message has to name it.
  EXPECT_NE(result.error().find("signed comment"), std::string::npos) << result.error();

  EXPECT_FALSE(update::minisign::parse_signature("not base64 at all"));
  // The text is a signature that parse_signature has just accepted, so parse_public_key has to
  // check what it decoded and not only that it could be decoded.
  EXPECT_FALSE(update::minisign::parse_public_key(wrapped));
}

// Installing without the app: a folder that is not an installation of the app, and a
// package that is not one or was signed for another version, are refused with the folder
// as it was and nothing left beside it.
TEST(Install, ReplacesOnlyAnInstallationWithAPackageSignedForTheOfferedVersion) {
  korvelith_testing::TempDir dir;
  const Signer signer = Signer::make(dir / "keys");
  const fs::path installation = dir / "bin";
  fs::create_directories(installation);
  korvelith_testing::write_file(installation / "korvelith", "old program");
  korvelith_testing::write_file(installation / "notes.txt", "the owner's, not the app's");
  // Only the path is made here. The file is first written by a case that asks for it and then
  // stays for the later ones, so the case without a marker has to come first in the table.
  const fs::path marker = installation / update::kInstallationMarker;

  // Held by the server's handler while it responds and by offer() while it swaps the package, so a
  // download never gets a mix of two packages.
  std::mutex mutex;
  std::string package;
  int downloads = 0;
  korvelith_testing::HttpTestServer server([&](const korvelith_testing::HttpRequest& req,
                                               korvelith_testing::HttpExchange& ex) {
    std::lock_guard lock(mutex);
    if (req.path() != "/k.tar.gz") return (void)ex.respond(404, "no");
    // Counted after the path check, so only requests for the package itself add to it.
    ++downloads;
    ex.respond(200, package);
  });
  // The key belongs to the signer used for each package below, so no refusal in this test is due
  // to a foreign key.
  const update::Config config{server.url(), signer.wrapped_public_key};
  const fs::path packages = dir / "packages";
  fs::create_directories(packages);
  // Packs the entries, signs the archive and puts those same bytes on the server. The offer says
  // 0.0.9 whatever signed_as holds, and it does not pass through read_manifest, so install has to
  // compare the signed version itself.
  auto offer = [&](const std::vector<Entry>& entries, const std::string& signed_as) {
    write_package(packages / "k.tar.gz", entries);
    update::Offer o;
    o.version = "0.0.9";
    o.current_version = "0.0.7";
    o.url = server.url("/k.tar.gz");
    o.signature = signer.sign(packages / "k.tar.gz", signed_as);
    std::lock_guard lock(mutex);
    package = korvelith_testing::read_file(packages / "k.tar.gz");
    return o;
  };
  const Entry program{"korvelith", Entry::Kind::File, "new program", 0755};
  const Entry marked{std::string(update::kInstallationMarker), Entry::Kind::File, ""};

  // The last field tells whether the refusal may cost a download: a folder without the marker has
  // to be turned down before the package is requested, the other cases after exactly one request.
  struct Case { const char* what; bool installation_marked; std::vector<Entry> entries; std::string signed_as; const char* says; bool downloads; };
  const std::vector<Case> cases = {
      {"a folder without the marker", false, {program, marked}, "0.0.9", "holds no .korvelith-installation", false},
      {"a package signed as an older version", true, {program, marked}, "0.0.5", "signed as version 0.0.5, not as the 0.0.9", true},
      {"a package signed for no version", true, {program, marked}, "", "names no version", true},
      {"a package without the marker", true, {program}, "0.0.9", "not a whole installation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.installation_marked) korvelith_testing::write_file(marker, "");
    const update::Offer o = offer(c.entries, c.signed_as);
    // Both fingerprints are taken after offer() and the marker, which themselves write below dir.
    // Taken earlier, they would differ from the later ones even if install had touched nothing.
    const std::string before = fingerprint(installation);
    const std::string beside = fingerprint(dir.path());
    const int downloaded = downloads;
    auto refused = update::install(o, config, installation / "korvelith", {}, korvelith_core::CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.says), std::string::npos) << refused.error();
    EXPECT_EQ(fingerprint(installation), before) << "the folder is as it was";
    EXPECT_EQ(fingerprint(dir.path()), beside) << "nothing is left beside it";
    EXPECT_EQ(korvelith_testing::read_file(installation / "notes.txt"), "the owner's, not the app's");
    EXPECT_EQ(downloads - downloaded, c.downloads ? 1 : 0);
  }

  // Nothing is reset after the loop: the folder still has its old program and the marker that the
  // cases wrote, which this install depends on.
  auto installed = update::install(offer({program, marked}, "0.0.9"), config, installation / "korvelith", {},
                                   korvelith_core::CancelToken());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(korvelith_testing::read_file(installation / "korvelith"), "new program");
  // The marker has to be there after the replacement too, or the next update would be refused like
  // the first case above.
  EXPECT_TRUE(fs::exists(marker));
}

TEST(Package, UnpacksFilesFoldersAndLinksThatStayInside) {
  korvelith_testing::TempDir dir;
  // Names with and without a leading ./ mean the same place: the hard link asks for korvelith,
  // which was packed as ./korvelith. It follows its target in the archive, because a hard link can
  // only be made to a file that is already unpacked.
  write_package(dir / "ok.tar.gz", {{"./", Entry::Kind::Folder},
                                    {"./korvelith", Entry::Kind::File, "#!/bin/sh\n", 04755},
                                    {"lib", Entry::Kind::Folder},
                                    {"lib/libx.so.1", Entry::Kind::File, "elf"},
                                    {"lib/libx.so", Entry::Kind::Link, "libx.so.1"},
                                    {"korvelith-again", Entry::Kind::HardLink, "korvelith"}});
  fs::create_directory(dir / "into");
  auto unpacked = update::unpack(dir / "ok.tar.gz", dir / "into");
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(korvelith_testing::read_file(dir / "into/lib/libx.so"), "elf");
  EXPECT_EQ(korvelith_testing::read_file(dir / "into/korvelith-again"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "into/korvelith").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the packed
  // mode 04755 has to come out as exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setuid bit from a package";
}

TEST(Package, RefusesWhatLeadsOutOrIsNoFile) {
  struct Case { const char* what; std::vector<Entry> entries; };
  // Put first in each package, so that something valid comes before the bad entry and the refusal
  // has to clear it away as well.
  const Entry exe{"korvelith", Entry::Kind::File, "#!/bin/sh\n", 0755};
  // lib/../../evil goes down one folder and up two, which ends beside the target folder, where the
  // loop looks for it. In the last case the link itself points inside, but a name that passes
  // through a link is refused all the same.
  const std::vector<Case> cases = {
      {"a name climbing out", {exe, {"../evil", Entry::Kind::File, "x"}}},
      {"a climb in the middle", {exe, {"lib/../../evil", Entry::Kind::File, "x"}}},
      {"an absolute name", {exe, {"/tmp/evil", Entry::Kind::File, "x"}}},
      {"an absolute link", {exe, {"passwd", Entry::Kind::Link, "/etc/passwd"}}},
      {"a link climbing out", {exe, {"up", Entry::Kind::Link, "../outside"}}},
      {"a hard link out", {exe, {"hard", Entry::Kind::HardLink, "../outside/file"}}},
      {"a hard link to nothing unpacked", {exe, {"hard", Entry::Kind::HardLink, "missing"}}},
      {"a device", {exe, {"null", Entry::Kind::CharDevice}}},
      {"a file through a link", {exe, {"up", Entry::Kind::Link, "sub"}, {"up/x", Entry::Kind::File, "x"}}},
  };
  korvelith_testing::TempDir dir;
  // Lies beside the target folder, so ../outside in the cases leads to a real folder and file.
  // Without it, a link out could fail merely because its target was missing.
  fs::create_directory(dir / "outside");
  korvelith_testing::write_file(dir / "outside/file", "mine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path into = dir / "into";
    write_package(dir / "bad.tar.gz", c.entries);
    // Made anew for each case, because a refused package takes the target folder with it.
    fs::create_directory(into);
    EXPECT_FALSE(update::unpack(dir / "bad.tar.gz", into));
    EXPECT_FALSE(fs::exists(into)) << "the half-unpacked folder is gone";
    EXPECT_EQ(korvelith_testing::read_file(dir / "outside/file"), "mine");
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
  // Not a package at all.
  korvelith_testing::write_file(dir / "junk.tar.gz", "this is no archive");
  fs::create_directory(dir / "into");
  EXPECT_FALSE(update::unpack(dir / "junk.tar.gz", dir / "into"));
}

}  // namespace
