#pragma once

// Plain text of office and PDF documents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvelith_agent::tools::extract {

// The extractor's failure; its message is shown unchanged.
struct Error {
  std::string message;
};

// The extension (letter case ignored) is one the extractor reads: pdf, docx, pptx, xlsx,
// xlsm, xlsb, xls, ods.
bool is_document_ext(const std::filesystem::path& path);

// The document's text, cut at a character boundary to at most `max_bytes`. Blocks.
std::expected<std::string, Error> extract_document_blocking(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

}  // namespace korvelith_agent::tools::extract
