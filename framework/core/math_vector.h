// The vector values of inputs and outputs: 2, 3 or 4 components of float or
// 32-bit int, laid out as the engine takes them (4 bytes each, nothing in
// between).
#pragma once

#include <cstddef>

namespace Vantorel::Math {

template <typename T>
struct Vector2 {
    T x{}, y{};
};

template <typename T>
struct Vector3 {
    T x{}, y{}, z{};
};

template <typename T>
struct Vector4 {
    T x{}, y{}, z{}, w{};
};

static_assert(sizeof(Vector4<float>) == 16 && sizeof(Vector3<int>) == 12 && sizeof(Vector2<float>) == 8);

} // namespace Vantorel::Math

namespace Vantorel {

// The scalar or vector value types of numerical inputs, seen as arrays of
// components.
template <typename T>
struct ValueTraits {
    using Component = T;
    static constexpr size_t count = 1;
    static Component* components(T& value) { return &value; }
    static const Component* components(const T& value) { return &value; }
};

template <typename C, size_t N>
struct VectorTraits {
    using Component = C;
    static constexpr size_t count = N;
    template <typename V>
    static Component* components(V& value) {
        return &value.x;
    }
    template <typename V>
    static const Component* components(const V& value) {
        return &value.x;
    }
};

template <typename C>
struct ValueTraits<Math::Vector2<C>> : VectorTraits<C, 2> {};
template <typename C>
struct ValueTraits<Math::Vector3<C>> : VectorTraits<C, 3> {};
template <typename C>
struct ValueTraits<Math::Vector4<C>> : VectorTraits<C, 4> {};

} // namespace Vantorel
