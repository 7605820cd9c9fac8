/*
 * Checks how a request path turns into a page of the app. `resolve` picks a key from an asset
 * table, `serve` turns the asset behind it into a response with status, media type and headers,
 * and `policy_with_hashes` works script hashes into the content security policy. The `resolve`
 * tests run on small tables of empty assets, because only the keys count there, while the serving
 * tests read the embedded table or hand in an empty or corrupt one. No test changes anything
 * another one reads, so their order does not matter.
 */
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_lib/shell/pages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using korvelith_lib::pages::AssetTable;
using korvelith_lib::pages::resolve;

AssetTable table_of(std::initializer_list<const char*> keys) {
  AssetTable t;
  for (const char* k : keys) t.emplace(k, korvelith_lib::pages::Asset{});
  return t;
}

TEST(PagesResolve, RequestPathsFindTheirFile) {
  const AssetTable table = table_of({"/index.html", "/indicator/index.html", "/meeting-prompt/index.html",
                                     "/about.html", "/_app/immutable/a.js", "/dir/file name.txt"});
  struct Case {
    const char* request;
    const char* key;
  };
  // Besides exact keys, a path matches with its trailing slash dropped, with "/index.html" added
  // or with ".html" added. The "%20" case matches only after decoding, as the key holds a real
  // space; a broken escape ends at the main page, not in an error.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/indicator/", "/indicator/index.html"},
      {"/indicator", "/indicator/index.html"},
      {"/meeting-prompt/", "/meeting-prompt/index.html"},
      {"/about", "/about.html"},
      {"/_app/immutable/a.js", "/_app/immutable/a.js"},
      {"/dir/file%20name.txt", "/dir/file name.txt"},
      // Unknown paths, a chunk that is not in the table included, show the main page.
      {"/_app/immutable/chunks/missing.js", "/index.html"},
      {"/settings/general", "/index.html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/bad%zzescape", "/index.html"},
      {"/trailing%", "/index.html"},
  };
  for (const auto& c : cases) {
    auto key = resolve(table, c.request);
    ASSERT_TRUE(key) << c.request;
    EXPECT_EQ(*key, c.key) << c.request;
  }
}

TEST(PagesResolve, NothingWithoutAMainPage) {
  const AssetTable table = table_of({"/indicator/index.html"});
  // The fallback is itself a key of the table, so without "/index.html" an unknown path has
  // nothing left to resolve to.
  EXPECT_FALSE(resolve(table, "/nowhere"));
  EXPECT_EQ(resolve(table, "/indicator/"), "/indicator/index.html");
}

TEST(PagesPolicy, HashesJoinScriptSrcOnly) {
  const std::string policy(korvelith_lib::manifest::kContentSecurityPolicy);
  EXPECT_EQ(korvelith_lib::pages::policy_with_hashes(policy, {}), policy);

  const std::vector<std::string> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  std::string with = korvelith_lib::pages::policy_with_hashes(policy, hashes);
  // The "; style-src" right behind the last hash shows that the hashes stay inside their own
  // directive.
  EXPECT_NE(with.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src"), std::string::npos) << with;
  std::string expected = policy;
  // 17 is the length of "script-src 'self'". Comparing the whole string also proves that no other
  // directive changed.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_EQ(with, expected);

  // With no script-src to extend, a new one is appended that holds just the hashes, without
  // 'self'.
  EXPECT_EQ(korvelith_lib::pages::policy_with_hashes("default-src 'none'", hashes),
            "default-src 'none'; script-src 'sha256-AAA=' 'sha256-BBB='");
}

TEST(PagesServe, EmbeddedPagesCarryThePolicy) {
  const AssetTable& table = korvelith_lib::pages::embedded();
  // Checked first because a missing page would go unnoticed below: its route would fall back to
  // the main page and still answer 200.
  for (const char* doc : {"/index.html", "/indicator/index.html", "/meeting-prompt/index.html"}) {
    ASSERT_TRUE(table.contains(doc)) << doc;
  }
  for (const char* route : {"/", "/indicator/", "/meeting-prompt/", "/indicator", "/no/such/page"}) {
    auto res = korvelith_lib::pages::serve(table, route, korvelith_lib::manifest::kContentSecurityPolicy);
    EXPECT_EQ(res.status, 200) << route;
    EXPECT_EQ(res.content_type, "text/html; charset=utf-8") << route;
    EXPECT_NE(res.body.find("<div id=\"app\">"), std::string::npos) << route;
    std::string policy;
    for (auto& [name, value] : res.headers) {
      if (name == "Content-Security-Policy") policy = value;
    }
    // Only the start is compared, since hashes may follow 'self'. A missing header leaves `policy`
    // empty and fails here too.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self'")) << route << ": " << policy;
  }

  auto version = korvelith_lib::pages::serve(table, "/_app/version.json", "");
  EXPECT_EQ(version.content_type, "application/json");
  auto parsed = nlohmann::json::parse(version.body);
  EXPECT_TRUE(parsed["version"].is_string());

  for (const auto& [key, asset] : table) {
    if (!key.starts_with("/_app/immutable/") || !key.ends_with(".js")) continue;
    auto script = korvelith_lib::pages::serve(table, key, "");
    EXPECT_EQ(script.content_type, "text/javascript") << key;
    bool immutable = false;
    for (auto& [name, value] : script.headers) immutable |= value.find("immutable") != std::string::npos;
    EXPECT_TRUE(immutable) << key;
  }
}

TEST(PagesServe, MissingOrCorruptTableAnswersAnError) {
  EXPECT_EQ(korvelith_lib::pages::serve(AssetTable{}, "/", "").status, 404);
  AssetTable corrupt;
  // The key is found but its bytes cannot be unpacked, which is a 500, unlike the 404 of an empty
  // table.
  corrupt.emplace("/index.html", korvelith_lib::pages::Asset{"not brotli at all", {}});
  EXPECT_EQ(korvelith_lib::pages::serve(corrupt, "/", "").status, 500);
}

TEST(PagesMediaType, ByExtension) {
  using korvelith_lib::pages::media_type;
  EXPECT_EQ(media_type("/a/b.CSS"), "text/css");
  EXPECT_EQ(media_type("/x.woff2"), "font/woff2");
  EXPECT_EQ(media_type("/x.js"), "text/javascript");
  // The dot belongs to the directory, so the file has no extension and gets the general binary
  // type.
  EXPECT_EQ(media_type("/dir.v2/file"), "application/octet-stream");
}

}  // namespace
