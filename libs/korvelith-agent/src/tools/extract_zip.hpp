#pragma once

// ZIP packages read from memory and their XML parts streamed through expat: what the Word,
// presentation and workbook readers share, with one budget of inflated bytes per file.

#include <expat.h>
#include <zip.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/tools/extract.hpp"

namespace korvelith_agent::tools::extract::package {

// What one part may inflate to on its own; the budget bounds all of them together.
inline constexpr std::uint64_t kMaxPartBytes = 67'108'864;
// Expat keeps every open element on the heap, about 150 bytes for a 3-byte <a>: without a
// bound, one highly compressed part of nested elements holds gigabytes. Office and
// OpenDocument parts nest a few dozen levels.
inline constexpr int kMaxDepth = 1000;

// Inflated bytes of all the parts of one file.
class Budget {
 public:
  // False once the file has inflated to more than kMaxInflatedBytes.
  bool take(std::uint64_t bytes) {
    used_ += bytes;
    return used_ <= kMaxInflatedBytes;
  }

 private:
  std::uint64_t used_ = 0;
};

// "the document inflates to more than 256 MiB"
Error over_budget();

class Zip {
 public:
  // libzip's own text when the bytes are not a ZIP archive.
  static std::expected<Zip, std::string> open(std::string_view bytes);

  std::uint64_t size() const;
  // Null when the entry's name cannot be read.
  const char* name(std::uint64_t index) const;
  // The entry opens without a password.
  bool openable(std::uint64_t index) const;
  zip_t* get() const { return archive_.get(); }

 private:
  struct Closer {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  explicit Zip(zip_t* z) : archive_(z) {}
  std::unique_ptr<zip_t, Closer> archive_;
};

// XML events by local name: the part of a tag name after its first colon.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view /*local*/, const XML_Char** /*attrs*/) {}
  // `empty_element`: the end of a tag written as <name/>.
  virtual void end(std::string_view /*local*/, bool /*empty_element*/) {}
  // Character data, references decoded; CDATA sections are not passed on.
  virtual void text(std::string_view /*chars*/) {}

  // Why the handler ended the walk and the extraction with it, once it has.
  const std::optional<std::string>& failure() const { return failure_; }

 protected:
  // Stops the walk after the current event; the extraction fails with `message`.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }

 private:
  std::optional<std::string> failure_;
};

std::string_view local_name(const XML_Char* name);
// The attribute whose local name is `local`, or null.
const XML_Char* attribute(const XML_Char** attrs, std::string_view local);

struct PartFailure {
  // Missing, Read and Xml: this part cannot be read. OverBudget and Refused: the part
  // asks for more than a file may take, and the extraction ends.
  enum class Kind { Missing, OverBudget, Read, Xml, Refused };
  Kind kind;
  std::string text;  // "{part}: {reader's text}" for Read and Xml; what was refused for Refused

  bool ends_extraction() const { return kind == Kind::OverBudget || kind == Kind::Refused; }
  // The error that ends the extraction: over_budget(), or Extract with the text.
  Error error() const;
};

// Streams the entry through `handler`. Missing when it cannot be opened without a
// password; Refused when it nests elements deeper than kMaxDepth or the handler failed
// the walk; every inflated byte is taken from `budget`.
std::expected<void, PartFailure> stream_xml(const Zip& zip, const std::string& name, XmlHandler& handler,
                                            Budget& budget);

// The whole entry, at most `cap` bytes of it.
std::expected<std::string, PartFailure> read_part(const Zip& zip, const std::string& name, Budget& budget,
                                                  std::uint64_t cap = kMaxPartBytes);

}  // namespace korvelith_agent::tools::extract::package
