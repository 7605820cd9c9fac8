#pragma once

// Plain text of a file on disk: PDF, Word and PowerPoint documents, workbooks, or UTF-8
// text. The file is read whole under a 64 MiB cap and the text cut to a byte limit on a
// character boundary.
//
// PDFs and legacy binary workbooks are parsed by small helper programs of ours
// (`korvelith-pdf-text`, `korvelith-xls-text`) with memory and CPU limits of their own:
// the parsers read outside files, and a crash of one, or the memory a crafted workbook
// makes it allocate, must not take the app and its daemon down.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korvelith_agent::tools::extract {

inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;
inline constexpr std::uint64_t kDefaultTextBytes = 262'144;
// Inflated bytes of all the parts of one Office file together: a small package cannot
// make the reader inflate more than this, however many parts it holds.
inline constexpr std::uint64_t kMaxInflatedBytes = 268'435'456;
// The helpers' names in the helper folder: PDFs, and legacy binary workbooks (xls).
inline constexpr std::string_view kPdfHelperName = "korvelith-pdf-text";
inline constexpr std::string_view kXlsHelperName = "korvelith-xls-text";

enum class DocKind : std::uint8_t { Text, Pdf, Docx, Pptx, Xlsx };

std::string_view to_string(DocKind kind);

struct ExtractedDoc {
  DocKind kind = DocKind::Text;
  std::string text;               // at most the text limit in bytes
  std::uint64_t source_bytes = 0;  // bytes read from the file
  bool truncated = false;         // the text was longer than the limit and was cut
};

// {"kind", "text", "source_bytes", "truncated"} in that order.
void to_json(korvelith_core::json::OrderedJson& j, const ExtractedDoc& doc);

class Error {
 public:
  enum class Kind { Io, TooLarge, NotText, Unsupported, Extract };

  static Error io(std::error_code ec);
  static Error too_large(std::uint64_t size, std::uint64_t limit);
  static Error not_text();
  static Error unsupported(std::string extension);
  static Error extract(std::string message);

  Kind kind() const { return kind_; }
  // "io: {os text}", "file is {} MB, over the {} MB limit", "not readable as text (binary
  // or non-UTF-8 file)", "unsupported file type: .{ext}", "could not extract text: {}".
  const std::string& message() const { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The extension (letter case ignored) is one the extractor reads: pdf, docx, pptx, xlsx,
// xlsm, xlsb, xls, ods.
bool is_document_ext(const std::filesystem::path& path);

// Reads and converts the file on the calling thread. The limit defaults to 256 KiB. The
// path is opened as given, the one the caller checked: a symbolic link anywhere in it
// fails with "io: " (ELOOP).
Result<ExtractedDoc> extract_document_blocking(const std::filesystem::path& path,
                                               std::optional<std::uint64_t> max_text_bytes = std::nullopt);

// The same on the runtime's blocking pool.
korvelith_core::rt::Task<Result<ExtractedDoc>> extract_document(std::filesystem::path path,
                                                                std::optional<std::uint64_t> max_text_bytes);

// The text of a PDF held in memory, through the helper program. Pages are separated by a
// form feed. The helper may stop once the text passes `max_text_bytes`.
Result<std::string> extract_pdf(std::string_view bytes, std::uint64_t max_text_bytes = UINT64_MAX);

// The text of a Word document or (with `presentation`) a PowerPoint deck held in memory:
// paragraphs one a line, tabs kept, slides in the order of their part numbers, two line
// feeds between parts. Parts stop being read once the text passes `max_text_bytes`.
Result<std::string> extract_ooxml(std::string_view bytes, bool presentation,
                                  std::uint64_t max_text_bytes = UINT64_MAX);

// The text of a workbook held in memory, whatever its format (xls, xlsx, xlsm, xlsb or
// ods, found from the content): every sheet under a "# name" line, a line per row of its
// used range, tabs between cells, two line feeds between sheets. Writing stops once the
// text passes `max_text_bytes`.
Result<std::string> extract_spreadsheet(std::string_view bytes, std::uint64_t max_text_bytes = UINT64_MAX);

// The number in "ppt/slides/slide{N}.xml"; 4,294,967,295 when there is none.
std::uint32_t slide_number(std::string_view entry_name);

// Where the helpers are. The app sets them once at start-up from its helper folder;
// until then they are looked for in the build's helper folder.
void set_pdf_helper(std::filesystem::path path);
std::filesystem::path pdf_helper();
void set_xls_helper(std::filesystem::path path);
std::filesystem::path xls_helper();

}  // namespace korvelith_agent::tools::extract
