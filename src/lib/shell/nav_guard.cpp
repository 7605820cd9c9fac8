#include "korvelith_lib/shell/nav_guard.hpp"

#include "korvelith_core/url.hpp"
#include "korvelith_lib/access/capabilities.hpp"
#include "korvelith_native/web_shell.hpp"

namespace korvelith_lib::nav_guard {

Decision decide(std::string_view text) {
  auto url = korvelith_core::url::parse(text);
  if (!url) return Decision::Refuse;
  // Only the one origin the pages are served under: the scheme handler answers for any
  // host, but only this one may speak to the core.
  if (url->scheme == korvelith_native::kAppScheme) return url->host == "app" ? Decision::Allow : Decision::Refuse;
  if (url->scheme == "about") return Decision::Allow;
  // Loopback servers (a model server, the daemon) are web pages like any other: they
  // open in the browser, never inside a privileged view.
  if ((url->scheme == "http" || url->scheme == "https") && capabilities::opener_allowed(text))
    return Decision::OpenInBrowser;
  return Decision::Refuse;
}

}  // namespace korvelith_lib::nav_guard
