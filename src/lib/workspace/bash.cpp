#include "korvelith_lib/workspace/bash.hpp"

namespace korvelith_lib::bash {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Tool:
      return detail_;
    case Kind::CommandTooLarge:
      return "command too large";
    case Kind::CwdOutsideRoots:
      return "cwd is not inside a folder you have opened in Korvelith: " + detail_;
  }
  return detail_;
}

}  // namespace korvelith_lib::bash
