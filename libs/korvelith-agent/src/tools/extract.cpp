/*
 * Turns one file on disk into plain text, choosing the reader by the lowercased extension alone.
 * The blocking routine opens the file without following links, reads a bounded number of bytes,
 * hands them to the matching extractor or takes them as text, then trims the result to the
 * caller's limit. The coroutine wraps that routine as a blocking job and turns exceptions into
 * extraction errors. The two helper program paths are process-wide state behind one mutex.
 */
#include "korvelith_build_paths.h"
#include "korvelith_agent/tools/extract.hpp"

#include <korvelith_core/fsguard.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "korvelith_agent/util.hpp"

namespace korvelith_agent::tools::extract {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace fsguard = korvelith_core::fsguard;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// The last component's extension: the text after its last dot, none for a name whose
// only dot leads it; nothing when it is not UTF-8. ASCII letters lowered.
std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz", while ".profile" has its only dot at index
  // 0 and gives an empty string.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!util::utf8_prefix(ext, false)) return {};
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return c < 0x80 ? std::tolower(c) : c; });
  return ext;
}

// Cuts `text` to at most `limit` bytes, stepping back over continuation bytes.
bool cut(std::string& text, std::uint64_t limit) {
  if (text.size() <= limit) return false;
  // The early return leaves text[end] in range. With "abcé" (5 bytes) and a limit of 4, text[4] is
  // a continuation byte, so end drops to 3 and "abc" remains, with no half character.
  size_t end = static_cast<size_t>(limit);
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

// Guards both paths below. The accessors return bare references, so take this lock before calling
// either.
std::mutex helper_mutex;
fs::path& pdf_path() {
  static fs::path path = fs::path(KORVELITH_SIDECAR_DIR) / kPdfHelperName;
  return path;
}
fs::path& xls_path() {
  static fs::path path = fs::path(KORVELITH_SIDECAR_DIR) / kXlsHelperName;
  return path;
}

}  // namespace

std::string_view to_string(DocKind kind) {
  switch (kind) {
    case DocKind::Text: return "text";
    case DocKind::Pdf: return "pdf";
    case DocKind::Docx: return "docx";
    case DocKind::Pptx: return "pptx";
    case DocKind::Xlsx: return "xlsx";
  }
  // Reached only by a value with no case above.
  return "text";
}

void to_json(korvelith_core::json::OrderedJson& j, const ExtractedDoc& doc) {
  j = korvelith_core::json::OrderedJson::object();
  j["kind"] = std::string(to_string(doc.kind));
  j["text"] = doc.text;
  j["source_bytes"] = doc.source_bytes;
  j["truncated"] = doc.truncated;
}

Error Error::io(std::error_code ec) { return Error(Kind::Io, "io: " + fsguard::io_text(ec)); }
Error Error::too_large(std::uint64_t size, std::uint64_t limit) {
  // Both figures are whole MB, rounded down.
  return Error(Kind::TooLarge, fmt::format("file is {} MB, over the {} MB limit", size / kMiB, limit / kMiB));
}
Error Error::not_text() { return Error(Kind::NotText, "not readable as text (binary or non-UTF-8 file)"); }
Error Error::unsupported(std::string extension) { return Error(Kind::Unsupported, "unsupported file type: ." + extension); }
Error Error::extract(std::string message) { return Error(Kind::Extract, "could not extract text: " + message); }

// Plain text files answer false here though extract_document_blocking still reads them. A new
// format needs an entry both here and in that function's branches.
bool is_document_ext(const fs::path& path) {
  static constexpr std::array<std::string_view, 8> kDocuments = {"pdf",  "docx", "pptx", "xlsx",
                                                                 "xlsm", "xlsb", "xls",  "ods"};
  const std::string ext = lower_extension(path);
  return std::ranges::find(kDocuments, ext) != kDocuments.end();
}

void set_pdf_helper(fs::path path) {
  std::lock_guard lock(helper_mutex);
  pdf_path() = std::move(path);
}

fs::path pdf_helper() {
  std::lock_guard lock(helper_mutex);
  // Returned by value, so the caller's copy stays valid after a later set_pdf_helper.
  return pdf_path();
}

void set_xls_helper(fs::path path) {
  std::lock_guard lock(helper_mutex);
  xls_path() = std::move(path);
}

fs::path xls_helper() {
  std::lock_guard lock(helper_mutex);
  return xls_path();
}

Result<ExtractedDoc> extract_document_blocking(const fs::path& path, std::optional<std::uint64_t> max_text_bytes) {
  const std::string ext = lower_extension(path);
  // Refused before the file is opened; otherwise these would fall through to the plain text
  // branch.
  if (ext == "doc" || ext == "ppt") return std::unexpected(Error::unsupported(ext));
  // Opened as the caller checked it: a link swapped in after its grant check cannot lead
  // the read out of the granted folder.
  auto file = fsguard::open_regular_no_links(path);
  if (!file) return std::unexpected(Error::io(file.error()));
  // The size only words the message; the bytes read decide.
  std::uint64_t size = kMaxFileBytes + 1;
  struct stat st{};
  // Must come before the descriptor is moved into read_bounded. The maximum keeps the reported
  // size above the limit even if fstat fails or the file grew after it.
  if (::fstat(file->fd(), &st) == 0) size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(st.st_size));
  auto read = fsguard::read_bounded(std::move(*file), kMaxFileBytes);
  if (!read) return std::unexpected(Error::io(read.error()));
  if (read->truncated) return std::unexpected(Error::too_large(size, kMaxFileBytes));
  const std::uint64_t limit = max_text_bytes.value_or(kDefaultTextBytes);
  ExtractedDoc doc;
  // Taken before the text branch moves the bytes away.
  doc.source_bytes = read->bytes.size();
  Result<std::string> text;
  if (ext == "pdf") {
    doc.kind = DocKind::Pdf;
    text = extract_pdf(read->bytes, limit);
  } else if (ext == "docx" || ext == "pptx") {
    doc.kind = ext == "docx" ? DocKind::Docx : DocKind::Pptx;
    text = extract_ooxml(read->bytes, ext == "pptx", limit);
  } else if (ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "xls" || ext == "ods") {
    // Every spreadsheet format reports this one kind, so an "ods" file is labelled "xlsx" in the
    // JSON.
    doc.kind = DocKind::Xlsx;
    text = extract_spreadsheet(read->bytes, limit);
  } else {
    // The whole file is checked, not just the part that will be kept.
    if (!util::utf8_prefix(read->bytes, false)) return std::unexpected(Error::not_text());
    text = std::move(read->bytes);
  }
  if (!text) return std::unexpected(std::move(text.error()));
  doc.text = std::move(*text);
  // Extractors may return more than the limit: extract_ooxml stops only once its output has passed
  // it. That excess is what sets the truncated flag here.
  doc.truncated = cut(doc.text, limit);
  return doc;
}

rt::Task<Result<ExtractedDoc>> extract_document(fs::path path, std::optional<std::uint64_t> max_text_bytes) {
  try {
    // The lambda owns its copy of the path, so the job does not depend on the coroutine's
    // parameter.
    auto job = rt::blocking([path = std::move(path), max_text_bytes] { return extract_document_blocking(path, max_text_bytes); });
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::extract(std::string("extraction task failed: ") + e.what()));
  } catch (...) {
    co_return std::unexpected(Error::extract("extraction task failed: unknown failure"));
  }
}

}  // namespace korvelith_agent::tools::extract
