// The numbered name tables of the description: channel uses, colour spaces,
// graph types, component groups and widgets. Each value is its index in its
// table; a name a table lacks reads as the table's reserved value.
#pragma once

#include <cstddef>
#include <string_view>

namespace Vantorel {

// What an output or an image input stands for in a material.
enum ChannelUse : unsigned int {
    ChannelUse_diffuse = 0,
    ChannelUse_baseColor = 1,
    ChannelUse_opacity = 2,
    ChannelUse_emissive = 3,
    ChannelUse_emissiveIntensity = 4,
    ChannelUse_ambient = 5,
    ChannelUse_ambientOcclusion = 6,
    ChannelUse_mask = 7,
    ChannelUse_normal = 8,
    ChannelUse_bump = 9,
    ChannelUse_height = 10,
    ChannelUse_heightScale = 11,
    ChannelUse_heightLevel = 12,
    ChannelUse_displacement = 13,
    ChannelUse_specular = 14,
    ChannelUse_specularLevel = 15,
    ChannelUse_specularEdgeColor = 16,
    ChannelUse_specularColor = 17,
    ChannelUse_glossiness = 18,
    ChannelUse_roughness = 19,
    ChannelUse_anisotropyLevel = 20,
    ChannelUse_anisotropyAngle = 21,
    ChannelUse_transmissive = 22,
    ChannelUse_reflection = 23,
    ChannelUse_refraction = 24,
    ChannelUse_coatWeight = 25,
    ChannelUse_coatOpacity = 26,
    ChannelUse_coatColor = 27,
    ChannelUse_coatRoughness = 28,
    ChannelUse_coatIOR = 29,
    ChannelUse_coatSpecularLevel = 30,
    ChannelUse_coatNormal = 31,
    ChannelUse_environment = 32,
    ChannelUse_IOR = 33,
    ChannelUse_dispersion = 34,
    ChannelUse_translucency = 35,
    ChannelUse_absorptionColor = 36,
    ChannelUse_absorptionDistance = 37,
    ChannelUse_scattering = 38,
    ChannelUse_scatteringColor = 39,
    ChannelUse_scatteringDistance = 40,
    ChannelUse_scatteringDistanceScale = 41,
    ChannelUse_scatteringRedShift = 42,
    ChannelUse_scatteringRayleigh = 43,
    ChannelUse_scattering0 = 44,
    ChannelUse_scattering1 = 45,
    ChannelUse_scattering2 = 46,
    ChannelUse_scattering3 = 47,
    ChannelUse_any = 48,
    ChannelUse_metallic = 49,
    ChannelUse_sheenOpacity = 50,
    ChannelUse_sheenColor = 51,
    ChannelUse_sheenRoughness = 52,
    ChannelUse_panorama = 53,
    ChannelUse_physicalSize = 54,
    ChannelUse_UNKNOWN = 55,
};
inline constexpr size_t kChannelUseCount = 56;

enum ColorSpace : unsigned int {
    ColorSpace_Linear = 0,
    ColorSpace_sRGB = 1,
    ColorSpace_Passthru = 2,
    ColorSpace_SNorm = 3,
    ColorSpace_NormalXYZRight = 4,
    ColorSpace_NormalXYZLeft = 5,
    ColorSpace_UNKNOWN = 6,
};
inline constexpr size_t kColorSpaceCount = 7;

enum GraphType : unsigned int {
    GraphType_material = 0,
    GraphType_decal_material = 1,
    GraphType_atlas_material = 2,
    GraphType_filter = 3,
    GraphType_mesh_based_generator = 4,
    GraphType_texture_generator = 5,
    GraphType_light = 6,
    GraphType_light_texture = 7,
    GraphType_UNSPECIFIED = 8,
    GraphType_UNKNOWN = 9,
};
inline constexpr size_t kGraphTypeCount = 10;

// Widgets of an input's GUI (InputDescBase::mGuiWidget).
enum GuiWidget : unsigned int {
    GuiWidget_None = 0,
    GuiWidget_Slider = 1,
    GuiWidget_Angle = 2,
    GuiWidget_Color = 3,
    GuiWidget_ToggleButton = 4,
    GuiWidget_EnumButtons = 5,
    GuiWidget_ComboBox = 6,
    GuiWidget_Image = 7,
    GuiWidget_Position = 8,
};
inline constexpr size_t kGuiWidgetCount = 9;

// GUI types of an output (OutputDesc::mGuiType).
enum OutputGuiType : unsigned int {
    OutputGuiType_Image = 0,
    OutputGuiType_Integer = 1,
    OutputGuiType_Value = 2,
    OutputGuiType_Boolean = 3,
};

// The tables, each a static array of zero-terminated names in value order.
const char* const* getChannelNames();
const char* const* getColorSpaceNames();
const char* const* getGraphTypeNames();

// The colour space a channel use has by default.
ColorSpace getDefaultColorSpace(ChannelUse use, bool linearColors);

namespace Details {

extern const char* const gChannelNames[kChannelUseCount];
extern const char* const gColorSpaceNames[kColorSpaceCount];
extern const char* const gGraphTypeNames[kGraphTypeCount];
extern const char* const widgetNames[kGuiWidgetCount];

// Components a channel covers: index 0 "not given", then "RGB", "R", "G",
// "B", "A" for the values 1 to 5.
inline constexpr size_t kComponentAssociationCount = 5;
extern const char* const componentAssociations[kComponentAssociationCount];

// The index of `name` in a table (exact, case-sensitive), or `count` when
// the table lacks it.
size_t findName(const char* const* table, size_t count, std::string_view name);

} // namespace Details

} // namespace Vantorel
