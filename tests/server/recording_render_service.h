// A render service for tests of the request side: it records what it is
// asked to render and which graphs it is asked to retire, and renders
// nothing.
#pragma once

#include "server/render/render_service.h"

#include "framework/instance/graph_instance.h"

#include <functional>
#include <stdexcept>
#include <vector>

namespace Korvalith::QVR::testing {

class RecordingRenderService : public RenderService {
public:
    explicit RecordingRenderService(bool engineLoaded = true) : engineLoaded_(engineLoaded) {}

    bool available() const override { return engineLoaded_; }
    bool render(const std::shared_ptr<Vantorel::GraphInstance>& graph, DataOut::RenderInfo info,
                const RenderDecided& decided = {}) override {
        if (failWith != nullptr) throw std::runtime_error(failWith);
        if (refuse) return false;
        if (decided) decided();
        if (onDecided) onDecided();
        rendered.push_back({graph->mInstanceUid, std::move(info)});
        return true;
    }
    void retire(const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphs) override {
        for (const auto& graph : graphs) retired.push_back(graph->mInstanceUid);
    }
    void flush() override { ++flushes; }

    struct Render {
        uint32_t graphUid;
        DataOut::RenderInfo info;
    };
    std::vector<Render> rendered;
    std::vector<uint32_t> retired;
    int flushes = 0;
    // When set, render throws, as an operation failing by an exception would.
    const char* failWith = nullptr;
    // When set, render refuses, as with an app's notifications backlogged.
    bool refuse = false;
    // When set, called by render after `decided`, as the wait for the render
    // thread comes then.
    std::function<void()> onDecided;

private:
    bool engineLoaded_;
};

} // namespace Korvalith::QVR::testing
