// The linker handle behind KorvalithLinkerHandle_: the host's user data,
// its context, the file cache that keeps pushed file and package-entry
// bytes alive until the next link, the linker object, and the results of
// the last link.
#pragma once

#include "linker/aligned_block.h"
#include "linker/callbacks.h"
#include "linker/api/linker_context.h"
#include "linker/linker_state.h"

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvalith::linker {

class ApiHandle : public Callbacks {
public:
    explicit ApiHandle(KorvalithLinkerContext_* context) : context(context) {}
    ApiHandle(const ApiHandle&) = delete;
    ApiHandle& operator=(const ApiHandle&) = delete;

    // Calls the context's UID-collision callback; false when it is unset.
    bool onUIDCollision(KorvalithLinkerUIDCollisionType kind, uint32_t oldUid, uint32_t newUid) override;

    KorvalithLinkerHandle_* asHandle();

    // Pushes bytes that stay owned by the caller (or the file cache) until
    // the next link: a package when they start with "7z", else an assembly.
    KorvalithLinkerErrorCode pushData(std::span<const uint8_t> data, uint32_t userValue, bool* isPackage = nullptr);
    // Pushes a file by path, reading it once per link cycle.
    KorvalithLinkerErrorCode pushFile(const char* path, uint32_t userValue);
    // Walks a package: pushes its assemblies and hands its description and
    // other entries to the archive callbacks.
    KorvalithLinkerErrorCode pushPackage(std::span<const uint8_t> data, uint32_t userValue);
    // Hands a package entry to callback 6 (with its path) or else 5 (with
    // its base name); false when neither is set.
    bool deliverExtraEntry(std::u16string_view path, std::span<const uint8_t> bytes);

    // The handle-level link: runs the driver, delivers the queued messages,
    // keeps the results and empties the pushed state.
    KorvalithLinkerErrorCode link(const void** binaryOut, uint64_t* sizeOut);
    // The mapping of the last link against `previous` (may be null), built
    // once per link.
    KorvalithLinkerErrorCode getCacheMapping(const KorvalithCacheMapping_** mapping, uint64_t* size,
                                             const KorvalithCacheMapping_* previous);

    void* userData = nullptr;
    KorvalithLinkerContext_* context;
    // The nodes all states of the assemblies pushed before one link may
    // hold together; a setting of the handle, so that a test bounds it low
    // instead of pushing millions of nodes.
    uint64_t nodeLimit = kMaxNodesPerLink;
    // Files pushed by path under their path; assembly entries of packages
    // under the empty path, any number of them. Their bytes are taken from
    // the linker object's storage budget.
    std::multimap<std::string, AlignedBlock> fileCache;
    std::unique_ptr<Linker> linker;
    AlignedBlock binary;
    std::string linkSummary;
    AlignedBlock lastMapping;
    bool mappingReady = false;
    bool pendingSelectionClear = false;
    KorvalithLinkerMetrics metrics{};

private:
    Linker& ensureLinker();
    // What the pushes before the next link may still keep.
    uint64_t storageLeft() const;
    // Removes a file-cache entry and gives its bytes back to the budget.
    void dropCached(std::multimap<std::string, AlignedBlock>::iterator cached);
};

} // namespace korvalith::linker

struct KorvalithLinkerHandle_ final : korvalith::linker::ApiHandle {
    using ApiHandle::ApiHandle;
};
