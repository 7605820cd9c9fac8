/*
 * Checks how daemon.toml text becomes a FileConfig and how that config is then consulted. Most
 * tests feed literal TOML through parse, while the load test goes through files in a temporary
 * folder, so faults in reading and faults in parsing can be told apart by their prefix. The later
 * tests follow a parsed config into per_model, which picks the entry for a model id, and into
 * resolve_params, which lays that entry between the other sources of launch parameters. The
 * loopback host check at the end stands apart and needs no config.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_testing/testing.hpp>

#include <string>
#include <vector>

#include "korvelithd/config.hpp"
#include "korvelithd/runtime_config.hpp"

namespace {

using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using korvelithd::config::Cli;
using korvelithd::config::FileConfig;
using korvelithd::config::FlashAttn;
using korvelithd::config::ModelParams;
using korvelithd::config::RequestOverrides;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A parse failure is recorded against the running test, but a default FileConfig still comes back
// so that the caller's remaining checks can run. The path is never opened here; parse only uses it
// to name the source in its errors.
FileConfig parsed(std::string_view text) {
  auto f = FileConfig::parse(text, "/cfg/daemon.toml");
  EXPECT_TRUE(f) << f.error();
  return f.value_or(FileConfig{});
}

TEST(DaemonConfigFile, EmptyAndCommentOnlyFilesAreTheDefaults) {
  FileConfig none;
  EXPECT_TRUE(none.sync.enabled);
  // The limits are 32 MiB (32 * 1024 * 1024) for an asset and 16 MiB for a push. Later tests rely
  // on these defaults for keys that a file leaves out.
  EXPECT_EQ(none.sync.max_asset_bytes, 33554432u);
  EXPECT_EQ(none.sync.max_push_bytes, 16777216u);
  EXPECT_TRUE(none.models.empty());
  EXPECT_EQ(parsed(""), none);
  EXPECT_EQ(parsed("# nothing here\n   # at all\n"), none);
  // Unknown tables and keys are skipped at every level.
  EXPECT_EQ(parsed("[defaults]\nthreads = 4\n[logging]\nlevel = \"debug\"\n[sync]\ncolour = 1\n"), none);
}

// The values are picked to tell "set" from "absent": ngl = 0 must arrive as an engaged 0, and
// extra_args = [] as an engaged empty list, because the layering in resolve_params stops at the
// first layer that sets a field.
TEST(DaemonConfigFile, EveryTableIsRead) {
  FileConfig f = parsed(R"(
[defaults]
n_ctx = 8192
flash_attn = "off"
ngl = 0
extra_args = ["--mlock"]
idle_timeout = 600

[models."org/repo/model.gguf"]
n_ctx = 16384
flash_attn = "auto"
extra_args = []

[models.other]
ngl = 12

[assistant]
enabled = true
[assistant.apns]
key_file = "/k.p8"
key_id = "KID"
team_id = "TEAM"
topic = "app.topic"
api_base = "https://push.example"

[sync]
max_push_bytes = 1024

[embeddings]
pooling = "mean"
ubatch = 2048
)");
  EXPECT_EQ(f.defaults.n_ctx, 8192u);
  EXPECT_EQ(f.defaults.flash_attn, FlashAttn::Off);
  EXPECT_EQ(f.defaults.ngl, 0u);
  EXPECT_EQ(f.defaults.extra_args, std::vector<std::string>{"--mlock"});
  EXPECT_EQ(f.defaults.idle_timeout, 600u);
  ASSERT_EQ(f.models.size(), 2u);
  // The quotes in the TOML header keep the dots of the file name inside one key; unquoted, each
  // dot would open a nested table.
  EXPECT_EQ(f.models[0].key, "org/repo/model.gguf");
  // The third member, ngl, stays unset although [defaults] gives it as 0. Parsing does not merge
  // the defaults into a model's entry; that happens only when parameters are resolved.
  EXPECT_EQ(f.models[0].params, (ModelParams{16384, FlashAttn::Auto, std::nullopt, std::vector<std::string>{}}));
  EXPECT_EQ(f.models[1].key, "other");
  EXPECT_EQ(f.models[1].params.ngl, 12u);
  EXPECT_EQ(f.assistant.enabled, true);
  EXPECT_EQ(f.assistant.apns.key_file, "/k.p8");
  EXPECT_EQ(f.assistant.apns.key_id, "KID");
  EXPECT_EQ(f.assistant.apns.team_id, "TEAM");
  EXPECT_EQ(f.assistant.apns.topic, "app.topic");
  EXPECT_EQ(f.assistant.apns.api_base, "https://push.example");
  // A partial [sync] keeps the defaults of the keys it leaves out.
  EXPECT_TRUE(f.sync.enabled);
  EXPECT_EQ(f.sync.max_asset_bytes, 33554432u);
  EXPECT_EQ(f.sync.max_push_bytes, 1024u);
  EXPECT_EQ(f.embeddings.pooling, "mean");
  EXPECT_EQ(f.embeddings.ubatch, 2048u);
}

TEST(DaemonConfigFile, ModelsKeepTheirFileOrder) {
  // Sorted by name these would come out as alpha, m/x, zeta, so a container that orders its keys
  // would fail here. The order has a meaning: per_model settles equal matches by taking the entry
  // written first.
  FileConfig f = parsed("[models.zeta]\nngl = 1\n[models.alpha]\nngl = 2\n[models.\"m/x\"]\nngl = 3\n");
  std::vector<std::string> keys;
  for (const auto& e : f.models) keys.push_back(e.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("zeta", "alpha", "m/x"));
}

TEST(DaemonConfigFile, WrongTypesAndRangesFailTheWholeLoad) {
  // Each pair holds a config text and a fragment its error must contain, mostly the dotted path of
  // the faulty key. The numeric cases sit around the 32-bit range: 4294967296 is one more than the
  // largest value that fits. Broken syntax and a repeated key have no such path, so those errors
  // are matched by line number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[defaults]\nn_ctx = -1\n", "defaults.n_ctx"},
      {"[defaults]\nn_ctx = 5000000000\n", "defaults.n_ctx"},
      {"[defaults]\nn_ctx = \"8192\"\n", "defaults.n_ctx"},
      {"[defaults]\nn_ctx = 8192.0\n", "defaults.n_ctx"},
      {"[defaults]\nidle_timeout = -5\n", "defaults.idle_timeout"},
      {"[defaults]\nflash_attn = \"ON\"\n", "unknown variant `ON`, expected one of `on`, `off`, `auto`"},
      {"[models.\"a/b\"]\nextra_args = \"x\"\n", "models.\"a/b\".extra_args"},
      {"[models.m]\nextra_args = [1]\n", "models.m.extra_args[0]"},
      {"models = 3\n", "models"},
      {"[models]\nm = 3\n", "models.m"},
      {"[sync]\nenabled = \"yes\"\n", "sync.enabled"},
      {"[sync]\nmax_asset_bytes = -1\n", "sync.max_asset_bytes"},
      {"[assistant.apns]\nkey_id = 5\n", "assistant.apns.key_id"},
      {"[embeddings]\nubatch = 4294967296\n", "embeddings.ubatch"},
      {"[defaults\nn_ctx = 1\n", "line 1"},
      {"a = 1\na = 2\n", "line 2"},
  };
  for (const auto& [text, named] : cases) {
    auto f = FileConfig::parse(text, "/cfg/daemon.toml");
    // One bad value must reject the whole file rather than fall back to a default for that key.
    // The assertion also guards the calls to error() below, which need a failed result.
    ASSERT_FALSE(f) << text;
    EXPECT_THAT(f.error(), StartsWith("parse config /cfg/daemon.toml: ")) << text;
    EXPECT_THAT(f.error(), HasSubstr(named)) << text;
  }
  // Type faults carry the position of the value too.
  auto f = FileConfig::parse("\n[defaults]\nn_ctx = -1\n", "/cfg/daemon.toml");
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error(), HasSubstr("line 3, column 9"));
}

TEST(DaemonConfigFile, LoadReportsUnreadableFiles) {
  TempDir dir;
  auto good = write_file(dir / "daemon.toml", "[defaults]\nn_ctx = 4096\n");
  auto loaded = FileConfig::load(good);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->defaults.n_ctx, 4096u);

  auto missing = FileConfig::load(dir / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("read config " + (dir / "absent.toml").string() + ": "));
  // Error 2 is ENOENT, so the system's own reason for the failure is passed on after the path.
  EXPECT_THAT(missing.error(), HasSubstr("os error 2"));

  // A folder exists and has a valid path, yet it has no text to give, so it must count as a read
  // failure and not as an empty config.
  std::filesystem::create_directory(dir / "folder.toml");
  auto folder = FileConfig::load(dir / "folder.toml");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error(), StartsWith("read config " + (dir / "folder.toml").string() + ": "));

  // A lone e9 byte is é in Latin-1 but not valid UTF-8. Load rejects it while reading, before the
  // TOML parser sees the text, hence the "read config" prefix.
  auto bytes = write_file(dir / "latin1.toml", "name = \"caf\xe9\"\n");
  auto latin = FileConfig::load(bytes);
  ASSERT_FALSE(latin);
  EXPECT_THAT(latin.error(), StartsWith("read config "));

  // This file reads without trouble and fails on the type of a value, so the prefix changes to
  // "parse config" and carries the real path of the file.
  auto bad = write_file(dir / "bad.toml", "[sync]\nenabled = 1\n");
  auto parse_failure = FileConfig::load(bad);
  ASSERT_FALSE(parse_failure);
  EXPECT_THAT(parse_failure.error(), StartsWith("parse config " + bad.string() + ": "));
}

TEST(DaemonConfigFile, DefaultPathIsInTheConfigurationRoot) {
  korvelith_testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(FileConfig::default_path(), std::filesystem::path("/home/someone/.config/korvelith/daemon.toml"));
}

// An id is compared with the keys segment by segment from the end, and more matching segments win.
// For "org/repo/model" the keys "model", "repo/model" and the sharded "org/repo/model" all match,
// with one, two and three segments, so the last gives 4.
TEST(DaemonConfigFile, PerModelPrefersExactThenLongestSuffixThenFirstWritten) {
  FileConfig f = parsed(R"(
[models.model]
ngl = 1
[models."repo/model"]
ngl = 2
[models."other/model"]
ngl = 3
[models."org/repo/model-00001-of-00002"]
ngl = 4
[models."REPO/x.gguf"]
ngl = 5
[models."repo/x"]
ngl = 6
)");
  // No match and a match without ngl both come out as nullopt. Each entry above sets ngl, so
  // nullopt here can only mean that no entry matched.
  auto ngl = [&](std::string_view id) -> std::optional<std::uint32_t> {
    const ModelParams* p = f.per_model(id);
    return p ? p->ngl : std::nullopt;
  };
  EXPECT_EQ(ngl("x/repo/model"), 2u);         // two segments beat one; other/model does not match
  EXPECT_EQ(ngl("org/repo/model"), 4u);       // the shard suffix is removed on the key
  EXPECT_EQ(ngl("model"), 1u);                // exact
  EXPECT_EQ(ngl("org/repo/model-00001-of-00002"), 4u);  // exact beats the suffix rule
  EXPECT_EQ(ngl("a/repo/model-00001-of-00003"), 2u);    // shard suffix removed on the id
  // "REPO/x.gguf" and "repo/x" both match two segments, since letter case and the .gguf ending are
  // ignored.
  EXPECT_EQ(ngl("top/repo/x"), 5u);           // equal scores: the first written wins
  EXPECT_EQ(ngl("unrelated"), std::nullopt);
  // Matching is anchored at the end of the id, so a key found in the middle does not count.
  EXPECT_EQ(ngl("org/repo/model/extra"), std::nullopt);
  EXPECT_EQ(FileConfig{}.per_model("model"), nullptr);
}

// The order from strongest to weakest is the request, the stored values, the model's entry, the
// command line and [defaults]. Each field walks the layers on its own, so one result can take
// n_ctx from the model's entry and flash_attn from [defaults].
TEST(DaemonConfigFile, LaunchParametersTakeTheFirstLayerThatSetsThem) {
  FileConfig f = parsed(R"(
[defaults]
n_ctx = 8192
flash_attn = "on"
extra_args = ["--defaults"]
[models."org/repo/model.gguf"]
n_ctx = 16384
[models.auto]
flash_attn = "auto"
extra_args = []
)");
  Cli cli;
  using korvelithd::config::resolve_params;
  const RequestOverrides none;

  auto p = resolve_params(cli, f, nullptr, "org/repo/model", RequestOverrides{4096, std::nullopt});
  EXPECT_EQ(p.n_ctx, 4096u);
  p = resolve_params(cli, f, nullptr, "org/repo/model", none);
  EXPECT_EQ(p.n_ctx, 16384u);
  EXPECT_EQ(p.flash_attn, true);  // from [defaults]
  EXPECT_EQ(p.extra_args, std::vector<std::string>{"--defaults"});
  p = resolve_params(cli, f, nullptr, "unlisted", none);
  EXPECT_EQ(p.n_ctx, 8192u);

  cli.n_ctx = 2048;
  cli.flash_attn = FlashAttn::Off;
  p = resolve_params(cli, f, nullptr, "unlisted", none);
  EXPECT_EQ(p.n_ctx, 2048u);     // the command line is above [defaults]
  EXPECT_EQ(p.flash_attn, false);
  p = resolve_params(cli, f, nullptr, "org/repo/model", none);
  EXPECT_EQ(p.n_ctx, 16384u);    // ... and below the model's entry

  korvelithd::runtime_config::StoredParams stored{1000, FlashAttn::On, 7};
  // The stored values are passed by pointer as one more layer, and a null pointer, as in the calls
  // above, means there is none.
  ModelParams layer = stored.as_model_params();
  p = resolve_params(cli, f, &layer, "org/repo/model", none);
  EXPECT_EQ(p.n_ctx, 1000u);
  // The command line still says Off at this point, so true can only come from the stored layer.
  EXPECT_EQ(p.flash_attn, true);
  EXPECT_EQ(p.extra_args, std::vector<std::string>{"--defaults"});  // stored values carry none
  p = resolve_params(cli, f, &layer, "org/repo/model", RequestOverrides{512, FlashAttn::Off});
  EXPECT_EQ(p.n_ctx, 512u);
  EXPECT_EQ(p.flash_attn, false);

  // "auto" high up hides "on"/"off" below it; an empty list is a list.
  cli.flash_attn = FlashAttn::On;
  // The id "x/auto" reaches [models.auto] through its last segment. Its "auto" resolves to
  // nullopt, which forces nothing, even though both the command line and [defaults] say on.
  p = resolve_params(cli, f, nullptr, "x/auto", none);
  EXPECT_EQ(p.flash_attn, std::nullopt);
  EXPECT_EQ(p.extra_args, std::vector<std::string>{});
  p = resolve_params(cli, f, nullptr, "x/auto", RequestOverrides{std::nullopt, FlashAttn::On});
  EXPECT_EQ(p.flash_attn, true);

  // Nothing anywhere: nothing forced, no list.
  p = resolve_params(Cli{}, FileConfig{}, nullptr, "m", none);
  EXPECT_EQ(p, korvelith_core::llama::LaunchParams{});
}

TEST(DaemonConfigFile, LoopbackHosts) {
  using korvelithd::config::is_loopback_host;
  // Blanks around the host and letter case are ignored, the whole 127 block counts, and an IPv6
  // address may be written out in full. Brackets are accepted around either kind of address.
  for (const char* yes : {"localhost", " LOCALHOST ", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "[::1]",
                          "[127.0.0.1]", "\t127.0.0.2\n", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  // Only complete, plain forms pass: an IPv4-mapped address, the short form 127.1, a port after
  // the name, an unclosed bracket and a bracketed name are all refused, as is a blank host.
  for (const char* no : {"localhost.localdomain", "0.0.0.0", "::ffff:127.0.0.1", "[::1", "example", "", "  ",
                         "[]", "128.0.0.1", "127.1", "::2", "localhost:80", "[localhost]"})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

}  // namespace
