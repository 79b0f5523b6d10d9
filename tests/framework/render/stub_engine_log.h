// What the stand-in engine library (stub_engine_library.cpp) records of the
// calls it receives, and the one failure a test can ask of it. The test
// reads it through the library's stubEngineLog(), found with dlsym.
#pragma once

#include "korvalith/engine_api.h"

#include <cstdint>

struct StubEngineLog {
    bool failContextInit = false;
    uint32_t stateWord = 0; // what korvalithHandleGetState reports
    uint32_t contextInits = 0;
    uint32_t contextReleases = 0;
    uint32_t callbackSlots = 0; // bit i: slot i was set to a function
    uint32_t deviceWord = 0;    // the adapter word of the last device block
    uint32_t handleInits = 0;
    uint32_t handleReleases = 0;
    uint32_t switches = 0;
    uint32_t stops = 0;
    uint32_t starts = 0;
    uint32_t transfers = 0;
    uint32_t textureReleases = 0;
    uint32_t maxNodeSize = 0;
    uint32_t maxNodeSizeHeight = 0;
    KorvalithHardResources_ resources{};
};

using StubEngineLogFn = StubEngineLog* (*)();
