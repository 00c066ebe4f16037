#pragma once
// A first-in first-out list of pending requests that keeps its storage: the soft device queues and
// takes requests every few milliseconds, and a std::deque gives back and asks again for a block of
// storage as its contents move along, an allocation every few dozen requests on the audio paths.
// This ring grows (doubling) only when more requests wait at once than ever before, and otherwise
// reuses the slots it has. Not thread-safe: each list is guarded by its owner's lock.
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace zelto::common {

template <typename T>
class RequestQueue {
 public:
  // Room for this many waiting requests from the start, so that a call never grows it.
  static constexpr std::size_t kInitialSlots = 64;

  RequestQueue() : slots_(kInitialSlots) {}

  template <typename Q, typename V>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iterator() = default;
    Iterator(Q* queue, std::size_t index) : queue_(queue), index_(index) {}
    // An iterator converts to its const form.
    operator Iterator<const RequestQueue, const T>() const { return {queue_, index_}; }

    reference operator*() const { return queue_->at(index_); }
    pointer operator->() const { return &queue_->at(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    std::size_t index() const { return index_; }

   private:
    Q* queue_ = nullptr;
    std::size_t index_ = 0;  // from the front
  };
  using iterator = Iterator<RequestQueue, T>;
  using const_iterator = Iterator<const RequestQueue, const T>;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The slots it holds now: the most requests it can take without growing.
  std::size_t capacity() const { return slots_.size(); }

  // The request `index` places behind the front.
  T& operator[](std::size_t index) { return at(index); }
  const T& operator[](std::size_t index) const { return at(index); }
  T& front() { return at(0); }
  const T& front() const { return at(0); }
  T& back() { return at(count_ - 1); }
  const T& back() const { return at(count_ - 1); }

  void push_back(const T& value) {
    if (count_ == slots_.size()) grow();
    slots_[slot(count_)] = value;
    ++count_;
  }
  void pop_front() {
    slots_[head_] = T{};
    head_ = slot(1);
    --count_;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }
  // Removes one request from anywhere in the list; the ones behind it move up, in order. Returns
  // the position of the request that followed it.
  iterator erase(const_iterator position) {
    const std::size_t index = position.index();
    for (std::size_t i = index; i + 1 < count_; ++i) at(i) = std::move(at(i + 1));
    at(count_ - 1) = T{};
    --count_;
    return iterator(this, index);
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, count_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }

 private:
  T& at(std::size_t index) { return slots_[slot(index)]; }
  const T& at(std::size_t index) const { return slots_[slot(index)]; }
  std::size_t slot(std::size_t index) const { return (head_ + index) % slots_.size(); }

  void grow() {
    std::vector<T> larger(slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(at(i));
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace zelto::common
