// Loads the memory module for one test, normal variant and a small page-heap
// reservation (64 MiB, top order 4), and unloads it afterwards.
#pragma once

#include "korvalith/render/qvr_memory.h"
#include "render/memory/page_heap.h"
#include "render/registry/module_lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvalith::render::test {

// Equals 4 MiB shifted left by smallTopOrder, which makes sixteen of the smallest blocks; change
// the two constants together.
inline constexpr uint64_t smallReservation = uint64_t{64} << 20;
inline constexpr uint32_t smallTopOrder = 4;

class MemoryModuleTest : public ::testing::Test {
protected:
    void SetUp() override { load(false); }
    void TearDown() override { unload(); }

    // The variable and the reservation size are set before the entry call, so that the load finds
    // them in place. A failed ASSERT leaves only this function, and memory then keeps its former
    // value.
    void load(bool debug, uint64_t reservation = smallReservation) {
        if (debug)
            setenv(QVR_DEBUG_ALLOCATOR_VARIABLE, "", 1);
        else
            unsetenv(QVR_DEBUG_ALLOCATOR_VARIABLE);
        ASSERT_TRUE(setPageHeapReservation(reservation));
        qvrMemoryModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Load);
        void* block = nullptr;
        qvrGetInterfaceRegistry()->acquireInterface("IQVRMemory", QVRInterfaceSize_IQVRMemory, &block);
        memory = static_cast<IQVRMemory*>(block);
    }

    void unload() {
        qvrMemoryModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Unload);
        unsetenv(QVR_DEBUG_ALLOCATOR_VARIABLE);
        // The accessors below dereference memory, so they may be used only between a load and the
        // next unload.
        memory = nullptr;
    }

    const QVRAllocator& heap() const { return *memory->allocator; }
    const QVRPageHeap& pages() const { return *memory->pageHeap; }

    IQVRMemory* memory = nullptr;
};

} // namespace korvalith::render::test
