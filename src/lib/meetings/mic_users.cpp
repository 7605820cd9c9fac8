/*
 * Turns the native layer's JSON list of microphone users into MicUser records in a fixed order.
 * The text is first made valid UTF-8, then decoded and sorted; missing text and a failed decode
 * both come back as an error string.
 */
#include "korvelith_core/decode.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/meetings/meetings.hpp"

#include <algorithm>

namespace korvelith_core::decode {
template <>
struct Record<korvelith_lib::meetings::MicUser> {
  using U = korvelith_lib::meetings::MicUser;
  static constexpr std::string_view expecting = "struct MicUser";
  static constexpr auto fields = std::tuple{required("pid", &U::pid), required("bundle_id", &U::bundle_id),
                                            required("name", &U::name), required("is_app", &U::is_app)};
};
}  // namespace korvelith_core::decode

namespace korvelith_lib::meetings {

namespace ffi {
// Invalid bytes are replaced, not refused, so a badly encoded process name does not by itself fail
// the decode. No text stays no text.
std::optional<std::string> take(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return korvelith_core::utf8::lossy(*text);
}
}  // namespace ffi

std::expected<std::vector<MicUser>, std::string> parse_mic_users(std::string_view text) {
  auto users = korvelith_core::decode::from_bytes<std::vector<MicUser>>(text);
  if (!users) return std::unexpected(users.error().text());
  // Processes of one application stand together, and the list reads the same from one
  // poll to the next while nothing changes.
  std::stable_sort(users->begin(), users->end(), [](const MicUser& a, const MicUser& b) {
    // Pid decides only within one bundle_id: (b, 2), (a, 9), (a, 3) becomes (a, 3), (a, 9), (b,
    // 2). The watcher compares whole lists, so without this a mere reordering would count as a
    // change.
    if (a.bundle_id != b.bundle_id) return a.bundle_id < b.bundle_id;
    return a.pid < b.pid;
  });
  return std::move(*users);
}

std::expected<std::vector<MicUser>, std::string> read_mic_users() {
  auto text = ffi::take(korvelith_native::meetings::mic_users_json());
  if (!text) return std::unexpected(std::string("could not read the audio process list"));
  return parse_mic_users(*text);
}

}  // namespace korvelith_lib::meetings
