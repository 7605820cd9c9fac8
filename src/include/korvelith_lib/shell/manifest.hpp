#pragma once

// The application's compiled-in configuration: identity, the window that exists from
// launch and the security policy of the pages. Nothing here changes at run time.

#include "korvelith_native/web_shell.hpp"

#include <string_view>

namespace korvelith_lib::manifest {

inline constexpr std::string_view kProductName = "Korvelith";
inline constexpr std::string_view kIdentifier = "com.korvelith.desktop";
inline constexpr std::string_view kVersion = "0.0.7";
inline constexpr std::string_view kDescription = "A desktop chat client for LLMs";
inline constexpr std::string_view kPackageName = "korvelith";

// The pages' content security policy; the page server adds the hashes of a document's
// inline scripts to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: http://asset.localhost; "
    "media-src 'self' data: blob: asset: http://asset.localhost; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; "
    "worker-src 'self' blob:; base-uri 'self'; form-action 'none'";

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kIndicatorWindow = "dictation-indicator";
inline constexpr std::string_view kMeetingPromptWindow = "meeting-prompt";

// The main window: 1400 x 800, at least 1200 x 600, showing the main page.
korvelith_native::WindowSpec main_window();

}  // namespace korvelith_lib::manifest
