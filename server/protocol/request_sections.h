// The request sections of the protocol as records, and the validators each
// operation runs before it executes. Reading never fails (a missing or
// mistyped key leaves its default, which means absent); a validator returns
// 0, or 2 with the message naming the section and the key of the first
// absent field. A text that is or becomes a path (a folder, a file, a
// package name or an identifier in a file name, an image input's value)
// counts as absent when it holds a NUL.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Korvalith::QVR::DataIn {

inline constexpr int32_t kValid = 0;
inline constexpr int32_t kInvalid = 2;

// The "app" section: the client app and its notification endpoint.
struct App {
    int32_t pid = -1;
    std::string host;
    int32_t port = -1;
    std::string key; // stored with the app, never compared, logged or sent
    std::string name;

    int32_t app_add_validate(std::string& message) const;
    int32_t app_remove_validate(std::string& message) const;
    int32_t kvxar_load_validate(std::string& message) const;
    int32_t kvxar_remove_validate(std::string& message) const;
    int32_t kvxar_update_validate(std::string& message) const;
    int32_t kvxar_render_validate(std::string& message) const;
    int32_t preset_add_validate(std::string& message) const;
    int32_t preset_load_validate(std::string& message) const;
};

// The "kvxar" section: one package of the app.
struct Kvxar {
    int32_t op = -1; // package add: 0 new or given id, 1 given id, 2 duplicate
    std::string uuid;
    std::string file;
    std::string name;
    std::vector<int32_t> outputsize; // no entry or exactly two
    int32_t normal_format = -1;
    int32_t graph_idx = -1;

    // Also fills the package-add defaults: "$outputsize" 10, 10 and
    // "normal_format" 1.
    int32_t kvxar_load_validate(std::string& message);
    int32_t kvxar_remove_validate(std::string& message) const;
    int32_t kvxar_update_validate(std::string& message) const;
    int32_t kvxar_render_validate(std::string& message) const;
    int32_t preset_add_validate(std::string& message) const;
    int32_t preset_load_validate(std::string& message) const;
};

// The "input" section of a package update.
struct Input {
    uint32_t id = 0;
    std::string identifier;
    std::string type;
    std::vector<float> values;  // numerical types, one entry per component given
    std::string string_value;   // "image" (a path or "NONE") and "string"

    int32_t kvxar_update_validate(std::string& message) const;
};

// One entry of a render request's "outputs".
struct Output {
    std::string identifier;
    bool enabled = true;
    std::string format;
    std::string bitdepth;

    int32_t kvxar_render_validate(std::string& message) const;
};

// The "render" section.
struct Render {
    std::string path;
    std::map<std::string, Output> outputs; // by identifier; the last entry given wins

    int32_t kvxar_render_validate(std::string& message) const;
};

// The "preset" section.
struct Preset {
    std::string name;
    std::string value;

    int32_t preset_add_validate(std::string& message) const;
    int32_t preset_load_validate(std::string& message) const;
};

} // namespace Korvalith::QVR::DataIn
