// The OpenGL engine with its test hooks, as the GL tests use it: linked
// into a test program, it points DISPLAY at the run's Xvfb and sets Mesa's
// software-driver defaults before main, and turns every GL error the
// driver reports into a failure of the running test. The software driver
// it sets up stays loaded to the end of the process (driver_environment.h).
#pragma once

#include <cstdint>

namespace korvalith::testing::gl {

// GL calls the engine made since the last reset (its entry points are
// counted where they are called through).
uint64_t glCalls();
void resetGlCalls();

// True when the run's Xvfb was found and DISPLAY names it.
bool testXServerUp();

} // namespace korvalith::testing::gl
