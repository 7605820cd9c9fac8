// korvelith-xls-text [max_text_bytes]
// Reads a legacy binary workbook (xls) on standard input and writes its text on standard
// output, as the other workbook formats are written, stopping once more than
// `max_text_bytes` are written. FreeXL allocates every cell a sheet declares (a 6 KB file
// declaring three sheets of 65,536 rows by 256 columns takes 790 MB), so it runs here,
// under limits of its own, and not in the app.
//
// FreeXL opens paths only: the bytes go to an anonymous memory file opened through /proc,
// so the workbook never touches a disk.
//
// Exit status: 0 text written; 3 not a workbook FreeXL opens (or it ran out of memory).

#include <freexl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "helper_io.hpp"
#include "tools/extract_sheet.hpp"

namespace {

using namespace korvelith_agent::tools::extract::sheet;

class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("workbook", MFD_CLOEXEC)) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

class Handle {
 public:
  ~Handle() {
    if (h_) freexl_close(h_);
  }
  const void** out() { return &h_; }
  const void* get() const { return h_; }

 private:
  const void* h_ = nullptr;
};

std::optional<Workbook> read_xls(std::string_view bytes) {
  MemoryFile file(bytes);
  if (!file.ok()) return std::nullopt;
  // The memory file is written; the parser itself writes no file.
  korvelith_helper::limit(RLIMIT_FSIZE, 0);
  Handle xls;
  if (freexl_open(file.path().c_str(), xls.out()) != FREEXL_OK) return std::nullopt;
  unsigned int info = 0;
  // A workbook with a password to open is not read.
  if (freexl_get_info(xls.get(), FREEXL_BIFF_PASSWORD, &info) != FREEXL_OK || info != FREEXL_BIFF_PLAIN)
    return std::nullopt;
  unsigned int count = 0;
  if (freexl_get_info(xls.get(), FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) return std::nullopt;

  Workbook book;
  // The sheets are written in name order, known only once all are read, so every cell is
  // kept: the helper's own memory limit bounds them.
  CellRoom room(std::numeric_limits<std::uint64_t>::max());
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_get_worksheet_name(xls.get(), index, &name) != FREEXL_OK ||
        freexl_select_active_worksheet(xls.get(), index) != FREEXL_OK ||
        freexl_worksheet_dimensions(xls.get(), &rows, &cols) != FREEXL_OK)
      continue;
    CellGrid grid(room);
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell;
        if (freexl_get_cell_value(xls.get(), r, c, &cell) != FREEXL_OK) continue;
        switch (cell.type) {
          case FREEXL_CELL_INT: grid.put(r, c, Value::integer(cell.value.int_value)); break;
          case FREEXL_CELL_DOUBLE: grid.put(r, c, Value::number(cell.value.double_value)); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            book.strings.emplace_back(cell.value.text_value ? cell.value.text_value : "");
            grid.put(r, c, Value::text(static_cast<std::uint32_t>(book.strings.size() - 1)));
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: grid.put(r, c, Value::no_text()); break;
          default: break;
        }
      }
    }
    book.sheets.push_back(grid.take(name ? name : ""));
  }
  std::ranges::stable_sort(book.sheets, {}, &Sheet::name);
  return book;
}

}  // namespace

int main(int argc, char** argv) {
  korvelith_helper::limit_self();
  const std::uint64_t max_text = korvelith_helper::max_text(argc, argv);
  try {
    auto input = korvelith_helper::read_input();
    if (!input) return 3;
    auto book = read_xls(*input);
    if (!book) return 3;
    korvelith_helper::write_all(write_text(*book, max_text));
    return 0;
  } catch (const std::bad_alloc&) {
    return 3;
  }
}
