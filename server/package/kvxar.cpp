/*
 * Turns a finished package load into the graph instances a client works on, then reads and writes
 * their input values as preset text. Operations that name a graph go through graphAt first, so a
 * bad index ends in a result code before anything changes. When take or set_preset has written
 * inputs, clampOutputSize runs last, so a size from a description, a request or a preset ends
 * within the engine's range.
 */
#include "server/package/kvxar.h"

#include "server/app/result_codes.h"
#include "server/reply/numerical_visit.h"

#include "framework/preset/preset.h"
#include "korvalith/engine_binary.h"

#include <algorithm>

namespace Korvalith::QVR {

namespace {

bool isIdentifier(const Vantorel::InputInstanceBase& input, const char* identifier) {
    return input.mDesc.mIdentifier == identifier;
}

// Null unless both the declared type and the instance's class match, so an input that bears a
// special identifier but holds another type is passed over.
template <typename T>
Vantorel::InputInstanceNumerical<T>* numericalOfType(Vantorel::InputInstanceBase& input, KorvalithIOType type) {
    if (input.mDesc.mType != type) return nullptr;
    return dynamic_cast<Vantorel::InputInstanceNumerical<T>*>(&input);
}

} // namespace

void clampOutputSize(Vantorel::GraphInstance& graph) {
    for (const Vantorel::InputInstancePtr& input : graph.mInputs) {
        auto* size = numericalOfType<Vantorel::Math::Vector2<int>>(*input, KorvalithIOType_Integer2);
        if (size == nullptr || !isIdentifier(*input, "$outputsize")) continue;
        constexpr int kSmallest = int(korvalith::binary::kMinNodeSizeLog2);
        constexpr int kLargest = int(korvalith::binary::kMaxNodeSizeLog2);
        // Each side is clamped on its own, and the values are exponents: 10 stands for 1024
        // pixels.
        Vantorel::Math::Vector2<int> clamped = size->mValue;
        clamped.x = std::clamp(clamped.x, kSmallest, kLargest);
        clamped.y = std::clamp(clamped.y, kSmallest, kLargest);
        size->setValue(clamped);
    }
}

int32_t Kvxar::initialize(const std::string& identifier, const DataIn::Kvxar& request, uint32_t memoryMiB) {
    return take(identifier, request, loadPackage(request.file, memoryMiB));
}

int32_t Kvxar::take(const std::string& identifier, const DataIn::Kvxar& request, PackageLoad load) {
    // The identity is kept even when the load failed; package, graphs and keptBytes_ are replaced
    // only by a successful one.
    uuid = identifier;
    file = request.file;
    name = request.name;
    if (load.code != Result::Success) return load.code;
    package = std::move(load.package);
    graphs = std::move(load.graphs);
    keptBytes_ = load.keptBytes;
    // Must come before the clamping below, since the request's size is written as it arrived. For
    // other operations the inputs stay as instantiated.
    if (request.op == 0) setSpecialInputs(request);
    // The description's own "$outputsize" too: the engine never sees a size
    // it does not take, whichever way the package was added.
    for (const std::shared_ptr<Vantorel::GraphInstance>& graph : graphs) clampOutputSize(*graph);
    return Result::Success;
}

// "$outputsize" (integer2) and "normal_format" (integer) take the request's
// values at a first load; an equal value leaves the input untouched.
void Kvxar::setSpecialInputs(const DataIn::Kvxar& request) {
    for (const std::shared_ptr<Vantorel::GraphInstance>& graph : graphs) {
        for (const Vantorel::InputInstancePtr& input : graph->mInputs) {
            // A size list without exactly two numbers is ignored and the description's value
            // stays.
            if (isIdentifier(*input, "$outputsize") && request.outputsize.size() == 2) {
                if (auto* size = numericalOfType<Vantorel::Math::Vector2<int>>(*input, KorvalithIOType_Integer2))
                    size->setValue(Vantorel::Math::Vector2<int>{request.outputsize[0], request.outputsize[1]});
            } else if (isIdentifier(*input, "normal_format")) {
                if (auto* format = numericalOfType<int>(*input, KorvalithIOType_Integer))
                    format->setValue(request.normal_format);
            }
        }
    }
}

int32_t Kvxar::set_response(DataOut::Kvxar& reply) const {
    reply.initialize(uuid, file, name, package, graphs);
    return Result::Success;
}

std::shared_ptr<Vantorel::GraphInstance> Kvxar::graphAt(int32_t graphIndex) const {
    // With two graphs, 0 and 1 name one, while -1 and 2 give null; with no graphs, any index gives
    // null.
    if (graphIndex < 0 || size_t(graphIndex) >= graphs.size()) return nullptr;
    return graphs[size_t(graphIndex)];
}

int32_t Kvxar::preset_add(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Preset& reply) {
    const std::shared_ptr<Vantorel::GraphInstance> graph = graphAt(request.graph_idx);
    if (graph == nullptr) return Result::GraphOutOfRange;
    reply = DataOut::Preset::capture(0, preset.name, *graph);
    return Result::Success;
}

int32_t Kvxar::preset_load(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Graph& reply) {
    const std::shared_ptr<Vantorel::GraphInstance> graph = graphAt(request.graph_idx);
    if (graph == nullptr) return Result::GraphOutOfRange;
    // The index was checked above, so the failure left is text that does not parse.
    if (set_preset(request.graph_idx, preset.value) != Result::Success) return Result::PresetInvalid;
    // Filled after set_preset, so the reply is made from the clamped graph.
    reply.initialize(graph);
    return Result::Success;
}

int32_t Kvxar::get_preset(int32_t graphIndex, std::string& text) const {
    const std::shared_ptr<Vantorel::GraphInstance> graph = graphAt(graphIndex);
    if (graph == nullptr) return Result::GraphOutOfRange;
    text = DataOut::Preset::capture(0, "CURRENT", *graph).value;
    return Result::Success;
}

int32_t Kvxar::set_preset(int32_t graphIndex, const std::string& text) {
    const std::shared_ptr<Vantorel::GraphInstance> graph = graphAt(graphIndex);
    if (graph == nullptr) return Result::GraphOutOfRange;
    Vantorel::Preset preset;
    // Parsed into a local preset first, so text that fails leaves the graph as it was.
    if (!Vantorel::parsePreset(preset, text.c_str())) return Result::PresetInvalid;
    preset.apply(*graph, Vantorel::Preset::Apply_Reset);
    clampOutputSize(*graph);
    return Result::Success;
}

} // namespace Korvalith::QVR
