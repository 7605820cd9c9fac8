#pragma once

// Perl-style regular expressions (PCRE2) over UTF-8 text, with Unicode semantics: `\s`,
// `\w`, `\b` and `(?i)` follow Unicode properties and case folding. Matching is
// leftmost-first, as in Perl. Every match runs under a work limit, so a pattern that
// backtracks badly on hostile text fails with MatchLimit instead of running for minutes.
//
//   static const auto tags = regex::Regex::compile("(?s)<[^>]*>").value();
//   auto text = tags.replace_all(html, " ");      // std::expected<std::string, Failure>
//
// A compiled Regex is immutable and may be shared by threads without a lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_core::regex {

// Why a match did not complete.
enum class Failure {
  MatchLimit,  // the work limit (or a stack or heap bound) was reached
  BadSubject,  // the subject is not UTF-8
};

struct Match {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
  // Byte ranges of the capture groups 1.., none for a group that took no part.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
};

class Regex {
 public:
  // The default work limit of one search: about the steps a few passes over 10 MB take.
  static constexpr std::uint32_t kDefaultMatchLimit = 10'000'000;

  // Compiles `source` (UTF and UCP on, JIT where the machine has it); the error is
  // PCRE2's message with the offset it names.
  static std::expected<Regex, std::string> compile(std::string_view source,
                                                   std::uint32_t match_limit = kDefaultMatchLimit);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The leftmost match at or after byte `start` (a character boundary), or none.
  std::expected<std::optional<Match>, Failure> search(std::string_view subject, std::size_t start = 0) const;

  // `subject` with every match, found left to right without overlap, replaced by
  // `replacement` taken literally (no group references).
  std::expected<std::string, Failure> replace_all(std::string_view subject, std::string_view replacement) const;
  // The same with the replacement of each match computed from it.
  std::expected<std::string, Failure> replace_all(
      std::string_view subject, const std::function<std::string(std::string_view subject, const Match&)>& replace) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvelith_core::regex
