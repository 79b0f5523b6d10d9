// The link driver over a linker state: the order in which link units are
// translated and the reset of the edit records a link consumes.
#include "linker/linker_state.h"

#include <functional>

namespace Zyn::Linker::Detail {

std::vector<const LinkUnit*> LinkerImpl::linkOrder() const {
    std::set<const LinkUnit*> producers;
    for (const auto& [consumer, list] : connections)
        for (const Connection& connection : list) producers.insert(connection.producer);

    // Depth first from every unit that feeds no other: a unit is placed
    // after the producers of its connections, in connection order. Connect
    // refuses cycles, so every unit is reached.
    std::vector<const LinkUnit*> order;
    std::set<const LinkUnit*> visited;
    std::function<void(const LinkUnit*)> visit = [&](const LinkUnit* unit) {
        if (!visited.insert(unit).second) return;
        auto it = connections.find(unit);
        if (it != connections.end())
            for (const Connection& connection : it->second) visit(connection.producer);
        order.push_back(unit);
    };
    for (const auto& unit : units)
        if (producers.count(unit.get()) == 0) visit(unit.get());
    return order;
}

bool LinkerImpl::link(AlignedBlock& binary, std::string& summary) {
    binary.resize(0);
    summary.clear();
    // Translating link units into an engine binary is not available in this
    // library yet: the link consumes the pushed state and reports failure
    // without producing a binary.
    units.clear();
    selectionMode = SelectionMode_AllExceptListed;
    selection.clear();
    createdOutputs.clear();
    connections.clear();
    inputFusions.clear();
    consumedInputs.clear();
    outputUidsInUse.clear();
    inputUidsInUse.clear();
    return false;
}

} // namespace Zyn::Linker::Detail
