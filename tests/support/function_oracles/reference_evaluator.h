// A reference evaluator of function graphs: each node computes what its
// type means, component by component, under a FloatSemantics. Nodes are
// evaluated on demand, each once per pass of the loops around it; an
// IfElse evaluates only the branch it takes; a loop repeats the nodes its
// condition and body depend on that can change between passes.
#pragma once

#include "linker/dyncl/function_graph.h"
#include "tests/support/function_oracles/float_semantics.h"
#include "tests/support/function_oracles/function_world.h"

#include <cstdint>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::FunctionGraph;

// The result words of the graph's last node (its value type's components).
// The world's seed is what the function starts with.
std::vector<uint32_t> evaluateFunctionGraph(const FunctionGraph& graph, const FunctionWorld& world,
                                            const FloatSemantics& semantics);

// The seed a seed function leaves: its result (integers kept as integers,
// Add adding them), or the incoming seed plus it.
uint32_t evaluateSeedFunction(const FunctionGraph& graph, const FunctionWorld& world,
                              const FloatSemantics& semantics, bool absolute);

} // namespace korvalith::testing
