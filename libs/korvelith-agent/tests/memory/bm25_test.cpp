#include "korvelith_agent/memory/bm25.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace korvelith_agent::bm25;
using Tokens = std::vector<std::string>;

TEST(Tokenize, WordsNumbersStopWordsAndStems) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"I'm at 3pm on 2024-05-01", {"3pm", "2024", "05", "01"}},
      {"The cat and the cat", {"cat", "cat"}},
      {"Running runners ran", {"run", "runner", "ran"}},
      {"e-mail", {"mail"}},
      {"hers", {"her"}},  // a stem may equal a stop word
      {"7 x 8", {"7", "8"}},
      {"the and of, a b c ... !!", {}},
      {"", {}},
      // Full lower-casing of the whole piece: the dotted capital I becomes two characters,
      // and the combining dot (not Alphabetic) keeps the piece from being stemmed.
      {"\xC4\xB0", {"i\xCC\x87"}},
      // A capital sigma at the end of a word lowers to the final form.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
      // U+0301 (combining acute) is no Alphabetic character and separates; U+0345
      // (combining ypogegrammeni) is Alphabetic and joins.
      {"cafe\xCC\x81s", {"cafe"}},
      {"\xCE\xB1\xCD\x85\xCE\xB2", {"\xCE\xB1\xCD\x85\xCE\xB2"}},
      // A superscript two is a number (No) but one character alone is dropped; in a run it stays.
      {"x\xC2\xB2 \xC2\xB2", {"x\xC2\xB2"}},
      {"Caf\xC3\xA9 NAIVE", {"caf\xC3\xA9", "naiv"}},
      {"bad \xFF bytes", {"bad", "byte"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokenize(text), want) << text;
}

namespace {

Bm25<std::uint32_t> one_field(const std::vector<std::string>& texts) {
  std::vector<Document<std::uint32_t>> docs;
  for (std::uint32_t i = 0; i < texts.size(); ++i) docs.push_back({i, {Field{texts[i], 1.0f}}});
  return Bm25<std::uint32_t>::build(std::move(docs));
}

std::vector<std::uint32_t> keys(const std::vector<Scored<std::uint32_t>>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& hit : hits) out.push_back(hit.key);
  return out;
}

}  // namespace

TEST(Bm25, ScoresByTheFormulaInSinglePrecision) {
  auto index = one_field({"cat sat", "dog", "cat cat dog mat"});
  auto hits = index.search("cat", 10);
  ASSERT_EQ(keys(hits), (std::vector<std::uint32_t>{2, 0}));
  // N 3, df 2: idf = ln(1.5/2.5 + 1); average length 7/3.
  const float idf = std::log((3.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f);
  const float avg = 7.0f / 3.0f;
  const float s0 = idf * 1.0f * 2.2f / (1.0f + 1.2f * (2.0f * 0.75f / avg + 0.25f));
  const float s2 = idf * 2.0f * 2.2f / (2.0f + 1.2f * (4.0f * 0.75f / avg + 0.25f));
  EXPECT_EQ(hits[0].score, s2);
  EXPECT_EQ(hits[1].score, s0);
  EXPECT_EQ(index.search("cat cat", 10), hits);
  EXPECT_EQ(index.search("CATS!", 10), hits);
}

TEST(Bm25, EdgeCases) {
  auto empty = Bm25<std::uint32_t>::build({});
  EXPECT_EQ(empty.avg_len(), 0.0f);
  EXPECT_TRUE(empty.search("cat", 10).empty());

  auto index = one_field({"dog", "the and of", "cat bird", "cat fish", "cat"});
  EXPECT_EQ(index.doc_lens()[1], 0.0f);
  EXPECT_TRUE(index.search("the of", 10).empty());  // no query terms
  EXPECT_TRUE(index.search("cat", 0).empty());
  // Equal lengths and frequencies: the first-built document wins the tie.
  auto hits = index.search("cat", 10);
  EXPECT_EQ(keys(hits), (std::vector<std::uint32_t>{4, 2, 3}));
  EXPECT_EQ(hits[1].score, hits[2].score);
  EXPECT_EQ(keys(index.search("cat", 1)), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(keys(index.search("cat dog", 2)), (std::vector<std::uint32_t>{0, 4}));
}

TEST(Bm25, KeepPredicateSeesOnlyScoredDocuments) {
  std::vector<Document<std::string>> docs;
  docs.push_back({"m1", {Field{"Invoice", 2.0f}, Field{"invoice attached", 1.0f}}});
  docs.push_back({"m2", {Field{"Hello", 2.0f}, Field{"invoice", 1.0f}}});
  docs.push_back({"m3", {Field{"Lunch", 2.0f}, Field{"tomorrow", 1.0f}}});
  auto index = Bm25<std::string>::build(std::move(docs));
  const auto* list = index.postings("invoic");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (std::pair<std::uint32_t, float>{0, 3.0f}));  // 2.0 + 1.0
  EXPECT_EQ(index.doc_lens()[0], 4.0f);  // the subject's token counts twice

  std::vector<std::string> asked;
  auto hits = index.search("invoice", 10, [&](const std::string& key) {
    asked.push_back(key);
    return key != "m1";
  });
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, "m2");
}

TEST(Bm25, ThreadsShareTheIndexAndGetTheSameResults) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i)
    texts.push_back("running note " + std::to_string(i) + (i % 3 ? " cats and dogs" : " connected mailing"));
  auto index = one_field(texts);
  const std::string query = "Cats connecting runs";
  const auto want_tokens = tokenize(query + " " + texts[7]);
  const auto want_hits = index.search(query, 20);
  std::vector<std::thread> threads;
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        same[t] += tokenize(query + " " + texts[7]) == want_tokens && index.search(query, 20) == want_hits;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(same[t], 50) << t;
}

// Documents split over several indexes search as one index over all of them: the same
// scores bit for bit and the same order, ties going to the earlier part and document.
TEST(Bm25, SearchOverPartsEqualsOneIndex) {
  std::vector<std::string> texts;
  const char* words[] = {"cat", "dog", "bird", "fish", "mat", "sat"};
  for (int i = 0; i < 40; ++i) {
    std::string t;
    for (int w = 0; w <= i % 5; ++w) t += std::string(words[(i * 7 + w * 3) % 6]) + " ";
    texts.push_back(t + (i % 4 == 0 ? "the and" : "cat"));
  }
  const auto whole = one_field(texts);
  for (size_t cut : {size_t{1}, size_t{7}, size_t{40}}) {
    std::vector<Bm25<std::uint32_t>> parts;
    std::vector<std::uint32_t> first;  // the whole's number of each part's first document
    for (size_t at = 0; at < texts.size(); at += cut) {
      first.push_back(static_cast<std::uint32_t>(at));
      parts.push_back(one_field(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                                         texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), at + cut)))));
    }
    std::vector<const Bm25<std::uint32_t>*> views;
    for (const auto& p : parts) views.push_back(&p);
    // The long query (2,002 terms over 40 parts) scores without keeping every lookup.
    std::string long_query = "dog fish";
    for (int w = 0; w < 2000; ++w) long_query += " filler" + std::to_string(w);
    for (const std::string& query : {std::string("cat"), std::string("dog fish"), std::string("bird mat sat cat"),
                                     std::string("the"), std::string("zebra"), long_query}) {
      for (size_t limit : {size_t{3}, size_t{100}}) {
        SCOPED_TRACE(query.substr(0, 40) + " in parts of " + std::to_string(cut) + ", limit " + std::to_string(limit));
        const auto want = whole.search(query, limit);
        const auto got = search_parts(views, query, limit);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(first[got[i].part] + parts[got[i].part].key(got[i].doc), want[i].key);
          EXPECT_EQ(got[i].score, want[i].score);
        }
      }
    }
  }
  EXPECT_TRUE(search_parts(std::vector<const Bm25<std::uint32_t>*>{}, "cat", 10).empty());
}

// An index grown by appends, whatever the pieces (an empty one among them), holds what
// one built from all the documents at once holds, and searches the same bit for bit.
TEST(Bm25, AppendedDocumentsEqualOneBuild) {
  const char* words[] = {"cat", "dog", "bird", "fish", "mat", "sat"};
  std::vector<std::string> texts, titles;
  for (int i = 0; i < 60; ++i) {
    std::string t;
    for (int w = 0; w <= i % 5; ++w) t += std::string(words[(i * 7 + w * 3) % 6]) + " ";
    texts.push_back(t + (i % 4 == 0 ? "the and" : "cat"));
    titles.push_back(words[i % 6]);
  }
  // A fractional weight makes the length sum round, as a running sum would differently.
  auto docs = [&](size_t from, size_t to) {
    std::vector<Document<std::uint32_t>> out;
    for (size_t i = from; i < to; ++i)
      out.push_back({static_cast<std::uint32_t>(i), {Field{titles[i], 1.7f}, Field{texts[i], 1.0f}}});
    return out;
  };
  const auto whole = Bm25<std::uint32_t>::build(docs(0, texts.size()));
  for (const std::vector<size_t>& cuts : {std::vector<size_t>{0, 60}, {1, 1, 60}, {13, 14, 59, 60}}) {
    Bm25<std::uint32_t> grown = Bm25<std::uint32_t>::build({});
    size_t at = 0;
    for (size_t cut : cuts) {
      grown.add(docs(at, cut));
      at = cut;
    }
    SCOPED_TRACE("pieces ending at " + std::to_string(cuts.front()));
    ASSERT_EQ(grown.size(), whole.size());
    EXPECT_EQ(grown.doc_lens(), whole.doc_lens());
    EXPECT_EQ(grown.len_sum(), whole.len_sum());
    EXPECT_EQ(grown.avg_len(), whole.avg_len());
    for (std::uint32_t d = 0; d < whole.size(); ++d) EXPECT_EQ(grown.key(d), whole.key(d));
    for (const char* term : {"cat", "dog", "bird", "fish", "mat", "sat", "zebra"}) {
      const auto* want = whole.postings(term);
      const auto* got = grown.postings(term);
      ASSERT_EQ(got == nullptr, want == nullptr) << term;
      if (want) EXPECT_EQ(*got, *want) << term;
    }
    for (const char* query : {"cat", "dog fish", "bird mat sat cat", "the"})
      EXPECT_EQ(grown.search(query, 100), whole.search(query, 100)) << query;
  }
}
