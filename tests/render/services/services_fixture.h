// Loads the framework's service modules (small page-heap reservation) for
// one test and unloads them afterwards.
#pragma once

#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_services.h"
#include "render/memory/page_heap.h"
#include "render/registry/module_lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvalith::render::test {

// The type's size goes along with the name, so `Table` has to be the struct registered under that
// name. The block starts null, so a call that writes nothing yields null.
template <typename Table>
Table* acquire(const char* name) {
    void* block = nullptr;
    qvrGetInterfaceRegistry()->acquireInterface(name, sizeof(Table), &block);
    return static_cast<Table*>(block);
}

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the modules load, so a value in the caller's environment cannot reach
        // them.
        unsetenv(QVR_DEBUG_ALLOCATOR_VARIABLE);
        // 64 << 20 is 67108864 bytes, or 64 MiB. A failure here ends SetUp before the modules
        // load, and GoogleTest then skips the test body.
        ASSERT_TRUE(setPageHeapReservation(uint64_t{64} << 20));
        loadModules(qvrGetInterfaceRegistry(), frameworkServiceModules());
        logger = acquire<IQVRLogger>("IQVRLogger");
        memory = acquire<IQVRMemory>("IQVRMemory");
    }
    void TearDown() override { unloadModules(qvrGetInterfaceRegistry(), frameworkServiceModules()); }

    IQVRLogger* logger = nullptr;
    IQVRMemory* memory = nullptr;
};

} // namespace korvalith::render::test
