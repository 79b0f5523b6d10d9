// How the CPU path of a program node cuts its image into bands of float
// rows and spreads them over the workers.
#include "engine/gpu/nodes/program_nodes.h"

#include <gtest/gtest.h>

namespace korvalith::engine::gpu {
namespace {

// Runs planProgramBands over a table of image sizes, colour modes and worker counts and checks
// each field of the plan. A float row takes 4 bytes per pixel for grey and 16 for colour, and a
// band gets as many rows, a power of two, as fit in 32 KiB, but at least one and no more than the
// image has. Jobs are then a power of two that the workers and the bands both allow.
TEST(ProgramBandPlanTest, BandsHoldAtMost32KiBAndJobsAreAPowerOfTwoOfEqualShares) {
    struct Case {
        const char* what;
        uint32_t log2Width, log2Height;
        bool colour;
        uint32_t workers;
        ProgramBandPlan plan; // rowBytes, log2RowsPerBand, bands, jobs, bandsPerJob
    };
    const Case cases[] = {
        {"2048 wide colour: a row is a band", 11, 4, true, 8, {32768, 0, 16, 8, 2}},
        {"4096 wide colour: one row of 64 KiB", 12, 3, true, 8, {65536, 0, 8, 8, 1}},
        {"16 x 16 grey: 512 rows capped at 16", 4, 4, false, 8, {64, 4, 1, 1, 1}},
        {"one enabled worker", 10, 10, true, 1, {16384, 1, 512, 1, 512}},
        {"1024 square colour on 8 workers", 10, 10, true, 8, {16384, 1, 512, 8, 64}},
        {"seven workers give four jobs", 10, 10, false, 7, {4096, 3, 128, 4, 32}},
        {"no more jobs than bands", 8, 1, true, 8, {4096, 1, 1, 1, 1}},
        {"no more jobs than worker records", 6, 12, false, 64, {256, 7, 32, 32, 1}},
        {"no worker counts as one", 5, 5, false, 0, {128, 5, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        const ProgramBandPlan plan = planProgramBands(c.log2Width, c.log2Height, c.colour, c.workers);
        EXPECT_EQ(plan.rowBytes, c.plan.rowBytes) << c.what;
        EXPECT_EQ(plan.log2RowsPerBand, c.plan.log2RowsPerBand) << c.what;
        EXPECT_EQ(plan.bands, c.plan.bands) << c.what;
        EXPECT_EQ(plan.jobs, c.plan.jobs) << c.what;
        EXPECT_EQ(plan.bandsPerJob, c.plan.bandsPerJob) << c.what;
        // Equal shares leave no band over: seven workers give 4 jobs of 32 bands for 128 bands.
        EXPECT_EQ(plan.jobs * plan.bandsPerJob, plan.bands) << c.what;
        // The bands cover the image height exactly, as in 512 bands of 2 rows for 1024 rows.
        EXPECT_EQ(plan.bands << plan.log2RowsPerBand, 1u << c.log2Height) << c.what;
    }
}

} // namespace
} // namespace korvalith::engine::gpu
