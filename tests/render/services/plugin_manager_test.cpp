/*
 * Follows a test plugin through loading and unloading by two signs: whether the registry knows the
 * interface the plugin registers, and whether its shared library is open in the process. The
 * second is asked of the dynamic loader itself, so a reference that the manager kept or closed
 * once too often shows up. The first test demands a closed library at its start, so no test may
 * leave it open.
 */
#include "services/services_fixture.h"
#include "korvalith_test_paths.h"

#include <dlfcn.h>

namespace korvalith::render::test {
namespace {

using PluginManager = ServicesTest;

bool pluginIsOpen() {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, and that handle counts as
    // a further reference; without the dlclose the query itself would keep the plugin open.
    void* handle = dlopen(QVR_TEST_PLUGIN_DIR "/qvr_test_plugin.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST_F(PluginManager, LoadsThroughTheNamedEntryPoint) {
    const auto* registry = qvrGetInterfaceRegistry();
    const auto* plugins = acquire<IQVRPluginManager>("IQVRPluginManager");
    ASSERT_FALSE(pluginIsOpen());
    plugins->loadPlugin(registry, "qvr_test_plugin");
    EXPECT_EQ(registry->isInterfaceRegistered("QVRTestPlugin"), 1);
    EXPECT_TRUE(pluginIsOpen());
    plugins->unloadPlugin(registry, "qvr_test_plugin");
    EXPECT_EQ(registry->isInterfaceRegistered("QVRTestPlugin"), 0);
    EXPECT_FALSE(pluginIsOpen());
}

// Unloading what loadPlugin never opened closes nothing and calls nothing.
TEST_F(PluginManager, UnloadClosesOnlyWhatLoadOpened) {
    const auto* registry = qvrGetInterfaceRegistry();
    const auto* plugins = acquire<IQVRPluginManager>("IQVRPluginManager");
    void* own = dlopen(QVR_TEST_PLUGIN_DIR "/qvr_test_plugin.so", RTLD_NOW);
    ASSERT_NE(own, nullptr);
    plugins->unloadPlugin(registry, "qvr_test_plugin");
    plugins->unloadPlugin(registry, "qvr_test_plugin");
    // A single dlclose by the manager would have dropped the only reference, `own`, and the
    // library would be closed here.
    EXPECT_TRUE(pluginIsOpen());

    plugins->loadPlugin(registry, "qvr_test_plugin");
    plugins->unloadPlugin(registry, "qvr_test_plugin");
    plugins->unloadPlugin(registry, "qvr_test_plugin");
    EXPECT_TRUE(pluginIsOpen()); // this test's own reference is still there
    dlclose(own);
    // With `own` closed no reference should remain; a library still open here would mean that the
    // manager had kept one.
    EXPECT_FALSE(pluginIsOpen());
}

TEST_F(PluginManager, MissingLibraryOrEntryIsSkipped) {
    const auto* registry = qvrGetInterfaceRegistry();
    const auto* plugins = acquire<IQVRPluginManager>("IQVRPluginManager");
    plugins->loadPlugin(registry, "qvr_no_such_plugin");
    plugins->loadPlugin(registry, nullptr);
    plugins->unloadPlugin(registry, "qvr_no_such_plugin");
    EXPECT_EQ(registry->isInterfaceRegistered("QVRTestPlugin"), 0);
}

} // namespace
} // namespace korvalith::render::test
