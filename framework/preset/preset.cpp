// Capturing the current inputs of a graph instance as a preset, and applying
// a preset to one.
#include "framework/preset/preset.h"

#include "framework/core/callbacks.h"
#include "framework/instance/graph_instance.h"

#include <algorithm>
#include <string_view>

namespace Vantorel {

namespace {

// Gives the text to store for an input, chosen by its type. An image has one only with the global
// callbacks installed and an image set; otherwise the result is empty, which fill takes as nothing
// to capture.
string textValueOf(const InputInstanceBase& input) {
    if (input.mDesc.isNumerical()) return static_cast<const InputInstanceNumericalBase&>(input).getValueAsString();
    if (input.mDesc.isString()) return static_cast<const InputInstanceString&>(input).mValue;
    if (input.mDesc.isImage()) {
        const auto& image = static_cast<const InputInstanceImage&>(input);
        if (GlobalCallbacks::mInstance != nullptr && image.mImage != nullptr)
            return GlobalCallbacks::mInstance->getImageFilepath(*image.mImage);
    }
    return string();
}

// Input indices by identifier, built on the first value whose UID the graph
// lacks.
class IdentifierIndex {
public:
    explicit IdentifierIndex(const GraphDesc& graph) : graph_(graph) {}

    // Returns the graph's input count when no identifier matches, which apply rejects as out of
    // range.
    size_t find(const string& identifier) {
        if (!built_) build();
        auto found = std::lower_bound(entries_.begin(), entries_.end(), identifier,
                                      [](const std::pair<std::string_view, size_t>& entry, const string& wanted) {
                                          return entry.first < std::string_view(wanted);
                                      });
        return found != entries_.end() && found->first == std::string_view(identifier) ? found->second
                                                                                       : graph_.mInputs.size();
    }

private:
    void build() {
        entries_.reserve(graph_.mInputs.size());
        for (size_t i = 0; i < graph_.mInputs.size(); ++i) entries_.emplace_back(graph_.mInputs[i]->mIdentifier, i);
        // Pairs sort by identifier and then by index, so with the same identifier at 2 and 5 the
        // lookup lands on 2. The views point into the graph's own strings, so the description must
        // outlive this index.
        std::sort(entries_.begin(), entries_.end());
        built_ = true;
    }

    const GraphDesc& graph_;
    bool built_ = false;
    vector<std::pair<std::string_view, size_t>> entries_;
};

// Without global callbacks an image value is left unloaded, yet apply still counts it as set.
void applyValue(InputInstanceBase& input, const string& value) {
    if (input.mDesc.isNumerical()) {
        static_cast<InputInstanceNumericalBase&>(input).setValue(value);
    } else if (input.mDesc.isString()) {
        static_cast<InputInstanceString&>(input).setString(value);
    } else if (input.mDesc.isImage() && GlobalCallbacks::mInstance != nullptr) {
        GlobalCallbacks::mInstance->loadInputImage(static_cast<InputInstanceImage&>(input), value);
    }
}

} // namespace

void Preset::fill(const GraphInstance& instance) {
    mPackageUrl = instance.mDesc.mPackageUrl;
    for (const InputInstancePtr& input : instance.mInputs) {
        if (!input->isNonDefault()) continue;
        string value = textValueOf(*input);
        // An empty string is a real value for a string input, but for a numerical or image input
        // it means there is no text to restore.
        if (value.empty() && !input->mDesc.isString()) continue;
        InputValue& captured = mInputValues.emplace_back();
        captured.mUid = input->mDesc.mUid;
        captured.mIdentifier = input->mDesc.mIdentifier;
        captured.mType = input->mDesc.mType;
        captured.mValue = std::move(value);
    }
}

bool Preset::apply(GraphInstance& instance, ApplyMode mode) const {
    const GraphDesc& graph = instance.mDesc;
    // Counted by input index, so that the reset pass can tell which inputs no value reached.
    vector<unsigned int> applied(graph.mInputs.size(), 0);
    IdentifierIndex byIdentifier(graph);
    bool any = false;
    for (const InputValue& value : mInputValues) {
        size_t index = graph.findInput(value.mUid);
        // The UID decides first; the identifier is tried only when the graph has no such UID.
        if (index >= graph.mInputsByUid.size()) index = byIdentifier.find(value.mIdentifier);
        if (index >= graph.mInputs.size() || index >= instance.mInputs.size()) continue;
        // A value of another type is dropped before it is counted, so under Apply_Reset its input
        // goes back to the default unless it is an image.
        if (graph.mInputs[index]->mType != value.mType) continue;
        applyValue(*instance.mInputs[index], value.mValue);
        ++applied[index];
        any = true;
    }
    if (mode == Apply_Reset) {
        for (size_t i = 0; i < applied.size() && i < instance.mInputs.size(); ++i)
            if (applied[i] == 0 && !graph.mInputs[i]->isImage()) instance.mInputs[i]->reset();
    }
    return any;
}

} // namespace Vantorel
