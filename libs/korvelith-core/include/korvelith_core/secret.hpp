#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvelith_core {

// A string holding a secret (a token, a key). Its bytes are overwritten with zeros when
// it is destroyed, reassigned or moved from. It is never formatted or logged implicitly:
// reach the text only through view().
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  explicit SecretString(std::string&& text);
  explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  void clear();
  // All the memory the text occupies, its unused capacity included: what a wipe must
  // cover (for tests that check one did).
  std::span<const char> storage() const { return {text_.data(), text_.capacity()}; }

  friend bool operator==(const SecretString& a, const SecretString& b);

 private:
  std::string text_;
};

// Overwrites a buffer with zeros in a way the compiler cannot elide.
void secure_zero(void* data, size_t size);
void secure_zero(std::string& text);

}  // namespace korvelith_core
