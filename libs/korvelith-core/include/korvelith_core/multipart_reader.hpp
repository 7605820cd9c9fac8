#pragma once

// A multipart/form-data body read as it arrives: bytes are fed in pieces of any size and
// come out as the parts' heads and their content in pieces, so that a large file part
// never has to be held whole.
//
//   auto reader = http::MultipartReader::for_content_type(request_content_type);
//   if (!reader) return plain_400(http::kInvalidBoundary);
//   while (auto piece = next_piece_of_the_body())
//     for (auto& event : reader->feed(*piece).value()) ...   // Head, Data, End of part
//   reader->finish();                                        // the form must have ended

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_core::http {

// The refusal of a request that is not multipart/form-data with a boundary.
inline constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";

struct PartHead {
  std::optional<std::string> name;       // of Content-Disposition; none without one
  std::optional<std::string> file_name;  // its "filename"
  std::optional<std::string> content_type;
};

struct MultipartEvent {
  enum class Kind { Head, Data, PartEnd };
  Kind kind;
  PartHead head;      // Head
  std::string data;   // Data
};

class MultipartReader {
 public:
  // The boundary of a "multipart/form-data; boundary=…" content type; none for any other
  // type or a missing, empty or over-long boundary.
  static std::optional<MultipartReader> for_content_type(std::string_view content_type);
  explicit MultipartReader(std::string boundary);

  // The events that the bytes complete, in order. A fault of the framing (a boundary line
  // that does not end, a part's head without its end or larger than 16 KiB) is an error
  // describing it; once failed, every later call fails the same way.
  std::expected<std::vector<MultipartEvent>, std::string> feed(std::string_view bytes);
  // Whether the closing boundary has been read.
  bool ended() const { return state_ == State::Ended; }
  // After the last byte: an error unless the form was closed.
  std::expected<void, std::string> finish();

 private:
  enum class State { Preamble, BoundaryLine, Head, Content, Ended, Failed };
  std::expected<void, std::string> fail(std::string why);

  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;
  State state_ = State::Preamble;
  std::string error_;
};

// The text of a part in the charset its content type names (UTF-8 when none; US-ASCII
// and ISO-8859-1 are read too); none when the bytes are not text in that charset or the
// charset is another.
std::optional<std::string> part_text(const PartHead& head, std::string bytes);

}  // namespace korvelith_core::http
