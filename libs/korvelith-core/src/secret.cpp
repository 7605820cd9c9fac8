/*
 * Keeps secret text in a string whose bytes are overwritten with zeros before the storage is
 * released or reused. Destruction, both assignments and the source of a move all go through
 * clear(), which wipes the buffer.
 */
#include "korvelith_core/secret.hpp"

#include <sodium.h>

namespace korvelith_core {

void secure_zero(void* data, size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void secure_zero(std::string& text) {
  // Zero the whole capacity: a shrunk string may still hold old bytes past size().
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

SecretString::SecretString(std::string_view text) : text_(text) {}
SecretString::SecretString(std::string&& text) : text_(std::move(text)) {}
SecretString::SecretString(const SecretString& other) : text_(other.text_) {}
// Copies and then wipes the source, since moving a std::string can leave short text behind in the
// source's inline buffer.
SecretString::SecretString(SecretString&& other) noexcept : text_(other.text_) { other.clear(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    clear();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = other.text_;
    other.clear();
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() { secure_zero(text_); }

// sodium_memcmp takes one length for both buffers, so sizes must match first; its running time
// does not depend on where the bytes differ.
bool operator==(const SecretString& a, const SecretString& b) {
  return a.text_.size() == b.text_.size() &&
         sodium_memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0;
}

}  // namespace korvelith_core
