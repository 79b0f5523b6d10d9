// The OpenGL engine with its test hooks, as the GL tests use it: linked
// into a test program, it points DISPLAY at the run's Xvfb and sets Mesa's
// software-driver defaults before main, and turns every GL error the
// driver reports into a failure of the running test.
#pragma once

#include <cstdint>

namespace korvalith::testing::gl {

// GL calls the engine made since the last reset (its entry points are
// counted where they are called through).
uint64_t glCalls();
void resetGlCalls();

// True when the run's Xvfb was found and DISPLAY names it.
bool testXServerUp();

// Keeps Mesa's software driver loaded to the end of the process, although
// a suite's context is released: blocks the driver never frees are then
// still attributed to it, which the leak checker's suppressions know
// (driver_environment.cpp), instead of to an unloaded module. Called once
// a context exists.
void pinSoftwareDriver();

} // namespace korvalith::testing::gl
