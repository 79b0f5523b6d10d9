// The framework's modules and the fixed orders in which device bring-up and
// release run their entries.
#pragma once

#include "korvalith/render/qvr_registry.h"

namespace korvalith::render {

// One entry per module; a null entry is skipped (a module not built yet).
struct FrameworkModules {
    QVRModuleEntry hasher;
    QVRModuleEntry memory;
    QVRModuleEntry spinLock;
    QVRModuleEntry pluginManager;
    QVRModuleEntry renderer;
    QVRModuleEntry shaderCompiler;
    QVRModuleEntry vulkanBackend;
    QVRModuleEntry logger;
};

// The logger loads last: every earlier module acquired its placeholder,
// which its registration then fills in place.
void loadModules(const IQVRInterfaceRegistry* registry, const FrameworkModules& modules);
// Not the reverse of the load order: the logger outlives everything that
// may log, the memory service everything that allocates.
void unloadModules(const IQVRInterfaceRegistry* registry, const FrameworkModules& modules);

// The services' own entries (the renderer and Vulkan backend entries stay
// null until those modules exist).
FrameworkModules frameworkServiceModules();

// The whole entry of a module that only provides one stateless table.
template <typename Table>
void registerOnLoad(const IQVRInterfaceRegistry* registry, QVRModuleReason reason, const char* name,
                    const Table& table) {
    if (reason == QVRModuleReason_Load)
        registry->registerInterface(name, sizeof table, &table);
    else if (reason == QVRModuleReason_Unload)
        registry->unregisterInterface(name, sizeof table);
}

void qvrHasherModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrMemoryModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrSpinLockModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrPluginManagerModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrLoggerModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrLayeredResourceTableModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrPixelFormatHelpersModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);
void qvrShaderCompilerModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);

} // namespace korvalith::render
