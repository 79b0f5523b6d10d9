/*
 * Packs shader code and its entry-point name into one allocated block: the size is checked first,
 * then head, code and name are copied back to back.
 */
#include "render/shaders/shader_blob.h"

#include <cstring>
#include <limits>

namespace korvalith::render {

std::optional<uint64_t> shaderBlobSize(uint64_t codeSize, uint64_t entryPointLength) {
    constexpr uint64_t framing = sizeof(QVRShaderBlob) + 1;
    // The first test keeps codeSize within 32 bits, so the subtraction in the second cannot wrap.
    if (codeSize > std::numeric_limits<uint32_t>::max() ||
        entryPointLength > std::numeric_limits<uint64_t>::max() - framing - codeSize)
        return std::nullopt;
    // 8 bytes of code and the name "main" give 8 + 4 + 17 = 29.
    return codeSize + entryPointLength + framing;
}

bool writeShaderBlob(const QVRAllocator& allocator, std::span<const uint8_t> code, const char* entryPoint,
                     QVRBlob& out) {
    const uint64_t nameLength = std::strlen(entryPoint);
    const std::optional<uint64_t> size = shaderBlobSize(code.size(), nameLength);
    if (!size || !allocator.alloc)
        return false;
    auto* bytes = static_cast<uint8_t*>(allocator.alloc(allocator.userData, *size, 16));
    if (!bytes)
        return false;
    // The cast loses nothing, as shaderBlobSize has refused larger codes.
    const QVRShaderBlob head = {QVRShaderBlobTag, QVRShaderBlobVersion, 0, static_cast<uint32_t>(code.size())};
    std::memcpy(bytes, &head, sizeof head);
    // An empty span's data may be null, which memcpy must not get even for zero bytes.
    if (!code.empty())
        std::memcpy(bytes + sizeof head, code.data(), code.size());
    std::memcpy(bytes + sizeof head + code.size(), entryPoint, nameLength + 1);
    out.size = *size;
    out.data = bytes;
    return true;
}

} // namespace korvalith::render
