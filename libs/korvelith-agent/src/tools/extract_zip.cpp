/*
 * Opens a ZIP archive held in memory and inflates its entries in chunks, either into an expat
 * parser that drives an XmlHandler or into a string. Both stream_xml and read_part open an entry
 * by name and hand it to pump, which enforces the per-entry cap and charges the Budget shared
 * across calls. During an XML walk, expat's callbacks receive a Walk, which tracks depth and CDATA
 * state and stops the parser on the first refusal. The reason for a stop stays in the Walk or the
 * handler until XML_Parse returns, and is then turned into a PartFailure.
 */
#include "tools/extract_zip.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace korvelith_agent::tools::extract::package {

namespace {

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The parser's view of one walk: the handler, and why the walk was stopped, when it was.
struct Walk {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  bool in_cdata = false;
  int depth = 0;
  std::string refused;  // a well-formed part this reader does not take
  std::string too_deep;
  bool stopped = false;

  // Expat may still deliver an event after the stop (the end of an empty element).
  void stop() {
    // XML_FALSE makes the stop final, so XML_Parse returns an error and the sink in stream_xml
    // looks up the reason. The flag keeps a later event from stopping the parser again.
    if (!stopped) XML_StopParser(parser, XML_FALSE);
    stopped = true;
  }
  // A handler's fail() only records a message; this check after each forwarded event is what halts
  // the parser.
  void after_event() {
    if (handler->failure()) stop();
  }

  static void start(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* w = static_cast<Walk*>(self);
    if (w->stopped) return;
    // The root element counts as depth 1, so with a limit of 1000 the 1001st open element is
    // refused before the handler sees it.
    if (++w->depth > kMaxDepth) {
      w->too_deep = fmt::format("elements nested deeper than {} levels", kMaxDepth);
      w->stop();
      return;
    }
    w->handler->start(local_name(name), attrs);
    w->after_event();
  }
  // Expat reports an empty-element tag as a start and an end, the end taking no bytes.
  static void end(void* self, const XML_Char* name) {
    auto* w = static_cast<Walk*>(self);
    if (w->stopped) return;
    --w->depth;
    w->handler->end(local_name(name), XML_GetCurrentByteCount(w->parser) == 0);
    w->after_event();
  }
  static void chars(void* self, const XML_Char* s, int len) {
    auto* w = static_cast<Walk*>(self);
    if (w->stopped || w->in_cdata) return;
    // The characters are not null-terminated, hence the length. Expat may split one run of text
    // over several calls, so a handler must join the pieces itself.
    w->handler->text(std::string_view(s, static_cast<size_t>(len)));
    w->after_event();
  }
  static void cdata_start(void* self) { static_cast<Walk*>(self)->in_cdata = true; }
  static void cdata_end(void* self) { static_cast<Walk*>(self)->in_cdata = false; }
  // Office and OpenDocument parts declare no entities; one that does is refused rather
  // than expanded, which also bounds what expansion could cost.
  static void entity_decl(void* self, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* w = static_cast<Walk*>(self);
    if (w->stopped) return;
    w->refused = fmt::format("entity declarations are not read (entity \"{}\")", name);
    w->stop();
  }
};

std::string xml_error(XML_Parser p) {
  return fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)), XML_GetCurrentLineNumber(p),
                     XML_GetCurrentColumnNumber(p));
}

// Reads the opened entry chunk by chunk, at most kMaxPartBytes, each chunk taken from the
// budget before `sink` sees it; `sink` gets an empty chunk at the end.
template <typename Sink>
std::expected<void, PartFailure> pump(zip_file_t* file, const std::string& name, Budget& budget, std::uint64_t cap,
                                      Sink&& sink) {
  std::vector<char> buf(65536);
  std::uint64_t part_bytes = 0;
  for (;;) {
    // With a cap of 100000, full reads take 65536 and then 34464 bytes. Room is then 0, nothing
    // more is read, and the zero count leads to the closing empty chunk just as the end of the
    // entry does.
    const std::uint64_t room = cap - part_bytes;
    zip_int64_t got = 0;
    if (room > 0) {
      got = zip_fread(file, buf.data(), std::min<std::uint64_t>(buf.size(), room));
      if (got < 0)
        return std::unexpected(PartFailure{PartFailure::Kind::Read,
                                           fmt::format("{}: {}", name, zip_error_strerror(zip_file_get_error(file)))});
    }
    part_bytes += static_cast<std::uint64_t>(got);
    if (!budget.take(static_cast<std::uint64_t>(got)))
      return std::unexpected(PartFailure{PartFailure::Kind::OverBudget, over_budget().message()});
    // The view points into the reused buffer, so a sink must copy whatever it keeps past this
    // call.
    auto fed = sink(std::string_view(buf.data(), static_cast<size_t>(got)));
    if (!fed) return fed;
    if (got == 0) return {};
  }
}

}  // namespace

Error PartFailure::error() const { return kind == Kind::OverBudget ? over_budget() : Error::extract(text); }

Error over_budget() {
  return Error::extract(fmt::format("the document inflates to more than {} MiB", kMaxInflatedBytes >> 20));
}

std::expected<Zip, std::string> Zip::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the bytes with the caller: libzip reads them in place, so they must
  // outlive the returned Zip.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    // The message belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(why));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // The archive takes over the source only when opening succeeds; on failure it must be freed
    // here.
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(why));
  }
  zip_error_fini(&error);
  return Zip(archive);
}

std::uint64_t Zip::size() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

const char* Zip::name(std::uint64_t index) const { return zip_get_name(archive_.get(), index, 0); }

// The temporary closes the entry again at once.
bool Zip::openable(std::uint64_t index) const { return ZipFile(zip_fopen_index(archive_.get(), index, 0)) != nullptr; }

std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  // "w:p" gives "p", and a name without a colon comes back whole. The result is a view into the
  // caller's string.
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const XML_Char* attribute(const XML_Char** attrs, std::string_view local) {
  // Expat passes names and values alternately, ending with a null name. The first match wins,
  // whatever its prefix.
  for (; attrs && attrs[0]; attrs += 2)
    if (local_name(attrs[0]) == local) return attrs[1];
  return nullptr;
}

std::expected<void, PartFailure> stream_xml(const Zip& zip, const std::string& name, XmlHandler& handler,
                                            Budget& budget) {
  ZipFile file(zip_fopen(zip.get(), name.c_str(), 0));
  if (!file) return std::unexpected(PartFailure{PartFailure::Kind::Missing, name});
  // The part is UTF-8 whatever its declaration says.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return std::unexpected(PartFailure{PartFailure::Kind::Read, name + ": out of memory"});
  Walk walk;
  walk.parser = parser.get();
  walk.handler = &handler;
  // Expat keeps this pointer to a local, which works because all parsing happens inside the pump
  // call below.
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), Walk::start, Walk::end);
  XML_SetCharacterDataHandler(parser.get(), Walk::chars);
  XML_SetCdataSectionHandler(parser.get(), Walk::cdata_start, Walk::cdata_end);
  XML_SetEntityDeclHandler(parser.get(), Walk::entity_decl);
  return pump(file.get(), name, budget, kMaxPartBytes, [&](std::string_view chunk) -> std::expected<void, PartFailure> {
    // Chunks hold at most 65536 bytes, so the size fits an int. The empty last chunk tells expat
    // the document is over, which is when an unclosed element is reported.
    if (XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()), chunk.empty() ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_OK)
      return {};
    // The walk's own reasons come before expat's, which would only say that parsing was aborted.
    // Depth and handler failures are Refused and end the extraction, while an entity declaration
    // is Xml and costs only this part.
    if (!walk.too_deep.empty()) return std::unexpected(PartFailure{PartFailure::Kind::Refused, walk.too_deep});
    if (handler.failure()) return std::unexpected(PartFailure{PartFailure::Kind::Refused, *handler.failure()});
    if (!walk.refused.empty()) return std::unexpected(PartFailure{PartFailure::Kind::Xml, walk.refused});
    return std::unexpected(PartFailure{PartFailure::Kind::Xml, fmt::format("{}: {}", name, xml_error(parser.get()))});
  });
}

std::expected<std::string, PartFailure> read_part(const Zip& zip, const std::string& name, Budget& budget,
                                                  std::uint64_t cap) {
  ZipFile file(zip_fopen(zip.get(), name.c_str(), 0));
  if (!file) return std::unexpected(PartFailure{PartFailure::Kind::Missing, name});
  std::string out;
  auto read = pump(file.get(), name, budget, cap, [&](std::string_view chunk) -> std::expected<void, PartFailure> {
    out.append(chunk);
    return {};
  });
  // Bytes gathered before a failure are dropped, though they stay charged to the budget.
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace korvelith_agent::tools::extract::package
