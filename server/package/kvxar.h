// One package file loaded for one client app: its description, one graph
// instance per graph, and the protocol's operations on them. Used on the
// main thread only.
#pragma once

#include "framework/desc/package_desc.h"
#include "framework/instance/graph_instance.h"
#include "server/package/package_load.h"
#include "server/protocol/request_sections.h"
#include "server/render/render_service.h"
#include "server/reply/data_out.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Korvalith::QVR {

namespace FreeImage {
struct InputTexture;
}

class Kvxar {
public:
    Kvxar() = default;
    Kvxar(const Kvxar&) = delete;
    Kvxar& operator=(const Kvxar&) = delete;

    // Loads the request's "file", unpacking at most `memoryMiB`; 0, or 7
    // (not read), 8 (empty), 9 (no graph), 22 (too large).
    int32_t initialize(const std::string& identifier, const DataIn::Kvxar& request,
                       uint32_t memoryMiB = kDefaultPackageMemoryMiB);
    // Takes a finished load of the request's "file", and for a first load
    // (operation 0) sets the special inputs; the load's code.
    int32_t take(const std::string& identifier, const DataIn::Kvxar& request, PackageLoad load);
    int32_t set_response(DataOut::Kvxar& reply) const;
    // 0, 12 (no input with that uid), 13 (graph index), 14 (the type word
    // is not the input's, or fewer numbers than its components) or 24 (the
    // image file cannot be read; the input keeps its image).
    int32_t update(const DataIn::Kvxar& request, const DataIn::Input& input, std::string& presetText,
                   DataOut::Graph& reply);
    // 0, 13, 15 (no engine), 18 (an entry names no output of the graph),
    // 19 (an image's path is beyond the system's limits), 20 (an image's
    // format cannot be written at its depth) or 21 (the notifications still
    // to be delivered, to the app's endpoint or in all, leave no room for
    // one more); the notification goes to the request's app host and port.
    // `decided` is handed to the service (RenderService::render).
    int32_t render(const DataIn::App& app, const DataIn::Kvxar& request, const DataIn::Render& render,
                   RenderService& service, const RenderDecided& decided = {});
    int32_t preset_add(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Preset& reply);
    // 0, 13, or 17 when the text holds no preset (nothing is changed).
    int32_t preset_load(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Graph& reply);
    int32_t get_preset(int32_t graphIndex, std::string& text) const;
    int32_t set_preset(int32_t graphIndex, const std::string& text);
    size_t graph_length() const { return graphs.size(); }
    // What the package keeps in memory: its assembly, description and files.
    uint64_t keptBytes() const { return keptBytes_; }

    // The graph at a request's index, or null when the index names none.
    std::shared_ptr<Vantorel::GraphInstance> graphAt(int32_t graphIndex) const;

    std::string uuid;
    std::string file;
    std::string name;
    std::shared_ptr<Vantorel::PackageDesc> package;
    Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>> graphs;

private:
    void setSpecialInputs(const DataIn::Kvxar& request);

    uint64_t keptBytes_ = 0;
};

// Pixel format and channel order of an image loaded for an image input.
KorvalithPixelFormat getPixelFormat(const FreeImage::InputTexture& image);
uint8_t getChannelOrder(const FreeImage::InputTexture& image);

// Keeps every graph's "$outputsize" (log2 of the output's sides) within the
// node sizes the engine takes (kMinNodeSizeLog2 to kMaxNodeSizeLog2).
void clampOutputSize(Vantorel::GraphInstance& graph);

} // namespace Korvalith::QVR
