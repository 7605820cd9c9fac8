// The URL parser against Node's built-in URL and URLSearchParams on a table of cases
// (tests/data/url_cases.txt): the serialisation, every component and failure must agree.

#include "korvelith_build_paths.h"
#include "korvelith_core/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvelith_core/json.hpp"
#include "korvelith_testing/command.hpp"

namespace url = korvelith_core::url;
using korvelith_core::json::Json;

namespace {

// An opaque path, as in mailto:x@y, is returned whole with no slash added. Otherwise each segment
// gets a leading "/", so an empty last segment yields the trailing slash.
std::string pathname(const url::Url& u) {
  if (u.opaque_path) return *u.opaque_path;
  std::string out;
  for (const auto& segment : u.path) out += "/" + segment;
  return out;
}

// Every parse error becomes the same {"ok": false}, so only the fact of failure is compared, not
// its text. An empty query or fragment reads as "", like an absent one, as the standard's getters
// do.
Json describe(const std::expected<url::Url, std::string>& u) {
  if (!u) return Json{{"ok", false}};
  return Json{{"ok", true},
              {"href", u->href()},
              {"protocol", u->scheme + ":"},
              {"username", u->username},
              {"password", u->password},
              {"hostname", u->host.value_or("")},
              {"port", u->port ? std::to_string(*u->port) : ""},
              {"pathname", pathname(*u)},
              {"search", u->query && !u->query->empty() ? "?" + *u->query : ""},
              {"hash", u->fragment && !u->fragment->empty() ? "#" + *u->fragment : ""}};
}

}  // namespace

TEST(UrlOracle, AgreesWithNodeOnEveryCase) {
  const std::string path = std::string(KORVELITH_SOURCE_DIR) + "/libs/korvelith-core/tests/data/url_cases.txt";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  auto run = korvelith_testing::run_program("node", {std::string(KORVELITH_SOURCE_DIR) + "/tools/url-oracle/url-oracle.js"},
                                            {}, text.str());
  // Checked before any answer is read, so a failing script shows its own error output.
  ASSERT_EQ(run.status, 0) << run.err;

  std::istringstream cases(text.str()), answers(run.out);
  std::string line, answer;
  int compared = 0;
  while (std::getline(cases, line)) {
    // Skipped lines consume no answer. The script must skip the same ones, or every later case is
    // compared with the wrong answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos || line.starts_with("#")) continue;
    ASSERT_TRUE(std::getline(answers, answer)) << "no answer for " << line;
    Json c = Json::parse(line);
    Json want = Json::parse(answer);
    Json got;
    // An object case holds form text, which is parsed and then written back, so both directions
    // are checked.
    if (c.is_object()) {
      auto pairs = url::parse_form(c["form"].get<std::string>());
      Json list = Json::array();
      for (const auto& [name, value] : pairs) list.push_back(Json::array({name, value}));
      got = Json{{"pairs", list}, {"serialized", url::form_urlencoded(pairs)}};
    } else if (c.size() == 1 || c[1].is_null()) {
      got = describe(url::parse(c[0].get<std::string>()));
    } else {
      auto base = url::parse(c[1].get<std::string>());
      // A base that does not parse fails the whole case, whatever the reference is.
      got = base ? describe(url::parse(c[0].get<std::string>(), *base)) : Json{{"ok", false}};
    }
    if (c.is_array() && c.size() == 3) {
      // Where Node differs from the standard, the case carries the standard's answer.
      Json standard = c[2];
      // Only "ok" is compared, or only the address when the standard's answer has one. A failed
      // parse has no "href", so the "" default makes it a mismatch.
      Json mine{{"ok", got["ok"]}};
      if (standard.contains("href")) mine = Json{{"href", got.value("href", "")}};
      EXPECT_EQ(mine, standard) << "case " << line;
    } else {
      EXPECT_EQ(got, want) << "case " << line;
    }
    ++compared;
  }
  // Without a floor, an empty or shortened case file would pass with little or nothing compared.
  EXPECT_GT(compared, 300);
}
