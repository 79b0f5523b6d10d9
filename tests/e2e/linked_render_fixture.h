// Shared by the end-to-end tests: a linker context and an engine context
// side by side; a package made with Debian's 7z from an assembly the test
// writer produces is pushed, linked and made into a render handle.
#pragma once

#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/engine_functions.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korvalith::testing {

// Told of what a test does with a LinkedEngine, so that a fixture can do
// the same on another engine's LinkedEngine.
class LinkedEngineObserver : public HandleObserver {
public:
    virtual void opened() = 0;
    virtual void linked(const Bytes& package) = 0;
    virtual void closedLinked() = 0;
};

// One engine's context with a linker for that engine's id, the host, and
// the handle made from the latest linked package. The engine is the one
// linked into the program or a loaded library's, through its function
// table, so that a test holds several engines side by side.
class LinkedEngine {
public:
    LinkedEngine(const EngineFunctions& engine, uint32_t engineId) : engine_(engine), engineId_(engineId) {}
    LinkedEngine(const LinkedEngine&) = delete;
    LinkedEngine& operator=(const LinkedEngine&) = delete;

    // Makes the linker, and the context unless it is open already (an
    // engine may keep one context for every test of a process); the
    // platform data goes to the engine as a host gives it.
    void open(KorvalithDevice_* platform = nullptr) {
        ASSERT_EQ(korvalithLinkerContextInit(&linkerContext, KorvalithLinkerApiVersion_Current, engineId_), 0u);
        ASSERT_EQ(korvalithLinkerHandleInit(&linker, linkerContext), 0u);
        if (observer_ != nullptr) observer_->opened();
        if (context != nullptr) return;
        ASSERT_EQ(engine_.contextInit(&context, platform, KorvalithApiVersion_Current, 0), 0u);
        host = std::make_unique<EngineTestHost>(engine_, context);
    }
    // Releases the handle and the linker; the context stays open.
    void closeLinked() {
        if (handle != nullptr) {
            EXPECT_EQ(engine_.handleRelease(handle), 0u);
            handle = nullptr;
        }
        if (linker != nullptr) korvalithLinkerHandleRelease(linker);
        if (linkerContext != nullptr) korvalithLinkerContextRelease(linkerContext);
        linker = nullptr;
        linkerContext = nullptr;
        if (observer_ != nullptr) observer_->closedLinked();
    }
    void close() {
        closeLinked();
        host.reset();
        if (context != nullptr) {
            EXPECT_EQ(engine_.contextRelease(context), 0u);
            context = nullptr;
        }
    }

    // Packs the assembly into a 7z package, pushes it and links; the
    // engine binary is copied (the host keeps it 16-byte aligned while the
    // handle lives) and a handle is made from it.
    void link(const Bytes& assembly) {
        linkPackage(makePackage({{"assemblies/content/0000/graph.kvxasm", assembly}}, {"-m0=LZMA2"}));
    }
    // The same with a package made already.
    void linkPackage(Bytes made) {
        package = std::move(made);
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(),
                                                   package.size(), 7};
        ASSERT_EQ(korvalithLinkerHandlePushAssemblyEx(linker, &desc), 0u);
        const void* data = nullptr;
        uint64_t size = 0;
        ASSERT_EQ(korvalithLinkerHandleLink(linker, &data, &size), 0u);
        binary = AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        ASSERT_EQ(engine_.handleInit(&handle, context, binary.data(), binary.size(), nullptr), 0u);
        host->attach(handle);
        if (observer_ != nullptr) {
            observer_->linked(package);
            host->observe(handle, observer_);
        }
    }

    const EngineFunctions& functions() const { return engine_; }

    // The observer is told when the linker is made anew, of each package
    // linked into a handle (and then of that handle's renders, inputs and
    // outputs, through the host) and when the handle and the linker are
    // released; null: no longer. Handles a test makes itself from the
    // binary are not observed.
    void setObserver(LinkedEngineObserver* observer) {
        observer_ = observer;
        if (host != nullptr && handle != nullptr) host->observe(handle, observer);
    }

    KorvalithLinkerContext_* linkerContext = nullptr;
    KorvalithLinkerHandle_* linker = nullptr;
    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    std::unique_ptr<EngineTestHost> host;
    Bytes package;
    AlignedBytes binary;

private:
    const EngineFunctions& engine_;
    uint32_t engineId_;
    LinkedEngineObserver* observer_ = nullptr;
};

// The CPU engine linked into the program.
class LinkedRenderTest : public ::testing::Test {
protected:
    void SetUp() override { linked.open(); }
    void TearDown() override { linked.close(); }
    void linkPackage(const Bytes& assembly) { linked.link(assembly); }

    LinkedEngine linked{linkedEngineFunctions(), KorvalithEngineID_sse2};
    KorvalithLinkerContext_*& linkerContext = linked.linkerContext;
    KorvalithLinkerHandle_*& linker = linked.linker;
    KorvalithContext_*& context = linked.context;
    KorvalithHandle_*& handle = linked.handle;
    std::unique_ptr<EngineTestHost>& host = linked.host;
    Bytes& package = linked.package;
    AlignedBytes& binary = linked.binary;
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
