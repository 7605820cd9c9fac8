#include "korvelith_agent/tools/extract.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvelith_agent::tools::extract {

bool is_document_ext(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 8> kDocuments = {"pdf",  "docx", "pptx", "xlsx",
                                                                 "xlsm", "xlsb", "xls",  "ods"};
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::find(kDocuments, ext) != kDocuments.end();
}

std::expected<std::string, Error> extract_document_blocking(const std::filesystem::path&, std::uint64_t) {
  // The readers for these formats are not part of this build yet; say so rather than
  // hand the document's raw bytes to a text reader.
  return std::unexpected(Error{"document text extraction is not available in this build"});
}

}  // namespace korvelith_agent::tools::extract
