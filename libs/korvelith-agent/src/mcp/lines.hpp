#pragma once

// Splits a tool server's output into lines with a bound on each: a line longer than the
// bound is dropped up to its line feed (reported as one Overlong piece), so reading goes
// on with the memory held never above the bound.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace korvelith_agent::mcp::detail {

class LineSplitter {
 public:
  struct Piece {
    bool overlong = false;
    std::string line;  // without its line feed and a carriage return before it
  };

  explicit LineSplitter(std::size_t max_bytes) : max_(max_bytes) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      const std::string_view part = bytes.substr(0, lf);
      if (!dropping_) {
        if (part.size() > max_ - buf_.size()) {
          dropping_ = true;
          std::string().swap(buf_);
        } else {
          buf_.append(part);
        }
      }
      if (lf == std::string_view::npos) return;
      complete();
      bytes.remove_prefix(lf + 1);
    }
  }

  // The stream ended: a last line without a line feed still counts.
  void finish() {
    if (dropping_ || !buf_.empty()) complete();
  }

  bool empty() const { return ready_.empty(); }
  Piece pop() {
    Piece p = std::move(ready_.front());
    ready_.pop_front();
    return p;
  }

 private:
  void complete() {
    if (dropping_) {
      ready_.push_back({true, {}});
      dropping_ = false;
      return;
    }
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    ready_.push_back({false, std::move(buf_)});
    buf_.clear();
  }

  std::size_t max_;
  std::string buf_;  // the line read so far
  bool dropping_ = false;
  std::deque<Piece> ready_;
};

}  // namespace korvelith_agent::mcp::detail
