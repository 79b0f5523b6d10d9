// A backend for tests of the engine core: one context, results that record
// what produced them, and encoders and eviction the test controls. Linked
// with the real core objects in place of an engine's backend. Its image-job
// dispatch hook copies the ImageJobDispatch a test names in jobDispatch.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korvalith::engine {
struct ImageJobDispatch;
}

namespace korvalith::testing {

struct FakeResult {
    uint32_t node;
    int references;
    uint64_t bytes; // charged to pool 0 while the result lives
    std::vector<uint32_t> inputs; // nodes whose results the evaluation read (inline ones as 1000 + node)
};

struct FakeBackend {
    std::vector<uint32_t> evaluated; // node of every evaluateNode call, in order
    std::vector<std::string> events; // "profile 0 n", "finish", "evict 1 n", ...
    int liveResults = 0;
    std::set<uint32_t> failOutputs; // outputs whose encoding fails
    bool takeOver = false;          // encoders take results over when allowed
    bool acceptEviction = true;
    const engine::ImageJobDispatch* jobDispatch = nullptr; // what every image-job dispatch uses
};

FakeBackend& fakeBackend();
void resetFakeBackend();

// The buffer of an encoded output holds the node index as a u32.
uint32_t encodedNode(const void* buffer);

} // namespace korvalith::testing
