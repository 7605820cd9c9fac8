/*
 * Builds small documents in memory for tests: ZIP packages, the Word and PowerPoint files made
 * from them, and PDFs. The office builders wrap text in the little XML a reader needs and pass the
 * parts to the ZIP writer, which goes through a temporary file and returns its bytes. An existing
 * package can also be rewritten with some entries replaced or added. Texts go into the markup as
 * they are, so a caller has to escape what XML or PDF treats as special.
 */
#include "korvelith_testing/documents.hpp"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "korvelith_testing/testing.hpp"

namespace korvelith_testing {

std::string zip_package(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const auto path = dir / "package.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    // libzip reads the buffers at zip_close; the entries outlive it.
    zip_source_t* s = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    const zip_int64_t idx = s ? zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // A source belongs to the caller until zip_file_add succeeds, so it is freed here;
      // discarding the archive then drops it without writing.
      zip_source_free(s);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed");
    }
    const zip_int32_t method = e.method == ZipEntry::Method::Store    ? ZIP_CM_STORE
                               : e.method == ZipEntry::Method::Bzip2 ? ZIP_CM_BZIP2
                                                                     : ZIP_CM_DEFLATE;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), method, 9);
    if (e.encrypted) zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "not-given");
  }
  // A failed zip_close leaves the archive open, so its error text can still be read before it is
  // discarded.
  if (zip_close(z) != 0) {
    const std::string why = zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error("zip_close failed: " + why);
  }
  return read_file(path);
}

// Entries of the same name are replaced and the rest are kept. The new ones go last: a package
// with a and b, given b and c, becomes a, b, c. Kept entries are packed afresh with the default
// settings of ZipEntry, not with their former method.
std::string with_entries(std::string_view package, const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* z = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!z) {
    // An opened archive takes over the source; after a failed open it is still ours to free.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    throw std::runtime_error("not a ZIP package");
  }
  zip_error_fini(&error);
  std::vector<std::string> kept_names, contents;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (std::ranges::any_of(entries, [&](const ZipEntry& e) { return e.name == name; })) continue;
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 ? zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0) : nullptr;
    if (!f) {
      zip_discard(z);
      throw std::runtime_error("cannot read entry " + name);
    }
    // `st.size` is the unpacked size, so a read that yields less means the entry could not be
    // unpacked in full.
    std::string content(static_cast<size_t>(st.size), '\0');
    const zip_int64_t got = zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(content.size())) {
      zip_discard(z);
      throw std::runtime_error("cannot read entry " + name);
    }
    kept_names.push_back(name);
    contents.push_back(std::move(content));
  }
  zip_discard(z);
  std::vector<ZipEntry> out;
  // The entries are made once `contents` has stopped growing, so they may refer to its strings.
  for (size_t i = 0; i < kept_names.size(); ++i) out.push_back({kept_names[i], contents[i]});
  out.insert(out.end(), entries.begin(), entries.end());
  return zip_package(out);
}

// `inner` must be well-formed XML for the document body and may use the "w" prefix declared here.
std::string docx_xml(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         inner + "</w:body></w:document>";
}

std::string slide_xml(const std::string& text) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
         R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:sp>)"
         R"(<p:txBody><a:bodyPr/><a:p><a:r><a:t>)" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string docx_package(const std::vector<std::string>& paragraphs) {
  std::string inner;
  for (const auto& p : paragraphs) inner += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  const std::string document = docx_xml(inner);
  return zip_package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
}

std::string pptx_package(const std::vector<std::string>& slides) {
  std::vector<std::string> xml;
  // The slide texts are all built before the entries, so their strings stay in place until the
  // package is written.
  for (const auto& s : slides) xml.push_back(slide_xml(s));
  std::vector<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<p:presentation/>"}};
  // Slide parts are numbered from 1.
  for (size_t i = 0; i < slides.size(); ++i) entries.push_back({fmt::format("ppt/slides/slide{}.xml", i + 1), xml[i]});
  return zip_package(entries);
}

// Objects 1 to 3 are the catalog, the page tree and the font. Page i, from 0, is object 4 + 2i and
// its content is 5 + 2i, so two pages are objects 4 and 6 with contents 5 and 7. The order of the
// push_back calls must match these numbers.
std::string tiny_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    // The text becomes a PDF literal string, where a backslash or an unpaired parenthesis needs
    // escaping.
    const std::string content = "BT /F1 24 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        5 + 2 * i));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t k = 0; k < objects.size(); ++k) {
    // The cross-reference table needs the byte where an object starts, so it is noted before the
    // object is added. The header line is 9 bytes long, which puts object 1 at offset 9.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", k + 1, objects[k]);
  }
  const size_t xref = out.size();
  // The count includes the free entry 0: one page makes 5 objects and a table of 6.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // A table entry has to be exactly 20 bytes, which is why a space stands before the newline.
  for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

}  // namespace korvelith_testing
