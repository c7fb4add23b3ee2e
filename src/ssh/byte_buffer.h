#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vorn::ssh {

// A growable byte queue without zero-filling on growth: bytes are appended at the
// back and consumed from the front. Used for socket buffers and channel data, where
// clearing memory that is about to be overwritten would cost a pass over every byte.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  std::uint8_t* Data() { return data_.get() + begin_; }
  const std::uint8_t* Data() const { return data_.get() + begin_; }
  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  std::span<const std::uint8_t> View() const { return {Data(), Size()}; }

  // Makes room for `n` more bytes and returns where they go; they count as
  // content at once (write them before the next call).
  std::uint8_t* Append(std::size_t n) {
    Reserve(n);
    std::uint8_t* p = data_.get() + end_;
    end_ += n;
    return p;
  }
  void Append(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(Append(bytes.size()), bytes.data(), bytes.size());
  }
  // Drops the last `n` bytes (undo of a speculative Append).
  void Truncate(std::size_t n) { end_ -= n; }

  // Free space at the back without moving content, for reading straight into it.
  std::span<std::uint8_t> Spare(std::size_t atLeast) {
    Reserve(atLeast);
    return {data_.get() + end_, cap_ - end_};
  }
  void Commit(std::size_t n) { end_ += n; }

  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void Clear() { begin_ = end_ = 0; }
  // Gives the memory back (for idle channels).
  void Release() {
    data_.reset();
    begin_ = end_ = cap_ = 0;
  }
  std::size_t Capacity() const { return cap_; }
  void Swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(cap_, other.cap_);
  }

 private:
  void Reserve(std::size_t n) {
    if (cap_ - end_ >= n) return;
    const std::size_t size = Size();
    if (cap_ - size >= n) {
      // Enough room once the content moves to the front.
      std::memmove(data_.get(), data_.get() + begin_, size);
      begin_ = 0;
      end_ = size;
      return;
    }
    std::size_t cap = cap_ == 0 ? 4096 : cap_;
    while (cap - size < n) cap *= 2;
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[cap]);
    if (size > 0) std::memcpy(fresh.get(), data_.get() + begin_, size);
    data_ = std::move(fresh);
    begin_ = 0;
    end_ = size;
    cap_ = cap;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace vorn::ssh
