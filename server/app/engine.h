// The server's engine object: the registered client apps, keyed by the
// client's pid, and the render service they share. Main thread only.
#pragma once

#include "server/app/access_policy.h"
#include "server/app/connection_id.h"
#include "server/app/operation_done.h"
#include "server/package/load_runner.h"
#include "server/package/package_memory.h"
#include "server/render/render_service.h"

#include <memory>

namespace Korvalith::QVR {

class Engine {
public:
    // `packageMemoryMiB`: what one package may unpack while it loads, and
    // what the packages of one connection's apps may keep in all. Package
    // files load on `loads` (inline when null).
    explicit Engine(std::unique_ptr<RenderService> service, uint32_t packageMemoryMiB = kDefaultPackageMemoryMiB,
                    std::unique_ptr<LoadRunner> loads = nullptr);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Drops the loads under way, releases the apps (each package's jobs
    // cancelled first), then waits for the renderer.
    ~Engine();

    int32_t app_add(const DataIn::App& app, ConnectionId connection);
    int32_t app_remove(const DataIn::App& app, ConnectionId connection);
    long app_active() const { return long(apps.size()); }
    // Loads the package file on the load runner, then stores the package
    // in the app (when the app is still there) and fills the reply; the
    // code goes to `done`, which keeps `reply` alive.
    void kvxar_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, DataOut::Kvxar& reply, ConnectionId connection,
                   OperationDone done);
    int32_t kvxar_remove(const DataIn::App& app, const DataIn::Kvxar& kvxar, ConnectionId connection);
    int32_t kvxar_update(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Input& input,
                         std::string& presetText, DataOut::Graph& reply, ConnectionId connection);
    int32_t kvxar_render(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Render& render,
                         ConnectionId connection, const RenderDecided& decided = {});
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
    // What the load of a package to store under the identifier may unpack:
    // what the connection may still keep once it replaces the package
    // stored there, in whole MiB (the count made when it is stored is
    // exact), at most the package memory.
    uint32_t loadMebibytes(const App& app, const std::string& identifier) const;
    int32_t finishAdd(int32_t pid, ConnectionId connection, const std::string& identifier,
                      const DataIn::Kvxar& request, PackageLoad load, DataOut::Kvxar& reply);

    std::unique_ptr<RenderService> service_;
    uint32_t packageMemoryMiB_;
    std::unique_ptr<LoadRunner> loads_;
};

} // namespace Korvalith::QVR
