// google-standin [--fixture FILE]
// Serves Google's token and userinfo endpoints and the Gmail API on 127.0.0.1 from a
// JSON fixture (see google_standin.hpp), prints its base URL on stdout and runs until its
// standard input closes. Point the app at it with KORVELITH_GOOGLE_BASE=<base URL>.
//
// google-standin browse [--keep FILE] URL
// Acts as the owner's browser on a sign-in address (as a desktop's default web handler
// is started): GETs URL without following, then the address its Location names, and
// keeps that page in FILE (standard output without --keep). Exit status 0 once the page
// came with status 200.

#include "google_standin/google_standin.hpp"

#include <korvelith_core/http_client.hpp>
#include <korvelith_core/url.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int browse(int argc, char** argv) {
  namespace http = korvelith_core::http;
  std::string keep, address;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) keep = argv[++i];
    else address = arg;
  }
  if (address.empty()) {
    std::cerr << "usage: google-standin browse [--keep FILE] URL\n";
    return 2;
  }
  auto consent = http::fetch_blocking(http::Request(address));
  if (!consent) {
    std::cerr << "google-standin browse: " << consent.error().message << "\n";
    return 1;
  }
  auto location = consent->header("Location");
  if (consent->status / 100 != 3 || !location) {
    std::cerr << "google-standin browse: the consent page answered " << consent->status << " without a redirect\n";
    return 1;
  }
  auto base = korvelith_core::url::parse(address);
  auto next = base ? korvelith_core::url::parse(*location, *base) : base;
  if (!next) {
    std::cerr << "google-standin browse: the redirect does not parse\n";
    return 1;
  }
  auto page = http::fetch_blocking(http::Request(next->href()));
  if (!page) {
    std::cerr << "google-standin browse: " << page.error().message << "\n";
    return 1;
  }
  if (keep.empty()) {
    std::cout << page->body;
  } else {
    // Whole or not at all: a test waits for the file to appear.
    const std::string part = keep + ".part";
    {
      std::ofstream out(part, std::ios::binary);
      out << page->body;
    }
    std::rename(part.c_str(), keep.c_str());
  }
  return page->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "browse") return browse(argc, argv);
  google_standin::Json fixture = google_standin::Json::object();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--fixture" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::stringstream text;
      text << in.rdbuf();
      fixture = google_standin::Json::parse(text.str(), nullptr, false);
      if (!in || fixture.is_discarded() || !fixture.is_object()) {
        std::cerr << "google-standin: " << argv[i] << " is not a JSON fixture\n";
        return 2;
      }
    } else {
      std::cerr << "usage: google-standin [--fixture FILE]\n";
      return 2;
    }
  }
  google_standin::GoogleStandin standin(std::move(fixture));
  std::cout << standin.base() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  for (const auto& r : standin.requests())
    std::cerr << r.method << " " << r.target << " route=" << r.route << (r.account.empty() ? "" : " account=" + r.account)
              << "\n";
  return 0;
}
