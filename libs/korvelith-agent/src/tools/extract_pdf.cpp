// PDF text through the helper program.

#include <fmt/format.h>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/extract_helper.hpp"

namespace korvelith_agent::tools::extract {

namespace {

// Exit statuses of the helper.
constexpr int kUnreadable = 3;
constexpr int kEncrypted = 4;

}  // namespace

Result<std::string> extract_pdf(std::string_view bytes, std::uint64_t max_text_bytes) {
  const auto program = pdf_helper();
  auto run = helper::run(program, bytes, max_text_bytes);
  if (!run.spawn_error.empty())
    return std::unexpected(Error::extract(fmt::format("cannot start the PDF reader {}: {}", program.string(), run.spawn_error)));
  // A run that was cut short still yields its text, so this test comes before the ones for
  // timeout, signal and missing status; placed after them, such a run could be reported as a
  // failure and its text lost.
  if (run.cut_short) return util::utf8_lossy(run.out);
  // The check on run.code also guards the dereference in the switch below, which needs a value to
  // be present.
  if (run.timed_out || run.signalled || !run.code) return std::unexpected(Error::extract("PDF parser panicked"));
  switch (*run.code) {
    case 0: return util::utf8_lossy(run.out);
    case kUnreadable: return std::unexpected(Error::extract("damaged or unreadable PDF"));
    case kEncrypted: return std::unexpected(Error::extract("encrypted PDF"));
    default: return std::unexpected(Error::extract("PDF parser panicked"));  // a limit hit, or worse
  }
}

}  // namespace korvelith_agent::tools::extract
