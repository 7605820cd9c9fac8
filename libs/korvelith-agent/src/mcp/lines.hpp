#pragma once

// Splits a tool server's output into lines with a bound on each, so reading goes on with
// the memory held never above the bound. A longer line is either dropped up to its line
// feed (reported as one overlong piece) or, when cutting, kept up to the bound with the
// number of bytes cut after it.

#include <algorithm>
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
    std::string line;     // without its line feed and a carriage return before it
    std::size_t cut = 0;  // when cutting: the bytes of the line after `line`
  };
  enum class Overlong { Drop, Cut };

  explicit LineSplitter(std::size_t max_bytes, Overlong overlong = Overlong::Drop)
      : max_(max_bytes), cut_long_(overlong == Overlong::Cut) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      const std::string_view part = bytes.substr(0, lf);
      if (cut_long_) {
        const std::size_t kept = std::min(part.size(), max_ - buf_.size());
        buf_.append(part.substr(0, kept));
        if (kept < part.size()) {
          cut_ += part.size() - kept;
          cut_cr_ = part.back() == '\r';
        }
      } else if (!dropping_) {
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
    if (dropping_ || !buf_.empty() || cut_ > 0) complete();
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
    std::size_t cut = std::exchange(cut_, 0);
    if (cut > 0) {
      // The carriage return before the line feed is no part of the line, cut or not.
      if (std::exchange(cut_cr_, false)) --cut;
    } else if (!buf_.empty() && buf_.back() == '\r') {
      buf_.pop_back();
    }
    ready_.push_back({false, std::move(buf_), cut});
    buf_.clear();
  }

  std::size_t max_;
  bool cut_long_;
  std::string buf_;  // the line read so far
  std::size_t cut_ = 0;  // bytes of the current line past the bound
  bool cut_cr_ = false;  // the last of them is a carriage return
  bool dropping_ = false;
  std::deque<Piece> ready_;
};

}  // namespace korvelith_agent::mcp::detail
