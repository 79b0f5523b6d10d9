/*
 * Writes the fixed front of a shader record in one piece and completes it once the token stream
 * behind it is known. beginDxbcRecord puts placeholder words where sizes, stream length and
 * checksum belong; the caller appends its tokens, and finishDxbcContainer derives the sizes from
 * the writer's position. The checksum is computed last because it covers sizes patched just before
 * it.
 */
#include "linker/dyncl/dxbc/dxbc_container.h"

#include "korvalith/engine_binary.h"
#include "linker/dyncl/dxbc/dxbc_assembler.h"
#include "linker/dyncl/shader_digest.h"
#include "linker/layout/binary_writer.h"

#include <cstddef>
#include <cstring>

namespace korvalith::linker::dyncl {

namespace {

using korvalith::binary::DxbcShaderRecord;
using korvalith::binary::DxbcSignatureChunk;

// Placeholders of the words patched when the record is finished.
constexpr uint32_t kChecksumPlaceholder = 0xBADF00D0; // to 0xBADF00D3
constexpr uint32_t kTotalSizePlaceholder = 0xBADF00D4;
constexpr uint32_t kChunkSizePlaceholder = 0xBADF00D5;
constexpr uint32_t kStreamLengthPlaceholder = 0xBADF00D6;
constexpr uint32_t kContainerSizePlaceholder = 0xBADF00DF;

constexpr uint32_t kSignatureElementTable = 8;
constexpr uint32_t kSignatureNameOffset = 32;
constexpr uint8_t kNamePadding = 0xAB;

// Describes a signature of exactly one float element. The name field is filled with padding first
// and the name copied over its start, so the name and its terminator must fit in chunk.name.
DxbcSignatureChunk signature(uint32_t tag, uint8_t mask, const char* name) {
    DxbcSignatureChunk chunk{};
    chunk.tag = tag;
    chunk.dataSize = korvalith::binary::kDxbcSignatureDataSize;
    chunk.elementCount = 1;
    chunk.elementTableOffset = kSignatureElementTable;
    chunk.nameOffset = kSignatureNameOffset;
    chunk.componentType = korvalith::binary::kDxbcFloat32Component;
    chunk.mask = mask;
    std::memset(chunk.name, kNamePadding, sizeof(chunk.name));
    std::memcpy(chunk.name, name, std::strlen(name) + 1);
    return chunk;
}

// Offsets and sizes inside the container count from its header, not from the record's start, so
// this is subtracted wherever one is computed.
constexpr uint32_t kContainerStart = offsetof(DxbcShaderRecord, container);
// The token stream starts right behind the fixed record, so the record's size is also the stream's
// offset.
constexpr uint32_t kShaderChunkData = sizeof(DxbcShaderRecord);
// The stream's length token follows the version token.
constexpr uint32_t kStreamLengthAt = kShaderChunkData + 4;

} // namespace

void beginDxbcRecord(BinaryWriter& out, uint32_t samplingVariants, uint32_t constantRows) {
    DxbcShaderRecord record{};
    record.samplingVariants = samplingVariants;
    record.constantRows = constantRows;
    record.containerSize = kContainerSizePlaceholder;
    record.container.magic = korvalith::binary::kDxbcMagic;
    for (uint32_t i = 0; i < 4; ++i) {
        // The four checksum words get consecutive values; the field is addressed in bytes, hence
        // the step of 4 and the memcpy.
        const uint32_t word = kChecksumPlaceholder + i;
        std::memcpy(record.container.checksum + 4 * i, &word, 4);
    }
    record.container.one = 1;
    record.container.totalSize = kTotalSizePlaceholder;
    record.container.chunkCount = korvalith::binary::kDxbcChunkCount;
    record.container.chunkOffsets[0] = offsetof(DxbcShaderRecord, inputSignature) - kContainerStart;
    record.container.chunkOffsets[1] = offsetof(DxbcShaderRecord, outputSignature) - kContainerStart;
    record.container.chunkOffsets[2] = offsetof(DxbcShaderRecord, shaderChunk) - kContainerStart;
    // The masks, xy in and xyzw out, must match the v0 and o0 declarations that
    // DxbcEmitter::writeHead puts in the stream.
    record.inputSignature = signature(korvalith::binary::kDxbcInputSignatureTag, 0x3, "TEXCOORD");
    record.outputSignature = signature(korvalith::binary::kDxbcOutputSignatureTag, 0xF, "SV_Target");
    record.shaderChunk.tag = korvalith::binary::kDxbcShaderChunkTag;
    record.shaderChunk.dataSize = kChunkSizePlaceholder;
    out.record(record);
    out.u32(kDxbcPixelShader40);
    out.u32(kStreamLengthPlaceholder);
}

void finishDxbcContainer(BinaryWriter& out, uint64_t recordStart) {
    const uint32_t recordSize = uint32_t(out.position() - recordStart);
    const uint32_t chunkSize = recordSize - kShaderChunkData;
    out.putU32(recordStart + offsetof(DxbcShaderRecord, containerSize), recordSize - kContainerStart);
    out.putU32(recordStart + offsetof(DxbcShaderRecord, container.totalSize), recordSize - kContainerStart);
    out.putU32(recordStart + offsetof(DxbcShaderRecord, shaderChunk.dataSize), chunkSize);
    // Counted in tokens, including the version token and this length itself: a chunk of 80 bytes
    // gives 20.
    out.putU32(recordStart + kStreamLengthAt, chunkSize / 4);

    const ShaderDigest digest = shaderDigest(
        out.view(recordStart + korvalith::binary::kDxbcChecksumStart, recordSize - korvalith::binary::kDxbcChecksumStart));
    out.putBytes(recordStart + korvalith::binary::kDxbcChecksumOffset, digest);
}

} // namespace korvalith::linker::dyncl
