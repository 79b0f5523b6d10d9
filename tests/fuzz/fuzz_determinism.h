// What makes a fuzz target's run repeatable. The tests run every target for
// a fixed number of inputs from a fixed seed (tests/fuzz/CMakeLists.txt),
// and libFuzzer's next mutation depends on the coverage of the inputs
// before it: an input whose coverage changes from run to run sends the
// whole search elsewhere, and the verdict with it. Those runs set
// KORVALITH_FUZZ_DETERMINISTIC=1 (and turn off address randomisation and
// give a fixed environment, on which hash tables and comparisons of
// addresses depend); the targets then take out what else would vary:
// - the engine's worker threads: a job's coverage is counted whichever
//   thread runs it, but the pool's own waits and hand-offs, and counters
//   two threads raise at once, are not the same twice; a context made while
//   its thread may use one processor has one worker, the calling thread,
//   which runs every job in order (the pool's one thread stays idle);
// - in the OpenGL target, llvmpipe's rasteriser threads and Mesa's shader
//   cache, whose hits depend on earlier runs (fuzz_gl_engine_binary.cpp);
// - Qt's random hash seed (fuzz_request_intake.cpp);
// - the random name of the shader compiler's directory of headers, which
//   is in the names the scan hashes (fuzz_shader_compiler.cpp).
// The worker pool's own code carries no coverage counters at all
// (coverage_ignorelist.txt), so that idle thread counts nothing either.
// The open-ended search (make fuzz) leaves the variable unset and runs the
// engines as a host would.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvalith::fuzz {

inline bool deterministicRun() {
    const char* value = std::getenv("KORVALITH_FUZZ_DETERMINISTIC");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// make() while the calling thread may run on one processor only (the
// first it may use), its processors given back afterwards. The engine
// gives a context as many workers as its creating thread may use
// processors, so a context made here has one. A repeatable run that cannot
// narrow the thread stops rather than run with a varying pool.
template <typename Make> auto onOneProcessor(Make make) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    bool narrowed = false;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    if (!narrowed) {
        std::fprintf(stderr, "fuzz target: cannot run the engine context on one processor\n");
        std::abort();
    }
    auto made = make();
    sched_setaffinity(0, sizeof allowed, &allowed);
    return made;
}

} // namespace korvalith::fuzz
