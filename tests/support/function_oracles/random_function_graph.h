// Random well-formed function graphs with a world to run them in, from a
// fixed seed. The graphs exercise every node type the way real graphs use
// them: side effects (variable stores, one random node) happen in one place,
// ordered by Sequence nodes; variables are read after the store that sets
// them; loops keep their counter and accumulator in variables, end after
// at least one pass, and run the nodes their condition and body read;
// IfElse conditions and logic operands are booleans; ordered comparisons
// of values that may be NaN compare them through Min with a constant.
#pragma once

#include "linker/dyncl/function_graph.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/function_oracles/function_world.h"

#include <cstdint>
#include <vector>

namespace korvalith::testing {

struct GeneratedFunction {
    std::vector<uint8_t> bytes; // the stored form, placed at kGraphPlacement
    linker::dyncl::FunctionGraph graph; // decoded from `bytes`
    FunctionWorld world;
};

// Where the stored form lies in its (imagined) unpacked data: 2 bytes past
// a 4-byte boundary, so payloads need padding.
inline constexpr uint64_t kGraphPlacement = 18;

struct GeneratorOptions {
    uint32_t maxNodes = 48;
    bool loops = true;
    bool randomNodes = true;
    bool images = true;
    bool seedFunction = false; // Add chains of integers, as seed functions are
};

class RandomFunctionGraphs {
public:
    explicit RandomFunctionGraphs(uint64_t seed) : state_(seed) {}

    GeneratedFunction next(const GeneratorOptions& options = {});

    uint32_t below(uint32_t bound); // uniform in [0, bound)
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    uint64_t state_;
};

} // namespace korvalith::testing
