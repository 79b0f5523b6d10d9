/*
 * Runs the entries of a module set in one of two hand-written orders, one for load and one for
 * unload, passing each the same registry with the matching reason.
 */
#include "render/registry/module_lifecycle.h"

#include <initializer_list>

namespace korvalith::render {
namespace {

// Entries return nothing, so one that fails cannot stop those after it.
void run(const IQVRInterfaceRegistry* registry, QVRModuleReason reason, std::initializer_list<QVRModuleEntry> order) {
    for (QVRModuleEntry entry : order)
        if (entry)
            entry(registry, reason);
}

} // namespace

void loadModules(const IQVRInterfaceRegistry* registry, const FrameworkModules& m) {
    run(registry, QVRModuleReason_Load,
        {m.hasher, m.memory, m.spinLock, m.pluginManager, m.renderer, m.shaderCompiler, m.vulkanBackend, m.logger});
}

void unloadModules(const IQVRInterfaceRegistry* registry, const FrameworkModules& m) {
    run(registry, QVRModuleReason_Unload,
        {m.vulkanBackend, m.shaderCompiler, m.renderer, m.pluginManager, m.spinLock, m.logger, m.memory, m.hasher});
}

FrameworkModules frameworkServiceModules() {
    // Value initialisation nulls every entry. The renderer and vulkanBackend entries are not
    // assigned below, so run skips them unless the caller fills them in.
    FrameworkModules modules{};
    modules.hasher = qvrHasherModuleEntry;
    modules.memory = qvrMemoryModuleEntry;
    modules.spinLock = qvrSpinLockModuleEntry;
    modules.pluginManager = qvrPluginManagerModuleEntry;
    modules.shaderCompiler = qvrShaderCompilerModuleEntry;
    modules.logger = qvrLoggerModuleEntry;
    return modules;
}

} // namespace korvalith::render
