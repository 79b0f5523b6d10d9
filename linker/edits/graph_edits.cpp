// The host's edits of the pushed graphs and the UID registration of each
// push. Edits only record what the link applies; a refused edit changes
// nothing.
#include "linker/linker_state.h"

#include <algorithm>
#include <cstring>

namespace korvalith::linker {

namespace {

// The UID after the largest in use. When that wraps past 0xFFFFFFFF the
// smallest free UID from 1 is taken instead, since 0 means "none". A set in
// use only grows until the link clears it, so every UID from 1 below
// `lowestFree` stays taken: the search resumes there and the hint only
// rises, and renumbering n colliding UIDs walks the set once, not n times.
uint32_t nextUid(const std::set<uint32_t>& inUse, uint32_t& lowestFree) {
    // For {3, 9} this gives 10, and for an empty set 1. Only a set that holds 0xFFFFFFFF wraps to
    // 0 and reaches the search below.
    const uint32_t next = inUse.empty() ? 1 : *inUse.rbegin() + 1;
    if (next != 0) return next;
    uint32_t candidate = std::max(lowestFree, 1u);
    // Walks the unbroken run of taken UIDs. With {1, 2, 3, 0xFFFFFFFF} and a hint of 0, the
    // candidate climbs from 1 to 4 and stops, since the next element is not 4. The result is not
    // inserted here; the caller has to do that before asking again.
    for (auto it = inUse.lower_bound(candidate); it != inUse.end() && *it == candidate; ++it) ++candidate;
    lowestFree = candidate;
    return candidate;
}

// Each of the two reserved inputs has its own option bit: bit 0 for the first, bit 1 for the
// second.
bool isReservedSilentInput(uint32_t uid, uint32_t renumberOption) {
    return (uid == kReservedInputFirst && (renumberOption & 1)) ||
           (uid == kReservedInputSecond && (renumberOption & 2));
}

bool isNonScalarType(uint32_t type) {
    return type == KorvalithIOType_Image || type == KorvalithIOType_String || type == KorvalithIOType_Font;
}

} // namespace

// Makes the UIDs of a newly pushed unit unique among those in use. The earlier holder keeps its
// UID and the later one is renumbered, also when both are in the same unit. Outputs and inputs are
// tracked in separate sets, so an input and an output may share a number.
void LinkerImpl::registerUids(LinkUnit& unit) {
    Definition& definition = unit.definition;
    for (size_t k = 0; k < definition.outputUids.size(); ++k) {
        const uint32_t uid = definition.outputUids[k];
        if (outputUidsInUse.insert(uid).second) continue;
        const uint32_t renumbered = nextUid(outputUidsInUse, lowestFreeOutputUid);
        // The callback's answer decides only whether a message is noted. The output is renumbered
        // either way.
        if (!target.callbacks->onUIDCollision(KorvalithLinkerUIDCollisionType_Output, uid, renumbered))
            target.messages.note(MessageCode_OutputUidCollision, "not handled output UID collision");
        definition.setOutputUid(k, renumbered);
        outputUidsInUse.insert(renumbered);
    }
    for (size_t i = 0; i < definition.inputs.size(); ++i) {
        const uint32_t uid = definition.inputs[i].uid;
        if (inputUidsInUse.insert(uid).second) continue;
        uint32_t renumbered = nextUid(inputUidsInUse, lowestFreeInputUid);
        // A number that falls into the reserved range is replaced, so that a renumbered input is
        // not taken for a reserved one.
        if ((renumbered & kReservedInputRangeMask) == kReservedInputFirst) renumbered = kFirstUnreservedInput;
        // Tests the UID the input came with, not its new one. In this case the host is not told of
        // the collision.
        if (isReservedSilentInput(uid, target.option(KorvalithLinkerContextOption_ReservedInputRenumber))) {
            // The later input shares the value of the reserved input already present.
            inputFusions[renumbered] = uid;
            // Marked as consumed so that `connect`, `fuse` and `constify` refuse an input whose
            // value already comes from another.
            consumedInputs.insert(renumbered);
        } else if (!target.callbacks->onUIDCollision(KorvalithLinkerUIDCollisionType_Input, uid, renumbered)) {
            target.messages.warn(MessageCode_InputUidCollision, "not handled input UID collision");
        }
        definition.renumberInput(i, renumbered);
        inputUidsInUse.insert(renumbered);
    }
}

// The list holds the exceptions to the current mode. Adding under OnlyListed and removing under
// AllExceptListed put the UID on the list, and the other two combinations take it off. Those
// return false if it was not listed, for instance when adding an output that is already selected.
bool LinkerImpl::selectOutputs(bool add, uint32_t outputUid) {
    if (!add && outputUid == 0) {
        // Removing UID 0 deselects everything: an empty list under OnlyListed selects no output,
        // and later additions start from there.
        selectionMode = SelectionMode_OnlyListed;
        selection.clear();
        return true;
    }
    // Adding while everything but the listed is selected, or removing while
    // only the listed are, takes the UID off the list.
    if (add != (selectionMode == SelectionMode_OnlyListed)) return selection.erase(outputUid) != 0;
    // Looks in the definitions of the pushed units, so a UID that none of them lists is refused
    // before it reaches the list.
    if (findProducer(outputUid) == nullptr) return false;
    selection.insert(outputUid);
    return true;
}

// Validates a request for a new output and stores a copy of it under a fresh UID. Each refusal
// returns before anything is recorded, and `*newUid` is written only on success.
bool LinkerImpl::createOutput(uint32_t* newUid, const KorvalithLinkerOutputDesc& desc) {
    KorvalithLinkerOutputDesc stored = desc;
    const bool baseInUse = outputUidsInUse.count(desc.baseOutputUid) != 0;
    // A non-composite output is a plain copy of its base: every component reads the same channel
    // of the base output, and level ranges in the request are ignored.
    if (desc.composite == 0) {
        if (!baseInUse) return false;
        for (uint32_t i = 0; i < 4; ++i) {
            stored.components[i].sourceOutputUid = desc.baseOutputUid;
            stored.components[i].sourceChannel = i;
        }
        stored.levelsFlag = 0;
    } else {
        // A negative format or mip count is taken over from the base output when the link builds
        // the entry, so the base has to exist then.
        if ((desc.format < 0 || desc.mipCount < 0) && !baseInUse) return false;
        bool anySource = false;
        for (const KorvalithLinkerOutputComponent& component : desc.components) {
            // Source 0 means a channel without a source. It is allowed as long as at least one
            // other component names an output in use.
            if (component.sourceOutputUid == 0) continue;
            if (outputUidsInUse.count(component.sourceOutputUid) == 0) return false;
            anySource = true;
        }
        if (!anySource) return false;
    }
    const uint32_t uid = nextUid(outputUidsInUse, lowestFreeOutputUid);
    createdOutputs[uid] = stored;
    // Claims the UID at once, so that an output pushed later with the same UID is the one
    // renumbered.
    outputUidsInUse.insert(uid);
    *newUid = uid;
    return true;
}

bool LinkerImpl::setOutputFormat(uint32_t outputUid, int32_t format, int32_t mipCount) {
    for (auto& unit : units) {
        Definition& definition = unit->definition;
        auto position = std::find(definition.outputUids.begin(), definition.outputUids.end(), outputUid);
        if (position == definition.outputUids.end()) continue;
        // The position in `outputUids` also indexes `outputs` in every state, so the two lists
        // must stay in the same order.
        const size_t k = size_t(position - definition.outputUids.begin());
        bool handled = true;
        for (DefinitionState& state : definition.states) {
            DefinitionOutput& output = state.outputs[k];
            // States already changed stay changed.
            if (output.type != kImageOutputType) {
                handled = false;
                break;
            }
            const uint32_t mipBits =
                mipCount < 0 ? OutputWord::mipCount.get(output.format) : OutputWord::mipCount.make(uint32_t(mipCount));
            // The word is rebuilt from the pixel format and the mip count alone. A negative
            // `mipCount` keeps the count the state already had.
            output.format = (uint32_t(format) << OutputWord::pixelFormat.shift) | mipBits;
        }
        if (handled) return true;
    }
    return false;
}

// Returns the first unit in push order that lists the output, or null. The pointer belongs to
// `units` and also serves as the unit's identity in `connections`.
const LinkUnit* LinkerImpl::findProducer(uint32_t outputUid) const {
    for (const auto& unit : units)
        if (unit->definition.listsOutput(outputUid)) return unit.get();
    return nullptr;
}

const LinkUnit* LinkerImpl::findConsumer(uint32_t inputUid) const {
    for (const auto& unit : units)
        if (unit->definition.findInput(inputUid) != nullptr) return unit.get();
    return nullptr;
}

// True when `producer` is `unit` or one of the units it takes inputs from,
// directly or through recorded connections. Walks with its own stack and
// visits each unit once: the host decides how the units are connected.
bool LinkerImpl::dependsOn(const LinkUnit* unit, const LinkUnit* producer) const {
    std::vector<const LinkUnit*> pending{unit};
    std::set<const LinkUnit*> visited{unit};
    while (!pending.empty()) {
        const LinkUnit* current = pending.back();
        pending.pop_back();
        // Tested when a unit is taken off the stack, so a unit counts as depending on itself.
        if (current == producer) return true;
        auto it = connections.find(current);
        if (it == connections.end()) continue;
        for (const Connection& connection : it->second)
            if (visited.insert(connection.producer).second) pending.push_back(connection.producer);
    }
    return false;
}

// Records the connection only after every check has passed. The order of the checks decides which
// error is reported when several apply. Outputs are not marked as used, so one output can feed
// several inputs.
KorvalithLinkerErrorCode LinkerImpl::connect(uint32_t inputUid, uint32_t outputUid) {
    if (units.empty()) return KorvalithLinkerErrorCode_NotFound;
    const LinkUnit* producer = findProducer(outputUid);
    const LinkUnit* consumer = findConsumer(inputUid);
    if (producer == nullptr || consumer == nullptr) return KorvalithLinkerErrorCode_NotFound;
    if (producer == consumer) return KorvalithLinkerErrorCode_SameDefinition;
    if (consumedInputs.count(inputUid) != 0) return KorvalithLinkerErrorCode_InputConsumed;
    // If A already feeds B, `connections[B]` names A. Connecting an output of B to an input of A
    // then walks from B, reaches A and is refused as a cycle.
    if (dependsOn(producer, consumer)) return KorvalithLinkerErrorCode_ConnectionCycle;
    connections[consumer].push_back({inputUid, producer, outputUid});
    consumedInputs.insert(inputUid);
    return KorvalithLinkerErrorCode_None;
}

KorvalithLinkerErrorCode LinkerImpl::fuse(uint32_t keptUid, uint32_t removedUid) {
    if (consumedInputs.count(keptUid) != 0 || consumedInputs.count(removedUid) != 0)
        return KorvalithLinkerErrorCode_InputConsumed;
    // The types found so far are kept across units, so the two inputs may belong to different
    // units. The fusion is decided as soon as both are known.
    std::optional<uint32_t> keptType, removedType;
    for (const auto& unit : units) {
        for (const DefinitionInput& input : unit->definition.inputs) {
            if (input.type == kUnusableInputType) continue;
            if (input.uid == keptUid) keptType = input.type;
            if (input.uid == removedUid) removedType = input.type;
            if (!keptType || !removedType) continue;
            if (*keptType != *removedType) return KorvalithLinkerErrorCode_InputTypeMismatch;
            inputFusions[removedUid] = keptUid;
            // Keeps the map one level deep. After 6 is fused into 5, fusing 5 into 4 turns {6: 5}
            // into {5: 4, 6: 4}, so no entry points at a removed input.
            for (auto& fusion : inputFusions)
                if (fusion.second == removedUid) fusion.second = keptUid;
            // Only the removed input is consumed. The kept one can still be connected, made
            // constant or fused again.
            consumedInputs.insert(removedUid);
            return KorvalithLinkerErrorCode_None;
        }
    }
    return KorvalithLinkerErrorCode_NotFound;
}

// Fixes a scalar input to a value for the link, or to its default when `value` is null. Images,
// strings and fonts are refused.
KorvalithLinkerErrorCode LinkerImpl::constify(uint32_t inputUid, const void* value) {
    if (consumedInputs.count(inputUid) != 0) return KorvalithLinkerErrorCode_InputConsumed;
    const LinkUnit* unit = findConsumer(inputUid);
    if (unit == nullptr) return KorvalithLinkerErrorCode_NotFound;
    if (isNonScalarType(unit->definition.findInput(inputUid)->type)) return KorvalithLinkerErrorCode_InputNotScalar;

    ConstantInput constant;
    constant.useDefault = value == nullptr;
    if (value != nullptr) std::memcpy(constant.value.data(), value, constant.value.size());
    const ConstantInput& recorded = constantInputs.try_emplace(inputUid, constant).first->second;
    consumedInputs.insert(inputUid);
    // Inputs fused into this one become constants with the same value, and their fusions are
    // dropped. With {6: 5, 7: 5}, making 5 constant leaves constants for 5, 6 and 7 and no fusion.
    // The iterator is advanced by hand because `erase` invalidates the erased position and returns
    // the next.
    for (auto it = inputFusions.begin(); it != inputFusions.end();) {
        if (it->second != inputUid) {
            ++it;
            continue;
        }
        constantInputs.try_emplace(it->first, recorded);
        it = inputFusions.erase(it);
    }
    return KorvalithLinkerErrorCode_None;
}

} // namespace korvalith::linker
