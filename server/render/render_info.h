// What a render job must produce and for whom: recorded when the render is
// queued, completed as outputs are computed, and turned into the
// notification when the job is done.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Korvalith::QVR::DataOut {

struct RenderKvxar {
    std::string uuid;
    std::string name;
    int32_t graph_idx = 0;
    uint32_t graph_uid = 0;
    std::string graph_label;
};

struct RenderOutput {
    bool is_image = false;
    uint32_t uid = 0;
    std::string identifier;
    std::string label;
    std::string usage;
    bool enabled = false;
    std::string format;   // image outputs: the requested file format name
    std::string bitdepth; // image outputs: the requested depth, as given
    std::string ext;      // set when the image is handled
    std::string path;     // set when the image is handled
    bool written = false; // the file was saved
    std::string type;
    std::vector<float> value; // numerical outputs, components appended per computation
};

struct RenderInfo {
    std::string host;
    int32_t port = 0;
    RenderKvxar kvxar;
    std::string path; // the output folder
    std::map<std::string, RenderOutput> outputs;
    // Why the job ended without some of its results; empty when it did not.
    std::string error;
};

} // namespace Korvalith::QVR::DataOut
