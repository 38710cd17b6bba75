// A fuzz input read front to back as a script: single bytes that choose a step, and pieces that
// the step uses. Past the end: zeros and empty pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tonebridge::fuzz {

class TInput {
 public:
  TInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ == size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The next `n` bytes, or what is left of them.
  std::string_view Take(size_t n) {
    n = std::min(n, size_ - at_);
    const std::string_view piece(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return piece;
  }
  std::vector<uint8_t> TakeBytes(size_t n) {
    const std::string_view piece = Take(n);
    return {piece.begin(), piece.end()};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace tonebridge::fuzz
