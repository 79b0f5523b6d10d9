// The engine object of a command line: the engine library it names, loaded
// from the "engines" directory beside the program, and the renderer made on
// it. Without a library the engine object has no renderer and refuses
// renders.
#pragma once

#include "server/app/engine.h"
#include "server/protocol/command_line.h"

#include <memory>
#include <string>

namespace Korvalith::QVR {

struct EngineLibrary {
    const char* file;        // empty: no library on this platform
    const char* displayName;
};
EngineLibrary engineLibraryOf(int32_t engine);

// Prints "Using <name> engine" or "<name> engine not found", then the path.
std::unique_ptr<Engine> makeEngine(const DataIn::Args& args);

} // namespace Korvalith::QVR
