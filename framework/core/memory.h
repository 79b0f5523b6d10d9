// The framework's memory: every allocation, containers and strings included,
// goes through alignedMalloc and alignedFree, which forward to the installed
// GlobalCallbacks. alignedMalloc reports failure by a null result; the
// helpers below turn that into std::bad_alloc, so no framework code ever
// uses a null block.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vantorel {

// The installed GlobalCallbacks' memoryAlloc and memoryFree, read at each
// call. Null when the allocation fails.
void* alignedMalloc(size_t size, size_t alignment);
void alignedFree(void* pointer);

// alignedMalloc that throws std::bad_alloc instead of returning null.
void* alignedAllocate(size_t size, size_t alignment);

inline constexpr size_t kFrameworkAlignment = 16;

template <typename T, size_t Alignment = kFrameworkAlignment>
class aligned_allocator {
public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = aligned_allocator<U, Alignment>;
    };

    aligned_allocator() noexcept = default;
    template <typename U>
    aligned_allocator(const aligned_allocator<U, Alignment>&) noexcept {}

    T* allocate(size_t count) {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(alignedAllocate(count * sizeof(T), Alignment));
    }
    void deallocate(T* pointer, size_t) noexcept { alignedFree(pointer); }

    template <typename U>
    bool operator==(const aligned_allocator<U, Alignment>&) const noexcept {
        return true;
    }
};

// Destroys an object made with alignedNew: its (virtual) destructor, then
// alignedFree.
template <typename T>
struct deleter {
    deleter() noexcept = default;
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    deleter(const deleter<U>&) noexcept {}
    void operator()(T* object) const noexcept {
        if (object == nullptr) return;
        object->~T();
        alignedFree(const_cast<std::remove_const_t<T>*>(object));
    }
};

template <typename T>
using UniquePtr = std::unique_ptr<T, deleter<T>>;

// Constructs a T in a block from the framework allocator (alignment 16, or
// T's own when larger); the block is freed again when the constructor throws.
template <typename T, typename... Args>
UniquePtr<T> alignedNew(Args&&... args) {
    constexpr size_t alignment = alignof(T) > kFrameworkAlignment ? alignof(T) : kFrameworkAlignment;
    void* block = alignedAllocate(sizeof(T), alignment);
    try {
        return UniquePtr<T>(new (block) T(std::forward<Args>(args)...));
    } catch (...) {
        alignedFree(block);
        throw;
    }
}

// Lets allocate_shared construct a class whose constructors are not public:
// the class befriends make_constructible of itself.
template <typename T>
class make_constructible : public T {
public:
    template <typename... Args>
    explicit make_constructible(Args&&... args) : T(std::forward<Args>(args)...) {}
};

// A shared object made in one block with its control block, from the
// framework allocator.
template <typename T, typename... Args>
std::shared_ptr<T> allocateShared(Args&&... args) {
    return std::allocate_shared<T>(aligned_allocator<T>(), std::forward<Args>(args)...);
}

using string = std::basic_string<char, std::char_traits<char>, aligned_allocator<char>>;
using u16string = std::basic_string<char16_t, std::char_traits<char16_t>, aligned_allocator<char16_t>>;
using istringstream = std::basic_istringstream<char, std::char_traits<char>, aligned_allocator<char>>;
using ostringstream = std::basic_ostringstream<char, std::char_traits<char>, aligned_allocator<char>>;
using stringstream = std::basic_stringstream<char, std::char_traits<char>, aligned_allocator<char>>;

template <typename T>
using vector = std::vector<T, aligned_allocator<T>>;
template <typename T>
using deque = std::deque<T, aligned_allocator<T>>;
template <typename K, typename V, typename Less = std::less<K>>
using map = std::map<K, V, Less, aligned_allocator<std::pair<const K, V>>>;

} // namespace Vantorel
