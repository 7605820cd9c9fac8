#pragma once

// Documents written at test time for the text extractors: ZIP packages (Word documents,
// PowerPoint decks, or any entries), and small PDFs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_testing {

struct ZipEntry {
  enum class Method { Store, Deflate, Bzip2 };
  std::string name;
  std::string_view content;  // read while the package is written: entries may share one buffer
  Method method = Method::Deflate;
  bool encrypted = false;  // AES-256 with a password nobody passes
};

// The bytes of a ZIP archive holding the entries in order.
std::string zip_package(const std::vector<ZipEntry>& entries);
// `package` with `entries` instead of its entries of the same names, written after its
// other entries: a package of the writers below with a part made by hand.
std::string with_entries(std::string_view package, const std::vector<ZipEntry>& entries);

// A Word document of one paragraph per text.
std::string docx_package(const std::vector<std::string>& paragraphs);
// A PowerPoint deck of one slide per text, numbered from 1.
std::string pptx_package(const std::vector<std::string>& slides);
// The XML of a Word document's body around `inner`, and of one slide with `text`.
std::string docx_xml(const std::string& inner);
std::string slide_xml(const std::string& text);

// A PDF with one page per text (Helvetica, no escaping: keep to letters, digits and
// spaces) and an exact cross-reference table.
std::string tiny_pdf(const std::vector<std::string>& pages);

}  // namespace korvelith_testing
