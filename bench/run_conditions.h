// What a benchmark row names of the conditions it ran under.
#pragma once

#include <sched.h>

#include <cstdlib>

namespace korvalith::bench {

// The load average over the last minute; 0 where the system gives none.
inline double lastMinuteLoad() {
    double load = 0;
    getloadavg(&load, 1);
    return load;
}

// Processors the process may run on: 1 when pinned.
inline int allowedCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    return CPU_COUNT(&allowed);
}

} // namespace korvalith::bench
