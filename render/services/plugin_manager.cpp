// The plugin manager: opens an outside library by plugin name and runs its
// QVRModuleEntry, found as "QVREntryPoint_<name>", with the registry.
#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_services.h"
#include "render/registry/module_lifecycle.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvalith::render {
namespace {

// Libraries that loadPlugin opened, per name, one handle per successful
// load: unloadPlugin closes these and nothing else.
struct OpenedPlugins {
    // Held just around map accesses, not while a library is opened or closed or its entry runs, so
    // an entry can load or unload another plugin without deadlocking here.
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<void*>> handles;
};

// Allocated once and not deleted, so the map still exists if a plugin is unloaded while static
// objects are being destroyed.
OpenedPlugins& opened() {
    static auto* plugins = new OpenedPlugins();
    return *plugins;
}

// The three names of a plugin, formatted in a stack arena over a local
// buffer as the memory service lays it out.
class PluginNames {
public:
    PluginNames(const IQVRInterfaceRegistry* registry, const char* name) {
        void* block = nullptr;
        registry->acquireInterface("IQVRMemory", QVRInterfaceSize_IQVRMemory, &block);
        const auto* memory = static_cast<const IQVRMemory*>(block);
        if (!memory->stackArena)
            return;
        arena_ = memory->stackArena;
        arena_->initArena(buffer_, sizeof buffer_);
        // For the name "foo" the three strings are "QVREntryPoint_foo", "foo.so" and "foo.so.1".
        entry = arena_->arenaPrintf(buffer_, "QVREntryPoint_%s", name);
        library = arena_->arenaPrintf(buffer_, "%s.so", name);
        versionedLibrary = arena_->arenaPrintf(buffer_, "%s.so.1", name);
    }
    ~PluginNames() {
        if (arena_)
            arena_->releaseArena(buffer_);
    }
    PluginNames(const PluginNames&) = delete;
    PluginNames& operator=(const PluginNames&) = delete;

    // False when the registry offers no stack arena, since the pointers then stay null.
    bool complete() const { return entry && library && versionedLibrary; }

    const char* entry = nullptr;
    const char* library = nullptr;
    const char* versionedLibrary = nullptr;

private:
    const QVRStackArena* arena_ = nullptr;
    alignas(16) unsigned char buffer_[1024];
};

QVRModuleEntry findEntry(void* library, const char* symbol) {
    return reinterpret_cast<QVRModuleEntry>(dlsym(library, symbol));
}

void loadPlugin(const IQVRInterfaceRegistry* registry, const char* name) {
    if (!registry || !name)
        return;
    PluginNames names(registry, name);
    if (!names.complete())
        return;
    // RTLD_NOW resolves undefined symbols during the open, so a missing function makes the load
    // fail here and not at its first call.
    void* library = dlopen(names.library, RTLD_NOW);
    if (!library)
        library = dlopen(names.versionedLibrary, RTLD_NOW);
    if (!library)
        return;
    QVRModuleEntry entry = findEntry(library, names.entry);
    if (!entry) {
        dlclose(library);
        return;
    }
    entry(registry, QVRModuleReason_Load);
    std::lock_guard lock(opened().mutex);
    // dlopen counts references, so loading "foo" twice stores two handles, and each needs its own
    // dlclose.
    opened().handles[name].push_back(library);
}

void unloadPlugin(const IQVRInterfaceRegistry* registry, const char* name) {
    if (!registry || !name)
        return;
    void* library = nullptr;
    {
        std::lock_guard lock(opened().mutex);
        auto it = opened().handles.find(name);
        if (it == opened().handles.end())
            return;
        // A name stays in the map only while it has a handle, because taking the last one erases
        // it below, so back() has an element to return.
        library = it->second.back();
        it->second.pop_back();
        if (it->second.empty())
            opened().handles.erase(it);
    }
    PluginNames names(registry, name);
    if (QVRModuleEntry entry = names.complete() ? findEntry(library, names.entry) : nullptr)
        entry(registry, QVRModuleReason_Unload);
    // Closed last because the entry's code lives in the library. This also happens when the names
    // or the entry could not be found and no unload call was made.
    dlclose(library);
}

constexpr IQVRPluginManager pluginManagerTable = {loadPlugin, unloadPlugin};

} // namespace

void qvrPluginManagerModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    registerOnLoad(registry, reason, "IQVRPluginManager", pluginManagerTable);
}

} // namespace korvalith::render
