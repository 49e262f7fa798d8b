// An array of trivially copyable values whose memory comes from malloc and grows by realloc.
// For a large block the C library grows it by moving pages, not by copying bytes into a new
// block beside the old: an index of millions of chunks that grows as packs are added never
// holds its old and its new array at once, which a std::vector's growth would.
//
// Not safe to share between threads while it changes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace tarn::backup {

template <class T>
class ReallocArray {
  static_assert(std::is_trivially_copyable_v<T>, "moved by realloc, byte for byte");

 public:
  ReallocArray() = default;
  ReallocArray(ReallocArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ReallocArray& operator=(ReallocArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~ReallocArray() { std::free(data_); }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(data_, n * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) reserve(capacity_ == 0 ? 16 : capacity_ * 2);
    std::memcpy(static_cast<void*>(data_ + size_), &value, sizeof(T));
    ++size_;
  }
  // Keeps the first n values (n no more than held).
  void shrink_size(size_t n) { size_ = n < size_ ? n : size_; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Removes the values `drop` takes, keeping the order of the rest.
template <class T, class Pred>
void EraseIf(ReallocArray<T>& array, Pred drop) {
  T* kept = array.begin();
  for (T* it = array.begin(); it != array.end(); ++it) {
    if (!drop(*it)) *kept++ = *it;
  }
  array.shrink_size(static_cast<size_t>(kept - array.begin()));
}

}  // namespace tarn::backup
