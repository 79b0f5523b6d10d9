// Shared by the end-to-end tests: a linker context and a CPU engine context
// side by side; a package made with Debian's 7z from an assembly the test
// writer produces is pushed, linked and made into a render handle.
#pragma once

#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

namespace korvalith::testing {

class LinkedRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(korvalithLinkerContextInit(&linkerContext, KorvalithLinkerApiVersion_Current, KorvalithEngineID_sse2),
                  0u);
        ASSERT_EQ(korvalithLinkerHandleInit(&linker, linkerContext), 0u);
        ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0), 0u);
        host = std::make_unique<EngineTestHost>(context);
    }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(korvalithHandleRelease(handle), 0u);
        }
        host.reset();
        EXPECT_EQ(korvalithContextRelease(context), 0u);
        korvalithLinkerHandleRelease(linker);
        korvalithLinkerContextRelease(linkerContext);
    }

    // Packs the assembly into a 7z package, pushes it and links; the
    // engine binary is copied (the host keeps it 16-byte aligned while the
    // handle lives) and a handle is made from it.
    void linkPackage(const Bytes& assembly) {
        package = makePackage({{"assemblies/content/0000/graph.kvxasm", assembly}}, {"-m0=LZMA2"});
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(),
                                                   package.size(), 7};
        ASSERT_EQ(korvalithLinkerHandlePushAssemblyEx(linker, &desc), 0u);
        const void* data = nullptr;
        uint64_t size = 0;
        ASSERT_EQ(korvalithLinkerHandleLink(linker, &data, &size), 0u);
        binary = AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        ASSERT_EQ(korvalithHandleInit(&handle, context, binary.data(), binary.size(), nullptr), 0u);
        host->attach(handle);
    }

    KorvalithLinkerContext_* linkerContext = nullptr;
    KorvalithLinkerHandle_* linker = nullptr;
    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    std::unique_ptr<EngineTestHost> host;
    Bytes package;
    AlignedBytes binary;
};

inline GraphSpec graphOf(std::vector<NodeSpec> nodes, std::vector<OutputSpec> outputs,
                         std::vector<InputSpec> inputs = {}) {
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, std::move(nodes)}};
    graph.outputs = std::move(outputs);
    graph.inputs = std::move(inputs);
    return graph;
}

} // namespace korvalith::testing
