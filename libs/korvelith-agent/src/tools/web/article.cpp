// A readability-style article extractor: paragraphs score their ancestors, the best
// candidate and its related siblings form the article, and what looks like navigation,
// forms or link lists is cleaned out. Settings and fallbacks follow the well-known
// readability algorithm; every walk is iterative and the element cap is checked before
// any scoring.

#include "tools/web/article.hpp"

#include <algorithm>
#include <cmath>

#include "korvelith_core/json.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/web/dom.hpp"

namespace korvelith_agent::tools::web::detail {

namespace {

using korvelith_core::json::Json;
using util::utf8_chars;

std::size_t chars(std::string_view s) { return utf8_chars(s); }
std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool in(const std::string& tag, std::initializer_list<std::string_view> tags) {
  for (auto t : tags)
    if (tag == t) return true;
  return false;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Class and id, lower-cased, as the heuristics read them.
std::string match_string(const Dom& dom, int node) {
  return korvelith_core::utf8::ascii_lower(std::string(dom.attr(node, "class").value_or("")) + " " +
                                           std::string(dom.attr(node, "id").value_or("")));
}

// Plain substring tests, where one word of the second list overrides the whole first list:
// "banner" is unlikely, "main-banner" is not, and neither is "brand-banner", through the "and" in
// it.
bool unlikely(const std::string& m) {
  return contains_any(m, {"-ad-", "ai2html", "banner", "breadcrumbs", "combx", "comment", "community", "cover-wrap",
                          "disqus", "extra", "footer", "gdpr", "header", "legends", "menu", "related", "remark",
                          "replies", "rss", "shoutbox", "sidebar", "skyscraper", "social", "sponsor", "supplemental",
                          "ad-break", "agegate", "pagination", "pager", "popup", "yom-remote"}) &&
         !contains_any(m, {"and", "article", "body", "column", "content", "main", "mathjax", "shadow"});
}

bool has_word(const std::string& m, std::string_view word) {
  std::size_t i = 0;
  while ((i = m.find(word, i)) != std::string::npos) {
    const bool left = i == 0 || m[i - 1] == ' ';
    const bool right = i + word.size() == m.size() || m[i + word.size()] == ' ';
    if (left && right) return true;
    i += word.size();
  }
  return false;
}

// Class and id are judged separately, each adding -25, 0 or +25, so the sum runs from -50 to 50.
// Several hits from one list count once: class "post-body" with id "sidebar" gives 25 - 25 = 0.
// initial_score and clean both use it when the flags allow.
int class_weight(const Dom& dom, int node) {
  int weight = 0;
  for (auto name : {"class", "id"}) {
    auto value = dom.attr(node, name);
    if (!value || value->empty()) continue;
    const std::string m = korvelith_core::utf8::ascii_lower(*value);
    if (contains_any(m, {"-ad-", "hidden", "banner", "combx", "comment", "com-", "contact", "footer", "gdpr", "masthead",
                         "media", "meta", "outbrain", "promo", "related", "scroll", "share", "shoutbox", "sidebar",
                         "skyscraper", "sponsor", "shopping", "tags", "widget"}) ||
        has_word(m, "hid"))
      weight -= 25;
    if (contains_any(m, {"article", "body", "content", "entry", "hentry", "h-entry", "main", "page", "pagination", "post",
                         "text", "blog", "story"}))
      weight += 25;
  }
  return weight;
}

// Going byte by byte works because the lead byte of a multi-byte comma never occurs as a
// continuation byte. Commas raise a paragraph's score, and ten of them spare a block the counting
// tests in clean.
int commas(std::string_view text) {
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') ++n;
    // U+060C, U+FF0C and the other comma forms
    else if (text.compare(i, 2, "\xD8\x8C") == 0 || text.compare(i, 3, "\xEF\xBC\x8C") == 0 ||
             text.compare(i, 3, "\xEF\xB9\x90") == 0)
      ++n;
  }
  return n;
}

bool is_heading(const std::string& tag) { return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6'; }

bool hidden(const Dom& dom, int node) {
  if (dom.attr(node, "hidden")) return true;
  if (dom.attr(node, "aria-hidden").value_or("") == "true") return true;
  std::string style = korvelith_core::utf8::ascii_lower(dom.attr(node, "style").value_or(""));
  // Spaces go first so that "display: none" and "display:none" both match the one pattern.
  std::erase(style, ' ');
  return style.find("display:none") != std::string::npos || style.find("visibility:hidden") != std::string::npos;
}

// Accepts a string, an object with a name, or a list of these, taken recursively and joined:
// ["Ann", {"name": "Ben"}] gives "Ann, Ben". An empty string passes through unchanged, so metadata
// tests for that as well as for nullopt before turning to the meta tags.
std::optional<std::string> author_name(const Json& author) {
  if (author.is_string()) return author.get<std::string>();
  if (author.is_object() && author.contains("name") && author["name"].is_string()) return author["name"].get<std::string>();
  if (author.is_array()) {
    std::string joined;
    for (const auto& one : author) {
      auto name = author_name(one);
      if (!name || name->empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += *name;
    }
    if (!joined.empty()) return joined;
  }
  return std::nullopt;
}

struct Metadata {
  std::string title;
  std::optional<std::string> byline;
  std::optional<std::string> published;
};

void read_json_ld(const Json& value, Metadata& meta, bool& found) {
  // An article object, possibly inside a list or an "@graph".
  std::vector<const Json*> queue{&value};
  // Breadth-first over pointers into the caller's value, which must outlive the call. The loop
  // ends after the first article object or after 256 values have been examined.
  for (std::size_t i = 0; i < queue.size() && !found && i < 256; ++i) {
    const Json& v = *queue[i];
    if (v.is_array()) {
      for (const auto& item : v) queue.push_back(&item);
      continue;
    }
    if (!v.is_object()) continue;
    if (v.contains("@graph")) queue.push_back(&v["@graph"]);
    const bool article = v.contains("headline") || v.contains("articleBody") ||
                         (v.contains("@type") && v["@type"].is_string() &&
                          v["@type"].get<std::string>().find("Article") != std::string::npos);
    if (!article) continue;
    found = true;
    if (v.contains("headline") && v["headline"].is_string()) meta.title = v["headline"].get<std::string>();
    else if (v.contains("name") && v["name"].is_string()) meta.title = v["name"].get<std::string>();
    if (v.contains("author")) meta.byline = author_name(v["author"]);
    if (v.contains("datePublished") && v["datePublished"].is_string()) meta.published = v["datePublished"].get<std::string>();
  }
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// A document title without the site's name: "Story | Site" gives "Story" when what
// remains still reads as a title (three words or more).
std::string site_title_cut(const std::string& title) {
  static constexpr std::string_view kSeparators[] = {" | ", " - ", " \u2013 ", " \u2014 ", " \\ ", " / ", " > ", " \u00BB "};
  // The title is cut at the rightmost separator of any kind, which leaves the front. If that has
  // under three words, the part after the leftmost separator is tried: "News | Big storm hits
  // coast" gives "Big storm hits coast". If that is short as well, the whole title stays.
  std::size_t last = std::string::npos, first = std::string::npos, first_len = 0;
  for (auto sep : kSeparators) {
    const std::size_t r = title.rfind(sep);
    if (r != std::string::npos && (last == std::string::npos || r > last)) last = r;
    const std::size_t f = title.find(sep);
    if (f != std::string::npos && (first == std::string::npos || f < first)) first = f, first_len = sep.size();
  }
  if (last == std::string::npos) return title;
  std::string cut = trim(title.substr(0, last));
  if (word_count(cut) < 3) cut = trim(title.substr(first + first_len));
  return word_count(cut) >= 3 ? cut : title;
}

// Must run before Grabber touches the tree, because prepare removes the script elements read here.
// JSON-LD wins over meta tags, and for the title the title element comes last.
Metadata metadata(const Dom& dom) {
  Metadata meta;
  bool from_json = false;
  std::vector<std::pair<std::string, std::string>> metas;  // name or property, content
  std::string title_element;
  for (int el : dom.elements_below(dom.root())) {
    const std::string& tag = dom[el].tag;
    if (tag == "script" && !from_json &&
        korvelith_core::utf8::ascii_lower(dom.attr(el, "type").value_or("")) == "application/ld+json") {
      // The reader refuses deep nesting, so a hostile script cannot exhaust the stack.
      if (auto json = korvelith_core::json::parse(dom.text(el))) read_json_ld(*json, meta, from_json);
    } else if (tag == "meta") {
      auto content = dom.attr(el, "content");
      if (!content) continue;
      for (auto key : {"name", "property", "itemprop"})
        if (auto k = dom.attr(el, key))
          metas.emplace_back(korvelith_core::utf8::ascii_lower(*k), trim(*content));
    } else if (tag == "title" && title_element.empty()) {
      title_element = dom.squashed_text(el);
    }
  }
  // The order of the keys decides, not the order in the page: og:title wins even when
  // twitter:title stands earlier. Empty contents are passed over.
  auto first = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto key : keys)
      for (const auto& [k, v] : metas)
        if (k == key && !v.empty()) return v;
    return std::nullopt;
  };
  if (meta.title.empty())
    meta.title = first({"og:title", "twitter:title", "dc:title", "dcterm:title", "title"}).value_or(site_title_cut(title_element));
  if (!meta.byline || meta.byline->empty()) {
    meta.byline = first({"author", "article:author", "dc:creator", "dcterm:creator", "parsely-author"});
    // A link is no name, and dropping it lets prepare take a byline from the page text.
    if (meta.byline && meta.byline->starts_with("http")) meta.byline.reset();
  }
  if (!meta.published || meta.published->empty())
    meta.published = first({"article:published_time", "og:article:published_time", "parsely-pub-date",
                            "datepublished", "dcterms.created", "dc.date", "date", "pubdate"});
  return meta;
}

struct Flags {
  bool strip_unlikely = true;
  bool weight_classes = true;
  bool clean_conditionally = true;
};

// Turns one Dom into an article, editing the tree in place. An instance serves a single run:
// candidates_ is not cleared and the tree is changed for good. The steps need their order, since
// scoring relies on the paragraphs prepare makes, best_candidate on the scores, and join_siblings
// on scores already lowered for links. The Dom, options and byline are held by reference and must
// outlive it.
class Grabber {
 public:
  Grabber(Dom& dom, const ExtractOptions& options, Flags flags, std::optional<std::string>& byline)
      : dom_(dom), options_(options), flags_(flags), byline_(byline) {}

  // The article's container, or -1.
  int run(const std::string& title) {
    prepare(title);
    score_paragraphs();
    int top = best_candidate();
    if (top < 0) return -1;
    const int article = join_siblings(top);
    clean(article);
    return article;
  }

 private:
  double initial_score(int node) const {
    const std::string& tag = dom_[node].tag;
    double score = 0;
    // Containers that tend to hold prose start ahead, lists and forms behind. A div of class
    // "article-body" starts at 5 + 25 = 30, or at 5 with class weights off.
    if (tag == "div") score = 5;
    else if (in(tag, {"pre", "td", "blockquote"})) score = 3;
    else if (in(tag, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) score = -3;
    else if (is_heading(tag) || tag == "th") score = -5;
    if (flags_.weight_classes) score += class_weight(dom_, node);
    return score;
  }

  void prepare(const std::string& title) {
    const std::string wanted = korvelith_core::utf8::ascii_lower(trim(title));
    for (int el : dom_.elements_below(dom_.body())) {
      // The list was taken before any removal, so it still names elements inside subtrees cut out
      // since; those are skipped.
      if (dom_[el].parent < 0 || detached(el)) continue;
      const std::string& tag = dom_[el].tag;
      if (in(tag, {"script", "style", "noscript", "template", "link"}) || hidden(dom_, el)) {
        dom_.remove(el);
        continue;
      }
      const std::string m = match_string(dom_, el);
      const auto rel = dom_.attr(el, "rel").value_or("");
      const auto itemprop = dom_.attr(el, "itemprop").value_or("");
      // A byline block goes even when the metadata named the author already, so the
      // article does not repeat it.
      if ((rel == "author" || itemprop.find("author") != std::string_view::npos ||
           contains_any(m, {"byline", "author", "dateline", "writtenby", "p-author"}))) {
        const std::string text = dom_.squashed_text(el);
        // The patterns match substrings and can hit a large content block, so only a text under
        // 100 characters is taken for a byline. The first such block fills an empty byline; later
        // ones are just removed.
        if (!text.empty() && chars(text) < 100) {
          if (!byline_ || byline_->empty()) byline_ = text;
          dom_.remove(el);
          continue;
        }
      }
      if ((tag == "h1" || tag == "h2") && !wanted.empty() &&
          korvelith_core::utf8::ascii_lower(dom_.squashed_text(el)) == wanted) {
        dom_.remove(el);  // the title block says it
        continue;
      }
      if (flags_.strip_unlikely && unlikely(m) && tag != "body" && tag != "a" && !dom_.has_ancestor(el, "table") &&
          !dom_.has_ancestor(el, "code")) {
        dom_.remove(el);
        continue;
      }
      const auto role = dom_.attr(el, "role").value_or("");
      if (flags_.strip_unlikely &&
          in(std::string(role), {"menu", "menubar", "complementary", "navigation", "alert", "alertdialog", "dialog"})) {
        dom_.remove(el);
        continue;
      }
      // This has to come last in the pass: wrapping text may grow the node vector and move the
      // nodes, after which the reference in tag is no longer valid.
      if (tag == "div") div_to_paragraph(el);
    }
  }

  // remove cuts only the link at the top of a subtree, so a node further down still has a parent.
  // Climbing to see whether the root is reached is what shows that it is gone.
  bool detached(int el) const {
    for (int up = el; up >= 0; up = dom_[up].parent)
      if (up == dom_.root()) return false;
    return true;
  }

  // A div without block children reads as a paragraph; text beside block children is
  // wrapped in paragraphs of its own.
  void div_to_paragraph(int el) {
    bool block = false;
    for (int kid : dom_[el].kids)
      if (!dom_[kid].is_text && in(dom_[kid].tag, {"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul", "section", "article", "figure"}))
        block = true;
    if (!block) {
      dom_[el].tag = "p";
      return;
    }
    auto kids = dom_[el].kids;
    for (int kid : kids) {
      if (!dom_[kid].is_text || trim(dom_[kid].text).empty()) continue;
      auto& list = dom_[el].kids;
      // The list is fetched anew each time, since create may have moved the nodes. The new p goes
      // in just before the text, which then moves into it, so the order holds: "Hi" followed by a
      // p becomes two p elements.
      const auto at = static_cast<std::size_t>(std::find(list.begin(), list.end(), kid) - list.begin());
      const int p = dom_.create("p", el, at);
      dom_.move_to(kid, p);
    }
  }

  void score_paragraphs() {
    for (int el : dom_.elements_below(dom_.body())) {
      const std::string& tag = dom_[el].tag;
      if (!in(tag, {"section", "h2", "h3", "h4", "h5", "h6", "p", "td", "pre"})) continue;
      const std::string text = dom_.squashed_text(el);
      if (chars(text) < 25) continue;
      // One point for being there, one per comma and one per full 100 characters up to three: 250
      // characters with three commas give 1 + 3 + 2 = 6.
      const double content = 1 + commas(text) + std::min(std::floor(static_cast<double>(chars(text)) / 100.0), 3.0);
      int level = 0;
      for (int up = dom_[el].parent; up >= 0 && up != dom_.root() && level < 5; up = dom_[up].parent, ++level) {
        if (dom_[up].tag == "#document") break;
        if (!dom_[up].scored) {
          dom_[up].score = initial_score(up);
          dom_[up].scored = true;
          candidates_.push_back(up);
        }
        // The divisors are 1, 2, 6, 9 and 12 going up, so 6 points give the parent 6, the
        // grandparent 3 and the next ancestor 1.
        const double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
        dom_[up].score += content / divider;
      }
    }
  }

  int best_candidate() {
    std::vector<int> top;
    for (int c : candidates_) {
      // Each candidate is in the list once, so the discount for links applies once: 40 points with
      // a quarter of the text in links leave 30.
      dom_[c].score *= 1 - dom_.link_density(c);
      top.push_back(c);
      std::stable_sort(top.begin(), top.end(), [&](int a, int b) { return dom_[a].score > dom_[b].score; });
      if (top.size() > options_.top_candidates) top.pop_back();
    }
    int best = top.empty() ? -1 : top[0];
    // The body winning is handled like no winner at all, so the later steps get an ordinary div to
    // work with.
    if (best < 0 || best == dom_.body()) {
      // No candidate: everything in the body is the article.
      const int page = dom_.create("div", dom_.body(), 0);
      for (int kid : std::vector<int>(dom_[dom_.body()].kids))
        if (kid != page) dom_.move_to(kid, page);
      dom_[page].scored = true;
      return page;
    }
    // A parent that scores about as well holds more of the article.
    double last = dom_[best].score;
    // The mark follows the scores upward: with 40 at the start, a parent at 15 is above 40 / 3 and
    // becomes the new mark, and a grandparent at 16 then beats 15 and is taken. Unscored ancestors
    // are skipped, and a fall below a third ends the climb.
    for (int up = dom_[best].parent; up >= 0 && up != dom_.body() && up != dom_.root(); up = dom_[up].parent) {
      if (!dom_[up].scored) continue;
      if (dom_[up].score < last / 3) break;
      if (dom_[up].score > last) {
        best = up;
        break;
      }
      last = dom_[up].score;
    }
    // Climbing from an only child to its parent gives join_siblings some siblings to look at. Text
    // nodes count as kids, so even white space beside the element stops the climb.
    while (dom_[best].parent >= 0 && dom_[best].parent != dom_.body() && dom_[dom_[best].parent].kids.size() == 1)
      best = dom_[best].parent;
    return best;
  }

  int join_siblings(int top) {
    const int parent = dom_[top].parent;
    // Hung under the root, outside the body, so that detached sees its contents as part of the
    // tree.
    const int article = dom_.create("div", dom_.root(), dom_[dom_.root()].kids.size());
    if (parent < 0) {
      dom_.move_to(top, article);
      return article;
    }
    // A top score of 80 sets the bar at 16; one of 30 still sets it at 10. A sibling with the same
    // class gets a fifth of the top score as a bonus, so beside a top of 80 it passes with a score
    // of 0.
    const double threshold = std::max(10.0, dom_[top].score * 0.2);
    const std::string top_class(dom_.attr(top, "class").value_or(""));
    for (int sibling : std::vector<int>(dom_[parent].kids)) {
      bool keep = sibling == top;
      if (!keep && !dom_[sibling].is_text) {
        double bonus = 0;
        if (!top_class.empty() && dom_.attr(sibling, "class").value_or("") == top_class) bonus = dom_[top].score * 0.2;
        if (dom_[sibling].scored && dom_[sibling].score + bonus >= threshold) {
          keep = true;
        } else if (dom_[sibling].tag == "p") {
          const double density = dom_.link_density(sibling);
          const std::string text = dom_.squashed_text(sibling);
          const std::size_t n = chars(text);
          if (n > 80 && density < 0.25) keep = true;
          else if (n < 80 && n > 0 && density == 0 && (text.find(". ") != std::string::npos || text.ends_with(".")))
            keep = true;
        }
      }
      if (keep) dom_.move_to(sibling, article);
    }
    return article;
  }

  void clean(int article) {
    for (int el : dom_.elements_below(article)) {
      if (detached(el)) continue;
      if (in(dom_[el].tag, {"form", "fieldset", "object", "embed", "footer", "link", "aside", "iframe", "input",
                            "textarea", "select", "button", "nav"}))
        dom_.remove(el);
    }
    if (!flags_.clean_conditionally) return;
    // Deepest first, so a list inside a table is judged before the table.
    auto elements = dom_.elements_below(article);
    // Document order reversed puts descendants before their ancestors, so an outer block is
    // counted after its poor inner blocks are gone.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
      const int el = *it;
      if (detached(el) || !in(dom_[el].tag, {"table", "ul", "div", "section", "header"})) continue;
      if (dom_.has_ancestor(el, "code") || dom_.has_ancestor(el, "pre")) continue;
      const int weight = flags_.weight_classes ? class_weight(dom_, el) : 0;
      const double score = dom_[el].scored ? dom_[el].score : 0;
      if (weight + score < 0) {
        dom_.remove(el);
        continue;
      }
      const std::string text = dom_.squashed_text(el);
      // Ten commas or more read as prose, so the counting tests below are skipped.
      if (commas(text) >= 10) continue;
      std::size_t p = 0, img = 0, li = 0, input = 0, headings = 0, embeds = 0;
      for (int d : dom_.elements_below(el)) {
        const std::string& t = dom_[d].tag;
        p += t == "p";
        img += t == "img";
        li += t == "li";
        input += t == "input";
        headings += is_heading(t);
        embeds += t == "object" || t == "embed" || t == "iframe";
      }
      const double density = dom_.link_density(el);
      const std::size_t length = chars(text);
      const bool list = dom_[el].tag == "ul";
      // Three cases that count as bad: four images with one paragraph outside a figure; 104 list
      // items with three paragraphs in something other than a ul; under 25 characters with neither
      // image nor heading. A class weight of 25 or more raises the allowed link share from 0.2 to
      // 0.5.
      const bool bad = (img > 1 && p * 2 < img && !dom_.has_ancestor(el, "figure")) ||
                       (!list && li > p + 100) || (input > p / 3) ||
                       (length < 25 && (img == 0 || img > 2) && headings == 0) ||
                       (weight < 25 && density > 0.2) || (weight >= 25 && density > 0.5) ||
                       ((embeds == 1 && length < 75) || embeds > 1);
      // A table may hold little text and still be data, so it goes only when over half its text is
      // links.
      if (bad && dom_[el].tag != "table") dom_.remove(el);
      else if (bad && density > 0.5) dom_.remove(el);
    }
  }

  Dom& dom_;
  const ExtractOptions& options_;
  Flags flags_;
  std::optional<std::string>& byline_;
  std::vector<int> candidates_;
};

}  // namespace

std::optional<Article> extract(std::string_view html, const korvelith_core::url::Url* base, const ExtractOptions& options) {
  auto doc = korvelith_core::html::Document::parse(html);
  // Checked before the first Dom is built, since each attempt copies the whole document.
  if (!doc || doc->element_count() > options.max_elements) return std::nullopt;

  Metadata meta;
  std::string best_markdown;
  std::size_t best_length = 0;
  std::optional<std::string> byline;
  // Each retry relaxes one more heuristic, as readability does.
  const Flags attempts[] = {{true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
  bool first = true;
  for (const Flags& flags : attempts) {
    // A new copy per attempt, because Grabber removes and renames nodes for good.
    Dom dom(*doc);
    if (first) meta = metadata(dom);
    // Each attempt starts from the metadata's byline, and only what the first, strictest attempt
    // ends with is returned.
    std::optional<std::string> found_byline = meta.byline;
    const int article = Grabber(dom, options, flags, found_byline).run(meta.title);
    if (first) byline = found_byline;
    first = false;
    if (article < 0) continue;
    const std::size_t length = chars(dom.squashed_text(article));
    std::string markdown = to_markdown(dom, article, base);
    if (length >= options.char_threshold) {
      best_markdown = std::move(markdown);
      best_length = length;
      break;
    }
    // Strictly longer, so the stricter attempt wins a tie: lengths 120, 340, 340 and 200 return
    // the second.
    if (length > best_length) {
      best_length = length;
      best_markdown = std::move(markdown);
    }
  }
  if (best_length == 0) return std::nullopt;
  return Article{meta.title, byline, meta.published, std::move(best_markdown)};
}

}  // namespace korvelith_agent::tools::web::detail
