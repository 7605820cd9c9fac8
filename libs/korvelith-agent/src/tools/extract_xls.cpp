// The legacy binary workbook (xls) through FreeXL. FreeXL opens paths only, so the bytes
// go to an anonymous memory file opened through /proc: the workbook never touches a disk.

#include <freexl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tools/extract_sheet.hpp"

namespace korvelith_agent::tools::extract::sheet {

namespace {

// The compound-file signature every xls starts with.
constexpr std::string_view kCompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Owns the descriptor of the memory file; fd_ is -1 when creation or a write failed, so ok() has
// to be tested before path() is used.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("workbook", MFD_CLOEXEC)) {
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done` until all are in; a
    // call interrupted by a signal is tried again.
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        // Marks the file as failed and keeps the destructor from closing the same descriptor a
        // second time.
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
  // The path names this process's own descriptor, so it works only inside this process and while
  // the object is alive.
  std::string path() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  int fd_;
};

// read_xls declares it after the memory file, so it is destroyed first and FreeXL lets go of the
// workbook before the descriptor closes.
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

}  // namespace

// An empty result stands for each failure that concerns the whole workbook, while a sheet or cell
// that cannot be read is skipped and the rest kept.
Opened read_xls(std::string_view bytes) {
  if (!bytes.starts_with(kCompoundFile)) return std::nullopt;
  MemoryFile file(bytes);
  if (!file.ok()) return std::nullopt;
  Handle xls;
  if (freexl_open(file.path().c_str(), xls.out()) != FREEXL_OK) return std::nullopt;
  unsigned int info = 0;
  // A workbook with a password to open is not read.
  if (freexl_get_info(xls.get(), FREEXL_BIFF_PASSWORD, &info) != FREEXL_OK || info != FREEXL_BIFF_PLAIN)
    return std::nullopt;
  unsigned int count = 0;
  if (freexl_get_info(xls.get(), FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) return std::nullopt;

  Workbook book;
  // The sheet index is 16 bits wide, so the loop ends at 65535; 65536 would wrap to 0 and read the
  // first sheet again.
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_get_worksheet_name(xls.get(), index, &name) != FREEXL_OK ||
        freexl_select_active_worksheet(xls.get(), index) != FREEXL_OK ||
        freexl_worksheet_dimensions(xls.get(), &rows, &cols) != FREEXL_OK)
      continue;
    CellGrid grid;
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
    book.sheets.push_back({name ? name : "", grid.rows()});
  }
  // Sheets come out in byte order of their names rather than in workbook order; equal names keep
  // their relative order.
  std::ranges::stable_sort(book.sheets, {}, &Sheet::name);
  return book;
}

}  // namespace korvelith_agent::tools::extract::sheet
