/*
 * Holds the name tables of the description and the search that turns a written name into its
 * number. A name's position is its enum value, so the order of each table must follow its enum in
 * the header. The file also chooses the colour space a channel use has by default.
 */
#include "framework/desc/name_tables.h"

namespace Vantorel {

namespace Details {

const char* const gChannelNames[kChannelUseCount] = {
    "diffuse",
    "baseColor",
    "opacity",
    "emissive",
    "emissiveIntensity",
    "ambient",
    "ambientOcclusion",
    "mask",
    "normal",
    "bump",
    "height",
    "heightScale",
    "heightLevel",
    "displacement",
    "specular",
    "specularLevel",
    "specularEdgeColor",
    "specularColor",
    "glossiness",
    "roughness",
    "anisotropyLevel",
    "anisotropyAngle",
    "transmissive",
    "reflection",
    "refraction",
    "coatWeight",
    "coatOpacity",
    "coatColor",
    "coatRoughness",
    "coatIOR",
    "coatSpecularLevel",
    "coatNormal",
    "environment",
    "IOR",
    "dispersion",
    "translucency",
    "absorptionColor",
    "absorptionDistance",
    "scattering",
    "scatteringColor",
    "scatteringDistance",
    "scatteringDistanceScale",
    "scatteringRedShift",
    "scatteringRayleigh",
    "scattering0",
    "scattering1",
    "scattering2",
    "scattering3",
    "any",
    "metallic",
    "sheenOpacity",
    "sheenColor",
    "sheenRoughness",
    "panorama",
    "physicalSize",
    "UNKNOWN",
};

const char* const gColorSpaceNames[kColorSpaceCount] = {
    "Linear",
    "sRGB",
    "Passthru",
    "SNorm",
    "NormalXYZRight",
    "NormalXYZLeft",
    "UNKNOWN",
};

const char* const gGraphTypeNames[kGraphTypeCount] = {
    "material",
    "decal_material",
    "atlas_material",
    "filter",
    "mesh_based_generator",
    "texture_generator",
    "light",
    "light_texture",
    "UNSPECIFIED",
    "UNKNOWN",
};

// The empty name at index 0 makes an empty widget text find GuiWidget_None.
const char* const widgetNames[kGuiWidgetCount] = {
    "", "slider", "angle", "color", "togglebutton", "enumbuttons", "combobox", "image", "position",
};

// Stored values are one above the index here, since 0 means not given: "G" is at index 2 and has
// the value 3.
const char* const componentAssociations[kComponentAssociationCount] = {"RGB", "R", "G", "B", "A"};

// Linear search comparing whole names, so in the channel table "baseColor" gives 1 and "BaseColor"
// gives 56.
size_t findName(const char* const* table, size_t count, std::string_view name) {
    for (size_t i = 0; i < count; ++i)
        if (name == table[i]) return i;
    // This is one past the last entry, not the index of "UNKNOWN" (55 in the channel table), so a
    // caller must check for it before using it as an index or enum value.
    return count;
}

} // namespace Details

const char* const* getChannelNames() {
    return Details::gChannelNames;
}

const char* const* getColorSpaceNames() {
    return Details::gColorSpaceNames;
}

const char* const* getGraphTypeNames() {
    return Details::gGraphTypeNames;
}

ColorSpace getDefaultColorSpace(ChannelUse use, bool linearColors) {
    // Uses numbered above coatNormal (31) end here, so sheenColor (51) is Passthru whatever
    // linearColors says.
    if (use > ChannelUse_coatNormal) return ColorSpace_Passthru;
    switch (use) {
    case ChannelUse_diffuse:
    case ChannelUse_baseColor:
    case ChannelUse_emissive:
    case ChannelUse_specular:
    case ChannelUse_transmissive:
    case ChannelUse_coatColor:
        return linearColors ? ColorSpace_Linear : ColorSpace_sRGB;
    case ChannelUse_normal:
    case ChannelUse_coatNormal:
        return ColorSpace_NormalXYZLeft;
    // These two become signed-normalised only when linearColors is false; the normals above ignore
    // the flag.
    case ChannelUse_height:
    case ChannelUse_displacement:
        return linearColors ? ColorSpace_Passthru : ColorSpace_SNorm;
    default:
        return ColorSpace_Passthru;
    }
}

} // namespace Vantorel
