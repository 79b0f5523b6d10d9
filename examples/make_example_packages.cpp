// Writes the example material packages into a folder, or checks that the
// folder holds exactly what it would write:
//   make_example_packages FOLDER          (rewrites bricks.kvxar, planks.kvxar)
//   make_example_packages --check FOLDER  (exit status 1 when a file differs)
//
// bricks.kvxar, graph "Bricks": red bricks in running bond with mortar
// joints, every node sized by the graph's "$outputsize" (1024 x 1024 by
// default). Inputs: brick and mortar colour (float4), roughness and mortar
// width (float), "normal_format" (integer: 0 DirectX, 1 OpenGL) and
// "$outputsize". Outputs: basecolor, normal, height, roughness.
//
// planks.kvxar, graph "Planks": staggered wooden boards at the graph's own
// size, 512 x 512 (it has no "$outputsize"). Inputs: wood colour (float4),
// roughness and ring density (float). Outputs: basecolor, height,
// roughness.
//
// What varies over an image is computed by pixel programs from the pixel's
// position with sums, products, floors and hashes of whole numbers, which
// every engine computes alike; gradient maps, blends, levels and normal
// maps then work on their images in float.
#include "examples/material_writer.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace korvalith::examples;

// --- Bricks -------------------------------------------------------------------

// Twelve rows of four bricks, every other row shifted by half a brick: a
// brick is three times as long as it is high.
constexpr float kBrickRows = 12.0f, kBrickColumns = 4.0f;
constexpr float kBevel = 0.08f; // brick heights over which a face rounds off into the joint

enum BrickUid : uint32_t {
    kBaseColourOutput = 1, kNormalOutput = 2, kHeightOutput = 3, kRoughnessOutput = 4,
    kOutputSizeInput = 100, kNormalFormatInput = 101, kBrickColourInput = 102, kMortarColourInput = 103,
    kRoughnessInput = 104, kMortarWidthInput = 105,
};

// Where a point lies among the bricks: its brick's column (0..3) and row
// (0..11), and its place across and up the brick (0..1 each).
struct BrickCell {
    Expr column, row, across, up;
};

BrickCell brickCell(const Expr& at) {
    const Expr rows = y(at) * kBrickRows;
    const Expr row = floorOf(rows);
    const Expr columns = x(at) * kBrickColumns + wholeMod(row, 2.0f) * 0.5f;
    const Expr column = floorOf(columns);
    return {wholeMod(column, kBrickColumns), row, columns - column, rows - row};
}

// 1 on a brick's face, 0 in the joints, rounding off between them.
Expr brickMask() {
    const BrickCell cell = brickCell(position());
    const Expr distance = minimum(edgeDistance(cell.across) * (kBrickRows / kBrickColumns), edgeDistance(cell.up));
    return smoothstep(floatInput(kMortarWidthInput) * 0.5f, kBevel, distance);
}

// Each brick's own shade, with large blotches over the wall.
Expr brickTone() {
    const BrickCell cell = brickCell(position());
    const Expr shade = hash(cell.column + constant(20.0f), cell.row + constant(40.0f));
    return shade * 0.6f + valueNoise(position(), 8.0f, 8.0f, 100.0f) * 0.4f;
}

// Fine grain: two octaves of noise.
Expr grain() {
    return valueNoise(position(), 32.0f, 32.0f, 200.0f) * 0.6f + valueNoise(position(), 128.0f, 128.0f, 50.0f) * 0.4f;
}

// Images: 0 the mask, 1 the tone, 2 the grain.
Expr brickHeight() {
    const Expr mask = sampleGrey(position(), 0), tone = sampleGrey(position(), 1), fine = sampleGrey(position(), 2);
    return lerp(fine * 0.2f + 0.05f, tone * 0.13f + fine * 0.15f + 0.72f, mask);
}

// Images: 0 the bricks' colour, 1 the mask, 2 the grain.
Expr brickBaseColour() {
    const Expr fine = sampleGrey(position(), 2);
    const Expr face = rgb(sampleColour(position(), 0)) * (fine * 0.3f + 0.85f);
    const Expr mortar = rgb(colourInput(kMortarColourInput)) * (fine * 0.5f + 0.75f);
    return withAlpha(lerp(mortar, face, sampleGrey(position(), 1)), 1.0f);
}

korvalith::testing::Bytes bricksPackage() {
    MaterialDef bricks{"bricks", "Bricks", "Red bricks in running bond with light mortar joints", "Masonry",
                       "bricks,wall,masonry", "200,200,3",
                       {{"colours", "Colours"}, {"surface", "Surface"}, {"output", "Output"}}, 30, {}, {}, {}};
    bricks.inputs = {
        {kOutputSizeInput, KorvalithIOType_Integer2, "$outputsize", {10, 10}, "1,2,3,4", "Output size", "output",
         "Width and height as log2 of pixels: 10 is 1024", Widget::Slider, {4.0f, 12.0f, 1.0f}},
        {kNormalFormatInput, KorvalithIOType_Integer, "normal_format", {1}, "2", "Normal format", "output",
         "0 DirectX (green points down), 1 OpenGL (green points up)", Widget::Combo, {}, {"DirectX", "OpenGL"}},
        {kBrickColourInput, KorvalithIOType_Float4, "brick_colour", {0.56f, 0.25f, 0.17f, 1.0f}, "1", "Brick colour",
         "colours", "The bricks' mean colour", Widget::Colour},
        {kMortarColourInput, KorvalithIOType_Float4, "mortar_colour", {0.62f, 0.6f, 0.56f, 1.0f}, "1", "Mortar colour",
         "colours", "The mortar's mean colour", Widget::Colour},
        {kRoughnessInput, KorvalithIOType_Float, "roughness", {0.6f}, "4", "Roughness", "surface",
         "The bricks' roughness; the joints are rougher", Widget::Slider, {0.0f, 1.0f, 0.01f}},
        {kMortarWidthInput, KorvalithIOType_Float, "mortar_width", {0.1f}, "1,2,3,4", "Mortar width", "surface",
         "The joints' width, in brick heights", Widget::Slider, {0.02f, 0.4f, 0.01f}},
    };
    MaterialGraph graph(10, kOutputSizeInput);
    const uint32_t mask = graph.greyProgram(brickMask());
    const uint32_t tone = graph.greyProgram(brickTone());
    const uint32_t fine = graph.greyProgram(grain());
    const uint32_t height = graph.greyProgram(brickHeight(), {mask, tone, fine});
    const uint32_t shades = graph.gradientMap(tone, {{0.0f, {0.7f, 0.66f, 0.64f, 1.0f}},
                                                     {0.45f, {0.88f, 0.84f, 0.82f, 1.0f}},
                                                     {1.0f, {1.0f, 0.98f, 0.95f, 1.0f}}});
    const uint32_t coloured = graph.multiply(graph.uniformColour(colourInput(kBrickColourInput)), shades);
    const uint32_t baseColour = graph.colourProgram(brickBaseColour(), {coloured, mask, fine});
    // The node's own normals point green down; "normal_format" 1 flips them.
    const uint32_t normal = graph.normalMap(height, 8.0f, floatInput(kNormalFormatInput));
    // The height's range read backwards: the low joints are the roughest.
    const uint32_t roughness =
        graph.levels(height, floatInput(kRoughnessInput) + 0.3f, floatInput(kRoughnessInput) - 0.1f);
    bricks.outputs = {
        {kBaseColourOutput, "basecolor", KorvalithPixelFormat_RGBA8, "Base colour", "baseColor", baseColour},
        {kNormalOutput, "normal", KorvalithPixelFormat_RGBA8, "Normal", "normal", normal},
        {kHeightOutput, "height", KorvalithPixelFormat_L16, "Height", "height", height},
        {kRoughnessOutput, "roughness", KorvalithPixelFormat_L8, "Roughness", "roughness", roughness},
    };
    bricks.presets = {
        {"Weathered", {{"brick_colour", "0.36,0.2,0.15,1"}, {"mortar_colour", "0.4,0.39,0.37,1"}, {"roughness", "0.85"}}},
        {"Thin joints", {{"mortar_width", "0.04"}}},
    };
    return packageOf(bricks, graph);
}

// --- Planks --------------------------------------------------------------------

// Six rows of boards half the image long, each row shifted by its own amount.
constexpr float kBoardRows = 6.0f, kBoardColumns = 2.0f;
constexpr float kTurn = 6.28318531f;

enum PlankUid : uint32_t {
    kPlankBaseColourOutput = 1, kPlankHeightOutput = 2, kPlankRoughnessOutput = 3,
    kWoodColourInput = 100, kPlankRoughnessInput = 101, kRingsInput = 102,
};

// The wood's figure: rings along each board bent by a slow noise, with thin
// dark late wood where the wave peaks, fine fibres, and dark seams between
// the boards.
Expr wood() {
    const Expr at = position();
    const Expr rows = y(at) * kBoardRows;
    const Expr row = floorOf(rows);
    const Expr up = rows - row;
    const Expr columns = x(at) * kBoardColumns + hash(row + constant(10.0f), constant(60.0f));
    const Expr column = floorOf(columns);
    const Expr across = columns - column;
    const Expr board = hash(wholeMod(column, kBoardColumns) + constant(30.0f), row + constant(70.0f));
    const Expr figure = up + valueNoise(at, 4.0f, 24.0f, 120.0f) * 0.7f + board * 2.0f;
    const Expr crest = sine(figure * floatInput(kRingsInput) * kTurn) * 0.5f + 0.5f;
    const Expr crest2 = crest * crest;
    const Expr grainy = 0.75f - crest2 * crest2 * 0.45f + valueNoise(at, 16.0f, 96.0f, 5.0f) * 0.15f + board * 0.1f;
    const Expr distance = minimum(edgeDistance(across) * (kBoardRows / kBoardColumns), edgeDistance(up));
    return grainy * (smoothstep(constant(0.015f), 0.05f, distance) * 0.65f + 0.35f);
}

korvalith::testing::Bytes planksPackage() {
    MaterialDef planks{"planks", "Planks", "Staggered wooden boards", "Wood", "wood,planks,floor", "100,100,1",
                       {{"colours", "Colours"}, {"surface", "Surface"}}, 31, {}, {}, {}};
    planks.inputs = {
        {kWoodColourInput, KorvalithIOType_Float4, "wood_colour", {0.8f, 0.56f, 0.34f, 1.0f}, "1", "Wood colour",
         "colours", "The wood's mean colour", Widget::Colour},
        {kPlankRoughnessInput, KorvalithIOType_Float, "roughness", {0.5f}, "3", "Roughness", "surface",
         "The boards' roughness; the seams and late wood are rougher", Widget::Slider, {0.0f, 1.0f, 0.01f}},
        {kRingsInput, KorvalithIOType_Float, "rings", {8.0f}, "1,2,3", "Rings", "surface",
         "Growth rings across a board", Widget::Slider, {1.0f, 12.0f, 0.5f}},
    };
    MaterialGraph graph(9, 0);
    const uint32_t figure = graph.greyProgram(wood());
    const uint32_t shades = graph.gradientMap(figure, {{0.0f, {0.42f, 0.38f, 0.36f, 1.0f}},
                                                       {0.5f, {0.78f, 0.74f, 0.7f, 1.0f}},
                                                       {1.0f, {1.0f, 0.97f, 0.93f, 1.0f}}});
    const uint32_t baseColour = graph.multiply(graph.uniformColour(colourInput(kWoodColourInput)), shades);
    const uint32_t roughness =
        graph.levels(figure, floatInput(kPlankRoughnessInput) + 0.25f, floatInput(kPlankRoughnessInput) - 0.15f);
    planks.outputs = {
        {kPlankBaseColourOutput, "basecolor", KorvalithPixelFormat_RGBA8, "Base colour", "baseColor", baseColour},
        {kPlankHeightOutput, "height", KorvalithPixelFormat_L16, "Height", "height", figure},
        {kPlankRoughnessOutput, "roughness", KorvalithPixelFormat_L8, "Roughness", "roughness", roughness},
    };
    return packageOf(planks, graph);
}

// --- Files ---------------------------------------------------------------------

korvalith::testing::Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeBytes(const std::filesystem::path& path, const korvalith::testing::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

} // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: %s FOLDER\n       %s --check FOLDER\n", argv[0], argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[argc - 1];
    const struct {
        const char* name;
        korvalith::testing::Bytes bytes;
    } packages[] = {{"bricks.kvxar", bricksPackage()}, {"planks.kvxar", planksPackage()}};
    int status = 0;
    if (!check) std::filesystem::create_directories(folder);
    for (const auto& package : packages) {
        const std::filesystem::path path = folder / package.name;
        if (check) {
            if (!std::filesystem::is_regular_file(path) || readBytes(path) != package.bytes) {
                std::fprintf(stderr, "%s is not what this program writes: run make examples\n", path.c_str());
                status = 1;
            }
        } else if (!writeBytes(path, package.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            status = 1;
        }
    }
    return status;
}
