// The link driver over a linker state: the order in which link units are
// translated, the stages of one link, and the reset of the edit records a
// link consumes.
#include "linker/link_error.h"
#include "linker/link_state.h"
#include "linker/scope_exit.h"

namespace korvalith::linker {

std::vector<const LinkUnit*> LinkerImpl::linkOrder() const {
    std::set<const LinkUnit*> producers;
    for (const auto& [consumer, list] : connections)
        for (const Connection& connection : list) producers.insert(connection.producer);

    // Depth first from every unit that feeds no other: a unit is placed
    // after the producers of its connections, in connection order. Connect
    // refuses cycles, so every unit is reached. The walk keeps its own stack:
    // the host decides how long a chain of connected units is.
    std::vector<const LinkUnit*> order;
    std::set<const LinkUnit*> visited;
    struct Frame {
        const LinkUnit* unit;
        size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](const LinkUnit* unit) {
        if (visited.insert(unit).second) stack.push_back({unit, 0});
    };
    for (const auto& unit : units) {
        if (producers.count(unit.get()) != 0) continue;
        enter(unit.get());
        while (!stack.empty()) {
            Frame& frame = stack.back();
            auto it = connections.find(frame.unit);
            if (it != connections.end() && frame.next < it->second.size()) {
                enter(it->second[frame.next++].producer);
                continue;
            }
            order.push_back(frame.unit);
            stack.pop_back();
        }
    }
    return order;
}

bool LinkerImpl::link(AlignedBlock& binary, std::string& summary) {
    binary.resize(0);
    summary.clear();
    // However the link ends, also by an exception that is not a LinkError,
    // it consumed the edit records: the connections name units the link
    // already freed.
    const ScopeExit consumed([this] { resetEditRecords(); });
    try {
        return runLink(binary, summary);
    } catch (const LinkError& error) {
        target.messages.add(error.message());
        binary.resize(0);
        summary.clear();
        return false;
    }
}

void LinkerImpl::resetEditRecords() {
    units.clear();
    selectionMode = SelectionMode_AllExceptListed;
    selection.clear();
    createdOutputs.clear();
    connections.clear();
    inputFusions.clear();
    consumedInputs.clear();
    outputUidsInUse.clear();
    inputUidsInUse.clear();
    lowestFreeOutputUid = 1;
    lowestFreeInputUid = 1;
}

bool LinkerImpl::runLink(AlignedBlock& binary, std::string& summary) {
    // Every push was refused or held no definition: there is nothing a
    // binary could describe.
    if (units.empty()) {
        target.messages.refuse(MessageCode_NothingToLink, "nothing usable was pushed, no engine binary written");
        return false;
    }
    LinkState state(target, constantInputs);
    // Connections in push order of their consuming units; a consuming unit
    // gets no identity in the link summary.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const auto& unit : units) {
        auto it = connections.find(unit.get());
        if (it == connections.end()) continue;
        for (const Connection& connection : it->second) pairs.emplace_back(connection.inputUid, connection.outputUid);
        unit->userValue = 0;
    }
    // A connection rewrites the record and inputs of a translated node, so
    // a link with connections registers its nodes at the layout.
    state.registersWhileTranslating = pairs.empty();
    for (const LinkUnit* unit : linkOrder()) state.translateUnit(*unit, 0, metrics);
    units.clear();
    state.selectOutputs(selectionMode, selection);
    for (const auto& [uid, desc] : createdOutputs) state.addCreatedOutput(uid, desc);
    for (const auto& [inputUid, outputUid] : pairs) state.connect(inputUid, outputUid);
    for (const auto& [removed, kept] : inputFusions) state.fuse(kept, removed);
    state.layout(binary);
    state.writeSummary(summary);
    return true;
}

} // namespace korvalith::linker
