// korvelith-pdf-text [max_text_bytes]
// Reads a PDF on standard input and writes its text on standard output, pages separated
// by a form feed, stopping once more than `max_text_bytes` are written. The PDF parser
// is large and reads files from outside, so it runs here, under limits of its own, and
// not in the app: whatever a crafted file does to it ends with this process.
//
// Exit status: 0 text written; 3 not a readable PDF; 4 encrypted; 5 out of memory.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <new>
#include <string>

#include "helper_io.hpp"

namespace {

void quiet(const std::string&, void*) {}

}  // namespace

int main(int argc, char** argv) {
  korvelith_helper::limit_self();
  korvelith_helper::limit(RLIMIT_FSIZE, 0);
  const std::uint64_t max_text = korvelith_helper::max_text(argc, argv);
  try {
    auto input = korvelith_helper::read_input();
    if (!input) return 3;
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(input->data(), static_cast<int>(input->size())));
    if (!doc) return 3;
    if (doc->is_locked()) return 4;
    std::uint64_t written = 0;
    const int pages = doc->pages();
    for (int i = 0; i < pages && written <= max_text; ++i) {
      if (i > 0) {
        if (!korvelith_helper::write_all("\f")) return 0;
        ++written;
      }
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array text = page->text().to_utf8();
      // The parser ends each page with a form feed of its own; the separator is ours.
      if (!text.empty() && text.back() == '\f') text.pop_back();
      if (!korvelith_helper::write_all(std::string_view(text.data(), text.size()))) return 0;
      written += text.size();
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return 5;
  }
}
