/*
 * Checks the order in which loadModules and unloadModules call the entry functions, with eight
 * stubs in place of real modules. Each stub appends a line to the shared events list when it is
 * loaded or unloaded, and the tests compare that list with the expected order. The stubs use the
 * process-wide registry, so the tests can also follow a logger pointer that the renderer stub
 * acquires before the logger is registered.
 */
#include "render/registry/module_lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvalith::render::FrameworkModules;
using korvalith::render::loadModules;
using korvalith::render::unloadModules;

// Shared by all stubs and tests; a test clears it before the calls whose events it compares.
std::vector<std::string> events;

// Three pointers, 24 bytes on a 64-bit system. The renderer and logger stubs both use this type,
// so they agree on size and slot order.
struct StubLogger {
    void (*addLogListener)(const void*);
    void (*removeLogListener)(const void*);
    void (*log)(uint32_t, const char*, const char*, ...);
};
void stubLog(uint32_t, const char*, const char*, ...) { events.push_back("logged"); }
// Only the log slot is filled; the two listener slots are null and must not be called.
const StubLogger stubLoggerTable = {nullptr, nullptr, stubLog};

// What the renderer stub acquired at its load: the logger placeholder.
StubLogger* rendererLogger = nullptr;

// A stub module registers one table under its own name and, like every
// module but the logger, acquires the logger it may not call during load.
template <const char* Name>
void stubModule(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    // The value is never read back; the table only gives the name something to register. It can be
    // a local because the registry copies the bytes.
    const uint64_t word = 0x5157;
    if (reason == QVRModuleReason_Load) {
        events.push_back(std::string("load ") + Name);
        registry->registerInterface(Name, sizeof word, &word);
    } else if (reason == QVRModuleReason_Unload) {
        events.push_back(std::string("unload ") + Name);
        registry->unregisterInterface(Name, sizeof word);
    }
}

// The names are arrays with static storage because a string literal cannot be a template argument.
constexpr char hasher[] = "StubHasher";
constexpr char memory[] = "StubMemory";
constexpr char spinLock[] = "StubSpinLock";
constexpr char plugins[] = "StubPluginManager";
constexpr char shader[] = "StubShaderCompiler";
constexpr char vulkan[] = "StubVulkanBackend";

void rendererStub(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load) {
        events.push_back("load renderer");
        void* logger = nullptr;
        // The logger has not been registered at this point, so this yields a zeroed placeholder.
        // Calling log now would jump through a null pointer; the stub only keeps the address.
        registry->acquireInterface("IQVRLogger", sizeof(StubLogger), &logger);
        rendererLogger = static_cast<StubLogger*>(logger);
    } else if (reason == QVRModuleReason_Unload) {
        events.push_back("unload renderer");
        // Drops the pointer because the logger's entry is unregistered later in the same unload.
        rendererLogger = nullptr;
    }
}

void loggerStub(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load) {
        events.push_back("load logger");
        // Uses the same name the renderer acquired, so the table lands in the block that
        // rendererLogger points to.
        registry->registerInterface("IQVRLogger", sizeof stubLoggerTable, &stubLoggerTable);
    } else if (reason == QVRModuleReason_Unload) {
        events.push_back("unload logger");
        registry->unregisterInterface("IQVRLogger", sizeof stubLoggerTable);
    }
}

// The stubs are matched to the fields by position. They all have the same function type, so the
// compiler would not notice two swapped entries.
FrameworkModules stubModules() {
    return {stubModule<hasher>, stubModule<memory>, stubModule<spinLock>, stubModule<plugins>,
            rendererStub,       stubModule<shader>, stubModule<vulkan>,   loggerStub};
}

TEST(ModuleLifecycle, LoadsInTheFixedOrderWithTheLoggerLast) {
    events.clear();
    const auto* registry = qvrGetInterfaceRegistry();
    loadModules(registry, stubModules());
    const std::vector<std::string> loadOrder = {
        "load StubHasher",  "load StubMemory",          "load StubSpinLock",        "load StubPluginManager",
        "load renderer",    "load StubShaderCompiler",  "load StubVulkanBackend",   "load logger"};
    EXPECT_EQ(events, loadOrder);

    // The renderer's placeholder now reaches the logger registered after it.
    ASSERT_NE(rendererLogger, nullptr);
    // The slot was null while the block was a placeholder, so this shows the registration reached
    // it before the call below goes through it.
    ASSERT_NE(rendererLogger->log, nullptr);
    events.clear();
    rendererLogger->log(1, "Renderer", "x");
    EXPECT_EQ(events, std::vector<std::string>{"logged"});

    events.clear();
    unloadModules(registry, stubModules());
    // Unloading is not the exact reverse of loading. The logger loads last but unloads sixth,
    // after the spin lock stub and before the memory and hasher stubs, so the five modules
    // unloaded earlier still have a registered logger.
    const std::vector<std::string> unloadOrder = {
        "unload StubVulkanBackend", "unload StubShaderCompiler", "unload renderer",  "unload StubPluginManager",
        "unload StubSpinLock",      "unload logger",             "unload StubMemory", "unload StubHasher"};
    EXPECT_EQ(events, unloadOrder);
    for (const char* name : {hasher, memory, spinLock, plugins, shader, vulkan, "IQVRLogger"})
        EXPECT_EQ(registry->isInterfaceRegistered(name), 0) << name;
}

// Runs three full cycles, since an entry left over from one round would change the flags seen in
// the next.
TEST(ModuleLifecycle, ReloadStartsFromFreshBlocks) {
    const auto* registry = qvrGetInterfaceRegistry();
    for (int round = 0; round < 3; ++round) {
        events.clear();
        loadModules(registry, stubModules());
        EXPECT_EQ(events.size(), 8u);
        void* logger = nullptr;
        registry->acquireInterface("IQVRLogger", sizeof(StubLogger), &logger);
        // Acquiring again finds the block the renderer stub got during this round's load.
        EXPECT_EQ(logger, static_cast<void*>(rendererLogger));
        // The renderer acquired a placeholder before the logger registered,
        // so the entry stays a placeholder on every round.
        EXPECT_EQ(registry->isInterfaceRegistered("IQVRLogger"), 0);
        // Nobody acquires the hasher before it registers, so here the register call creates the
        // entry and the flag is 1.
        EXPECT_EQ(registry->isInterfaceRegistered(hasher), 1);
        unloadModules(registry, stubModules());
        EXPECT_EQ(registry->isInterfaceRegistered(hasher), 0);
    }
}

TEST(ModuleLifecycle, NullEntriesAreSkipped) {
    events.clear();
    // The braces set every entry to null, so with only the hasher filled in, the load and the
    // unload must pass over the other seven.
    FrameworkModules modules{};
    modules.hasher = stubModule<hasher>;
    loadModules(qvrGetInterfaceRegistry(), modules);
    unloadModules(qvrGetInterfaceRegistry(), modules);
    EXPECT_EQ(events, (std::vector<std::string>{"load StubHasher", "unload StubHasher"}));
}

} // namespace
