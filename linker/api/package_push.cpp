// The handle's push of a package: its assemblies become link units, its
// description and other entries go to the archive callbacks.
#include "linker/api/api_handle.h"
#include "linker/package/package_archive.h"

#include <algorithm>
#include <string>

namespace korvalith::linker {

namespace {

bool endsWith(std::u16string_view name, std::u16string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// An entry's file name without its type suffix, which the name ends with.
std::u16string stemOf(std::u16string_view base, std::u16string_view suffix) {
    return std::u16string(base.substr(0, base.size() - std::min(base.size(), suffix.size())));
}

// Callbacks receive zero-terminated UTF-16 copies.
const uint16_t* terminated(std::u16string& text) {
    return reinterpret_cast<const uint16_t*>(text.c_str());
}

// Why an entry did not extract. While entries are extracted the archive only
// reports TooLarge when a folder would decode beyond what the push may
// still unpack.
KorvalithLinkerErrorCode extractionFailure(const PackageArchive& archive, MessageQueue& messages) {
    if (!archive.failure() || archive.failure()->error != sevenzip::ArchiveError::TooLarge)
        return KorvalithLinkerErrorCode_PackageUnreadable;
    queueStorageExceeded(messages);
    return KorvalithLinkerErrorCode_UnpackLimit;
}

// Whether one of the messages queued since `first` refused something for
// its size (12309).
bool refusedForSize(const MessageQueue& messages, size_t first) {
    for (size_t i = first; i < messages.size(); ++i)
        if (messages[i].code == MessageCode_InternalLimit) return true;
    return false;
}

} // namespace

bool ApiHandle::deliverExtraEntry(std::u16string_view path, std::span<const uint8_t> bytes) {
    if (auto extra = context->callback<KorvalithLinkerArchiveExtraFn>(KorvalithLinkerCallbackType_ArchiveExtra)) {
        std::u16string copy(path);
        extra(asHandle(), terminated(copy), bytes.data(), bytes.size());
        return true;
    }
    if (auto byName = context->callback<KorvalithLinkerArchiveExtraFn>(KorvalithLinkerCallbackType_ArchiveExtraByName)) {
        std::u16string copy(baseName(path));
        byName(asHandle(), terminated(copy), bytes.data(), bytes.size());
        return true;
    }
    return false;
}

KorvalithLinkerErrorCode ApiHandle::pushPackage(std::span<const uint8_t> data, uint32_t userValue) {
    PackageArchive archive = PackageArchive::openMemory(data, maxUnpackBytes(context->options));
    if (!archive.isOpen()) return KorvalithLinkerErrorCode_PackageUnreadable;
    if (archive.entryCount() == 0) return KorvalithLinkerErrorCode_PackageWithoutAssembly;

    // What the handle keeps of the entries, and each entry while it is
    // decoded together with its folder's decoder (whose dictionary can be as
    // large as the entry), fit what the pushes before the link may keep:
    // the push never holds more than option 0.
    LinkerImpl& storage = linker->impl();
    MessageQueue& messages = storage.target.messages;
    uint32_t pushedAssemblies = 0;
    std::u16string name;
    for (uint32_t index = 0; index < archive.entryCount(); ++index) {
        archive.entryName(index, name);
        if (!name.starts_with(kContentPrefix)) continue;
        const std::u16string_view base = baseName(name);
        if (!storage.fitsStorage(archive.entrySize(index) + archive.decoderMemory(index)))
            return KorvalithLinkerErrorCode_UnpackLimit;
        if (endsWith(name, kAssemblySuffix)) {
            // Link units may point into the entry's bytes until the next
            // link; a refused assembly's bytes are not kept.
            auto cached = fileCache.emplace(std::string(), AlignedBlock());
            AlignedBlock& buffer = cached->second;
            const bool extracted = archive.extractEntry(index, buffer);
            storage.takeStorage(buffer.size());
            if (!extracted) {
                dropCached(cached);
                return extractionFailure(archive, messages);
            }
            const size_t queued = messages.size();
            if (!linker->pushAssembly(buffer.bytes(), userValue)) {
                dropCached(cached);
                return refusedForSize(messages, queued) ? KorvalithLinkerErrorCode_UnpackLimit
                                                        : KorvalithLinkerErrorCode_AssemblyRejected;
            }
            ++pushedAssemblies;
            auto callback =
                context->callback<KorvalithLinkerArchiveAssemblyFn>(KorvalithLinkerCallbackType_ArchiveAssembly);
            if (callback != nullptr) {
                std::u16string stem = stemOf(base, kAssemblySuffix);
                callback(asHandle(), terminated(stem), buffer.data(), buffer.size());
            }
        } else if (endsWith(name, kDescriptionSuffix)) {
            AlignedBlock buffer;
            if (!archive.extractEntry(index, buffer)) return extractionFailure(archive, messages);
            auto callback = context->callback<KorvalithLinkerArchiveXmlFn>(KorvalithLinkerCallbackType_ArchiveXml);
            if (callback != nullptr) {
                std::u16string stem = stemOf(base, kDescriptionSuffix);
                const std::string text(reinterpret_cast<const char*>(buffer.data()), size_t(buffer.size()));
                callback(asHandle(), terminated(stem), text.c_str());
            }
        } else {
            AlignedBlock buffer;
            if (!archive.extractEntry(index, buffer)) return extractionFailure(archive, messages);
            // Names too short for "assemblies/content/0000/" keep what
            // follows "assemblies/content/".
            const size_t start = name.size() >= kResourcePathStart ? kResourcePathStart
                                                                           : kContentPrefix.size();
            if (buffer.size() != 0) deliverExtraEntry(std::u16string_view(name).substr(start), buffer.bytes());
        }
    }
    return pushedAssemblies == 0 ? KorvalithLinkerErrorCode_PackageWithoutAssembly : KorvalithLinkerErrorCode_None;
}

} // namespace korvalith::linker
