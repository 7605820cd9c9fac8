/*
 * Ranks documents against a text query with BM25 over an in-memory inverted index. Documents and
 * queries pass through the same tokenizer, which lowercases, drops stop words and stems, so their
 * terms can meet in the postings. add() gives documents consecutive numbers that index the keys
 * and lengths and appear in the postings. A search reads those postings, either in one index or
 * across several parts scored as one collection.
 */
#include "korvelith_agent/memory/bm25.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "korvelith_agent/util.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_agent::bm25 {

namespace {

constexpr std::array<std::string_view, 57> kStopWords = {
    "a",     "about", "an",   "and",   "are",   "as",    "at",   "be",    "but",   "by",
    "do",    "for",   "from", "has",   "have",  "he",    "her",  "his",   "i",     "if",
    "in",    "into",  "is",   "it",    "its",   "me",    "my",   "no",    "not",   "of",
    "on",    "or",    "our",  "she",   "so",    "that",  "the",  "their", "them",  "then",
    "there", "these", "they", "this",  "to",    "was",   "we",   "were",  "what",  "when",
    "where", "which", "who",  "will",  "with",  "you",   "your"};

constexpr float kK1 = 1.2f;
// Must stay equal to kK1 + 1, as kOneMinusB must to 1 - kB; term_score() relies on both.
constexpr float kK1Plus1 = 2.2f;
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;
// Floor for the average length, so term_score() doesn't divide by zero when all lengths are zero.
constexpr float kMinAvgLen = 1.1920929e-7f;  // 2^-23

bool is_stop_word(std::string_view piece) {
  for (auto word : kStopWords)
    if (word.size() == piece.size() && word == piece) return true;
  return false;
}

// Covers more than decimal digits: Roman numeral characters, superscripts and fractions also count
// as parts of a word.
bool is_numeric(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

// Counts scalar values and tells whether all of them are Alphabetic.
std::pair<std::size_t, bool> inspect(std::string_view piece) {
  std::size_t count = 0;
  bool alphabetic = true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(piece.data());
  const auto n = static_cast<int32_t>(piece.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    ++count;
    // U8_NEXT gives a negative value for malformed bytes; such a step still counts as one
    // character but makes the piece non-alphabetic.
    if (c < 0 || !is_alphabetic(c)) alphabetic = false;
  }
  return {count, alphabetic};
}

void emit(std::string_view raw, std::vector<std::string>& out) {
  std::string piece = util::lowercase(raw);
  auto [count, alphabetic] = inspect(piece);
  // A single character carries too little to search by, except an ASCII digit: "x" is dropped and
  // "7" stays.
  if (count < 2 && !(piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9')) return;
  // Checked after lowercasing and before stemming, because the list holds whole lowercase words
  // and not stems.
  if (is_stop_word(piece)) return;
  // Pieces with a digit in them, such as "mp3", are kept whole; the stemmer sees purely alphabetic
  // words.
  if (alphabetic) piece = stemmer().stem(piece);
  out.push_back(std::move(piece));
}

}  // namespace

// Cuts the text into maximal runs of alphabetic and numeric characters. "Running v2, 7 x" gives
// "run", "v2" and "7". Changing these rules changes the terms, so an index and its queries must be
// tokenized alike.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // The offsets below refer to this repaired copy, not to the caller's text.
  const std::string valid = korvelith_core::utf8::lossy(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  // Byte offset where the open word began, or -1 between words.
  int32_t start = -1;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool word = c >= 0 && (is_alphabetic(c) || is_numeric(c));
    if (word && start < 0) start = at;
    if (!word && start >= 0) {
      emit(std::string_view(valid).substr(start, at - start), out);
      start = -1;
    }
  }
  // A word that reaches the end of the text has no separator after it to close it.
  if (start >= 0) emit(std::string_view(valid).substr(start), out);
  return out;
}

// If creation fails the pointer is null, and stem() then returns words unchanged.
Stemmer::Stemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {}

Stemmer::~Stemmer() {
  if (stemmer_) sb_stemmer_delete(stemmer_);
}

std::string Stemmer::stem(std::string_view word) {
  if (!stemmer_) return std::string(word);
  const sb_symbol* stemmed =
      sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  // A null stem means the stemmer ran out of memory; the word itself is the best answer.
  if (!stemmed) return std::string(word);
  // The result lives in a buffer the stemmer reuses on its next call, so it is copied out here.
  return std::string(reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(sb_stemmer_length(stemmer_)));
}

// A stemmer changes its own state while it works, so each thread gets one of its own, which also
// saves creating one per word.
Stemmer& stemmer() {
  thread_local Stemmer instance;
  return instance;
}

template <class K>
Bm25<K> Bm25<K>::build(std::vector<Document<K>> documents) {
  Bm25 index;
  index.add(std::move(documents));
  return index;
}

// Both term frequency and document length are weighted by field: a word once in a field of weight
// 3 and once in a field of weight 1 adds 4 to each. Adding a key again makes a second document;
// nothing is replaced.
template <class K>
void Bm25<K>::add(std::vector<Document<K>> documents) {
  keys_.reserve(keys_.size() + documents.size());
  doc_lens_.reserve(doc_lens_.size() + documents.size());
  std::unordered_map<std::string, float> frequencies;
  for (auto& document : documents) {
    // Taken before the key is pushed, so it is the index that keys_ and doc_lens_ will have for
    // this document.
    const auto number = static_cast<std::uint32_t>(keys_.size());
    frequencies.clear();
    float length = 0.0f;
    for (const auto& field : document.fields) {
      for (auto& token : tokenize(field.text)) {
        frequencies[std::move(token)] += field.weight;
        length += field.weight;
      }
    }
    // Numbers only grow, so every posting list stays in document order.
    for (auto& [term, frequency] : frequencies) postings_[term].emplace_back(number, frequency);
    keys_.push_back(std::move(document.key));
    doc_lens_.push_back(length);
  }
  // Summed again from the first document: a running sum would round differently from a
  // build of all of them at once.
  if (!doc_lens_.empty()) {
    float sum = 0.0f;
    for (float len : doc_lens_) sum += len;
    len_sum_ = sum;
    avg_len_ = sum / static_cast<float>(doc_lens_.size());
  }
}

template <class K>
const std::vector<typename Bm25<K>::Posting>* Bm25<K>::postings(const std::string& term) const {
  // Null means that no document holds the term; both searches skip such a term.
  auto it = postings_.find(term);
  return it == postings_.end() ? nullptr : &it->second;
}

namespace {

// The distinct query terms in sorted order: every search adds a document's term scores in
// this order, so its float sum is the same wherever it is computed.
std::vector<std::string> query_terms(std::string_view query) {
  auto terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// The most postings lookups a search keeps between counting and scoring (8 bytes each).
constexpr std::size_t kMaxKeptLists = std::size_t{1} << 16;

// The 1 added inside the logarithm keeps the weight positive even for a term in every document: n
// = 10 and df = 10 give about 0.05, df = 1 about 1.99.
float idf_of(float n, float df) { return std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f); }

// At average length the bracket is 1, so tf = 1 scores exactly idf up to rounding. At twice the
// average the divisor is 1 + 1.2 * 1.75 = 3.1, and the score falls to about 0.71 idf. Higher tf
// approaches 2.2 idf but doesn't reach it.
float term_score(float idf, float tf, float dl, float avg) {
  return idf * tf * kK1Plus1 / (tf + kK1 * (dl * kB / avg + kOneMinusB));
}

}  // namespace

// Document count, average length and document frequencies are summed over all parts before any
// scoring, so scores from different parts can be compared. The pointers in parts must not be null.
template <class K>
std::vector<PartHit> search_parts(const std::vector<const Bm25<K>*>& parts, std::string_view query,
                                  std::size_t limit) {
  auto terms = query_terms(query);
  std::size_t total = 0;
  float len_sum = 0.0f;
  for (const auto* part : parts) {
    total += part->size();
    len_sum += part->len_sum();
  }
  // Has to come before the division by n, which would be zero for empty parts.
  if (terms.empty() || limit == 0 || total == 0) return {};
  const float n = static_cast<float>(total);
  const float avg = std::max(len_sum / n, kMinAvgLen);
  // Each term's postings in each part, looked up once: [part * terms + term]. A long query
  // over many parts would make that table large; it then looks them up again to score.
  using Postings = std::vector<typename Bm25<K>::Posting>;
  const bool kept_lists = parts.size() * terms.size() <= kMaxKeptLists;
  std::vector<const Postings*> lists(kept_lists ? parts.size() * terms.size() : 0);
  std::vector<std::size_t> dfs(terms.size(), 0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto* list = parts[p]->postings(terms[t]);
      if (kept_lists) lists[p * terms.size() + t] = list;
      if (list) dfs[t] += list->size();
    }
  }
  std::vector<float> idfs;
  idfs.reserve(terms.size());
  for (std::size_t df : dfs) idfs.push_back(idf_of(n, static_cast<float>(df)));
  auto better = [](const PartHit& a, const PartHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.part != b.part) return a.part < b.part;
    return a.doc < b.doc;
  };
  // The best `limit` in a heap whose top is the worst kept. Documents come in (part, doc)
  // order, so a later one displaces the worst only by scoring above it.
  std::vector<PartHit> kept;
  kept.reserve(std::min(limit, total));
  std::vector<float> scores;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const auto& part = *parts[p];
    // Document numbers start from 0 in each part, so the scores are reset for each.
    scores.assign(part.size(), 0.0f);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto* list = kept_lists ? lists[p * terms.size() + t] : part.postings(terms[t]);
      if (!list) continue;
      for (const auto& [doc, tf] : *list) scores[doc] += term_score(idfs[t], tf, part.doc_lens()[doc], avg);
    }
    for (std::uint32_t doc = 0; doc < scores.size(); ++doc) {
      const float score = scores[doc];
      // Drops documents that matched no term, whose score is still 0, and would also drop a NaN,
      // which could not be ordered.
      if (!(score > 0.0f)) continue;
      if (kept.size() < limit) {
        kept.push_back(PartHit{p, doc, score});
        std::push_heap(kept.begin(), kept.end(), better);
      } else if (score > kept.front().score) {
        // Moves the worst hit to the back, where the new one overwrites it before being sifted
        // into place.
        std::pop_heap(kept.begin(), kept.end(), better);
        kept.back() = PartHit{p, doc, score};
        std::push_heap(kept.begin(), kept.end(), better);
      }
    }
  }
  // Ascending under `better` means best first, ties going to the lower part and then the lower
  // document.
  std::sort_heap(kept.begin(), kept.end(), better);
  return kept;
}

// Rejected documents still count in n, in the average length and in the document frequencies, so
// the filter changes which hits appear but not their scores. An empty function keeps everything.
template <class K>
std::vector<Scored<K>> Bm25<K>::search(std::string_view query, std::size_t limit,
                                       const std::function<bool(const K&)>& keep) const {
  auto terms = query_terms(query);
  if (terms.empty() || limit == 0 || keys_.empty()) return {};

  const float n = static_cast<float>(keys_.size());
  const float avg = std::max(avg_len_, kMinAvgLen);
  std::unordered_map<std::uint32_t, float> scores;
  for (const auto& term : terms) {
    const auto* list = postings(term);
    if (!list) continue;
    // The list's length is the document frequency, because add() appends one posting per document
    // and term.
    const float idf = idf_of(n, static_cast<float>(list->size()));
    for (const auto& [doc, tf] : *list) scores[doc] += term_score(idf, tf, doc_lens_[doc], avg);
  }

  std::vector<std::pair<std::uint32_t, float>> kept;
  kept.reserve(scores.size());
  for (const auto& [doc, score] : scores) {
    if (!(score > 0.0f)) continue;
    if (keep && !keep(keys_[doc])) continue;
    kept.emplace_back(doc, score);
  }
  // The map's order is arbitrary, so the document number breaks every tie explicitly.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second > b.second) return true;
    if (b.second > a.second) return false;
    return a.first < b.first;
  });
  // Cut after filtering, so rejected documents don't use up the limit.
  if (kept.size() > limit) kept.resize(limit);

  std::vector<Scored<K>> out;
  out.reserve(kept.size());
  for (const auto& [doc, score] : kept) out.push_back(Scored<K>{keys_[doc], score});
  return out;
}

// The templates are defined in this source file, so another key type needs its own instantiation
// here to link; search_parts() exists just for 32-bit keys.
template class Bm25<std::uint32_t>;
template class Bm25<std::string>;
template std::vector<PartHit> search_parts(const std::vector<const Bm25<std::uint32_t>*>&, std::string_view,
                                           std::size_t);

}  // namespace korvelith_agent::bm25
