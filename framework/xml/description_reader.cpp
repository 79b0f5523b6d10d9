// The document walk of the description text.
#include "framework/xml/description_reader.h"

#include "framework/core/string_utils.h"
#include "framework/desc/package_desc.h"
#include "framework/preset/preset.h"
#include "framework/xml/bounded_xml.h"
#include "framework/xml/checked_cast.h"
#include "framework/xml/xml_attributes.h"

#include <tinyxml.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

namespace Vantorel {

namespace {

using Details::getStringAttribute;

// Icon bytes are copied into every graph that names the icon; past this
// many bytes for one package, further graphs get no copy, so a large icon
// named by many graphs cannot multiply into an exhausting allocation.
constexpr size_t kMaxCopiedIconBytes = size_t(64) << 20;

// The global inputs a graph may take: the first of each of these
// identifiers. Every graph reads them anew, so repeated ones would multiply
// work and memory by the number of graphs.
constexpr const char* kGlobalInputIdentifiers[] = {"$time", "$normalformat"};

// The returned pointers refer to elements owned by the parsed document, so they must not be used
// after it is destroyed. parseXml keeps both in the same scope.
vector<const TiXmlElement*> collectGlobalInputs(const TiXmlElement& root) {
    vector<const TiXmlElement*> globals;
    const TiXmlElement* global = root.FirstChildElement("global");
    const TiXmlElement* inputs = global != nullptr ? global->FirstChildElement("inputs") : nullptr;
    if (inputs == nullptr) return globals;
    bool taken[std::size(kGlobalInputIdentifiers)] = {};
    Details::forEachChild(*inputs, "input", [&](const TiXmlElement& input) {
        const char* identifier = input.Attribute("identifier");
        if (identifier == nullptr) return;
        for (size_t i = 0; i < std::size(kGlobalInputIdentifiers); ++i) {
            // The first input with a listed identifier wins and later ones are skipped, so the
            // result never holds more entries than kGlobalInputIdentifiers.
            if (taken[i] || std::strcmp(identifier, kGlobalInputIdentifiers[i]) != 0) continue;
            taken[i] = true;
            globals.push_back(&input);
        }
    });
    return globals;
}

GraphType graphTypeOf(const char* name) {
    const size_t index = Details::findName(Details::gGraphTypeNames, kGraphTypeCount, name);
    if (index < kGraphTypeCount) return GraphType(index);
    // "environment_light" is accepted as a second name for GraphType_light when the table does not
    // know it; anything else becomes GraphType_UNKNOWN.
    return std::strcmp(name, "environment_light") == 0 ? GraphType_light : GraphType_UNKNOWN;
}

// "%f,%f,%f" in the C locale, whatever locale the host set: the components
// not read stay 0.
Math::Vector3<float> readPhysicalSize(const char* text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    Math::Vector3<float> size{};
    // uselocale changes the calling thread alone, so other threads keep their locale. The previous
    // one must be put back before returning, or the caller would go on formatting numbers in the C
    // locale.
    const locale_t previous = uselocale(cLocale);
    // Reading stops at the first part that does not match: "10,20" gives 10, 20, 0 and "1,,3"
    // gives 1, 0, 0, whereas checkedCast would still find the 3.
    std::sscanf(text, "%f,%f,%f", &size.x, &size.y, &size.z);
    uselocale(previous);
    return size;
}

using GroupTable = map<string, string>;

GroupTable readGroups(const TiXmlElement& graph) {
    GroupTable groups;
    if (const TiXmlElement* list = graph.FirstChildElement("guigroups")) {
        Details::forEachChild(*list, "guigroup", [&](const TiXmlElement& group) {
            string identifier, label;
            getStringAttribute(identifier, group, "identifier");
            getStringAttribute(label, group, "label");
            // emplace does not overwrite, so of two groups with the same identifier the first
            // one's label is kept.
            groups.emplace(std::move(identifier), std::move(label));
        });
    }
    return groups;
}

void readOutputs(const TiXmlElement& element, GraphDesc& graph) {
    const TiXmlElement* outputs = element.FirstChildElement("outputs");
    if (outputs == nullptr) return;
    graph.mOutputs.reserve(Details::capacityHint(*outputs, "output"));
    Details::forEachChild(*outputs, "output", [&](const TiXmlElement& output) {
        // The output is built in place inside the vector, so parseOutput fills a freshly
        // constructed OutputDesc whose defaults stand for absent attributes.
        Details::parseOutput(output, graph.mOutputs.emplace_back());
    });
}

void readInputs(const TiXmlElement& element, const vector<const TiXmlElement*>& globals, GraphDesc& graph) {
    for (const TiXmlElement* global : globals) {
        InputDescPtr input = Details::parseInput(*global, graph);
        // A global input is kept just for graphs where it alters at least one output. parseInput
        // has already dropped the UIDs unknown to this graph, so an empty list means it has no
        // effect here.
        if (input != nullptr && !input->mAlteredOutputUids.empty()) graph.mInputs.push_back(std::move(input));
    }
    const GroupTable groups = readGroups(element);
    const TiXmlElement* inputs = element.FirstChildElement("inputs");
    if (inputs == nullptr) return;
    graph.mInputs.reserve(graph.mInputs.size() + Details::capacityHint(*inputs, "input"));
    Details::forEachChild(*inputs, "input", [&](const TiXmlElement& inputElement) {
        InputDescPtr input = Details::parseInput(inputElement, graph);
        if (input == nullptr) return;
        auto group = groups.find(input->mGuiGroup);
        // The identifier read from inputgui is swapped for the group's label. An identifier that
        // guigroups does not define gives an empty group.
        input->mGuiGroup = group != groups.end() ? group->second : string();
        graph.mInputs.push_back(std::move(input));
    });
}

} // namespace

bool PackageDesc::parseXml(const char* text) {
    TiXmlDocument document;
    if (!Details::parseBoundedXml(document, text)) return false;
    const TiXmlElement* root = document.FirstChildElement("kvxdescription");
    if (root == nullptr) return false;
    const char* assemblyUid = root->Attribute("asmuid");
    if (assemblyUid == nullptr) return false;
    mAssemblyUid = Details::checkedCast<unsigned int>(assemblyUid);
    const TiXmlElement* graphs = root->FirstChildElement("graphs");
    if (graphs == nullptr) return false;

    // Collected once before the graph loop; the elements are then parsed anew for every graph with
    // outputs, because the altered outputs differ from graph to graph.
    const vector<const TiXmlElement*> globals = collectGlobalInputs(*root);
    mGraphs.reserve(mGraphs.size() + Details::capacityHint(*graphs, "graph"));
    size_t iconBytes = 0;
    Details::forEachChild(*graphs, "graph", [&](const TiXmlElement& element) {
        GraphDesc graph;
        getStringAttribute(graph.mPackageUrl, element, "pkgurl");
        getStringAttribute(graph.mLabel, element, "label");
        getStringAttribute(graph.mDescription, element, "description");
        getStringAttribute(graph.mCategory, element, "category");
        getStringAttribute(graph.mKeywords, element, "keywords");
        getStringAttribute(graph.mAuthor, element, "author");
        getStringAttribute(graph.mAuthorUrl, element, "authorurl");
        getStringAttribute(graph.mUserTag, element, "usertag");
        if (const char* type = element.Attribute("graphtype"); type != nullptr && *type != 0) {
            graph.mTypeStr = type;
            graph.mType = graphTypeOf(type);
        }
        if (const char* icon = element.Attribute("icon"); icon != nullptr && *icon != 0) {
            auto found = mIcons.find(Details::StringUtils::utf8ToUtf16(string(icon)));
            // The subtraction cannot wrap, because iconBytes grows only by sizes that passed this
            // test. With a 40 MiB icon named by two graphs, the first takes it and leaves 24 MiB,
            // so the second gets none; a smaller icon may still fit later.
            if (found != mIcons.end() && found->second.size() <= kMaxCopiedIconBytes - iconBytes) {
                graph.mIcon = found->second;
                iconBytes += found->second.size();
            }
        }
        if (const char* size = element.Attribute("physicalSize"); size != nullptr && *size != 0)
            graph.mPhysicalSize = readPhysicalSize(size);
        graph.mParent = this;

        readOutputs(element, graph);
        // Leaves the lambda, not parseXml: a graph without outputs is dropped and the walk goes on
        // with the next one.
        if (graph.mOutputs.empty()) return;
        // Must come before readInputs, since parseInput finds altered outputs through the
        // committed table and writes to mOutputs by index. Outputs added or reordered afterwards
        // would break those indices.
        graph.commitOutputs();
        readInputs(element, globals, graph);
        graph.commitInputs();
        // Inputs added their UIDs in reading order, globals first, so sorting has to wait until
        // the last input is read.
        for (OutputDesc& output : graph.mOutputs)
            std::sort(output.mAlteringInputUids.begin(), output.mAlteringInputUids.end());
        // Presets are parsed after commitInputs because parsePresets is handed the graph itself,
        // which by then has its outputs and inputs in place.
        if (const TiXmlElement* presets = element.FirstChildElement("kvxpresets"))
            Details::parsePresets(graph.mPresets, *presets, &graph);
        graph.mXmpPacket = Details::getXmpPacket(element);
        mGraphs.push_back(std::move(graph));
    });
    mXmpPacket = Details::getXmpPacket(*root);
    return true;
}

} // namespace Vantorel
