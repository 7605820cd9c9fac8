#include "korvelith_lib/app.hpp"

#include "korvelith_core/log.hpp"

namespace korvelith_lib {

int run(int, char**) {
  korvelith_core::log::line("korvelith", "the desktop shell is not built yet; use korvelithctl");
  return 0;
}

}  // namespace korvelith_lib
