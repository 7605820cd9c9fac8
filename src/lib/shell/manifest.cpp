#include "korvelith_lib/shell/manifest.hpp"

namespace korvelith_lib::manifest {

korvelith_native::WindowSpec main_window() {
  korvelith_native::WindowSpec spec;
  spec.label = std::string(kMainWindow);
  spec.title = std::string(kProductName);
  spec.route = "";
  spec.width = 1400;
  spec.height = 800;
  spec.min_width = 1200;
  spec.min_height = 600;
  // The page runs periodic work (the workflow tick) that must not slow down when hidden.
  spec.background_throttling = false;
  spec.menu_bar = true;
  return spec;
}

}  // namespace korvelith_lib::manifest
