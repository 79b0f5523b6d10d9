#include "linker/api/api_handle.h"

#include "linker/layout/cache_mapping.h"
#include "linker/api/linker_context.h"
#include "linker/scope_exit.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace korvalith::linker {

namespace {

constexpr uint8_t kPackageSignature[2] = {0x37, 0x7A}; // "7z"

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct FileRead {
    std::optional<AlignedBlock> block; // nullopt: not read
    uint64_t size = 0;                         // as the file system reports it
};

// The whole file in a 64-byte aligned block when it is at most `limit`
// bytes; no block when it is not a regular file, cannot be opened or read
// in full, or is larger (then `size` says how large).
FileRead readWholeFile(const char* path, uint64_t limit) {
    FileRead read;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    struct stat status;
    if (!file || fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return read;
    const off_t size = status.st_size;
    read.size = uint64_t(size);
    if (read.size > limit) return read;
    AlignedBlock block{uint64_t(size)};
    if (size > 0 && std::fread(block.data(), 1, size_t(size), file.get()) != size_t(size)) return read;
    read.block = std::move(block);
    return read;
}

} // namespace

KorvalithLinkerHandle_* ApiHandle::asHandle() {
    // Every ApiHandle is created as a KorvalithLinkerHandle_.
    return static_cast<KorvalithLinkerHandle_*>(this);
}

bool ApiHandle::onUIDCollision(KorvalithLinkerUIDCollisionType kind, uint32_t oldUid, uint32_t newUid) {
    auto callback = context->callback<KorvalithLinkerUIDCollisionFn>(KorvalithLinkerCallbackType_UIDCollision);
    if (callback == nullptr) return false;
    callback(asHandle(), kind, oldUid, newUid);
    return true;
}

Linker& ApiHandle::ensureLinker() {
    if (!linker) linker = Linker::create(context->engineId, context->options, this, nodeLimit);
    return *linker;
}

KorvalithLinkerErrorCode ApiHandle::pushData(std::span<const uint8_t> data, uint32_t userValue, bool* isPackage) {
    Linker& object = ensureLinker();
    if (pendingSelectionClear) {
        object.selectOutputs(false, 0);
        pendingSelectionClear = false;
    }
    if (data.size() < 2 || data[0] != kPackageSignature[0] || data[1] != kPackageSignature[1])
        return object.pushAssembly(data, userValue) ? KorvalithLinkerErrorCode_None
                                                    : KorvalithLinkerErrorCode_AssemblyRejected;
    if (isPackage != nullptr) *isPackage = true;
    return pushPackage(data, userValue);
}

uint64_t ApiHandle::storageLeft() const {
    return linker ? linker->impl().storageBudget : maxUnpackBytes(context->options);
}

KorvalithLinkerErrorCode ApiHandle::pushFile(const char* path, uint32_t userValue) {
    const std::string key(path);
    auto cached = key.empty() ? fileCache.end() : fileCache.find(key);
    if (cached == fileCache.end()) {
        // The copy is kept until the link: it counts against option 0.
        FileRead read = readWholeFile(path, storageLeft());
        if (!read.block) {
            if (read.size <= storageLeft()) return KorvalithLinkerErrorCode_FileOpen;
            ensureLinker().impl().fitsStorage(read.size); // queues why
            return KorvalithLinkerErrorCode_AssemblyRejected;
        }
        ensureLinker().impl().takeStorage(read.block->size());
        cached = fileCache.emplace(key, std::move(*read.block));
    }
    bool isPackage = false;
    const KorvalithLinkerErrorCode status = pushData(cached->second.bytes(), userValue, &isPackage);
    // A package's assembly entries have cache entries of their own.
    if (isPackage) dropCached(cached);
    return status;
}

void ApiHandle::dropCached(std::multimap<std::string, AlignedBlock>::iterator cached) {
    linker->impl().returnStorage(cached->second.size());
    fileCache.erase(cached);
}

KorvalithLinkerErrorCode ApiHandle::link(const void** binaryOut, uint64_t* sizeOut) {
    binary.resize(0);
    *binaryOut = nullptr;
    if (sizeOut != nullptr) *sizeOut = 0;
    if (!linker) return KorvalithLinkerErrorCode_NothingPushed;

    linkSummary.clear();
    // A link consumes what was pushed, also when it ends by an exception
    // (then without results): the next push starts on a fresh linker object.
    bool completed = false;
    const ScopeExit consumed([&] {
        if (!completed) {
            binary.resize(0);
            linkSummary.clear();
            *binaryOut = nullptr;
            if (sizeOut != nullptr) *sizeOut = 0;
        }
        linker.reset();
        fileCache.clear();
        mappingReady = false;
    });
    const bool linked = linker->link(binary, linkSummary);
    const KorvalithLinkerErrorCode status = linked ? KorvalithLinkerErrorCode_None : KorvalithLinkerErrorCode_LinkFailed;
    if (auto deliver = context->callback<KorvalithLinkerMessageFn>(KorvalithLinkerCallbackType_Message)) {
        for (const LinkMessage& message : linker->messages())
            deliver(asHandle(), uint32_t(message.severity), formatMessage(message).c_str());
    }
    if (binary.size() != 0) {
        *binaryOut = binary.data();
        if (sizeOut != nullptr) *sizeOut = binary.size();
    }
    linker->copyMetrics(&metrics);
    completed = true;
    return status;
}

KorvalithLinkerErrorCode ApiHandle::getCacheMapping(const KorvalithCacheMapping_** mapping, uint64_t* size,
                                                    const KorvalithCacheMapping_* previous) {
    *mapping = nullptr;
    if (size != nullptr) *size = 0;
    if (binary.size() == 0) return KorvalithLinkerErrorCode_NoLinkYet;
    if (!mappingReady) {
        if (linkSummary.empty()) return KorvalithLinkerErrorCode_EmptyCacheMapping;
        CacheMappingWriter writer(
            {reinterpret_cast<const uint8_t*>(linkSummary.data()), linkSummary.size()});
        // The handle's own last mapping is checked against the length it has.
        const bool own = lastMapping.size() != 0 && reinterpret_cast<const uint8_t*>(previous) == lastMapping.data();
        if (previous != nullptr &&
            !writer.usePrevious(previous, own ? std::optional<uint64_t>(lastMapping.size()) : std::nullopt)) {
            lastMapping.resize(0);
            return KorvalithLinkerErrorCode_BadPreviousMapping;
        }
        // `previous` may be the last mapping: it is replaced only now.
        const std::vector<uint8_t> bytes = writer.write();
        AlignedBlock built(bytes.size());
        std::memcpy(built.data(), bytes.data(), bytes.size());
        lastMapping = std::move(built);
        mappingReady = true;
    }
    if (lastMapping.size() != 0) *mapping = reinterpret_cast<const KorvalithCacheMapping_*>(lastMapping.data());
    if (size != nullptr) *size = lastMapping.size();
    return KorvalithLinkerErrorCode_None;
}

} // namespace korvalith::linker
