// The facade through which every request reaches the server's engine
// object. While no engine object is published every operation answers 1
// (unavailable) and changes nothing. Main thread only.
#pragma once

#include "server/app/engine.h"
#include "server/protocol/command_line.h"

#include <atomic>
#include <memory>

namespace Korvalith::QVR::API {

// The published engine object; null before init and after shutdown.
extern std::atomic<Engine*> instance;

// Initialises the image-file library, then makes and publishes the engine
// object (loading the engine library the arguments name); 2 when one is
// published already.
int32_t qvr_init(const DataIn::Args& args);
// Publishes a given engine object (init without loading a library).
int32_t qvr_install(std::unique_ptr<Engine> engine);
// Waits for the renders that are running, shuts the image-file library
// down and withdraws the engine object (kept until qvr_destroy); 3 when
// none is published.
int32_t qvr_shutdown();
// Destroys a withdrawn engine object: its apps, packages and renderer.
void qvr_destroy();

int32_t app_add(const DataIn::App& app, ConnectionId connection);
// `appsLeft`: untouched without an engine object, -1 when the removal
// failed, else the number of apps still registered.
int32_t app_remove(const DataIn::App& app, int32_t& appsLeft, ConnectionId connection);
// Answers through `done`, at once or once the package has loaded.
void kvxar_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, DataOut::Kvxar& reply, ConnectionId connection,
               OperationDone done);
int32_t kvxar_remove(const DataIn::App& app, const DataIn::Kvxar& kvxar, ConnectionId connection);
int32_t kvxar_update(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Input& input,
                     std::string& presetText, DataOut::Graph& reply, ConnectionId connection);
// `decided` is called once the render is sure to start, before the wait
// for the render thread (RenderService::render).
int32_t kvxar_render(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Render& render,
                     ConnectionId connection, const RenderDecided& decided = {});
int32_t kvxar_preset_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                         DataOut::Preset& reply, ConnectionId connection);
int32_t kvxar_preset_load(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                          DataOut::Graph& reply, ConnectionId connection);
// Whether the connection may stop the server (it registered an app).
bool may_stop(ConnectionId connection);
void connection_closed(ConnectionId connection);

} // namespace Korvalith::QVR::API
