#include "linker/assembly/assembly_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalith::linker {

namespace {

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
    constexpr uint64_t kVersionEnd = offsetof(AssemblyHeader, formatVersion) + sizeof(AssemblyHeader::formatVersion);
    if (assembly.size() < sizeof(AssemblyHeader) ||
        assembly.size() < *reader.u32(offsetof(AssemblyHeader, declaredSize))) {
        if (assembly.size() >= kVersionEnd) formatVersion_ = *reader.u16(offsetof(AssemblyHeader, formatVersion));
        queueTruncated(messages);
        return;
    }
    const AssemblyHeader header = *reader.read<AssemblyHeader>(0);
    if (std::memcmp(header.magic, kAssemblyMagic, sizeof(kAssemblyMagic)) != 0) {
        messages.refuse(MessageCode_NotAnAssembly, "Not an assembly file");
        return;
    }
    formatVersion_ = header.formatVersion;
    if (formatVersion_ > kNewestAssemblyVersion) {
        messages.refuse(MessageCode_AssemblyVersion, "Assembly file format version not supported");
        return;
    }
    if (formatVersion_ == kRetiredAssemblyVersion) {
        messages.refuse(MessageCode_AssemblyVersion, "Assembly file format version no longer supported");
        return;
    }
    assemblyWord_ = header.assemblyWord;
    firstChunkOffset_ = header.firstChunkOffset;
    flags_ = header.headerFlags;

    // The optional words: the table flag is also the high bit of the word
    // count, so a header with a table carries at least 8 words before it.
    // The table's entries are not needed.
    korvalith::ByteCursor cursor(reader, sizeof(AssemblyHeader));
    uint32_t word = 0;
    const uint32_t wordCount =
        HeaderFlags::firstWord.get(flags_) + HeaderFlags::secondWord.get(flags_) + HeaderFlags::wordCount.get(flags_);
    for (uint32_t i = 0; i < wordCount && cursor.next(word); ++i) optionalWords_.push_back(word);
    if (HeaderFlags::table.get(flags_)) cursor.next(optionalTableCount_);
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
        const auto head = reader.read<AssemblyChunkHead>(offset);
        if (!head) break;
        const uint32_t entryCount = ChunkInfo::entryCount.get(head->info);
        const uint64_t tableStart = offset + sizeof(AssemblyChunkHead);
        const uint64_t dataStart = sizeof(AssemblyChunkHead) + uint64_t(entryCount) * sizeof(AssemblyEntryRecord);
        if (head->size < dataStart || !reader.contains(offset, head->size)) break;

        AssemblyChunk chunk{ChunkInfo::storage.get(head->info), ChunkInfo::last.get(head->info) != 0, {}, {}};
        const uint64_t dataSize = head->size - dataStart;
        if (chunk.plain()) chunk.data = *reader.bytes(offset + dataStart, dataSize);
        chunk.entries.reserve(entryCount);
        bool ordered = true;
        for (uint32_t k = 0; k < entryCount; ++k) {
            const auto record = *reader.read<AssemblyEntryRecord>(tableStart + uint64_t(k) * sizeof(AssemblyEntryRecord));
            const uint32_t dataOffset = record.dataOffset;
            const uint32_t type = EntryTypeWord::type.get(record.typeWord);
            const bool known = type >= AssemblyEntryType_DataBlock && type <= AssemblyEntryType_Other;
            chunk.entries.push_back({known ? type : uint32_t(AssemblyEntryType_None),
                                     EntryTypeWord::attributes(record.typeWord), dataOffset, 0});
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
        offset += head->size;
        // A chunk is at least its 8-byte head, so the walk always advances.
    }
    queueTruncated(messages);
    return std::nullopt;
}

uint64_t dataBlockDestination(uint32_t attributes) {
    return uint64_t(DataBlockAttributes::destinationUnit.get(attributes)) * kDataBlockUnit;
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
