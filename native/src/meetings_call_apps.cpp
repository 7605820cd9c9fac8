// The known call applications, read once from the document built into the program.

#include "korvelith_native/meetings.hpp"

#include <korvelith_core/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace korvelith_native::meetings {

const std::vector<CallApp>& call_apps() {
  static const std::vector<CallApp> apps = [] {
    std::vector<CallApp> out;
    try {
      const auto doc = nlohmann::json::parse(call_apps_document());
      for (const auto& entry : doc) {
        CallApp app;
        app.id = entry.at("id").get<std::string>();
        app.name = entry.at("name").get<std::string>();
        app.desktop_ids = entry.at("desktop_ids").get<std::vector<std::string>>();
        app.x11_classes = entry.at("x11_classes").get<std::vector<std::string>>();
        app.executables = entry.at("executables").get<std::vector<std::string>>();
        out.push_back(std::move(app));
      }
    } catch (const std::exception& e) {
      // The document is part of the program: a fault in it is a build fault.
      std::fprintf(stderr, "call-apps.json: %s\n", e.what());
      std::abort();
    }
    return out;
  }();
  return apps;
}

}  // namespace korvelith_native::meetings
