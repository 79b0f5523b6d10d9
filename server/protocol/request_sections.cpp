#include "server/protocol/request_sections.h"

#include "server/protocol/endpoint.h"

#include "framework/core/io_type.h"

namespace Korvalith::QVR::DataIn {

namespace {

// One presence check: fails with the message when the field is absent.
int32_t require(bool present, const char* message, std::string& out) {
    if (present) return kValid;
    out = message;
    return kInvalid;
}

// A text that names a file or becomes part of a file name: present, and
// free of NUL, at which every system call would end the path early.
bool isPathText(const std::string& text) { return !text.empty() && text.find('\0') == std::string::npos; }

} // namespace

// --- App -----------------------------------------------------------------

// The endpoint's host and port are judged as well as present: a
// notification URL is only ever built from a host name or address literal
// and a port of 1 to 65535.
int32_t App::app_add_validate(std::string& message) const {
    int32_t code = kvxar_render_validate(message);
    if (code == kValid) code = require(!key.empty(), "Error with key [app][key]", message);
    if (code == kValid) code = require(!name.empty(), "Error with key [app][name]", message);
    return code;
}

int32_t App::kvxar_render_validate(std::string& message) const {
    int32_t code = require(pid != -1, "Error with key [app][pid]", message);
    if (code == kValid) code = require(Endpoint::isValidHost(host), "Error with key [app][host]", message);
    if (code == kValid) code = require(Endpoint::isValidPort(port), "Error with key [app][port]", message);
    return code;
}

int32_t App::app_remove_validate(std::string& message) const {
    return require(pid != -1, "Error with key [app][pid]", message);
}
int32_t App::kvxar_load_validate(std::string& message) const { return app_remove_validate(message); }
int32_t App::kvxar_remove_validate(std::string& message) const { return app_remove_validate(message); }
int32_t App::kvxar_update_validate(std::string& message) const { return app_remove_validate(message); }
int32_t App::preset_add_validate(std::string& message) const { return app_remove_validate(message); }
int32_t App::preset_load_validate(std::string& message) const { return app_remove_validate(message); }

// --- Kvxar ---------------------------------------------------------------

// Operation 1 stores the package under the identifier the client gives; a
// package stored under the empty one could be reached by no later request.
int32_t Kvxar::kvxar_load_validate(std::string& message) {
    int32_t code = require(op != -1, "Error with key [kvxar][op]", message);
    if (code == kValid) code = require(isPathText(file), "Error with key [kvxar][file]", message);
    if (code == kValid) code = require(isPathText(name), "Error with key [kvxar][name]", message);
    if (code == kValid && op == 1) code = require(!uuid.empty(), "Error with key [kvxar][uuid]", message);
    if (code != kValid) return code;
    if (outputsize.empty()) outputsize = {10, 10};
    if (normal_format == -1) normal_format = 1;
    return kValid;
}

int32_t Kvxar::kvxar_remove_validate(std::string& message) const {
    return require(!uuid.empty(), "Error with key [kvxar][uuid]", message);
}

int32_t Kvxar::kvxar_update_validate(std::string& message) const {
    int32_t code = require(!uuid.empty(), "Error with key [kvxar][uuid]", message);
    if (code == kValid) code = require(graph_idx != -1, "Error with key [kvxar][graph_idx]", message);
    return code;
}
int32_t Kvxar::kvxar_render_validate(std::string& message) const { return kvxar_update_validate(message); }
int32_t Kvxar::preset_add_validate(std::string& message) const { return kvxar_update_validate(message); }
int32_t Kvxar::preset_load_validate(std::string& message) const { return kvxar_update_validate(message); }

// --- Input ---------------------------------------------------------------

int32_t Input::kvxar_update_validate(std::string& message) const {
    int32_t code = require(id != 0, "Error with key [input][id]", message);
    if (code == kValid) code = require(isPathText(identifier), "Error with key [input][identifier]", message);
    if (code == kValid) code = require(!type.empty(), "Error with key [input][type]", message);
    if (code != kValid) return code;
    const KorvalithIOType ioType = Vantorel::ioTypeOf(type);
    // An image's value is the path of its file ("NONE" clears it).
    const bool present = ioType == KorvalithIOType_Image    ? isPathText(string_value)
                         : ioType == KorvalithIOType_String ? !string_value.empty()
                                                            : !values.empty();
    return require(present, "Error with key [input][value]", message);
}

// --- Render --------------------------------------------------------------

// The entries of a render request name the section "input".
int32_t Output::kvxar_render_validate(std::string& message) const {
    int32_t code = require(isPathText(identifier), "Error with key [input][identifier]", message);
    if (code == kValid) code = require(!format.empty(), "Error with key [input][format]", message);
    if (code == kValid) code = require(!bitdepth.empty(), "Error with key [input][bitdepth]", message);
    return code;
}

int32_t Render::kvxar_render_validate(std::string& message) const {
    int32_t code = require(isPathText(path), "Error with key [render][path]", message);
    // The map's order: entries are judged in ascending identifier order.
    for (auto entry = outputs.begin(); code == kValid && entry != outputs.end(); ++entry)
        code = entry->second.kvxar_render_validate(message);
    if (code == kValid) code = require(!outputs.empty(), "Error with key [render][outputs]", message);
    return code;
}

// --- Preset --------------------------------------------------------------

int32_t Preset::preset_add_validate(std::string& message) const {
    return require(!name.empty(), "Error with key [preset][name]", message);
}

int32_t Preset::preset_load_validate(std::string& message) const {
    return require(!value.empty(), "Error with key [preset][value]", message);
}

} // namespace Korvalith::QVR::DataIn
