#pragma once

// Keyword ranking: one tokenizer whose exact tokens the memory search, the mail index,
// the calendar and organizer tools and the notice bookkeeping all rely on, and an
// immutable in-memory BM25 index over short documents. Everything is single precision,
// so scores compare equal wherever they are computed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sb_stemmer;

namespace korvelith_agent::bm25 {

// The lower-cased, stop-word-free, stemmed words and numbers of `text`, in text order
// with duplicates kept. No options on purpose: callers compare these tokens directly.
std::vector<std::string> tokenize(std::string_view text);

// The Snowball English (Porter2) stemmer. libstemmer keeps working state inside the
// stemmer object, so each thread has its own, made on first use; the stems are the same.
class Stemmer {
 public:
  Stemmer();
  ~Stemmer();
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // The stem of a lower-case UTF-8 word (possibly the word itself).
  std::string stem(std::string_view word);

 private:
  sb_stemmer* stemmer_;
};

// The calling thread's stemmer.
Stemmer& stemmer();

// One weighted text of a document. The text is only read during `build`.
struct Field {
  std::string_view text;
  float weight = 1.0f;
};

template <class K>
struct Document {
  K key;
  std::vector<Field> fields;  // the same number of fields for every document
};

template <class K>
struct Scored {
  K key;
  float score = 0.0f;
  bool operator==(const Scored&) const = default;
};

template <class K>
class Bm25 {
 public:
  using Posting = std::pair<std::uint32_t, float>;  // document number, weighted term frequency

  static Bm25 build(std::vector<Document<K>> documents);

  // Appends `documents` after the ones there: the index then equals one built from all of
  // them in that order (postings, lengths and their sum), without reading the old texts.
  void add(std::vector<Document<K>> documents);

  // The best documents for `query`, at most `limit`, best first; `keep` is asked only
  // about documents that scored above zero. Ties go to the earlier-built document.
  std::vector<Scored<K>> search(std::string_view query, std::size_t limit,
                                const std::function<bool(const K&)>& keep = {}) const;

  std::size_t size() const { return keys_.size(); }
  const K& key(std::uint32_t doc) const { return keys_[doc]; }
  float avg_len() const { return avg_len_; }
  // The weighted token count of all documents, summed in document order.
  float len_sum() const { return len_sum_; }
  const std::vector<float>& doc_lens() const { return doc_lens_; }
  // The postings of one term, or nullptr when no document holds it.
  const std::vector<Posting>* postings(const std::string& term) const;

 private:
  std::vector<K> keys_;
  std::vector<float> doc_lens_;  // weighted token count of each document
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  float avg_len_ = 0.0f;
  float len_sum_ = 0.0f;
};

// A document found by search_parts: its index, its number there and its score.
struct PartHit {
  std::size_t part = 0;
  std::uint32_t doc = 0;
  float score = 0.0f;
  bool operator==(const PartHit&) const = default;
};

// A search over several indexes as over one index built from all their documents in
// order (the first index's first): the same statistics, scores and order of ties, so a
// collection that changes in places rebuilds only the indexes of those places. Scores
// equal one index's exactly while the summed lengths are whole numbers below 2^24 (every
// field of weight 1 and fewer than 16 million tokens).
template <class K>
std::vector<PartHit> search_parts(const std::vector<const Bm25<K>*>& parts, std::string_view query,
                                  std::size_t limit);

extern template class Bm25<std::uint32_t>;
extern template class Bm25<std::string>;
extern template std::vector<PartHit> search_parts(const std::vector<const Bm25<std::uint32_t>*>&, std::string_view,
                                                  std::size_t);

}  // namespace korvelith_agent::bm25
