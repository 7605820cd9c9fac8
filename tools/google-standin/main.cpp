// google-standin [--fixture FILE]
// Serves Google's token and userinfo endpoints and the Gmail API on 127.0.0.1 from a
// JSON fixture (see google_standin.hpp), prints its base URL on stdout and runs until its
// standard input closes. Point the app at it with KORVELITH_GOOGLE_BASE=<base URL>.

#include "google_standin/google_standin.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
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
