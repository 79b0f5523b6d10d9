// One registered client app: its endpoint, its key, the connection that
// registered it, and its loaded packages by identifier. Main thread only.
#pragma once

#include "server/app/connection_id.h"
#include "server/package/kvxar.h"
#include "server/protocol/request_sections.h"

#include <map>
#include <memory>
#include <string>

namespace Korvalith::QVR {

class RenderService;

class App {
public:
    // `service` stops using a package's graphs before the package goes.
    App(const DataIn::App& request, ConnectionId connection, RenderService& service);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    int32_t initializeLink() { return 0; }
    int32_t shutdownLink() { return 0; }

    // A package add (request operation 0 or 1) or duplicate (2) in two
    // steps around the load of the request's file. First the identifier
    // its package will be stored under: 0, 6 (another operation) or 10 (no
    // package to duplicate).
    int32_t addIdentifier(const DataIn::Kvxar& request, std::string& identifier) const;
    // Then the finished load is stored under that identifier, replacing
    // (and retiring) the package stored there, when the app's packages
    // keep at most `keepableBytes` with it: 0, the load's code, 10 (the
    // package to duplicate is gone), 11 (the copy's graph count differs)
    // or 22 (too large). A failure leaves the app's packages as they were.
    int32_t adopt(const std::string& identifier, const DataIn::Kvxar& request, PackageLoad load,
                  uint64_t keepableBytes, DataOut::Kvxar& reply);
    int32_t kvxar_remove(const DataIn::Kvxar& request);
    int32_t kvxar_update(const DataIn::Kvxar& request, const DataIn::Input& input, std::string& presetText,
                         DataOut::Graph& reply);
    int32_t kvxar_render(const DataIn::App& app, const DataIn::Kvxar& request, const DataIn::Render& render,
                         const RenderDecided& decided = {});
    int32_t kvxar_preset_add(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Preset& reply);
    int32_t kvxar_preset_load(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Graph& reply);

    ConnectionId connection() const { return connection_; }
    // The notification endpoint given at registration.
    const std::string& host() const { return host_; }
    int32_t port() const { return port_; }
    size_t packageCount() const { return kvxars_.size(); }
    // What the app's packages keep in memory; all but the one under the
    // identifier.
    uint64_t keptBytes() const;
    uint64_t keptBytesBut(const std::string& identifier) const;

private:
    Kvxar* find(const std::string& uuid) const;
    // Stores a loaded package under the identifier, replacing (and
    // retiring) one stored there before.
    Kvxar& store(const std::string& identifier, std::unique_ptr<Kvxar> kvxar);
    void erase(const std::string& identifier);
    void retire(const Kvxar& kvxar);

    std::string host_;
    int32_t port_;
    std::string key_; // kept for the app's life; nothing reads, logs or sends it
    std::string name_;
    std::map<std::string, std::unique_ptr<Kvxar>> kvxars_;
    ConnectionId connection_;
    RenderService& service_;
};

} // namespace Korvalith::QVR
