// Workbook text for workbooks that describe far more cells than they hold: one cell at A1
// and one at XFD1048576 (17 billion cells) in each ZIP-based format, read with the default
// text limit. Prints the time per extraction and the peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_testing/testing.hpp"
#include "korvelith_testing/workbooks.hpp"

using Clock = std::chrono::steady_clock;
namespace extract = korvelith_agent::tools::extract;
using namespace korvelith_testing;

int main() {
  WorkbookSheet corners{"Big", {{txt("first")}}};
  corners.far = WorkbookSheet::Placed{1'048'575, 16'383, txt("last")};
  const struct {
    const char* name;
    std::string bytes;
  } books[] = {{"xlsx", xlsx_workbook({corners})}, {"ods", ods_workbook({corners})}, {"xlsb", xlsb_workbook({corners})}};
  TempDir dir;
  for (const auto& book : books) {
    const auto path = write_file(dir / (std::string("corners.") + book.name), book.bytes);
    constexpr int kRuns = 5;
    bool truncated = true;
    const auto t = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      auto r = extract::extract_document_blocking(path);
      truncated = truncated && r && r->truncated;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / kRuns;
    std::printf("A1 + XFD1048576 %-4s (%5zu bytes): %7.2f ms per extraction, truncated %s\n", book.name, book.bytes.size(), ms,
                truncated ? "yes" : "NO");
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
}
