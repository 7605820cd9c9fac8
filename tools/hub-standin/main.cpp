// hub-standin --script routes.json --ca-out ca.pem
// Serves the script's routes and files over HTTPS on 127.0.0.1 (a free port, and a
// second one for files kept "on the CDN"), writes the PEM of the certificate authority
// that signed its certificate, prints "port <n>" and "cdn-port <n>" on stdout and runs
// until its standard input closes. A line "served <path>" on its standard input is
// answered with "served <path> <bytes>": the file bytes sent for that path so far. Every
// request is logged on stderr when it exits.

#include "hub_standin/hub_standin.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  std::string script_path, ca_out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") script_path = argv[i + 1];
    else if (flag == "--ca-out") ca_out = argv[i + 1];
  }
  if (ca_out.empty()) {
    std::cerr << "usage: hub-standin [--script routes.json] --ca-out ca.pem\n";
    return 2;
  }
  hub_standin::Script script;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::stringstream text;
    text << in.rdbuf();
    script = hub_standin::script_from_json(nlohmann::json::parse(text.str()));
  }
  hub_standin::HubStandin hub(std::move(script));
  hub.write_ca(ca_out);
  std::cout << "port " << hub.port() << "\ncdn-port " << hub.cdn_port() << std::endl;
  constexpr std::string_view kServed = "served ";
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with(kServed)) {
      const std::string path = line.substr(kServed.size());
      std::cout << "served " << path << " " << hub.served_bytes(path) << std::endl;
    }
  }
  for (const auto& r : hub.requests())
    std::cerr << r.method << " " << r.target << " host=" << r.host << (r.authorization ? " with-token" : "")
              << " status=" << r.status << (r.range ? " range=" + *r.range : std::string()) << " bytes=" << r.body_bytes
              << "\n";
  return 0;
}
