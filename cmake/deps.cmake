# Every library here is a Debian 12 package installed by scripts/setup
# (listed in scripts/apt-packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
# Time zones of the system's database (tzdata).
find_package(date CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(CLI11 CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
# The sync store's database.
find_package(SQLiteCpp CONFIG REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Update packages (tar.gz).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The freedesktop Trash and the file manager's bus interface.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The computer's own calendars: iCalendar files.
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
# Document text: Office packages (ZIP + XML) in-process, PDFs in a helper program.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
# Legacy binary workbooks (xls).
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
# Full Unicode case mapping and white space.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# Spoken audio of the speech-server stand-ins.
pkg_check_modules(ESPEAK_NG REQUIRED IMPORTED_TARGET espeak-ng)
# Perl-style regular expressions with Unicode semantics.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# HTML5 parsing of fetched pages and search result pages.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
# Snowball stemmers (Porter2 English) for keyword ranking; Debian ships no pkg-config file.
find_library(STEMMER_LIBRARY NAMES stemmer REQUIRED)
find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
add_library(Stemmer::stemmer UNKNOWN IMPORTED)
set_target_properties(Stemmer::stemmer PROPERTIES IMPORTED_LOCATION "${STEMMER_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${STEMMER_INCLUDE_DIR}")
include(GoogleTest)
# The desktop shell: GTK 3 windows with WebKitGTK web views.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
# The status-area icon.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# The window tests read what the X server holds (input shapes) through Xlib.
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET x11 xext)
# Global hotkeys, the clipboard and synthetic key presses: Xlib with XKB and XTEST.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET x11 xtst)
# The embedded UI assets are Brotli-compressed at build time.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
# Speech: audio files are decoded with FFmpeg's demuxers and decoders; Unicode white space.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The daemon serves HTTP/2 beside HTTP/1.1.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# Recordings are archived as FLAC.
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
# Microphone and system-audio capture through the PulseAudio client (PipeWire serves it too).
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
# Echo cancellation: WebRTC audio processing with AEC3, from Debian's build of Telegram's
# WebRTC (one static library; only the objects the canceller uses are linked).
find_package(tg_owt CONFIG REQUIRED)
