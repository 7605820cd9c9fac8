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

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMaxInputBytes = 67'108'864;

void limit(int resource, rlim_t value) {
  rlimit r{value, value};
  ::setrlimit(resource, &r);
}

bool write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void quiet(const std::string&, void*) {}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is parsed: a parser gone wrong runs out of room or time, not the machine.
  limit(RLIMIT_AS, rlim_t{1} << 30);
  limit(RLIMIT_CPU, 60);
  limit(RLIMIT_FSIZE, 0);
  limit(RLIMIT_CORE, 0);
  const std::uint64_t max_text = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : UINT64_MAX;
  try {
    std::vector<char> input;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 3;
      if (n == 0) break;
      input.insert(input.end(), chunk, chunk + n);
      if (input.size() > kMaxInputBytes) return 3;
    }
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(input.data(), static_cast<int>(input.size())));
    if (!doc) return 3;
    if (doc->is_locked()) return 4;
    std::uint64_t written = 0;
    const int pages = doc->pages();
    for (int i = 0; i < pages && written <= max_text; ++i) {
      if (i > 0) {
        if (!write_all("\f", 1)) return 0;
        ++written;
      }
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array text = page->text().to_utf8();
      // The parser ends each page with a form feed of its own; the separator is ours.
      if (!text.empty() && text.back() == '\f') text.pop_back();
      if (!write_all(text.data(), text.size())) return 0;
      written += text.size();
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return 5;
  }
}
