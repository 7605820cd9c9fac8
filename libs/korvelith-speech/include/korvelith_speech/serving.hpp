#pragma once

// The requests a speech server is answering now, from any caller (the app's own dictation
// and reading aloud as much as the daemon's), so that a stop asked for everything can leave
// a busy one running.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace korvelith_speech {

class Serving {
 public:
  // One request counted until it is dropped.
  class Mark {
   public:
    Mark() = default;
    explicit Mark(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
    Mark(Mark&& o) noexcept : count_(std::move(o.count_)) {}
    Mark& operator=(Mark&& o) noexcept {
      if (this != &o) {
        if (count_) --*count_;
        count_ = std::move(o.count_);
      }
      return *this;
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() {
      if (count_) --*count_;
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  Mark mark() const { return Mark(count_); }
  std::size_t count() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace korvelith_speech
