// The render service over the framework's renderer, bound to one engine
// library, with the server's render callback installed on it.
#pragma once

#include "server/render/render_callback.h"
#include "server/render/render_service.h"

#include "framework/render/renderer.h"

#include <memory>

namespace Korvalith::QVR {

class FrameworkRenderService : public RenderService {
public:
    // Takes the library handle from dlopen (null: no engine, nothing
    // renders); closes it after the renderer is gone.
    explicit FrameworkRenderService(void* library);
    ~FrameworkRenderService() override;

    bool available() const override;
    uint32_t render(const std::shared_ptr<Vantorel::GraphInstance>& graph, DataOut::RenderInfo info) override;
    void retire(const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphs) override;
    void flush() override;

    Callbacks::RenderCallback& callback() { return callback_; }
    Vantorel::Renderer* renderer() { return renderer_.get(); }

    // Memory budget 512 MiB, 32 cores, nodes up to the largest side the
    // engine takes.
    static Vantorel::RenderOptions options();

private:
    // Declared before the renderer, which calls it until it is destroyed.
    Callbacks::RenderCallback callback_;
    std::unique_ptr<Vantorel::Renderer> renderer_;
    void* library_;
};

} // namespace Korvalith::QVR
