// A vector of trivially copyable values whose first N elements live inside
// the object itself; only a list longer than N takes heap memory. Node
// input lists and fix-up lists are mostly one to three entries long, so a
// link allocates nothing for most of them and the entries sit next to the
// record that owns them instead of somewhere on the heap.
//
// data_ points at the inline elements or at the heap array, so the object
// is not trivially relocatable: copy and move rebind it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace korvalith::linker {

template <typename T, uint32_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    static_assert(N > 0);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVector() = default;
    InlineVector(std::initializer_list<T> values) { append(values.begin(), values.size()); }
    explicit InlineVector(std::span<const T> values) { append(values.data(), values.size()); }
    InlineVector(const InlineVector& other) { append(other.data_, other.size_); }
    InlineVector(InlineVector&& other) noexcept { take(other); }
    InlineVector& operator=(const InlineVector& other) {
        if (this != &other) assign(std::span<const T>(other.data_, other.size_));
        return *this;
    }
    InlineVector& operator=(InlineVector&& other) noexcept {
        if (this != &other) {
            freeHeap();
            take(other);
        }
        return *this;
    }
    ~InlineVector() { freeHeap(); }

    // Replaces the contents; `values` must not point into this vector.
    void assign(std::span<const T> values) {
        size_ = 0;
        append(values.data(), values.size());
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    bool isInline() const { return data_ == inline_; }

    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

    void push_back(const T& value) {
        if (size_ == capacity_) {
            // `value` may live in this vector: copy it before the move.
            const T copy = value;
            growTo(size_t(size_) + 1);
            data_[size_++] = copy;
            return;
        }
        data_[size_++] = value;
    }
    void pop_back() { --size_; }
    // Keeps the heap array, if any, for the next entries.
    void clear() { size_ = 0; }
    void reserve(size_t count) {
        if (count > capacity_) growTo(count);
    }

    // Removes every element `drop` returns true for, keeping the order of
    // the others; returns how many went.
    template <typename Predicate>
    size_t eraseIf(Predicate drop) {
        T* kept = std::remove_if(begin(), end(), drop);
        const size_t removed = size_t(end() - kept);
        size_ = uint32_t(kept - data_);
        return removed;
    }

    friend bool operator==(const InlineVector& a, const InlineVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void append(const T* values, size_t count) {
        if (count == 0) return;
        reserve(size_t(size_) + count);
        std::memcpy(static_cast<void*>(data_ + size_), values, count * sizeof(T));
        size_ += uint32_t(count);
    }

    // Capacity at least doubles, so pushes stay amortised constant.
    void growTo(size_t count) {
        if (count > UINT32_MAX / 2) throw std::length_error("an inline vector grew beyond 2^31 elements");
        const size_t capacity = std::max<size_t>(count, 2 * size_t(capacity_));
        T* heap = static_cast<T*>(::operator new(capacity * sizeof(T)));
        if (size_ != 0) std::memcpy(static_cast<void*>(heap), data_, size_t(size_) * sizeof(T));
        freeHeap();
        data_ = heap;
        capacity_ = uint32_t(capacity);
    }

    void freeHeap() {
        if (data_ != inline_) ::operator delete(data_);
        data_ = inline_;
        capacity_ = N;
    }

    // Leaves `other` empty and inline; a heap array changes hands.
    void take(InlineVector& other) {
        if (other.isInline()) {
            data_ = inline_;
            capacity_ = N;
            std::memcpy(static_cast<void*>(inline_), other.inline_, size_t(other.size_) * sizeof(T));
        } else {
            data_ = other.data_;
            capacity_ = other.capacity_;
        }
        size_ = other.size_;
        other.data_ = other.inline_;
        other.capacity_ = N;
        other.size_ = 0;
    }

    T* data_ = inline_;
    uint32_t size_ = 0;
    uint32_t capacity_ = N;
    T inline_[N];
};

} // namespace korvalith::linker
