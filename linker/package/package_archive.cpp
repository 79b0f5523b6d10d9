/*
 * Gives index-based access to the entries of a 7z archive held in memory, where a closed container
 * counts zero entries, so the index checks also keep calls away from the absent archive.
 */
#include "linker/package/package_archive.h"

#include <cstring>

namespace korvalith::linker {

PackageArchive PackageArchive::openMemory(std::span<const uint8_t> data, uint64_t decodeBudget) {
    PackageArchive package;
    auto archive = sevenzip::Archive::open(korvalith::ByteReader(data), decodeBudget);
    if (archive) package.archive_.emplace(std::move(archive.value()));
    else package.failure_ = archive.error();
    return package;
}

bool PackageArchive::entryName(uint32_t index, std::u16string& name) const {
    if (index >= entryCount()) return false;
    name = archive_->entry(index).name;
    return true;
}

bool PackageArchive::findEntry(std::u16string_view name, uint32_t* index) const {
    for (uint32_t i = 0; i < entryCount(); ++i) {
        // Names must match exactly; of duplicates the first wins, and *index stays unset when none
        // matches.
        if (archive_->entry(i).name != name) continue;
        *index = i;
        return true;
    }
    return false;
}

uint64_t PackageArchive::entrySize(uint32_t index) const {
    return index < entryCount() ? archive_->entry(index).size : 0;
}

uint64_t PackageArchive::decoderMemory(uint32_t index) const {
    if (index >= entryCount()) return 0;
    auto memory = archive_->decoderMemory(index);
    return memory ? *memory : 0;
}

bool PackageArchive::extractEntry(uint32_t index, AlignedBlock& destination) {
    if (index >= entryCount()) return false;
    auto bytes = archive_->extract(index);
    if (!bytes) {
        // The container stays open, so other entries can still be tried. An index out of range
        // leaves failure_ as it was.
        failure_ = bytes.error();
        return false;
    }
    if (bytes->size() != 0) destination = std::move(bytes.value());
    return true;
}

// "a/b.xml" gives "b.xml", and a name ending in a slash gives an empty view. The result points
// into the caller's characters.
std::u16string_view baseName(std::u16string_view name) {
    const size_t slash = name.rfind(u'/');
    return slash == std::u16string_view::npos ? name : name.substr(slash + 1);
}

} // namespace korvalith::linker
