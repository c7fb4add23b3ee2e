#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "ssh/fifo.h"

namespace vorn::ssh {

// Received channel data waiting for its reader. Bytes already queued never move, so
// a view handed out by Front() stays valid while more data arrives behind it; that
// lets a reader write straight from the queue to a socket without a copy.
class ChunkQueue {
 public:
  void Append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (chunks_.empty() || chunks_.back().end == chunks_.back().cap) {
        // Small chunks for interactive traffic, large ones once data comes in bulk.
        const std::size_t cap = bytes.size() >= kSmallChunk ? kLargeChunk : kSmallChunk;
        chunks_.push_back(Chunk{Take(cap), 0, 0, cap});
      }
      Chunk& tail = chunks_.back();
      const std::size_t n = std::min(bytes.size(), tail.cap - tail.end);
      std::memcpy(tail.data.get() + tail.end, bytes.data(), n);
      tail.end += n;
      size_ += n;
      bytes = bytes.subspan(n);
    }
  }

  // The oldest contiguous run of bytes (empty when nothing is queued).
  std::span<const std::uint8_t> Front() const {
    if (chunks_.empty()) return {};
    const Chunk& c = chunks_.front();
    return {c.data.get() + c.begin, c.end - c.begin};
  }

  void Consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      Chunk& c = chunks_.front();
      const std::size_t take = std::min(n, c.end - c.begin);
      c.begin += take;
      n -= take;
      if (c.begin == c.end) {
        Give(std::move(c.data), c.cap);
        chunks_.pop_front();
      }
    }
  }

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() {
    chunks_.ForEach([](Chunk& c) { Give(std::move(c.data), c.cap); });
    chunks_.clear();
    size_ = 0;
  }
  ~ChunkQueue() { Clear(); }

 private:
  static constexpr std::size_t kSmallChunk = 16 * 1024;
  static constexpr std::size_t kLargeChunk = 64 * 1024;
  // Chunks are recycled per thread: a bulk stream frees and takes one per 64 KiB,
  // and fresh heap memory costs a page fault per 4 KiB on first touch.
  using Memory = std::unique_ptr<std::uint8_t[]>;
  static std::vector<Memory>& Pool(std::size_t cap) {
    thread_local std::vector<Memory> small, large;
    return cap == kLargeChunk ? large : small;
  }
  static Memory Take(std::size_t cap) {
    auto& pool = Pool(cap);
    if (pool.empty()) return Memory(new std::uint8_t[cap]);
    Memory m = std::move(pool.back());
    pool.pop_back();
    return m;
  }
  static void Give(Memory m, std::size_t cap) {
    auto& pool = Pool(cap);
    if (m && pool.size() < 64) pool.push_back(std::move(m));
  }

  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t begin, end, cap;
  };
  Fifo<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace vorn::ssh
