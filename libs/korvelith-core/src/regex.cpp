#include "korvelith_core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace korvelith_core::regex {

namespace {

// JIT matching keeps its backtracking state on a stack of its own; lazy repeats over a
// large mail body need more than the 32 KiB PCRE2 starts with.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// One match context and JIT stack per thread, reused by every search on it.
struct ThreadResources {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  ThreadResources() {
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadResources() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  ThreadResources(const ThreadResources&) = delete;
  ThreadResources& operator=(const ThreadResources&) = delete;
};

pcre2_match_context* thread_context(std::uint32_t match_limit) {
  thread_local ThreadResources resources;
  if (resources.context != nullptr) pcre2_set_match_limit(resources.context, match_limit);
  return resources.context;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::uint32_t match_limit = kDefaultMatchLimit;
  ~Impl() { pcre2_code_free(code); }

  // One search with the thread's context; the UTF check is done once per subject by
  // the caller, not on every search of a replacement loop.
  std::expected<std::optional<Match>, Failure> run(std::string_view subject, std::size_t start, MatchData& md,
                                                   bool checked) const {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               checked ? PCRE2_NO_UTF_CHECK : 0, md.data, thread_context(match_limit));
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return std::unexpected(Failure::BadSubject);
    if (rc == PCRE2_ERROR_BADUTFOFFSET) return std::unexpected(Failure::BadSubject);
    if (rc < 0) return std::unexpected(Failure::MatchLimit);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    const std::uint32_t pairs = pcre2_get_ovector_count(md.data);
    for (std::uint32_t i = 1; i < pairs; ++i) {
      if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc) m.groups.emplace_back(std::nullopt);
      else m.groups.emplace_back(std::pair{ov[2 * i], ov[2 * i + 1]});
    }
    return m;
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view source, std::uint32_t match_limit) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  // Without JIT support the interpreter runs the same pattern under the same limit.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  impl->match_limit = match_limit;
  return Regex(std::move(impl));
}

std::expected<std::optional<Match>, Failure> Regex::search(std::string_view subject, std::size_t start) const {
  MatchData md(impl_->code);
  return impl_->run(subject, start, md, false);
}

std::expected<std::string, Failure> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](std::string_view, const Match&) { return std::string(replacement); });
}

std::expected<std::string, Failure> Regex::replace_all(
    std::string_view subject, const std::function<std::string(std::string_view, const Match&)>& replace) const {
  MatchData md(impl_->code);
  std::string out;
  std::size_t copied = 0, at = 0;
  bool checked = false;
  while (at <= subject.size()) {
    auto found = impl_->run(subject, at, md, checked);
    checked = true;
    if (!found) return std::unexpected(found.error());
    if (!*found) break;
    const Match& m = **found;
    out.append(subject.substr(copied, m.begin - copied));
    out += replace(subject, m);
    copied = m.end;
    if (m.end > m.begin) {
      at = m.end;
      continue;
    }
    // An empty match: copy the next character as it is and search on after it.
    if (m.end >= subject.size()) break;
    std::size_t next = m.end + 1;
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    out.append(subject.substr(m.end, next - m.end));
    copied = at = next;
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace korvelith_core::regex
