// The render service over the framework's renderer, bound to one engine
// library, with the server's render callback installed on it and the
// notifier that delivers its notifications.
#pragma once

#include "server/notify/notifier.h"
#include "server/render/render_callback.h"
#include "server/render/render_service.h"

#include "framework/render/renderer.h"

#include <chrono>
#include <memory>

namespace Korvalith::QVR {

class FrameworkRenderService : public RenderService {
public:
    // Takes the library handle from dlopen (null: no engine, nothing
    // renders); closes it after the renderer is gone. Each notification
    // gets `notifyDeadline` from its start to its last byte; at
    // destruction those still pending get at most that long once more.
    FrameworkRenderService(void* library, std::chrono::milliseconds notifyDeadline);
    ~FrameworkRenderService() override;

    bool available() const override;
    bool render(const std::shared_ptr<Vantorel::GraphInstance>& graph, DataOut::RenderInfo info,
                const RenderDecided& decided = {}) override;
    void retire(const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphs) override;
    void flush() override;

    Callbacks::RenderCallback& callback() { return callback_; }
    Network::Notifier& notifier() { return notifier_; }
    Vantorel::Renderer* renderer() { return renderer_.get(); }

    // Memory budget 512 MiB, 32 cores, nodes up to the largest side the
    // engine takes.
    static Vantorel::RenderOptions options();

private:
    // Declared before the callback, which posts to it.
    Network::Notifier notifier_;
    // Declared before the renderer, which calls it until it is destroyed.
    Callbacks::RenderCallback callback_{notifier_};
    std::unique_ptr<Vantorel::Renderer> renderer_;
    void* library_;
};

} // namespace Korvalith::QVR
