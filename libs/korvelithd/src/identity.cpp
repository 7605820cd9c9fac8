/*
 * Gives the daemon a display name and a lasting id. The name comes from the configuration, else
 * from the `hostname` program, else from a default. The id is read from a file in the given
 * folder, and a new UUID is made and stored when that file holds no usable one.
 */
#include "korvelithd/identity.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_core/sidecar.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_core/uuid.hpp>

#include <unistd.h>

#include <system_error>
#include <fstream>

namespace korvelithd::identity {

namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto b = s.find_first_not_of(space);
  // For text that is only white space; without it substr would get npos as its start and throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// True for an empty string too, so is_uuid fixes the lengths itself before it calls this.
bool hex_digits(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// At most 4 KiB of what `hostname` prints; nothing when it cannot run.
std::optional<std::string> hostname_output() {
  korvelith_core::process::Command cmd("hostname");
  cmd.std_in(korvelith_core::process::Stdio::Null)
      .std_out(korvelith_core::process::Stdio::Piped)
      .std_err(korvelith_core::process::Stdio::Null)
      .kill_on_drop(true);
  auto guard = korvelith_core::sidecar::spawn_guard();
  auto child = korvelith_core::process::Child::spawn(cmd);
  guard.unlock();
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  std::string text;
  char buf[1024];
  while (text.size() < 4096) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    // A signal that interrupts the read is no end of output, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Closed before the wait: a child with more to print than was read would otherwise block on the
  // full pipe, and the wait would not return.
  out.reset();
  (void)child->wait();
  return text;
}

}  // namespace

// Takes four spellings: 32 hex digits, the 8-4-4-4-12 form of 36 characters, that form in braces
// (38), and either unbraced form after "urn:uuid:" in any case. Version and variant bits are not
// looked at.
bool is_uuid(std::string_view t) {
  if (t.size() > 9 && korvelith_core::utf8::ascii_lower(t.substr(0, 9)) == "urn:uuid:") t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() == 32) return hex_digits(t);
  if (t.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (t[i] != '-') return false;
  return hex_digits(t.substr(0, 8)) && hex_digits(t.substr(9, 4)) && hex_digits(t.substr(14, 4)) &&
         hex_digits(t.substr(19, 4)) && hex_digits(t.substr(24));
}

// A configured name that is blank counts as none and falls through to the host name.
std::string name(std::optional<std::string_view> configured) {
  if (configured) {
    auto trimmed = trim(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto out = hostname_output()) {
    // `host` is a view into this string, so it has to live until the copy is returned.
    std::string text = korvelith_core::utf8::lossy(*out);
    std::string_view host = trim(text);
    while (host.ends_with(".local")) host.remove_suffix(6);
    if (!trim(text).empty()) return std::string(host);
  }
  return std::string(kDefaultName);
}

std::string daemon_id(const fs::path& folder) {
  const fs::path file = folder / std::string(kIdFile);
  {
    // A UUID with white space around it is short; anything longer is no id.
    std::ifstream in(file, std::ios::binary);
    std::string text(4096, '\0');
    if (in) {
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (in.gcount() < 4096) {
        auto trimmed = trim(text);
        if (is_uuid(trimmed)) return std::string(trimmed);
      }
    }
  }
  std::string id = korvelith_core::uuid_v4();
  // A failed write is only logged and the id is still returned, so this run works. With nothing
  // stored, the next start makes a different id.
  auto written = korvelith_core::atomic_file::write(file, id + "\n");
  if (!written) {
    const auto& e = written.error();
    std::string why = e.error ? std::error_code(e.error, std::system_category()).message() : e.message;
    korvelith_core::log::line("korvelithd", "warning: could not persist daemon id to " +
                                                korvelith_core::utf8::lossy(file.native()) + ": " + why);
  }
  return id;
}

}  // namespace korvelithd::identity
