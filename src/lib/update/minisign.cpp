/*
 * Reads minisign public keys and signatures and checks a file against them with libsodium. Both
 * parsers take the text as it is or wrapped in base64, and insist on an exact number of lines and
 * decoded bytes before copying anything. verify_file then checks two signatures: one over the
 * file's hash, and one over the first signature joined with the trusted comment. What
 * trusted_field reads from that comment is proven only after verify_file has succeeded for the
 * same signature.
 */
#include "korvelith_lib/update/minisign.hpp"

#include "korvelith_core/base64.hpp"
#include "korvelith_core/fsguard.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvelith_lib::update::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so the stored comment starts right after it.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The file's text: as given, or unwrapped from base64.
std::expected<std::string, std::string> unwrap(std::string_view text, std::string_view what) {
  // Surrounding white space goes first, so a final newline does not reach the base64 decoder.
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = korvelith_core::base64::decode(text);
  if (!decoded || !std::string_view(*decoded).starts_with(kUntrusted))
    return std::unexpected("The " + std::string(what) + " is not in minisign's format.");
  return *decoded;
}

// The lines are views into text, which must outlive them. A carriage return at a line's end is
// dropped, and so are blank lines at the end of the text: "a\r\nb\n\n" gives "a" and "b". Blank
// lines in between are kept and count towards the totals the parsers check.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Copies N bytes without looking at the size, so callers check the decoded length first.
  std::memcpy(out.data(), bytes.data(), N);
}

bool sodium_ready() {
  // Runs once, on first use. sodium_init returns 0 or 1 (already initialised) when it works and -1
  // when it fails.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  constexpr std::string_view bad = "The update key is not in minisign's format.";
  auto file = unwrap(text, "update key");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2) return std::unexpected(std::string(bad));
  auto bytes = korvelith_core::base64::decode(trim(lines[1]));
  // The 42 bytes are a two-byte algorithm tag, an eight-byte key id and the 32-byte Ed25519 key,
  // hence the offsets 2 and 10 below.
  if (!bytes || bytes->size() != 2 + 8 + 32 || !std::string_view(*bytes).starts_with("Ed"))
    return std::unexpected(std::string(bad));
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  constexpr std::string_view bad = "The update's signature is not in minisign's format.";
  auto file = unwrap(text, "update's signature");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) return std::unexpected(std::string(bad));
  auto sig = korvelith_core::base64::decode(trim(lines[1]));
  if (!sig || sig->size() != 2 + 8 + 64) return std::unexpected(std::string(bad));
  // "Ed" signs the file's raw bytes and "ED" its hash. verify_file computes only the hash, so it
  // could not check the legacy form.
  if (std::string_view(*sig).starts_with("Ed"))
    return std::unexpected(std::string("The update is signed in minisign's legacy form, which is not accepted."));
  if (!std::string_view(*sig).starts_with("ED")) return std::unexpected(std::string(bad));
  auto global = korvelith_core::base64::decode(trim(lines[3]));
  if (!global || global->size() != 64) return std::unexpected(std::string(bad));
  Signature out;
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  // Kept without trimming, because the global signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global);
  return out;
}

// Finds "name:value" among fields split at spaces or tabs: in "timestamp:17 version:1.2.0" the
// name "version" gives "1.2.0". A field with an empty value is passed over. A name given twice
// yields nothing, even if both values agree, so there is no choice between them.
std::optional<std::string> trusted_field(const Signature& signature, std::string_view name) {
  std::optional<std::string> found;
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(" \t");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (field.size() <= name.size() + 1 || !field.starts_with(name) || field[name.size()] != ':') continue;
    if (found) return std::nullopt;
    found = std::string(field.substr(name.size() + 1));
  }
  return found;
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file) {
  if (!sodium_ready()) return std::unexpected(std::string("The signature check could not start."));
  // Comparing the ids gives a clearer message for a different key; the signature checks below are
  // what decide.
  if (signature.key_id != key.key_id)
    return std::unexpected(std::string("The update is not signed with this build's update key."));

  auto opened = korvelith_core::fsguard::open_regular(file);
  if (!opened) return std::unexpected("The update could not be read: " + korvelith_core::fsguard::io_text(opened.error()));
  crypto_generichash_state state;
  // A null key of length 0 selects plain, unkeyed BLAKE2b with its longest output, 64 bytes.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Hashing in pieces of 64 KiB keeps memory use the same whatever the size of the package.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(opened->fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected("The update could not be read: " +
                             korvelith_core::fsguard::errno_text(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return std::unexpected(std::string("The update's signature does not match its contents."));

  // The global signature covers the 64 signature bytes followed by the comment, so a comment of 20
  // bytes makes a message of 84. This ties the comment to this one signature: a comment taken from
  // another does not pass.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("The update's signed comment does not match its signature."));
  return {};
}

}  // namespace korvelith_lib::update::minisign
