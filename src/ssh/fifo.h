#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vorn::ssh {

// A first-in first-out list for the short queues every channel carries. Unlike
// std::deque, which allocates over half a kilobyte as soon as it exists, it holds no
// memory until something is queued, which matters with thousands of idle channels.
// Taken items are compacted away once they are the larger part.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_].value; }
  const T& front() const { return items_[head_].value; }
  T& back() { return items_.back().value; }
  const T& back() const { return items_.back().value; }

  void push_back(T item) {
    if (head_ > 0 && head_ * 2 >= items_.size()) Compact();
    items_.push_back(Slot{std::move(item)});
  }
  void pop_front() {
    items_[head_].value = T();
    if (++head_ == items_.size()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

  // Calls fn on every queued item, oldest first.
  template <class F>
  void ForEach(F fn) {
    for (std::size_t i = head_; i < items_.size(); ++i) fn(items_[i].value);
  }

 private:
  void Compact() {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  struct Slot {
    T value;  // a wrapper, so that bool items stay addressable (no vector<bool>)
  };
  std::vector<Slot> items_;
  std::size_t head_ = 0;
};

}  // namespace vorn::ssh
