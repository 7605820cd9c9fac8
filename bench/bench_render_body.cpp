// Readable text of fetched pages at the fetch's 1 MiB body limit: an article page (the
// extractor succeeds) and a page of links (it falls back to the whole-page text).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvelith_agent/tools/web.hpp"

using namespace korvelith_agent::tools::web;
using Clock = std::chrono::steady_clock;

namespace {

std::string article_page() {
  std::string page = "<html><head><title>A long read</title></head><body><nav><a href=/>Home</a></nav><article>";
  // The size is tested before each append, so sections are added until the page has reached
  // 1,048,376 bytes. The number in the ids and links keeps every section different.
  for (int i = 0; page.size() < (1u << 20) - 200; ++i)
    page += "<h2 id=s" + std::to_string(i) + "><a href=#s" + std::to_string(i) + ">Section " + std::to_string(i) +
            "</a></h2><p>Paragraph " + std::to_string(i) +
            " of the article, with commas, a <a href=/x>link</a>, some <em>emphasis</em> and enough words to score "
            "as body text in the extractor.</p>";
  return page + "</article></body></html>";
}

std::string links_page() {
  std::string page = "<html><body><ul>";
  // An item takes at most 45 bytes here and the closing tags 19, so the 100 bytes left over keep
  // the finished page under 1,048,576.
  for (int i = 0; page.size() < (1u << 20) - 100; ++i)
    page += "<li><a href=\"/item/" + std::to_string(i) + "\">Item " + std::to_string(i) + "</a></li>";
  return page + "</ul></body></html>";
}

// Times nine renderings of the same page. The flag printed is the one from the last pass, and it
// shows which of the two paths the page took.
void run(const char* name, const std::string& page) {
  std::vector<double> ms;
  bool extracted = false;
  for (int i = 0; i < 9; ++i) {
    const auto start = Clock::now();
    extracted = render_body("text/html", page, "https://example.com/page").extracted;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With nine sorted times, index 4 is the true median, so one slow pass does not move it.
  std::printf("render_body %s (%zu bytes): p50 %.1f ms, extracted %s\n", name, page.size(), ms[ms.size() / 2],
              extracted ? "true" : "false");
}

}  // namespace

int main() {
  run("article page", article_page());
  run("page of links", links_page());
}
