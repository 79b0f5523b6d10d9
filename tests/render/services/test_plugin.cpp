// An outside plugin for the plugin manager's tests: registers one table
// while loaded.
#include "korvalith/render/qvr_registry.h"

namespace {
const uint64_t pluginTable[2] = {0x5157, 0x7075};
}

extern "C" __attribute__((visibility("default"))) void QVREntryPoint_qvr_test_plugin(
    const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load)
        registry->registerInterface("QVRTestPlugin", sizeof pluginTable, pluginTable);
    else if (reason == QVRModuleReason_Unload)
        registry->unregisterInterface("QVRTestPlugin", sizeof pluginTable);
}
