// The server's engine object: the registered client apps, keyed by the
// client's pid, and the render service they share. Main thread only.
#pragma once

#include "server/app/access_policy.h"
#include "server/app/connection_id.h"
#include "server/package/package_memory.h"
#include "server/render/render_service.h"

#include <memory>

namespace Korvalith::QVR {

class Engine {
public:
    // `packageMemoryMiB`: what one package may unpack while it loads, and
    // what the packages of one connection's apps may keep in all.
    explicit Engine(std::unique_ptr<RenderService> service, uint32_t packageMemoryMiB = kDefaultPackageMemoryMiB);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Releases the apps (each package's jobs cancelled first), then waits
    // for the renderer.
    ~Engine();

    int32_t app_add(const DataIn::App& app, ConnectionId connection);
    int32_t app_remove(const DataIn::App& app, ConnectionId connection);
    long app_active() const { return long(apps.size()); }
    int32_t kvxar_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, DataOut::Kvxar& reply,
                      ConnectionId connection);
    int32_t kvxar_remove(const DataIn::App& app, const DataIn::Kvxar& kvxar, ConnectionId connection);
    int32_t kvxar_update(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Input& input,
                         std::string& presetText, DataOut::Graph& reply, ConnectionId connection);
    int32_t kvxar_render(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Render& render,
                         ConnectionId connection);
    int32_t kvxar_preset_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                             DataOut::Preset& reply, ConnectionId connection);
    int32_t kvxar_preset_load(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                              DataOut::Graph& reply, ConnectionId connection);

    // The stop operation's permission: the connection registered an app.
    bool mayStop(ConnectionId connection) const { return Policy::mayStop(apps, connection); }
    // A closed connection's apps can no longer be addressed: they go.
    void connectionClosed(ConnectionId connection);
    // Waits until every started render has ended.
    void flushRenders() { service_->flush(); }

    Policy::AppTable apps;

private:
    std::unique_ptr<RenderService> service_;
    uint32_t packageMemoryMiB_;
};

} // namespace Korvalith::QVR
