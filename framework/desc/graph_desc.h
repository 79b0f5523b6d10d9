// The description of one graph of a package: its texts, outputs, inputs and
// presets, with lookups by UID. Filled by the description reader, then
// read-only; instances refer to it.
#pragma once

#include "framework/core/math_vector.h"
#include "framework/core/memory.h"
#include "framework/desc/input_desc.h"
#include "framework/desc/output_desc.h"
#include "framework/preset/preset.h"

#include <utility>

namespace Vantorel {

class PackageDesc;

class GraphDesc {
public:
    GraphDesc() = default;
    GraphDesc(const GraphDesc& other);
    GraphDesc(GraphDesc&& other) noexcept = default;
    GraphDesc& operator=(const GraphDesc& other);
    GraphDesc& operator=(GraphDesc&& other) noexcept = default;
    ~GraphDesc() = default;

    // Index in mOutputs (mInputs) of the entry with that UID; the size of the
    // lookup table when there is none. With repeated UIDs the earliest wins.
    size_t findOutput(unsigned int uid) const;
    size_t findInput(unsigned int uid) const;
    void commitOutputs();
    void commitInputs();
    void clearInputs();

    string mPackageUrl;
    string mLabel;
    string mDescription;
    string mCategory;
    string mKeywords;
    string mAuthor;
    string mAuthorUrl;
    string mUserTag;
    GraphType mType = GraphType_UNSPECIFIED;
    string mTypeStr; // as written
    string mXmpPacket;
    vector<OutputDesc> mOutputs;
    vector<InputDescPtr> mInputs;
    vector<Preset> mPresets;
    Math::Vector3<float> mPhysicalSize{};
    vector<unsigned char> mIcon; // the icon file's bytes
    PackageDesc* mParent = nullptr;
    // (uid, index) sorted by uid, then index.
    vector<std::pair<unsigned int, size_t>> mOutputsByUid;
    vector<std::pair<unsigned int, size_t>> mInputsByUid;
};

} // namespace Vantorel
