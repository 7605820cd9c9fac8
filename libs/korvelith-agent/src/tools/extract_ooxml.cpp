// Word and presentation text: the package is a ZIP archive read from memory, each chosen
// part an XML stream whose text elements are kept.

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvelith_agent/tools/extract.hpp"

namespace korvelith_agent::tools::extract {

namespace {

constexpr std::uint64_t kMaxPartBytes = 67'108'864;
constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kXmlSuffix = ".xml";

std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// One part's walk: text inside `t` elements, a tab per `tab`, a line feed per end of `p`.
struct Walk {
  XML_Parser parser = nullptr;
  std::string* out = nullptr;
  bool in_text = false;
  bool in_cdata = false;
  std::string refused;  // why the walk was stopped, when it was

  static void start(void* self, const XML_Char* name, const XML_Char**) {
    auto* w = static_cast<Walk*>(self);
    const auto local = local_name(name);
    if (local == "tab") {
      w->out->push_back('\t');
    } else if (local == "t") {
      w->in_text = true;
    }
  }
  static void end(void* self, const XML_Char* name) {
    auto* w = static_cast<Walk*>(self);
    const auto local = local_name(name);
    if (local == "p") {
      w->out->push_back('\n');
    } else if (local == "t") {
      w->in_text = false;
    }
  }
  static void text(void* self, const XML_Char* s, int len) {
    auto* w = static_cast<Walk*>(self);
    if (w->in_text && !w->in_cdata) w->out->append(s, static_cast<size_t>(len));
  }
  static void cdata_start(void* self) { static_cast<Walk*>(self)->in_cdata = true; }
  static void cdata_end(void* self) { static_cast<Walk*>(self)->in_cdata = false; }
  // Office parts declare no entities; one that does is refused rather than expanded.
  static void entity_decl(void* self, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
    auto* w = static_cast<Walk*>(self);
    w->refused = fmt::format("entity declarations are not read (entity \"{}\")", name);
    XML_StopParser(w->parser, XML_FALSE);
  }
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string xml_error(XML_Parser p) {
  return fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)), XML_GetCurrentLineNumber(p),
                     XML_GetCurrentColumnNumber(p));
}

// Streams one opened part through the XML reader into `out`, counting what it inflates
// against the budget of the whole file.
std::expected<void, Error> walk_part(zip_file_t* file, std::string_view name, std::string& out, std::uint64_t& inflated) {
  // The part is UTF-8 whatever its declaration says.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return std::unexpected(Error::extract("out of memory"));
  Walk walk;
  walk.parser = parser.get();
  walk.out = &out;
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), Walk::start, Walk::end);
  XML_SetCharacterDataHandler(parser.get(), Walk::text);
  XML_SetCdataSectionHandler(parser.get(), Walk::cdata_start, Walk::cdata_end);
  XML_SetEntityDeclHandler(parser.get(), Walk::entity_decl);
  std::vector<char> buf(65536);
  std::uint64_t part_bytes = 0;
  for (;;) {
    const std::uint64_t room = kMaxPartBytes - part_bytes;
    zip_int64_t got = 0;
    if (room > 0) {
      got = zip_fread(file, buf.data(), std::min<std::uint64_t>(buf.size(), room));
      if (got < 0)
        return std::unexpected(Error::extract(fmt::format("{}: {}", name, zip_error_strerror(zip_file_get_error(file)))));
    }
    part_bytes += static_cast<std::uint64_t>(got);
    inflated += static_cast<std::uint64_t>(got);
    if (inflated > kMaxInflatedBytes)
      return std::unexpected(Error::extract(fmt::format("the document inflates to more than {} MiB", kMaxInflatedBytes >> 20)));
    const bool last = got == 0;
    if (XML_Parse(parser.get(), buf.data(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!walk.refused.empty()) return std::unexpected(Error::extract(walk.refused));
      return std::unexpected(Error::extract(fmt::format("{}: {}", name, xml_error(parser.get()))));
    }
    if (last) return {};
  }
}

}  // namespace

std::uint32_t slide_number(std::string_view name) {
  while (name.starts_with(kSlidePrefix)) name.remove_prefix(kSlidePrefix.size());
  while (name.ends_with(kXmlSuffix)) name.remove_suffix(kXmlSuffix.size());
  if (name.starts_with('+')) name.remove_prefix(1);
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  if (name.empty()) return kNone;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return kNone;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > kNone) return kNone;
  }
  return static_cast<std::uint32_t>(n);
}

Result<std::string> extract_ooxml(std::string_view bytes, bool presentation, std::uint64_t max_text_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::extract("not a valid Office file: " + why));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::extract("not a valid Office file: " + why));
  }
  zip_error_fini(&error);

  std::vector<std::string> parts;
  if (!presentation) {
    parts.emplace_back("word/document.xml");
  } else {
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
      if (!name) continue;
      ZipFile probe(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
      if (!probe) continue;
      std::string_view n(name);
      if (n.starts_with(kSlidePrefix) && n.ends_with(kXmlSuffix) && n.find("_rels") == std::string_view::npos)
        parts.emplace_back(n);
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const std::string& a, const std::string& b) { return slide_number(a) < slide_number(b); });
  }

  std::string out;
  std::uint64_t inflated = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The caller keeps only the first bytes; the rest of the parts would be read for nothing.
    if (out.size() > max_text_bytes) break;
    ZipFile file(zip_fopen(archive.get(), parts[i].c_str(), 0));
    if (!file) continue;
    if (i != 0) out += "\n\n";
    auto walked = walk_part(file.get(), parts[i], out, inflated);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return out;
}

}  // namespace korvelith_agent::tools::extract
