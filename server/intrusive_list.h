#pragma once

// A doubly linked list threaded through its elements: each element holds one ListLink per list
// it can be on, so linking and unlinking allocate nothing and take constant time. The list does
// not own its elements; an element must be unlinked before it is destroyed or reused. Not
// thread-safe: one thread owns the list and its elements' links.

namespace server {

template <typename T>
struct ListLink {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <typename T, ListLink<T> T::*Link>
class IntrusiveList {
 public:
  [[nodiscard]] bool isEmpty() const { return head_ == nullptr; }
  [[nodiscard]] T* front() const { return head_; }
  [[nodiscard]] T* back() const { return tail_; }

  // Appends `x`; does nothing when it is on the list already.
  void pushBack(T& x) {
    ListLink<T>& l = x.*Link;
    if (l.linked) return;
    l = {tail_, nullptr, true};
    if (tail_ != nullptr) {
      (tail_->*Link).next = &x;
    } else {
      head_ = &x;
    }
    tail_ = &x;
  }

  // Takes `x` off; does nothing when it is not on the list.
  void remove(T& x) {
    ListLink<T>& l = x.*Link;
    if (!l.linked) return;
    if (l.prev != nullptr) {
      (l.prev->*Link).next = l.next;
    } else {
      head_ = l.next;
    }
    if (l.next != nullptr) {
      (l.next->*Link).prev = l.prev;
    } else {
      tail_ = l.prev;
    }
    l = {};
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace server
