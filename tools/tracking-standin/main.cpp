// tracking-standin [--ca FILE]
// Serves the parcel-tracking and flight-data APIs over HTTPS on 127.0.0.1 from a script
// set through its control routes (see tracking_standin.hpp). Writes its certificate to
// FILE (default: tracking-standin-ca.pem in the working folder), prints
// "ca <FILE>", "base <URL>" and "token <TOKEN>" on stdout and runs until its standard
// input closes. The control routes answer only requests with the token, fresh at each
// start, in the X-Standin-Token header.
// Point the app at it with KORVELITH_TRACKING_CA_FILE=<FILE>,
// KORVELITH_AFTERSHIP_BASE=<URL>/tracking/2026-07 and
// KORVELITH_FLIGHTAWARE_BASE=<URL>/aeroapi/flights/.

#include "tracking_standin/tracking_standin.hpp"

#include <korvelith_core/uuid.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string ca = "tracking-standin-ca.pem";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else {
      std::cerr << "usage: tracking-standin [--ca FILE]\n";
      return 2;
    }
  }
  try {
    tracking_standin::TrackingStandin standin;
    standin.write_ca(ca);
    const std::string token = korvelith_core::uuid_v4();
    standin.serve_control(token);
    std::cout << "ca " << ca << "\nbase " << standin.base() << "\ntoken " << token << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "tracking-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
