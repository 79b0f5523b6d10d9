#include "server/protocol/section_readers.h"

#include "server/protocol/json_getters.h"

#include "framework/core/io_type.h"

namespace Korvalith::QVR::Parser {

using Utils::get_json_data;

namespace {

QJsonObject section(const QJsonObject& data, const char* name) {
    QJsonObject object;
    get_json_data(data, name, object);
    return object;
}

// "$outputsize": two entries only from an array of exactly two numbers.
std::vector<int32_t> outputSizeOf(const QJsonObject& kvxar) {
    QJsonArray pair;
    if (get_json_data(kvxar, "$outputsize", pair) != Utils::kJsonFound || pair.size() != 2) return {};
    if (!pair[0].isDouble() || !pair[1].isDouble()) return {};
    return {Utils::wholeInt32(pair[0].toDouble()), Utils::wholeInt32(pair[1].toDouble())};
}

// The elements of a vector value; a non-number element counts as 0.
std::vector<float> vectorValues(const QJsonObject& input, bool integers) {
    QJsonArray array;
    get_json_data(input, "value", array);
    std::vector<float> values;
    values.reserve(size_t(array.size()));
    for (const QJsonValue element : array) {
        const double number = element.isDouble() ? element.toDouble() : 0.0;
        values.push_back(integers ? float(Utils::wholeInt32(number)) : Utils::nearestFloat(number));
    }
    return values;
}

// By the type word: a text for "image" and "string", one number for
// "float" and "integer", an array for the vector types; nothing for any
// other word.
void readValue(const QJsonObject& input, DataIn::Input& record) {
    const Vantorel::IOTypeInfo* type = Vantorel::findIOType(record.type);
    if (type == nullptr) return;
    if (type->type == KorvalithIOType_Image || type->type == KorvalithIOType_String) {
        get_json_data(input, "value", record.string_value);
    } else if (type->components == 1 && !type->isFloat) {
        int32_t value = 0;
        if (get_json_data(input, "value", value) == Utils::kJsonFound) record.values.push_back(float(value));
    } else if (type->components == 1) {
        float value = 0.0f;
        if (get_json_data(input, "value", value) == Utils::kJsonFound) record.values.push_back(value);
    } else if (type->components != 0) {
        record.values = vectorValues(input, !type->isFloat);
    }
}

DataIn::Output outputOf(const QJsonValue& element) {
    const QJsonObject object = element.isObject() ? element.toObject() : QJsonObject();
    DataIn::Output output;
    get_json_data(object, "identifier", output.identifier);
    get_json_data(object, "enabled", output.enabled);
    get_json_data(object, "format", output.format);
    get_json_data(object, "bitdepth", output.bitdepth);
    return output;
}

} // namespace

DataIn::App app_get(const QJsonObject& data) {
    const QJsonObject app = section(data, "app");
    DataIn::App record;
    get_json_data(app, "pid", record.pid);
    get_json_data(app, "host", record.host);
    get_json_data(app, "port", record.port);
    get_json_data(app, "key", record.key);
    get_json_data(app, "name", record.name);
    return record;
}

DataIn::Kvxar kvxar_get(const QJsonObject& data) {
    const QJsonObject kvxar = section(data, "kvxar");
    DataIn::Kvxar record;
    get_json_data(kvxar, "op", record.op);
    get_json_data(kvxar, "uuid", record.uuid);
    get_json_data(kvxar, "file", record.file);
    get_json_data(kvxar, "name", record.name);
    record.outputsize = outputSizeOf(kvxar);
    get_json_data(kvxar, "normal_format", record.normal_format);
    get_json_data(kvxar, "graph_idx", record.graph_idx);
    return record;
}

DataIn::Input input_get(const QJsonObject& data) {
    const QJsonObject input = section(data, "input");
    DataIn::Input record;
    get_json_data(input, "id", record.id);
    get_json_data(input, "identifier", record.identifier);
    get_json_data(input, "type", record.type);
    readValue(input, record);
    return record;
}

DataIn::Render render_get(const QJsonObject& data) {
    const QJsonObject render = section(data, "render");
    DataIn::Render record;
    get_json_data(render, "path", record.path);
    QJsonArray outputs;
    get_json_data(render, "outputs", outputs);
    for (const QJsonValue element : outputs) {
        DataIn::Output output = outputOf(element);
        const std::string identifier = output.identifier;
        record.outputs.insert_or_assign(identifier, std::move(output));
    }
    return record;
}

DataIn::Preset preset_get(const QJsonObject& data) {
    const QJsonObject preset = section(data, "preset");
    DataIn::Preset record;
    get_json_data(preset, "name", record.name);
    get_json_data(preset, "value", record.value);
    return record;
}

} // namespace Korvalith::QVR::Parser
