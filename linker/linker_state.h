// Everything pushed into a linker handle between two links: the link units
// made from pushed assemblies and the host's graph edits, over one target
// description. Owned by the handle's linker object from the first push to
// the link that consumes it.
#pragma once

#include "korvalith/linker_api.h"
#include "linker/aligned_block.h"
#include "linker/callbacks.h"
#include "linker/assembly/definition_reader.h"
#include "linker/target_desc.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

namespace korvalith::linker {

// One textures/filters definition of a pushed assembly.
struct LinkUnit {
    // Shared by every unit of the same assembly; definitions point into it.
    std::shared_ptr<const UnpackedData> data;
    Definition definition;
    uint32_t assemblyWord = 0;
    uint32_t definitionIndex = 0; // among the type 2 entries of its assembly
    uint32_t userValue = 0;
    uint32_t formatVersion = 0;
};

struct ConstantInput {
    bool useDefault = false;
    std::array<uint8_t, 16> value{};
};

struct Connection {
    uint32_t inputUid;
    const LinkUnit* producer;
    uint32_t outputUid;
};

inline constexpr uint32_t kReservedInputFirst = 0x80000000;
inline constexpr uint32_t kReservedInputSecond = 0x80000001;
// Renumbered inputs skip 0x80000000-0x8000000F, the reserved range.
inline constexpr uint32_t kReservedInputRangeMask = ~0xFu;
inline constexpr uint32_t kFirstUnreservedInput = 0x80000010;

enum SelectionMode : uint8_t {
    SelectionMode_AllExceptListed = 0,
    SelectionMode_OnlyListed = 1,
};

class LinkerImpl {
public:
    // nodeLimit: what nodeBudget starts at.
    LinkerImpl(uint32_t engineId, const uint64_t* options, Callbacks* callbacks, uint64_t nodeLimit);

    // Assembly intake and UID registration; false when the assembly was
    // refused (its messages are queued).
    bool pushAssembly(std::span<const uint8_t> assembly, uint32_t userValue);

    bool createOutput(uint32_t* newUid, const KorvalithLinkerOutputDesc& desc);
    bool setOutputFormat(uint32_t outputUid, int32_t format, int32_t mipCount);
    bool selectOutputs(bool add, uint32_t outputUid);
    KorvalithLinkerErrorCode connect(uint32_t inputUid, uint32_t outputUid);
    KorvalithLinkerErrorCode fuse(uint32_t keptUid, uint32_t removedUid);
    KorvalithLinkerErrorCode constify(uint32_t inputUid, const void* value);

    // The link units in the order the link translates them: producers of
    // connections before their consumers, otherwise push order.
    std::vector<const LinkUnit*> linkOrder() const;

    // The link driver. Consumes the link units and the edit records.
    bool link(AlignedBlock& binary, std::string& summary);

    std::vector<std::unique_ptr<LinkUnit>> units;
    uint32_t lastAssemblyVersion = 0;
    TargetDesc target;
    std::map<uint32_t, KorvalithLinkerOutputDesc> createdOutputs;
    SelectionMode selectionMode = SelectionMode_AllExceptListed;
    std::set<uint32_t> selection;
    std::map<const LinkUnit*, std::vector<Connection>> connections;
    std::map<uint32_t, uint32_t> inputFusions; // removed UID -> kept UID
    std::map<uint32_t, ConstantInput> constantInputs;
    std::set<uint32_t> consumedInputs;
    std::set<uint32_t> outputUidsInUse;
    std::set<uint32_t> inputUidsInUse;
    // Every UID from 1 below these is in its set (renumbering after a UID
    // of 0xFFFFFFFF searches from them).
    uint32_t lowestFreeOutputUid = 1;
    uint32_t lowestFreeInputUid = 1;
    KorvalithLinkerMetrics metrics{};
    // What the pushes before the link may still keep (option 0, read when
    // the linker object is made): the handle's copies of package entries
    // and files, and copied bytes of unpacked data; and the nodes of all
    // the pushed assemblies' states.
    uint64_t storageBudget = 0;
    uint64_t nodeBudget;

    // Takes bytes the handle keeps until the link from the storage budget;
    // false, with message 12309 queued and nothing taken, when they do not
    // fit. fitsStorage only checks.
    bool takeStorage(uint64_t bytes);
    bool fitsStorage(uint64_t bytes);
    void returnStorage(uint64_t bytes) { storageBudget += bytes; }

private:
    bool intake(std::span<const uint8_t> assembly, uint32_t userValue);
    // The stages of one link; throws LinkError when the link cannot be made.
    bool runLink(AlignedBlock& binary, std::string& summary);
    // Drops the link units and every edit record except the constant inputs.
    void resetEditRecords();
    void registerUids(LinkUnit& unit);
    bool dependsOn(const LinkUnit* unit, const LinkUnit* producer) const;
    const LinkUnit* findProducer(uint32_t outputUid) const;
    const LinkUnit* findConsumer(uint32_t inputUid) const;
};

} // namespace korvalith::linker

namespace korvalith::linker {

// The handle's linker object: null until the first push and again after
// each link.
class Linker {
public:
    static std::unique_ptr<Linker> create(uint32_t engineId, const uint64_t* options, Callbacks* callbacks,
                                          uint64_t nodeLimit) {
        return std::make_unique<Linker>(engineId, options, callbacks, nodeLimit);
    }
    Linker(uint32_t engineId, const uint64_t* options, Callbacks* callbacks, uint64_t nodeLimit)
        : impl_(std::make_unique<LinkerImpl>(engineId, options, callbacks, nodeLimit)) {}

    bool pushAssembly(std::span<const uint8_t> assembly, uint32_t userValue) {
        return impl_->pushAssembly(assembly, userValue);
    }
    bool createOutput(uint32_t* newUid, const KorvalithLinkerOutputDesc& desc) {
        return impl_->createOutput(newUid, desc);
    }
    bool setOutputFormat(uint32_t uid, int32_t format, int32_t mipCount) {
        return impl_->setOutputFormat(uid, format, mipCount);
    }
    bool selectOutputs(bool add, uint32_t uid) { return impl_->selectOutputs(add, uid); }
    KorvalithLinkerErrorCode connect(uint32_t inputUid, uint32_t outputUid) { return impl_->connect(inputUid, outputUid); }
    KorvalithLinkerErrorCode fuse(uint32_t keptUid, uint32_t removedUid) { return impl_->fuse(keptUid, removedUid); }
    KorvalithLinkerErrorCode constify(uint32_t inputUid, const void* value) { return impl_->constify(inputUid, value); }
    bool link(AlignedBlock& binary, std::string& summary) {
        const bool linked = impl_->link(binary, summary);
        metrics_ = impl_->metrics;
        return linked;
    }
    MessageQueue& messages() { return impl_->target.messages; }
    void copyMetrics(KorvalithLinkerMetrics* out) const {
        if (out != nullptr) *out = metrics_;
    }
    uint32_t lastAssemblyVersion() const { return impl_->lastAssemblyVersion; }
    LinkerImpl& impl() { return *impl_; }

private:
    std::unique_ptr<LinkerImpl> impl_;
    KorvalithLinkerMetrics metrics_{};
};

} // namespace korvalith::linker
