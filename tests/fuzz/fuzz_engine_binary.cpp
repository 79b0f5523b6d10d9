// libFuzzer target: whatever bytes arrive are given to the CPU engine as an
// engine binary. When a handle can be made from them, every output is
// rendered and taken, so node decoding, scheduling, the builders and the
// output encoders all see the hostile binary.
#include "tests/fuzz/fuzz_binary_input.h"
#include "tests/fuzz/fuzz_engine_context.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvalith::fuzz::renderBinary(korvalith::fuzz::engineContext(), data, size, 8);
    return 0;
}
