// Walks any engine binary and reports every way it breaks the guarantees of
// the format's writer: header word, table bounds, sorted output and input
// tables, node order and input lists, value slots, block alignment and
// sizes, pieces. Independent of the engine's reader, so the two check each
// other. Usage: EXPECT_THAT(checkEngineBinary(bytes), ::testing::IsEmpty()).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvalith::testing {

// One message per broken rule; empty for a well-formed binary.
std::vector<std::string> checkEngineBinary(std::span<const uint8_t> binary);

} // namespace korvalith::testing
