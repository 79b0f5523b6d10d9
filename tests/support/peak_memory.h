// The peak heap memory of a piece of work: the most bytes the work held
// allocated at once beyond what was allocated when it began, counted by the
// allocator itself (peak_memory.cpp) and not read from the resident size,
// which a sanitizer's shadow and quarantine, a partly used huge page or a
// busy machine move by megabytes. The work runs in a child process (fork)
// so that what it leaves allocated does not outlive the measurement.
//
//   auto growth = peakAllocationGrowth([&] { return pushOnce(package); });
//   ASSERT_TRUE(growth);
//   EXPECT_LE(*growth, budget + slack);
//
// Link tests/support/peak_memory.cpp into the one program that measures:
// outside a sanitizer it replaces malloc and its relatives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace korvalith::testing {

// nullopt when the child could not be run, the allocations cannot be
// counted, or the work returned false.
std::optional<uint64_t> peakAllocationGrowth(const std::function<bool()>& work);

} // namespace korvalith::testing
