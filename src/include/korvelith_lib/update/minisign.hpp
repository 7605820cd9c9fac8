#pragma once

// Minisign public keys and signatures, and checking a file against them. Only the
// prehashed form ("ED": Ed25519 over the file's BLAKE2b-512) is taken: it is what the
// signing tool makes by default and the only one whose check streams the file instead of
// holding it in memory. Both texts may come as the file's own text or wrapped in base64,
// as the build option and the update manifest carry them.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_lib::update::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};         // over the file's BLAKE2b-512
  std::string trusted_comment;                        // signed along with the signature
  std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The value of the trusted comment's field `name` ("name:value", fields parted by tabs or
// spaces as the signing tool writes them): none when the comment holds no such field or
// more than one. Trusted only once `verify_file` has held.
std::optional<std::string> trusted_field(const Signature& signature, std::string_view name);

// Checks the file's bytes and the trusted comment against `key`.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);

}  // namespace korvelith_lib::update::minisign
