// The shape scan in front of TinyXML: refusals of oversized, deeply nested
// and attribute-heavy texts, and agreement with TinyXML's own walk on tricky
// texts (the scan must never see less nesting than TinyXML builds).
#include "framework/xml/bounded_xml.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <string>

namespace Vantorel::Details {
namespace {

XmlScan scan(const std::string& text, const XmlLimits& limits = XmlLimits()) {
    std::string padded = text;
    padded.append(kXmlPadding + 1, '\0');
    return scanXmlShape(padded.data(), text.size(), limits);
}

std::string nested(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
}

size_t treeDepth(const TiXmlNode& node) {
    size_t deepest = 0;
    for (const TiXmlElement* child = node.FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        deepest = std::max(deepest, 1 + treeDepth(*child));
    return deepest;
}

TEST(BoundedXmlTest, DeepNestingIsRefusedBeforeTinyXmlRecurses) {
    EXPECT_EQ(scan(nested(256)).shape, XmlShape::Accepted);
    EXPECT_EQ(scan(nested(256)).maxDepth, 256u);
    EXPECT_EQ(scan(nested(257)).shape, XmlShape::TooDeep);
    // Deep enough to exhaust any thread's stack inside TinyXML.
    const std::string hostile = nested(2000000);
    TiXmlDocument document;
    EXPECT_FALSE(parseBoundedXml(document, hostile.c_str()));
    EXPECT_EQ(document.FirstChildElement(), nullptr);
    // Unclosed elements nest as deep.
    std::string unclosed;
    for (int i = 0; i < 300; ++i) unclosed += "<b x='1'>";
    EXPECT_EQ(scan(unclosed).shape, XmlShape::TooDeep);
}

TEST(BoundedXmlTest, SizeAndAttributeLimits) {
    XmlLimits small;
    small.maxBytes = 10;
    EXPECT_EQ(scan("<a></a>", small).shape, XmlShape::Accepted);
    EXPECT_EQ(scan("<a>0123456789</a>", small).shape, XmlShape::TooLarge);
    small = XmlLimits();
    small.maxAttributesPerElement = 3;
    EXPECT_EQ(scan("<a b='1' c='2' d='3'/>", small).shape, XmlShape::Accepted);
    EXPECT_EQ(scan("<a b='1' c='2' d='3' e='4'/>", small).shape, XmlShape::TooManyAttributes);
    TiXmlDocument document;
    EXPECT_FALSE(parseBoundedXml(document, "<a b='1' c='2' d='3' e='4'/>", small));
}

TEST(BoundedXmlTest, UnterminatedTextsParseWithoutReadingPastThePadding) {
    // TinyXML steps past the terminator on these; the padding holds zeros.
    for (const char* text : {"<a b=\"x", "<a><!--", "<a><![CDATA[", "<a>\xF0", "<a b='\xE0", "<a>&#x1"}) {
        TiXmlDocument document;
        EXPECT_FALSE(parseBoundedXml(document, text)) << text;
    }
    TiXmlDocument document;
    EXPECT_FALSE(parseBoundedXml(document, nullptr));
    EXPECT_TRUE(parseBoundedXml(document, "<root a=\"&lt;&#x41;&#66;\"/>"));
    EXPECT_STREQ(document.RootElement()->Attribute("a"), "<AB");
}

TEST(BoundedXmlTest, FollowsCharacterReferencesThatSkipAcrossTags) {
    // TinyXML reads "&#x<b>x1;" as one character reference: <b> is no element.
    const std::string text = "<a>&#x<b>x1;</a>";
    TiXmlDocument document;
    ASSERT_TRUE(parseBoundedXml(document, text.c_str()));
    EXPECT_EQ(document.RootElement()->FirstChildElement(), nullptr);
    EXPECT_EQ(scan(text).maxDepth, 1u);
    // A quoted value may hide what looks like markup.
    EXPECT_EQ(scan("<a v='<b><c>'><d/></a>").maxDepth, 2u);
    // A multi-byte lead byte steps over the closing quote.
    EXPECT_EQ(scan("<a v='\xE0'x'><b>").maxDepth, 2u);
}

// Texts assembled from pieces that exercise TinyXML's tokeniser: quotes,
// references, comments, declarations, byte-order marks, lead bytes.
std::string randomText(std::mt19937& random) {
    static const char* const pieces[] = {
        "<a>", "</a>", "<b>", "</b>", "<a/>", "<b x='", "<a x=\"", "'", "\"", ">", "/>", "<", "</",
        "&#x", "&#", ";", "x", "1", "&amp;", "<!--", "-->", "<![CDATA[", "]]>", "<?xml", "?>", "<!",
        " version=", " encoding='UTF-8'", " ", "\n", "\xEF\xBB\xBF", "\xE0", "\xF0", "\xC3", "=", "t",
        "<_c>", "</_c>", "<1>", "<?pi ", " a='1'", " b=2",
    };
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 40);
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    return text;
}

TEST(BoundedXmlTest, ScanMatchesTinyXmlOnRandomTexts) {
    std::mt19937 random(20240611);
    int parsed = 0;
    for (int round = 0; round < 30000; ++round) {
        const std::string text = randomText(random);
        const XmlScan shape = scan(text);
        std::string padded = text;
        padded.append(kXmlPadding + 1, '\0');
        TiXmlDocument document;
        document.Parse(padded.data(), nullptr, TIXML_ENCODING_UTF8);
        if (document.Error()) continue;
        ++parsed;
        // Whatever TinyXML builds, the scan saw at least as deep; and where
        // TinyXML succeeds the scan does not call the text malformed.
        EXPECT_EQ(shape.shape, XmlShape::Accepted) << text;
        EXPECT_EQ(shape.maxDepth, treeDepth(document)) << text;
    }
    EXPECT_GT(parsed, 1000);
}

} // namespace
} // namespace Vantorel::Details
