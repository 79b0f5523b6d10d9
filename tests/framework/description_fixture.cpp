/*
 * Builds package description XML for tests out of nested XmlElement values. Small helpers return
 * finished fragments (channel lists, metadata blocks, single inputs, whole graphs), and
 * description() wraps graphs in the root element. fullDescription() combines nearly all of them
 * into one large document and returns it as text, while the other functions return elements that a
 * caller can still extend. Uids tie the parts together: the lists in alteroutputs and the preset
 * entries refer to outputs and inputs by number, so changing a uid in one place changes what the
 * others point to.
 */
#include "tests/framework/description_fixture.h"

namespace Vantorel::fixtures {

XmlElement channel(const std::string& components, const std::string& names, const std::string& colorSpace) {
    return XmlElement("channel").attr("components", components).attr("names", names).attr("colorspace", colorSpace);
}

// An empty list still yields a channels element, just without children. No count attribute is
// written, unlike the graph list in description().
XmlElement channels(std::initializer_list<XmlElement> list) {
    XmlElement element("channels");
    for (const XmlElement& item : list) element.child(item);
    return element;
}

// The rdf prefix is declared on the outer element, so the fragment is namespace-complete wherever
// it is attached. fullDescription() attaches one at output, input, graph and package level, each
// with its own title, which lets a test tell the levels apart.
XmlElement xmp(const std::string& title) {
    return XmlElement("rdf:RDF").attr("xmlns:rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#")
        .child(XmlElement("rdf:Description").attr("title", title));
}

// The count comes from the list itself, so it always matches the graphs passed in:
// fullDescription() passes three and gets "3", the graph without outputs included. The root is
// returned open for further children.
XmlElement description(std::initializer_list<XmlElement> graphs, const std::string& asmuid) {
    XmlElement graphList("graphs");
    graphList.attr("count", std::to_string(graphs.size()));
    for (const XmlElement& graph : graphs) graphList.child(graph);
    return XmlElement("kvxdescription").attr("asmuid", asmuid).child(graphList);
}

// The single output has only a uid and an identifier, with no type, format or gui. Its uid is
// always 1, so inputs passed in must list 1 in alteroutputs to refer to it.
XmlElement simpleGraph(const std::string& label, std::initializer_list<XmlElement> inputs) {
    XmlElement inputList("inputs");
    for (const XmlElement& input : inputs) inputList.child(input);
    return XmlElement("graph").attr("label", label).child(
        XmlElement("outputs").child(XmlElement("output").attr("uid", "1").attr("identifier", "out"))).child(inputList);
}

std::string fullDescription() {
    XmlElement outputs("outputs");
    // The declared count disagrees with the three outputs added below, so a reader that trusts it
    // gets a wrong total.
    outputs.attr("count", "99");
    outputs.child(XmlElement("output")
                      .attr("uid", "1").attr("identifier", "basecolor").attr("format", "16").attr("type", "5")
                      .attr("mipmaps", "3").attr("dynamicSize", "yes").attr("width", "1024").attr("height", "512")
                      .attr("usertag", "out-tag")
                      .child(XmlElement("outputgui")
                                 .attr("label", "Base <Color>").attr("visibleif", "input.flag").attr("group", "Maps")
                                 .attr("description", "the colour")
                                 .child(channels({channel("RGB", "baseColor", "sRGB"), channel("A", "opacity", "Linear")})))
                      .child(xmp("basecolor xmp")));
    // Has a width but no height, and a gui element without label or channels; the next output has
    // no gui element at all.
    outputs.child(XmlElement("output")
                      .attr("uid", "2").attr("identifier", "flag").attr("format", "12").attr("type", "4")
                      .attr("mipmaps", "5").attr("width", "64")
                      .child(XmlElement("outputgui").attr("typegui", "boolean")));
    outputs.child(XmlElement("output").attr("uid", "3").attr("identifier", "amount").attr("type", "0"));

    XmlElement slider("slider");
    slider.attr("min", "-1").attr("max", "2.5").attr("step", "0.5").attr("clamp", "on").attr("label0", "Off")
        .attr("label1", "On").attr("label2", "Third").attr("label3", "Fourth");
    // The item values differ in length, three numbers against two, and the second text holds an
    // ampersand, which XML requires to be escaped.
    XmlElement combo("combobox");
    combo.child(XmlElement("guicomboboxitem").attr("value", "1,2,3").attr("text", "one"))
        .child(XmlElement("guicomboboxitem").attr("value", "4,5").attr("text", "four & five"));

    XmlElement inputs("inputs");
    // Seven inputs follow. Code that reserved storage from this count would ask for a billion
    // entries.
    inputs.attr("count", "1000000000");
    // The altered outputs are out of order, repeat 1 and include 77, which no output has; without
    // duplicates and unknown uids, 3 and 1 remain.
    inputs.child(XmlElement("input")
                     .attr("type", "0").attr("identifier", "roughness").attr("uid", "10").attr("usertag", "in-tag")
                     .attr("alteroutputs", "3,1,77,1").attr("default", "0.25")
                     .child(XmlElement("inputgui")
                                .attr("label", "Roughness").attr("showas", "pin").attr("visibleif", "true")
                                .attr("widget", "slider").attr("group", "g1").attr("description", "how rough")
                                .child(slider)
                                .child(channels({channel("R", "roughness", "Passthru")})))
                     .child(xmp("roughness xmp")));
    // Its group matches no guigroup in the graph, whereas roughness uses g1, which is declared.
    inputs.child(XmlElement("input")
                     .attr("type", "2").attr("identifier", "tint").attr("uid", "11").attr("default", "0.5,0.25,1")
                     .attr("spotcolorinfo", "PANTONE 123").attr("alteroutputs", "1")
                     .child(XmlElement("inputgui").attr("widget", "color").attr("group", "unknown-group")
                                .child(XmlElement("color"))));
    inputs.child(XmlElement("input")
                     .attr("type", "5").attr("identifier", "mask").attr("uid", "12").attr("default", "0.1,0.2,0.3,0.4")
                     .attr("alteroutputs", "1")
                     .child(XmlElement("inputgui").attr("label", "Mask")
                                .child(XmlElement("guiimage").attr("colortype", "color").attr("format", "float")
                                           .child(channels({channel("RGB", "mask", "SNorm")})))));
    inputs.child(XmlElement("input").attr("type", "6").attr("identifier", "text").attr("uid", "13")
                     .attr("default", "hello \"world\""));
    inputs.child(XmlElement("input").attr("type", "7").attr("identifier", "font").attr("uid", "14"));
    inputs.child(XmlElement("input").attr("type", "9").attr("identifier", "$outputsize").attr("uid", "15")
                     .child(XmlElement("inputgui").attr("widget", "combobox").child(combo)));
    // Five numbers in the default, more than any other input here has.
    inputs.child(XmlElement("input").attr("type", "10").attr("identifier", "plain").attr("uid", "16")
                     .attr("default", "1,2,3,4,5"));

    // The first entry shares only uid 10 with the roughness input: its identifier and type differ,
    // so a lookup by identifier would miss it. The second gives a file path instead of a value,
    // and uid 404 belongs to no input.
    XmlElement presets("kvxpresets");
    presets.attr("formatversion", "1.1").attr("count", "1");
    presets.child(XmlElement("kvxpreset")
                      .attr("pkgurl", "pkg://ignored").attr("label", "Rough").attr("description", "a preset")
                      .child(XmlElement("presetinput").attr("identifier", "x").attr("uid", "10").attr("type", "6")
                                 .attr("value", "0.75"))
                      .child(XmlElement("presetinput").attr("uid", "12").attr("filepath", "mask.png"))
                      .child(XmlElement("presetinput").attr("uid", "404").attr("value", "1")));

    XmlElement graph("graph");
    graph.attr("pkgurl", "pkg://material").attr("label", "Material").attr("description", "a material")
        .attr("category", "Tests").attr("keywords", "a;b").attr("author", "someone").attr("authorurl", "http://x")
        .attr("usertag", "graph-tag").attr("graphtype", "material").attr("icon", "thumbnail.png")
        .attr("physicalSize", "1.5,2,3");
    // Two groups share the identifier g1 under different labels, so the label found for roughness
    // depends on which one a lookup prefers.
    graph.child(outputs)
        .child(XmlElement("guigroups")
                   .child(XmlElement("guigroup").attr("identifier", "g1").attr("label", "Group One"))
                   .child(XmlElement("guigroup").attr("identifier", "g1").attr("label", "Second")))
        .child(inputs)
        .child(presets)
        .child(xmp("graph xmp"));

    // These inputs sit beside the graph list, not inside a graph. $time appears twice under
    // different uids, and the 8 listed by $normalformat is not the uid of any output in the
    // document.
    XmlElement globals("inputs");
    globals.child(XmlElement("input").attr("type", "0").attr("identifier", "$time").attr("uid", "900")
                      .attr("alteroutputs", "3"));
    globals.child(XmlElement("input").attr("type", "0").attr("identifier", "$time").attr("uid", "901")
                      .attr("alteroutputs", "3"));
    globals.child(XmlElement("input").attr("type", "4").attr("identifier", "$normalformat").attr("uid", "902")
                      .attr("alteroutputs", "8"));
    globals.child(XmlElement("input").attr("type", "0").attr("identifier", "$other").attr("uid", "903")
                      .attr("alteroutputs", "3"));

    // Reuses output uid 1, which the first graph also has, so output uids are unique only within a
    // graph.
    XmlElement second = simpleGraph("Second");
    second.attr("graphtype", "environment_light");
    XmlElement root = description({graph, XmlElement("graph").attr("label", "no outputs"), second});
    root.child(XmlElement("global").child(globals)).child(xmp("package xmp"));
    // The XML declaration must be the very first text of a document, hence it is put in front of
    // the serialised root.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root.str();
}

XmlElement inputElement(unsigned int uid, int type, const std::string& identifier, const std::string& alters,
                        const std::string& defaultValue) {
    XmlElement element("input");
    element.attr("uid", std::to_string(uid)).attr("type", std::to_string(type)).attr("identifier", identifier)
        .attr("alteroutputs", alters);
    // An empty string means no default attribute at all, not an empty one; alteroutputs, by
    // contrast, is written even when empty.
    if (!defaultValue.empty()) element.attr("default", defaultValue);
    return element;
}

} // namespace Vantorel::fixtures
