/*
 * Packs typed uniform values into plain 32-bit words and checks a whole draw description before
 * any graphics call is made. The four typed builders share one template and differ only in how a
 * lane becomes a word. They don't reject bad lane counts; describeFault reports those later.
 * uniformBlockBytes relies on the offset and lane limits that describeFault enforces, so the check
 * belongs before it.
 */
#include "tests/support/gpu_harness/fragment_program.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::testing::gpu {

namespace {

// Keeps the true lane count even when it doesn't fit: five lanes give lanes = 5 with only the
// first four copied, so the copy stays inside `words` and describeFault can still name the
// mistake.
template <typename T, typename Word>
UniformValue makeUniform(std::string name, uint32_t blockOffset, UniformClass valueClass, std::span<const T> lanes,
                         Word toWord) {
    UniformValue value;
    value.name = std::move(name);
    value.blockOffset = blockOffset;
    value.valueClass = valueClass;
    value.lanes = static_cast<uint32_t>(lanes.size());
    for (size_t lane = 0; lane < lanes.size() && lane < value.words.size(); ++lane)
        value.words[lane] = toWord(lanes[lane]);
    return value;
}

// Only the array that matches the format is measured; the other one is ignored. The sides are
// checked first, which holds the product to 4096 x 4096 x 4 = 67108864 elements. A 2 x 3 texture
// needs 24.
std::string textureFault(const TextureInput& texture, size_t index) {
    const std::string which = "texture " + std::to_string(index);
    if (texture.width == 0 || texture.height == 0 || texture.width > kMaxDrawSide || texture.height > kMaxDrawSide)
        return which + " has a side of 0 or above " + std::to_string(kMaxDrawSide);
    const size_t elements = size_t{texture.width} * texture.height * 4;
    const size_t given = texture.format == TexelFormat::Rgba32Float ? texture.floats.size() : texture.bytes.size();
    if (given != elements)
        return which + " holds " + std::to_string(given) + " elements, not " + std::to_string(elements);
    return {};
}

} // namespace

UniformValue floatUniform(std::string name, uint32_t blockOffset, std::span<const float> lanes) {
    // Copies the bits and doesn't convert the number: 1.0f becomes 0x3F800000, not 1.
    return makeUniform(std::move(name), blockOffset, UniformClass::Float, lanes,
                       [](float lane) { return std::bit_cast<uint32_t>(lane); });
}

UniformValue uintUniform(std::string name, uint32_t blockOffset, std::span<const uint32_t> lanes) {
    return makeUniform(std::move(name), blockOffset, UniformClass::Uint, lanes, [](uint32_t lane) { return lane; });
}

UniformValue intUniform(std::string name, uint32_t blockOffset, std::span<const int32_t> lanes) {
    // Negative lanes wrap to two's complement, so -1 is stored as 0xFFFFFFFF.
    return makeUniform(std::move(name), blockOffset, UniformClass::Int, lanes,
                       [](int32_t lane) { return static_cast<uint32_t>(lane); });
}

UniformValue boolUniform(std::string name, uint32_t blockOffset, std::span<const bool> lanes) {
    return makeUniform(std::move(name), blockOffset, UniformClass::Bool, lanes,
                       [](bool lane) { return lane ? 1u : 0u; });
}

// Returns the first fault found, in the order target, uniforms, block size, textures.
std::string describeFault(const FragmentProgram& program, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxDrawSide || height > kMaxDrawSide)
        return "the target has a side of 0 or above " + std::to_string(kMaxDrawSide);
    for (const UniformValue& uniform : program.uniforms) {
        if (uniform.lanes < 1 || uniform.lanes > 4)
            return "uniform \"" + uniform.name + "\" has " + std::to_string(uniform.lanes) + " lanes";
        // An enum class can hold a number that none of its enumerators has, so the range is
        // checked on the raw value.
        const auto valueClass = static_cast<uint8_t>(uniform.valueClass);
        if (valueClass < 1 || valueClass > 4)
            return "uniform \"" + uniform.name + "\" has class " + std::to_string(valueClass);
        // Words are four bytes, so offsets step by four. The upper bound also keeps offset plus
        // lane bytes far from wrapping in uniformBlockBytes.
        if (uniform.blockOffset % 4 != 0 || uniform.blockOffset > (1u << 16))
            return "uniform \"" + uniform.name + "\" has block offset " + std::to_string(uniform.blockOffset);
    }
    if (program.uniformBlockSize > (1u << 16)) return "the uniform block is larger than 64 KiB";
    for (size_t index = 0; index < program.textures.size(); ++index) {
        std::string fault = textureFault(program.textures[index], index);
        if (!fault.empty()) return fault;
    }
    return {};
}

// The block grows to the end of its furthest uniform and is then rounded up to a multiple of 16.
// Three lanes at offset 16 end at byte 28, which gives 32; a program without uniforms or a set
// size gets 16.
uint32_t uniformBlockBytes(const FragmentProgram& program) {
    uint32_t bytes = std::max(program.uniformBlockSize, 16u);
    for (const UniformValue& uniform : program.uniforms)
        bytes = std::max(bytes, uniform.blockOffset + 4 * uniform.lanes);
    return (bytes + 15) & ~15u;
}

} // namespace korvalith::testing::gpu
