// Test control of the fake GPU device layer.
#pragma once

#include <cstdint>

namespace korvalith::testing {

struct FakeGpuDevice {
    uint32_t openResult = 0;
    uint32_t initResult = 0;
    uint32_t makeCurrentResult = 0;
    uint32_t lastAdapter = 0xFFFFFFFF;
    int opens = 0;
    int closes = 0;
    int restores = 0; // initDeviceState calls without a platform block
};

FakeGpuDevice& fakeGpuDevice();

} // namespace korvalith::testing
