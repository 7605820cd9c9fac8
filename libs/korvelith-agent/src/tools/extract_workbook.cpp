// Workbook text: the format is found from the content, in this order: xls (in its helper
// program), xlsx and xlsm, xlsb, ods.

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/extract_helper.hpp"
#include "tools/extract_sheet.hpp"

namespace korvelith_agent::tools::extract {

namespace {

// The compound-file signature every xls starts with; FreeXL opens nothing else.
constexpr std::string_view kCompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

}  // namespace

Result<std::string> extract_spreadsheet(std::string_view bytes, std::uint64_t max_text_bytes) {
  if (bytes.starts_with(kCompoundFile)) {
    // Anything but its text (not an xls, encrypted, out of memory, a crash) leaves the
    // other formats to try.
    auto run = helper::run(xls_helper(), bytes, max_text_bytes);
    if (run.cut_short || (run.spawn_error.empty() && !run.timed_out && !run.signalled && run.code == 0))
      return util::utf8_lossy(run.out);
  }
  if (auto zip = package::Zip::open(bytes)) {
    package::Budget budget;
    // Neither Office reader keeps a cell before it knows the package is its format.
    sheet::CellRoom room(max_text_bytes);
    auto book = sheet::read_xlsx(*zip, budget, room);
    if (book && !*book) book = sheet::read_xlsb(*zip, budget, room);
    if (book && !*book) book = sheet::read_ods(*zip, budget);
    if (!book) return std::unexpected(std::move(book.error()));
    if (*book) return sheet::write_text(**book, max_text_bytes);
  }
  return std::unexpected(Error::extract("Cannot detect file format"));
}

}  // namespace korvelith_agent::tools::extract
