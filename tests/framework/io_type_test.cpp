// The table of value types: words, component counts and the value type a
// visit hands over, for every KorvalithIOType.
#include "framework/core/io_type.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace Vantorel {
namespace {

// The value type each numerical type holds, as RenderResultNumerical and
// InputInstanceNumerical are instantiated for them.
const std::type_info& expectedValueType(KorvalithIOType type) {
    // The type void marks what has no numerical value: image, string, font and numbers past the
    // last type. The visit test takes it to mean that the callback must not run.
    switch (type) {
    case KorvalithIOType_Float: return typeid(float);
    case KorvalithIOType_Float2: return typeid(Math::Vector2<float>);
    case KorvalithIOType_Float3: return typeid(Math::Vector3<float>);
    case KorvalithIOType_Float4: return typeid(Math::Vector4<float>);
    case KorvalithIOType_Integer: return typeid(int);
    case KorvalithIOType_Integer2: return typeid(Math::Vector2<int>);
    case KorvalithIOType_Integer3: return typeid(Math::Vector3<int>);
    case KorvalithIOType_Integer4: return typeid(Math::Vector4<int>);
    default: return typeid(void);
    }
}

TEST(IOTypeTest, EveryTypeHasItsWordAndIsFoundByIt) {
    // The position of a word is the number of its type, so the order must match the enumeration.
    const char* const words[] = {"float",  "float2", "float3", "float4",   "integer", "image",
                                 "string", "font",   "integer2", "integer3", "integer4"};
    for (KorvalithIOType type = 0; type <= KorvalithIOType_Last; ++type) {
        EXPECT_STREQ(ioTypeWord(type), words[type]);
        const IOTypeInfo* row = findIOType(std::string(words[type]));
        ASSERT_NE(row, nullptr) << words[type];
        EXPECT_EQ(row->type, type);
        EXPECT_EQ(ioTypeOf(words[type]), type);
    }
    EXPECT_STREQ(ioTypeWord(11), "unknown");
    EXPECT_EQ(findIOType(KorvalithIOType(11)), nullptr);
    // Words match exactly: a capital letter or a trailing blank is enough to miss.
    for (const char* other : {"", "Float", "float ", "integer5", "bool", "unknown"}) {
        EXPECT_EQ(findIOType(std::string(other)), nullptr) << other;
        EXPECT_EQ(ioTypeOf(other), kUnknownIOType) << other;
    }
    // The text is 8 characters long with a zero after "float2". A comparison that stops at the
    // zero would wrongly find float2.
    EXPECT_EQ(findIOType(std::string("float2\0x", 8)), nullptr); // the whole text counts
}

TEST(IOTypeTest, ComponentsAndFloatsByType) {
    // Indexed by type number; 0 stands for the types without components, 5 to 7.
    const unsigned int components[] = {1, 2, 3, 4, 1, 0, 0, 0, 2, 3, 4};
    for (KorvalithIOType type = 0; type <= KorvalithIOType_Last; ++type) {
        EXPECT_EQ(getComponentsCount(type), components[type]) << type;
        // Holds because the four float types come first in the enumeration.
        EXPECT_EQ(isFloatType(type), type <= KorvalithIOType_Float4) << type;
        EXPECT_EQ(isNumericalType(type), components[type] != 0) << type;
    }
    EXPECT_EQ(getComponentsCount(0xFFFFFFFF), 0u);
    EXPECT_FALSE(isFloatType(0xFFFFFFFF));
}

TEST(IOTypeTest, AVisitHandsOverTheValueTypeOfNumericalTypesOnly) {
    // Runs two numbers past the last type to cover unknown ones.
    for (KorvalithIOType type = 0; type <= KorvalithIOType_Last + 2; ++type) {
        const std::type_info* visited = nullptr;
        // Starts outside the valid types, so a callback that fails to set it cannot pass the last
        // check.
        KorvalithIOType backAgain = KorvalithIOType_Last + 1;
        const bool called = visitNumericalType(type, [&]<typename T>() {
            visited = &typeid(T);
            backAgain = numericalIOType<T>();
        });
        const std::type_info& expected = expectedValueType(type);
        EXPECT_EQ(called, expected != typeid(void)) << type;
        // Without a visit the pointer is still null and must not be dereferenced below.
        if (!called) continue;
        EXPECT_EQ(*visited, expected) << type;
        // Mapping the value type back must give the type the visit started from, so no two
        // numerical types may share a value type.
        EXPECT_EQ(backAgain, type);
    }
}

} // namespace
} // namespace Vantorel
