// Word and presentation text: the package is a ZIP archive read from memory, each chosen
// part an XML stream whose text elements are kept.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "korvelith_agent/tools/extract.hpp"
#include "tools/extract_zip.hpp"

namespace korvelith_agent::tools::extract {

namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kXmlSuffix = ".xml";

// One part's walk: text inside `t` elements, a tab per `tab`, a line feed per end of a
// `p` written with content (an empty <p/> adds nothing).
class Walk : public package::XmlHandler {
 public:
  explicit Walk(std::string& out) : out_(out) {}

  void start(std::string_view local, const XML_Char**) override {
    if (local == "tab") {
      out_.push_back('\t');
    } else if (local == "t") {
      in_text_ = true;
    }
  }
  void end(std::string_view local, bool empty_element) override {
    if (local == "p" && !empty_element) {
      out_.push_back('\n');
    } else if (local == "t") {
      in_text_ = false;
    }
  }
  void text(std::string_view chars) override {
    if (in_text_) out_.append(chars);
  }

 private:
  std::string& out_;
  bool in_text_ = false;
};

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
  auto zip = package::Zip::open(bytes);
  if (!zip) return std::unexpected(Error::extract("not a valid Office file: " + zip.error()));

  std::vector<std::string> parts;
  if (!presentation) {
    parts.emplace_back("word/document.xml");
  } else {
    for (std::uint64_t i = 0; i < zip->size(); ++i) {
      const char* name = zip->name(i);
      if (!name || !zip->openable(i)) continue;
      std::string_view n(name);
      if (n.starts_with(kSlidePrefix) && n.ends_with(kXmlSuffix) && n.find("_rels") == std::string_view::npos)
        parts.emplace_back(n);
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const std::string& a, const std::string& b) { return slide_number(a) < slide_number(b); });
  }

  std::string out;
  package::Budget budget;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The caller keeps only the first bytes; the rest of the parts would be read for nothing.
    if (out.size() > max_text_bytes) break;
    const size_t before = out.size();
    if (i != 0) out += "\n\n";
    Walk walk(out);
    auto walked = package::stream_xml(*zip, parts[i], walk, budget);
    if (walked) continue;
    if (walked.error().kind == package::PartFailure::Kind::Missing) {
      out.resize(before);  // a part that cannot be opened is skipped; its place still counts
      continue;
    }
    if (walked.error().ends_extraction()) return std::unexpected(walked.error().error());
    return std::unexpected(Error::extract(std::move(walked.error().text)));
  }
  return out;
}

}  // namespace korvelith_agent::tools::extract
