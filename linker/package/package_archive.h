// A package (kvxar): a 7z archive in memory whose entries under
// "assemblies/content/" are assemblies, a description XML and resources.
#pragma once

#include "linker/aligned_block.h"
#include "linker/package/sevenzip_archive.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvalith::linker {

class PackageArchive {
public:
    // Always yields a container; it stays closed when the bytes are not a
    // readable archive (failure() then says why). The bytes are read in
    // place and must outlive the container.
    // decodeBudget: what the archive's folders may decode to together.
    static PackageArchive openMemory(std::span<const uint8_t> data, uint64_t decodeBudget);
    // The same over a stream, read from its position to its end; the
    // container keeps the bytes. A stream longer than kMaxStreamedArchiveBytes
    // leaves the container closed (TooLarge) without reading it all.
    static PackageArchive openStream(std::istream& in, uint64_t decodeBudget);

    bool isOpen() const { return archive_.has_value(); }
    uint32_t entryCount() const { return archive_ ? uint32_t(archive_->entryCount()) : 0; }
    bool entryName(uint32_t index, std::u16string& name) const;
    bool findEntry(std::u16string_view name, uint32_t* index) const;
    // The entry's size as the archive declares it; 0 out of range.
    uint64_t entrySize(uint32_t index) const;
    // What extracting the entry takes besides its bytes (the decoder of its
    // folder, dictionary included); 0 out of range or when its folder
    // cannot be decoded, which extractEntry then reports.
    uint64_t decoderMemory(uint32_t index) const;
    // The entry's bytes, decoded straight into a block that becomes
    // `destination` (left unchanged for an empty entry); false when the
    // index is out of range or the entry does not decode.
    bool extractEntry(uint32_t index, AlignedBlock& destination);
    const std::optional<sevenzip::ArchiveFailure>& failure() const { return failure_; }

private:
    // The bytes of a streamed archive; the archive reads them in place and
    // they move with the container (the block's storage does not).
    AlignedBlock ownedBytes_;
    std::optional<sevenzip::Archive> archive_;
    std::optional<sevenzip::ArchiveFailure> failure_;
};

inline constexpr uint64_t kMaxStreamedArchiveBytes = uint64_t(2) << 30;

// Entry routing of the package walk.
inline constexpr std::u16string_view kContentPrefix = u"assemblies/content/";
inline constexpr std::u16string_view kAssemblySuffix = u".kvxasm";
inline constexpr std::u16string_view kDescriptionSuffix = u".xml";
// Resources are delivered with the name after "assemblies/content/0000/".
inline constexpr size_t kResourcePathStart = 24;

std::u16string_view baseName(std::u16string_view name);

} // namespace korvalith::linker
