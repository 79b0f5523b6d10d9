// The Vulkan-flavour shader record of a program node, as a linked engine
// binary holds it, turned into a draw of the test-only harness: the GLSL
// 450 text, its uniform block and its textures, fed as the Vulkan engine
// feeds the node. The block is laid out from the text's own declarations
// (std140: scalars on 4 bytes, pairs on 8, three and four lanes on 16), so
// a difference between the order the text declares its members in and the
// order the engine packs them in shows up as a different image. Values
// come from the record's tables: "g" members the sampled image's channel
// mask, "z" members its size (w, h, 1/w, 1/h), "useed" the seed, "u" member
// k the dynamic value block's words at uniform word k's slot.
#pragma once

#include "korvalith/engine_binary.h"
#include "linker/expected.h"
#include "tests/support/gpu_harness/fragment_program.h"
#include "tests/support/linked_binary_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvalith::testing {

// A program node's record in the binary: its text (from the version line,
// without the marker block) and its tables.
struct VulkanShaderRecord {
    std::string text;
    uint32_t uniformBlockSize = 0;
    bool usesSeed = false;
    std::vector<uint32_t> uniformWords;
    std::vector<uint32_t> textureWords;
};

// The record named by word 4 of an image program node's record; an error
// for anything else, a record that leaves the binary, or one without the
// Vulkan marker block.
inline linker::Expected<VulkanShaderRecord, std::string> vulkanShaderRecordOf(const LinkedBinary& binary,
                                                                              uint32_t node) {
    auto fault = [&](const std::string& what) {
        return linker::unexpected("node " + std::to_string(node) + ": " + what);
    };
    if (binary::kindPair(binary.kind(node)) != binary::FilterKind_PixelProgram) return fault("not a program node");
    const uint32_t at = binary.recordWord(node, 4);
    const std::vector<uint8_t> headBytes = binary.slice(at, sizeof(binary::DynamicShaderRecordHead));
    if (headBytes.size() != sizeof(binary::DynamicShaderRecordHead)) return fault("the record head leaves the binary");
    binary::DynamicShaderRecordHead head;
    std::memcpy(&head, headBytes.data(), sizeof head);
    if (head.uniformCount > 0xFFFF || head.textureCount > 16) return fault("implausible table counts");
    const uint64_t tablesAt = binary::dynamicShaderTablesAt(head.textLength);
    const uint64_t size = tablesAt + 4 * (uint64_t(head.uniformCount) + head.textureCount);
    const std::vector<uint8_t> bytes = binary.slice(at, size);
    if (bytes.size() != size) return fault("the record leaves the binary");
    binary::DynamicShaderVulkanBlock block;
    if (head.textLength < sizeof block) return fault("no Vulkan marker block");
    std::memcpy(&block, bytes.data() + sizeof head, sizeof block);
    if (block.marker != binary::kDynamicShaderMarker) return fault("no Vulkan marker block");
    if (block.textureCount != head.textureCount) return fault("the marker block's texture count differs");
    VulkanShaderRecord record;
    const char* text = reinterpret_cast<const char*>(bytes.data() + sizeof head + sizeof block);
    record.text.assign(text, strnlen(text, head.textLength - sizeof block));
    record.uniformBlockSize = block.uniformBlockSize;
    record.usesSeed = head.usesSeed != 0;
    for (uint32_t k = 0; k < head.uniformCount + head.textureCount; ++k) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + tablesAt + 4 * k, 4);
        (k < head.uniformCount ? record.uniformWords : record.textureWords).push_back(word);
    }
    return record;
}

// A member of the text's uniform block: its type's lanes and value class.
struct BlockMember {
    std::string name;
    uint32_t lanes = 0;
    gpu::UniformClass valueClass = gpu::UniformClass::Float;
};

// The members of "uniform zyn_sl_ubo { ... };" in declaration order; none
// when the text has no block; an error for a type the emitter never writes.
inline linker::Expected<std::vector<BlockMember>, std::string> blockMembersOf(const std::string& text) {
    std::vector<BlockMember> members;
    const size_t open = text.find("uniform zyn_sl_ubo {\n");
    if (open == std::string::npos) return members;
    const size_t close = text.find("};", open);
    if (close == std::string::npos) return linker::unexpected(std::string("the uniform block is not closed"));
    std::istringstream lines(text.substr(open, close - open));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string type, name;
        words >> type >> name;
        if (name.empty() || name.back() != ';') return linker::unexpected("unread block line \"" + line + "\"");
        name.pop_back();
        BlockMember member;
        member.name = name;
        const char last = type.back();
        const bool vector = last >= '2' && last <= '4';
        const std::string_view base = std::string_view(type).substr(0, type.size() - (vector ? 1 : 0));
        member.lanes = vector ? uint32_t(last - '0') : 1;
        if (type == "float" || (vector && base == "vec"))
            member.valueClass = gpu::UniformClass::Float;
        else if (type == "uint" || (vector && base == "uvec"))
            member.valueClass = gpu::UniformClass::Uint;
        else if (type == "int" || (vector && base == "ivec"))
            member.valueClass = gpu::UniformClass::Int;
        else if (type == "bool" || (vector && base == "bvec"))
            member.valueClass = gpu::UniformClass::Bool;
        else
            return linker::unexpected("unknown block member type \"" + type + "\"");
        members.push_back(member);
    }
    return members;
}

// An image a program samples: w x h texels of four floats, a grey image's
// value in red (then 0, 0, 1, as a one-channel texture samples), and the
// channel mask the engine gives the lease (red alone for grey).
struct SampledImage {
    uint32_t width = 0, height = 0;
    uint32_t channels = 4;
    std::vector<float> texels;
};

// The harness draw of `record`: `images[t]` is the image texture t samples;
// `valueBlock` the engine's dynamic value block words; `seed` the node's
// seed, when the record reads it.
inline linker::Expected<gpu::FragmentProgram, std::string> harnessProgramOf(const VulkanShaderRecord& record,
                                                                            const std::vector<SampledImage>& images,
                                                                            const std::vector<uint32_t>& valueBlock,
                                                                            uint32_t seed = 0) {
    if (images.size() != record.textureWords.size())
        return linker::unexpected(std::string("textures and sampled images differ in number"));
    auto members = blockMembersOf(record.text);
    if (!members) return linker::unexpected(members.error());
    gpu::FragmentProgram program;
    program.text = record.text;
    for (size_t t = 0; t < images.size(); ++t) {
        const SampledImage& image = images[t];
        gpu::TextureInput texture;
        char name[16];
        std::snprintf(name, sizeof name, "s%04X", unsigned(t));
        texture.samplerName = name;
        texture.width = image.width;
        texture.height = image.height;
        texture.floats = image.texels;
        // Bits 0-1: 1 nearest, else bilinear; bits 2-3: 2 clamp, else wrap.
        const uint32_t word = record.textureWords[t];
        texture.filter = (word & 3) == 1 ? gpu::TextureFilter::Nearest : gpu::TextureFilter::Bilinear;
        texture.address = (word >> 2 & 3) == 2 ? gpu::TextureAddress::Clamp : gpu::TextureAddress::Wrap;
        program.textures.push_back(std::move(texture));
    }
    uint32_t offset = 0;
    for (const BlockMember& member : *members) {
        const uint32_t align = member.lanes == 1 ? 4 : member.lanes == 2 ? 8 : 16;
        offset = (offset + align - 1) & ~(align - 1);
        gpu::UniformValue value;
        value.name = member.name;
        value.blockOffset = offset;
        value.lanes = member.lanes;
        value.valueClass = member.valueClass;
        offset += 4 * member.lanes;
        const char letter = member.name.empty() ? '\0' : member.name[0];
        // The emitter's names: a letter and four hex digits.
        size_t index = ~size_t{0};
        if (member.name.size() == 5 &&
            member.name.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos)
            index = std::strtoul(member.name.c_str() + 1, nullptr, 16);
        if (member.name == "useed") {
            if (!record.usesSeed) return linker::unexpected(std::string("\"useed\" in a record without a seed"));
            value.words[0] = seed;
        } else if ((letter == 'g' || letter == 'z') && index < images.size() && member.lanes == 4) {
            const SampledImage& image = images[index];
            float lanes[4] = {1, 0, 0, 0};
            if (letter == 'g' && image.channels == 4) lanes[1] = lanes[2] = lanes[3] = 1;
            if (letter == 'z') {
                lanes[0] = float(image.width);
                lanes[1] = float(image.height);
                lanes[2] = 1.0f / float(image.width);
                lanes[3] = 1.0f / float(image.height);
            }
            for (uint32_t lane = 0; lane < 4; ++lane) std::memcpy(&value.words[lane], &lanes[lane], 4);
        } else if (letter == 'u' && index < record.uniformWords.size()) {
            const uint32_t word = record.uniformWords[index];
            if (binary::ShaderUniformWord::lanes(word) != member.lanes)
                return linker::unexpected("\"" + member.name + "\" has other lanes than its uniform word");
            const uint32_t slot = binary::ShaderUniformWord::slot(word);
            for (uint32_t lane = 0; lane < member.lanes; ++lane)
                value.words[lane] = slot + lane < valueBlock.size() ? valueBlock[slot + lane] : 0;
            if (member.valueClass == gpu::UniformClass::Bool)
                for (uint32_t& lane : value.words) lane = lane != 0;
        } else {
            return linker::unexpected("block member \"" + member.name + "\" names nothing of the record");
        }
        program.uniforms.push_back(value);
    }
    if (offset != record.uniformBlockSize)
        return linker::unexpected("the text's block takes " + std::to_string(offset) + " bytes, the record says " +
                                  std::to_string(record.uniformBlockSize));
    program.uniformBlockSize = record.uniformBlockSize;
    return program;
}

} // namespace korvalith::testing
