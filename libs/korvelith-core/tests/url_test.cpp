/*
 * Checks URL parsing, serialising, editing and form coding against literal expected strings. Most
 * tests parse an address, sometimes change the resulting object through helper functions, and
 * compare href() with the exact text; failures are checked by their error text. No state is shared
 * between tests, but steps inside one often edit the same object, so their order matters.
 */
#include "korvelith_core/url.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace url = korvelith_core::url;

// Expected serialisations were taken from Node's built-in URL (WHATWG).
TEST(Url, ParseAndSerialiseMatchesTheUrlStandard) {
  // An absent href means the parse must fail. Port 443 is dropped for https as the default, while
  // port 0 is kept, so zero does not mean "no port". In 0x7f.1 the last number fills the remaining
  // three bytes, giving 127.0.0.1.
  struct Case {
    std::string input;
    std::optional<std::string> href;
  } cases[] = {
      {"https://huggingface.co", "https://huggingface.co/"},
      {"https://huggingface.co/api/models/", "https://huggingface.co/api/models/"},
      {"HTTPS://Hub.Example.COM:443/api/", "https://hub.example.com/api/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"  https://h/a b/%zz?q=a b&c='#f g\n", "https://h/a%20b/%zz?q=a%20b&c=%27#f%20g"},
      {"https://user:p@ss@h/x", "https://user:p%40ss@h/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.0.1.", "http://192.168.0.1/"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h:0/", "https://h:0/"},
      {"https://h:65535/x", "https://h:65535/x"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/etc", "file:///etc"},
      {"mailto:x@y", "mailto:x@y"},
      {"foo://h/p", "foo://h/p"},
      {"foo://h", "foo://h"},
      {"foo:/p", "foo:/p"},
      {"https://[0:0::1]:8/", "https://[::1]:8/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://h/%2e/x/%2E%2e/y", "http://h/y"},
      {"https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://h/%C3%A9?%C3%A9#%C3%A9"},
      {"https://h/{x}`y`", "https://h/%7Bx%7D%60y%60"},
      {"ws://h:80/", "ws://h/"},
      {"https://x/`\"<>", "https://x/%60%22%3C%3E"},
      {"non-spec://H/a/../b", "non-spec://H/b"},
      {"", std::nullopt},
      {"/relative", std::nullopt},
      {"h/x", std::nullopt},
      {"https://", std::nullopt},
      {"https://h:99999/", std::nullopt},
      {"https://h:x/", std::nullopt},
      {"https://a b/", std::nullopt},
      {"https://exa%mple/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.input);
    std::optional<std::string> got = u ? std::optional(u->href()) : std::nullopt;
    // The error is read only when the parse failed, because error() on a successful std::expected
    // is undefined.
    EXPECT_EQ(got, c.href) << c.input << (u ? "" : " error: " + u.error());
  }
}

TEST(Url, ErrorTexts) {
  EXPECT_EQ(url::parse("no-scheme").error(), "relative URL without a base");
  EXPECT_EQ(url::parse("https://").error(), "empty host");
  EXPECT_EQ(url::parse("https://h:70000/").error(), "invalid port number");
  EXPECT_EQ(url::parse("https://a<b/").error(), "invalid domain character");
}

TEST(Url, PushedSegmentsStayOneSegment) {
  auto u = url::parse("https://hub.example/api/models/");
  ASSERT_TRUE(u);
  // The trailing slash leaves an empty last segment. Removing it first makes the address continue
  // as models/owner, not models//owner.
  u->pop_if_empty();
  for (const char* seg : {"owner", "a b", "x/y", "50%", "q?#", "\xC3\xA9", "back\\slash"}) u->push_segment(seg);
  // The "/" in x/y becomes %2F and the "%" in 50% becomes %25, so pushed text can neither split a
  // segment nor be read as an escape.
  EXPECT_EQ(u->href(), "https://hub.example/api/models/owner/a%20b/x%2Fy/50%25/q%3F%23/%C3%A9/back%5Cslash");
  EXPECT_FALSE(url::parse("mailto:x@y")->can_take_segments());
}

// Expected texts from Node's URLSearchParams.
TEST(Url, FormEncodedQueryPairs) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"expand[]", "downloads"}, {"filter", "base_model:quantized:o/n"}, {"search", "llama 3"},
      {"q", "a+b&c=d~*'()!\xC3\xA9"}};
  // A space is written as "+", so a real plus must become %2B. Unlike in paths, "~" is escaped
  // too, while "*" stays.
  EXPECT_EQ(url::form_urlencoded(pairs),
            "expand%5B%5D=downloads&filter=base_model%3Aquantized%3Ao%2Fn&search=llama+3&"
            "q=a%2Bb%26c%3Dd%7E*%27%28%29%21%C3%A9");
  auto u = url::parse("https://h/api/models?recursive=true");
  ASSERT_TRUE(u);
  // The first pair joins an existing query with "&"; with no query, as in the bare address below,
  // it starts one.
  url::append_query_pairs(*u, std::span(pairs).first(1));
  EXPECT_EQ(u->href(), "https://h/api/models?recursive=true&expand%5B%5D=downloads");
  auto bare = url::parse("https://h/api/models");
  url::append_query_pairs(*bare, std::span(pairs).first(1));
  EXPECT_EQ(bare->href(), "https://h/api/models?expand%5B%5D=downloads");
}

TEST(Url, PercentDecode) {
  // Malformed escapes stay as they are: %zz is not hex and %4 is cut short.
  EXPECT_EQ(url::percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  // The result is raw bytes with no UTF-8 repair, unlike form parsing, which replaces this byte.
  EXPECT_EQ(url::percent_decode("%FF"), "\xFF");
}

TEST(Url, SettersKeepTheAddressWellFormed) {
  auto u = url::parse("https://old.example/p?a=1#f");
  ASSERT_TRUE(u);
  // The literal is split because "C" is a hex digit and would otherwise be taken into the \x9C
  // escape.
  ASSERT_TRUE(url::set_host(*u, "B\xC3\x9C" "CHER.de"));
  EXPECT_EQ(u->href(), "https://xn--bcher-kva.de/p?a=1#f");
  EXPECT_EQ(url::set_host(*u, "a b").error(), "invalid domain character");
  EXPECT_EQ(url::set_host(*u, "").error(), "empty host");
  // The two failed calls must leave the earlier host in place.
  EXPECT_EQ(u->host, "xn--bcher-kva.de");
  std::vector<std::pair<std::string, std::string>> pairs = {{"q", "a b"}, {"x", "\xC3\xA9&"}};
  // Replaces the whole query, so a=1 disappears.
  url::set_query_pairs(*u, pairs);
  u->fragment.reset();
  EXPECT_EQ(u->href(), "https://xn--bcher-kva.de/p?q=a+b&x=%C3%A9%26");
  // An empty list removes the query together with its "?".
  url::set_query_pairs(*u, {});
  EXPECT_EQ(u->href(), "https://xn--bcher-kva.de/p");
  auto opaque = url::parse("mailto:x@y");
  EXPECT_FALSE(url::set_host(*opaque, "h"));
}

TEST(Url, InternationalHostsAndRelativeReferences) {
  EXPECT_EQ(url::parse("http://\xE2\x98\x83.net/")->host, "xn--n3h.net");
  EXPECT_EQ(url::parse("http://xn--a/").error(), "invalid international domain name");
  auto base = url::parse("https://h.example/dir/file?x=1#top");
  ASSERT_TRUE(base);
  // Resolving drops "file", then ".." climbs out of "dir", leaving /up.
  EXPECT_EQ(url::parse("../up?y", *base)->href(), "https://h.example/up?y");
  EXPECT_EQ(url::parse("//other/x", *base)->href(), "https://other/x");
  // An empty reference keeps the base's path and query but not its fragment.
  EXPECT_EQ(url::parse("", *base)->href(), "https://h.example/dir/file?x=1");
  EXPECT_EQ(url::parse("#s", *base)->href(), "https://h.example/dir/file?x=1#s");
  // Redirect targets: a query of its own, and "://" inside a query does not make it absolute.
  EXPECT_EQ(url::parse("?z=2", *base)->href(), "https://h.example/dir/file?z=2");
  EXPECT_EQ(url::parse("next?u=https://evil.example/", *base)->href(),
            "https://h.example/dir/next?u=https://evil.example/");
  EXPECT_EQ(url::parse("/cdn/f#part", *base)->href(), "https://h.example/cdn/f#part");
  // A base with an opaque path has no segments to resolve "g" against, so it counts as no base.
  EXPECT_EQ(url::parse("g", *url::parse("mailto:x@y")).error(), "relative URL without a base");
}

TEST(Url, FormBodiesReadBack) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece in "&&" gives no pair, but a missing value or name gives an empty string. "+"
  // turns into a space before escapes are decoded, so %2B survives as a plus.
  EXPECT_EQ(url::parse_form("a=b&&c&=x&q=a+b%2B%zz"), (Pairs{{"a", "b"}, {"c", ""}, {"", "x"}, {"q", "a b+%zz"}}));
  // A decoded byte that is not UTF-8 becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(url::parse_form("u=%FF"), (Pairs{{"u", "\xEF\xBF\xBD"}}));
  EXPECT_TRUE(url::parse_form("").empty());
}
