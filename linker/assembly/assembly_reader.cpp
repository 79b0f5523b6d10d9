#include "linker/assembly/assembly_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalith::linker {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'A', 'M'};

// Chunk info word: bits 0-15 entry count, bit 16 last chunk, bits 17-24
// storage code.
constexpr uint32_t chunkEntryCount(uint32_t info) { return info & 0xFFFF; }
constexpr bool chunkIsLast(uint32_t info) { return (info >> 16) & 1; }
constexpr uint32_t chunkStorage(uint32_t info) { return (info >> 17) & 0xFF; }

// The size of the unpacked data and the most its data blocks may make:
// each block's length rounded up to whole 512 KiB units (one unit for a
// block of a chunk that is not stored plainly: its length is unknown and
// it is not unpacked here, but it holds its place), plus one unit of zeros
// that each block may leave before it. Blocks placed at successive units,
// or a unit apart, stay within it; a destination far beyond the data
// written so far would only add zeros.
struct UnpackedExtent {
    uint64_t size = 0;
    uint64_t allowance = 0;
    uint32_t blocks = 0;
    bool firstAtZero = false;

    // One block at destination 0 is used where it lies, without a copy.
    bool inPlace() const { return blocks == 1 && firstAtZero; }
};

UnpackedExtent unpackedExtent(const std::vector<AssemblyChunk>& chunks) {
    UnpackedExtent extent;
    for (const AssemblyChunk& chunk : chunks) {
        for (const AssemblyEntry& entry : chunk.entries) {
            if (entry.type != AssemblyEntryType_DataBlock) continue;
            extent.allowance += kDataBlockUnit; // the zeros it may leave before it
            if (!chunk.plain()) {
                extent.allowance += kDataBlockUnit;
                continue;
            }
            const uint64_t destination = dataBlockDestination(entry.attributes);
            if (extent.blocks++ == 0) extent.firstAtZero = destination == 0;
            extent.allowance += (uint64_t(entry.length) + kDataBlockUnit - 1) / kDataBlockUnit * kDataBlockUnit;
            extent.size = std::max(extent.size, destination + entry.length);
        }
    }
    return extent;
}

} // namespace

void queueTruncated(MessageQueue& messages) {
    messages.refuse(MessageCode_TruncatedAssembly, "Truncated assembly file");
}

void queueStorageExceeded(MessageQueue& messages) {
    messages.refuse(MessageCode_InternalLimit,
                    "the assemblies pushed since the last link unpack to more than the linker allows");
}

HeaderInfo::HeaderInfo(MessageQueue& messages, std::span<const uint8_t> assembly) : assembly_(assembly) {
    const korvalith::ByteReader reader(assembly);
    if (assembly.size() < kAssemblyHeaderSize || assembly.size() < *reader.u32(16)) {
        if (assembly.size() >= 8) formatVersion_ = *reader.u16(6);
        queueTruncated(messages);
        return;
    }
    if (std::memcmp(assembly.data(), kMagic, sizeof(kMagic)) != 0) {
        messages.refuse(MessageCode_NotAnAssembly, "Not an assembly file");
        return;
    }
    formatVersion_ = *reader.u16(6);
    if (formatVersion_ > kNewestFormatVersion) {
        messages.refuse(MessageCode_AssemblyVersion, "Assembly file format version not supported");
        return;
    }
    if (formatVersion_ == 1) {
        messages.refuse(MessageCode_AssemblyVersion,
                        "Assembly file format version no longer supported");
        return;
    }
    assemblyWord_ = *reader.u32(12);
    firstChunkOffset_ = *reader.u32(20);
    flags_ = *reader.u32(24);

    // Optional words: bit 0 and bit 1 one word each, bits 3-6 a count of
    // words, bit 6 also a counted table. Bit 6 thus belongs to both the
    // count and the table flag; the table's entries are not needed.
    korvalith::ByteCursor cursor(reader, kAssemblyHeaderSize);
    uint32_t word = 0;
    const uint32_t wordCount = ((flags_ & 1) ? 1 : 0) + ((flags_ & 2) ? 1 : 0) + ((flags_ >> 3) & 0xF);
    for (uint32_t i = 0; i < wordCount && cursor.next(word); ++i) optionalWords_.push_back(word);
    if (flags_ & 0x40) cursor.next(optionalTableCount_);
    if (cursor.failed()) {
        queueTruncated(messages);
        return;
    }
    valid_ = true;
}

std::optional<std::vector<AssemblyChunk>> readChunks(MessageQueue& messages, const HeaderInfo& header) {
    const korvalith::ByteReader reader(header.assembly());
    std::vector<AssemblyChunk> chunks;
    uint64_t offset = header.firstChunkOffset();
    for (;;) {
        auto size = reader.u32(offset);
        auto info = reader.u32(offset + 4);
        if (!size || !info) break;
        const uint32_t entryCount = chunkEntryCount(*info);
        const uint64_t dataStart = 8 + uint64_t(entryCount) * 8;
        if (*size < dataStart || !reader.contains(offset, *size)) break;

        AssemblyChunk chunk{chunkStorage(*info), chunkIsLast(*info), {}, {}};
        const uint64_t dataSize = *size - dataStart;
        if (chunk.plain()) chunk.data = *reader.bytes(offset + dataStart, dataSize);
        chunk.entries.reserve(entryCount);
        bool ordered = true;
        for (uint32_t k = 0; k < entryCount; ++k) {
            const uint32_t dataOffset = *reader.u32(offset + 8 + uint64_t(k) * 8);
            const uint32_t typeWord = *reader.u32(offset + 12 + uint64_t(k) * 8);
            const uint32_t type = typeWord & 0xFF;
            chunk.entries.push_back({type >= 1 && type <= 3 ? type : uint32_t(AssemblyEntryType_None),
                                     typeWord & ~0xFFu, dataOffset, 0});
            if (k > 0) {
                AssemblyEntry& previous = chunk.entries[k - 1];
                ordered = ordered && dataOffset >= previous.dataOffset;
                previous.length = dataOffset - previous.dataOffset;
            }
        }
        if (entryCount > 0 && chunk.plain()) {
            AssemblyEntry& lastEntry = chunk.entries.back();
            ordered = ordered && lastEntry.dataOffset <= dataSize;
            lastEntry.length = uint32_t(dataSize - lastEntry.dataOffset);
        }
        if (!ordered) break;
        const bool last = chunk.last;
        chunks.push_back(std::move(chunk));
        if (last) return chunks;
        offset += *size;
        // A chunk is at least its 8-byte head, so the walk always advances.
    }
    queueTruncated(messages);
    return std::nullopt;
}

uint64_t dataBlockDestination(uint32_t attributes) {
    return uint64_t((attributes >> 8) & 0x1FFF) * kDataBlockUnit;
}

std::optional<std::shared_ptr<const UnpackedData>> buildUnpackedData(MessageQueue& messages,
                                                                     const std::vector<AssemblyChunk>& chunks,
                                                                     uint64_t& storageBudget) {
    const UnpackedExtent extent = unpackedExtent(chunks);
    if (!extent.inPlace()) {
        if (extent.size > kMaxUnpackedSize) {
            messages.refuse(MessageCode_InternalLimit,
                            "the data blocks of an assembly unpack to more than the linker allows");
            return std::nullopt;
        }
        if (extent.size > extent.allowance) {
            messages.refuse(MessageCode_InternalLimit,
                            "the data blocks of an assembly leave more zeros than the linker allows");
            return std::nullopt;
        }
        if (extent.size > storageBudget) {
            queueStorageExceeded(messages);
            return std::nullopt;
        }
        storageBudget -= extent.size;
    }
    auto unpacked = std::make_shared<UnpackedData>();
    if (extent.size != 0 && !extent.inPlace()) {
        // calloc hands large blocks over as fresh zero pages: only the pages
        // the blocks are copied to are ever touched.
        unpacked->storage.reset(static_cast<uint8_t*>(std::calloc(size_t(extent.size), 1)));
        if (!unpacked->storage) throw std::bad_alloc();
    }
    for (const AssemblyChunk& chunk : chunks) {
        if (!chunk.plain()) continue;
        for (const AssemblyEntry& entry : chunk.entries) {
            if (entry.type != AssemblyEntryType_DataBlock) continue;
            const auto bytes = chunk.entryData(entry);
            if (extent.inPlace()) {
                unpacked->data = bytes.data();
                unpacked->size = bytes.size();
                return std::shared_ptr<const UnpackedData>(std::move(unpacked));
            }
            if (!bytes.empty())
                std::memcpy(unpacked->storage.get() + dataBlockDestination(entry.attributes), bytes.data(),
                            bytes.size());
        }
    }
    unpacked->data = unpacked->storage.get();
    unpacked->size = size_t(extent.size);
    return std::shared_ptr<const UnpackedData>(std::move(unpacked));
}

} // namespace korvalith::linker
