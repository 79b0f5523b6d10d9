// One package file loaded for one client app: its description, one graph
// instance per graph, and the protocol's operations on them. Used on the
// main thread only.
#pragma once

#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "server/protocol/request_sections.h"
#include "server/reply/data_out.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Korvalith::QVR {

class RenderService;
namespace FreeImage {
struct InputTexture;
}

// The largest "$outputsize" component: log2 of the engine's largest node
// side, the renderer's maximum node size.
inline constexpr int32_t kMaxOutputSizeLog2 = 15;

class Kvxar {
public:
    Kvxar() = default;
    Kvxar(const Kvxar&) = delete;
    Kvxar& operator=(const Kvxar&) = delete;

    // Loads the request's "file"; 0, or 7 (not read), 8 (empty), 9 (no graph).
    int32_t initialize(const std::string& identifier, const DataIn::Kvxar& request);
    int32_t set_response(DataOut::Kvxar& reply) const;
    // 0, 12 (no input with that uid), 13 (graph index) or 14 (the type word
    // or the value count does not fit the input).
    int32_t update(const DataIn::Kvxar& request, const DataIn::Input& input, std::string& presetText,
                   DataOut::Graph& reply);
    // 0, 13, 15 (no engine), 18 (an entry names no output of the graph) or
    // 19 (the app's notifications still to be delivered leave no room for
    // one more); the notification goes to the request's app host and port.
    int32_t render(const DataIn::App& app, const DataIn::Kvxar& request, const DataIn::Render& render,
                   RenderService& service);
    int32_t preset_add(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Preset& reply);
    // 0, 13, or 17 when the text holds no preset (nothing is changed).
    int32_t preset_load(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Graph& reply);
    int32_t get_preset(int32_t graphIndex, std::string& text) const;
    int32_t set_preset(int32_t graphIndex, const std::string& text);
    size_t graph_length() const { return graphs.size(); }

    // The graph at a request's index, or null when the index names none.
    std::shared_ptr<Vantorel::GraphInstance> graphAt(int32_t graphIndex) const;

    std::string uuid;
    std::string file;
    std::string name;
    std::shared_ptr<Vantorel::PackageDesc> package;
    Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>> graphs;

private:
    void setSpecialInputs(const DataIn::Kvxar& request);
};

// Pixel format and channel order of an image loaded for an image input.
KorvalithPixelFormat getPixelFormat(const FreeImage::InputTexture& image);
uint8_t getChannelOrder(const FreeImage::InputTexture& image);

// Keeps every graph's "$outputsize" within the renderer's largest node.
void clampOutputSize(Vantorel::GraphInstance& graph);

} // namespace Korvalith::QVR
