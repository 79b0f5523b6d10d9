// A loaded package: loading and its failures, input updates, image inputs,
// presets and render requests.
#include "server/app/result_codes.h"
#include "server/image/image_files.h"
#include "server/image/output_formats.h"
#include "server/package/kvxar.h"
#include "server/protocol/envelope.h"

#include "framework/instance/input_image.h"
#include "korvalith/engine_binary.h"
#include "tests/server/recording_render_service.h"
#include "tests/server/server_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <sys/stat.h>

namespace Korvalith::QVR {
namespace {

using namespace testing;
using korvalith::binary::kMaxNodeSizeLog2;
using korvalith::binary::kMinNodeSizeLog2;

// A fatal failure in SetUp makes GoogleTest skip the test body. The package bytes are built once
// for the suite, while each test loads its own Kvxar from them, so changed inputs do not carry
// over to the next test.
class KvxarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FreeImage::init();
        packageBytes() = fixturePackage();
    }
    static void TearDownTestSuite() { FreeImage::deinit(); }
    // A function-local static needs no definition outside the class. It is returned by reference
    // so that SetUpTestSuite can assign to it and the tests can read the same bytes later.
    static Bytes& packageBytes() {
        static Bytes bytes;
        return bytes;
    }

    void SetUp() override { ASSERT_FALSE(packageBytes().empty()); }

    // With op 0 a load takes "$outputsize" and the normal format from the request, whose gaps the
    // validator fills. With op 1 the package keeps the defaults of its own description. The
    // update, preset and render calls below reuse this request for its graph_idx.
    DataIn::Kvxar request(const std::string& file, int32_t op = 0) const {
        DataIn::Kvxar kvxar;
        kvxar.op = op;
        kvxar.uuid = "ID"; // what the package is stored under
        kvxar.file = file;
        kvxar.name = "bricks";
        kvxar.graph_idx = 0;
        return kvxar;
    }
    // A package loaded from the fixture with the request's defaults filled.
    std::unique_ptr<Kvxar> loaded(DataIn::Kvxar kvxar) {
        // The request is taken by value, so the defaults filled in here stay out of the caller's
        // copy, which a test may change and load again. The checks are EXPECT because ASSERT
        // returns without a value and does not compile in a function that returns one. A failed
        // load is therefore reported, but the package is still returned.
        std::string message;
        EXPECT_EQ(kvxar.kvxar_load_validate(message), 0);
        auto package = std::make_unique<Kvxar>();
        EXPECT_EQ(package->initialize("ID", kvxar), Result::Success);
        return package;
    }
    std::unique_ptr<Kvxar> loaded() { return loaded(request(dir.write("wood.kvxar", packageBytes()))); }

    // T has to be the exact value type of the input: the cast to a reference throws std::bad_cast
    // on another type. The uid and graph must exist, since both results are dereferenced
    // unchecked. The value is returned as a copy, so a later update does not alter it.
    template <typename T>
    static T valueOf(const Kvxar& kvxar, uint32_t uid, int32_t graph = 0) {
        return dynamic_cast<Vantorel::InputInstanceNumerical<T>&>(*kvxar.graphAt(graph)->findInput(uid)).mValue;
    }
    // Numbers travel as floats even for integer inputs, and the conversion to the input's own type
    // happens inside update.
    static DataIn::Input numbers(uint32_t uid, const char* identifier, const char* type, std::vector<float> values) {
        DataIn::Input input;
        input.id = uid;
        input.identifier = identifier;
        input.type = type;
        input.values = std::move(values);
        return input;
    }
    // The identifier is a fixed "x" that matches no input asked for here. Text updates still
    // succeed with it, because update finds an input by its uid.
    static DataIn::Input text(uint32_t uid, const char* type, const std::string& value) {
        DataIn::Input input;
        input.id = uid;
        input.identifier = "x";
        input.type = type;
        input.string_value = value;
        return input;
    }
    // Returns just the result code. Tests that look at the preset text or the graph reply call
    // Kvxar::update themselves.
    int32_t update(Kvxar& kvxar, const DataIn::Input& input, int32_t graph = 0) {
        DataIn::Kvxar target = request("", 0);
        target.graph_idx = graph;
        std::string preset;
        DataOut::Graph reply;
        return kvxar.update(target, input, preset, reply);
    }

    korvalith::testing::TempDir dir;
};

TEST_F(KvxarTest, FilesThatHoldNoPackageAreRefusedByKind) {
    const std::string fifo = dir.path() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // loader that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int32_t code;
    };
    // A directory and a FIFO exist but are not regular files, so they share the code of a missing
    // file. The garbage file begins with the two letters of the 7z signature and then departs from
    // it, so it has content but is no archive.
    const Case cases[] = {
        {dir.path() + "/missing.kvxar", Result::FileNotRead},
        {dir.path(), Result::FileNotRead},
        {fifo, Result::FileNotRead},
        {dir.write("empty.kvxar", {}), Result::FileEmpty},
        {dir.write("garbage.kvxar", {'7', 'z', 1, 2, 3}), Result::FileInvalid},
    };
    for (const Case& c : cases) {
        // A new object for each case keeps one failed load from influencing the next.
        Kvxar kvxar;
        EXPECT_EQ(kvxar.initialize("ID", request(c.path)), c.code) << c.path;
    }
}

TEST_F(KvxarTest, AFirstLoadSetsTheSpecialInputsWithinTheLargestNode) {
    DataIn::Kvxar first = request(dir.write("wood.kvxar", packageBytes()));
    // 12 lies within the limit and is kept, while 20 lies above it and comes back as
    // kMaxNodeSizeLog2.
    first.outputsize = {12, 20};
    const std::unique_ptr<Kvxar> kvxar = loaded(first);
    EXPECT_EQ(kvxar->graph_length(), 2u);
    const auto size = valueOf<Vantorel::Math::Vector2<int>>(*kvxar, kOutputSizeUid);
    EXPECT_EQ(size.x, 12);
    EXPECT_EQ(size.y, int(kMaxNodeSizeLog2));
    EXPECT_EQ(valueOf<int>(*kvxar, kNormalFormatUid), 1); // the validator's default

    // The same file loaded with op 1 skips the request's values, so the size is the description's
    // 8 and the normal format is 0 instead of 1.
    const std::unique_ptr<Kvxar> byIdentifier = loaded(request(first.file, 1));
    EXPECT_EQ(valueOf<Vantorel::Math::Vector2<int>>(*byIdentifier, kOutputSizeUid).x, 8); // the description's
    EXPECT_EQ(valueOf<int>(*byIdentifier, kNormalFormatUid), 0);
}

TEST_F(KvxarTest, NumericalUpdatesTruncateIntegersAndMarkOnlyChanges) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    Vantorel::OutputInstance& output = *kvxar->graphAt(0)->mOutputs[0];
    // queueRender reports whether the output has a change to render and uses that change up. This
    // first call clears what the fresh load left pending, so the true result below can come from
    // the update alone.
    output.queueRender();
    EXPECT_EQ(update(*kvxar, numbers(kCountUid, "count", "integer", {3.9f})), 0);
    EXPECT_EQ(valueOf<int>(*kvxar, kCountUid), 3);
    EXPECT_TRUE(output.queueRender());
    EXPECT_EQ(update(*kvxar, numbers(kCountUid, "count", "integer", {3.0f})), 0);
    EXPECT_FALSE(output.queueRender()); // the same value changes nothing
    // Truncation goes toward zero: -3.9 gives -3, where rounding down would give -4.
    EXPECT_EQ(update(*kvxar, numbers(kCountUid, "count", "integer", {-3.9f})), 0);
    EXPECT_EQ(valueOf<int>(*kvxar, kCountUid), -3);
    // 1e20 does not fit an int, and a plain C++ cast of it is undefined behaviour. The update
    // limits the value to the largest int instead.
    EXPECT_EQ(update(*kvxar, numbers(kCountUid, "count", "integer", {1e20f})), 0);
    EXPECT_EQ(valueOf<int>(*kvxar, kCountUid), std::numeric_limits<int>::max());

    EXPECT_EQ(update(*kvxar, numbers(kRoughnessUid, "roughness", "float", {NAN})), 0);
    // Uses up the change made by the first NaN, so the next result depends on the second NaN
    // alone.
    output.queueRender();
    EXPECT_EQ(update(*kvxar, numbers(kRoughnessUid, "roughness", "float", {NAN})), 0);
    EXPECT_TRUE(output.queueRender()); // NaN never equals

    EXPECT_EQ(update(*kvxar, numbers(kTintUid, "tint", "float3", {1, 0.5f, 0.25f})), 0);
    const auto tint = valueOf<Vantorel::Math::Vector3<float>>(*kvxar, kTintUid);
    EXPECT_EQ(tint.y, 0.5f);
    // "$outputsize" is clamped on an update just as on a first load, so 16 becomes
    // kMaxNodeSizeLog2.
    EXPECT_EQ(update(*kvxar, numbers(kOutputSizeUid, "$outputsize", "integer2", {16, 9})), 0);
    EXPECT_EQ(valueOf<Vantorel::Math::Vector2<int>>(*kvxar, kOutputSizeUid).x, int(kMaxNodeSizeLog2));
}

TEST_F(KvxarTest, UpdatesThatDoNotFitAreRefusedAndChangeNothing) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    struct Case {
        DataIn::Input input;
        int32_t graph;
        int32_t code;
    };
    // The package has two graphs, so index 2 is one past the last. Uid 999 is refused although its
    // identifier names a real input. The other cases give a wrong type name, too few numbers for
    // the vector, or a text type that does not fit the input.
    const Case cases[] = {
        {numbers(kRoughnessUid, "roughness", "float", {1}), 2, Result::GraphOutOfRange},
        {numbers(kRoughnessUid, "roughness", "float", {1}), -2, Result::GraphOutOfRange},
        {numbers(999, "roughness", "float", {1}), 0, Result::InputNotFound},
        {numbers(kRoughnessUid, "roughness", "float2", {1, 1}), 0, Result::ValueMismatch},
        {numbers(kRoughnessUid, "roughness", "integer", {1}), 0, Result::ValueMismatch},
        {numbers(kTintUid, "tint", "float3", {1, 1}), 0, Result::ValueMismatch},
        {numbers(kTintUid, "tint", "float3", {}), 0, Result::ValueMismatch},
        {numbers(kOutputSizeUid, "$outputsize", "integer2", {3}), 0, Result::ValueMismatch},
        {text(kLabelUid, "image", "NONE"), 0, Result::ValueMismatch},
        {text(kMaskUid, "string", "x"), 0, Result::ValueMismatch},
    };
    for (const Case& c : cases) {
        // The marker text and the empty reply show that a refused update writes to neither of its
        // output arguments.
        std::string preset = "untouched";
        DataOut::Graph reply;
        DataIn::Kvxar target = request("", 0);
        target.graph_idx = c.graph;
        EXPECT_EQ(kvxar->update(target, c.input, preset, reply), c.code) << c.input.type;
        EXPECT_EQ(preset, "untouched");
        EXPECT_TRUE(reply.inputs.empty());
    }
    // These are the values from the load. Every refused roughness case carried 1, so 0.25 shows
    // that none got through. Had {1, 1} been accepted for the tint and padded with zero, z would
    // now be 0.
    EXPECT_EQ(valueOf<float>(*kvxar, kRoughnessUid), 0.25f);
    EXPECT_EQ(valueOf<Vantorel::Math::Vector3<float>>(*kvxar, kTintUid).z, 1.0f);
}

// A vector takes the first of more numbers than it has components.
TEST_F(KvxarTest, AVectorUpdateTakesTheFirstNumbersOfMore) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    // The tint has three components, so 9 and 10 are dropped.
    EXPECT_EQ(update(*kvxar, numbers(kTintUid, "tint", "float3", {0.75f, -1, 2, 9, 10})), 0);
    const auto tint = valueOf<Vantorel::Math::Vector3<float>>(*kvxar, kTintUid);
    EXPECT_EQ((std::vector<float>{tint.x, tint.y, tint.z}), (std::vector<float>{0.75f, -1, 2}));
    // Each number is truncated toward zero before the clamp: 6.9 gives 6 and -0.5 gives 0, and
    // both lie within the node sizes. The third number is dropped.
    EXPECT_EQ(update(*kvxar, numbers(kOutputSizeUid, "$outputsize", "integer2", {6.9f, -0.5f, 12})), 0);
    const auto size = valueOf<Vantorel::Math::Vector2<int>>(*kvxar, kOutputSizeUid);
    EXPECT_EQ((std::vector<int>{size.x, size.y}), (std::vector<int>{6, 0}));
    // A scalar follows the same rule as a vector and takes the first number, 5.
    EXPECT_EQ(update(*kvxar, numbers(kCountUid, "count", "integer", {5, 7})), 0);
    EXPECT_EQ(valueOf<int>(*kvxar, kCountUid), 5);
}

// "$outputsize" stays within the node sizes the engine takes, whichever way
// it is set: a first load, an update, a preset, or a package's own default.
TEST_F(KvxarTest, TheOutputSizeIsClampedAtBothEnds) {
    // Held as int so that kLargest + 1 and the comparisons with the stored components are signed
    // arithmetic.
    constexpr int kSmallest = int(kMinNodeSizeLog2), kLargest = int(kMaxNodeSizeLog2);
    auto sizeOf = [&](const Kvxar& kvxar) {
        const auto size = valueOf<Vantorel::Math::Vector2<int>>(kvxar, kOutputSizeUid);
        return std::vector<int>{size.x, size.y};
    };
    DataIn::Kvxar first = request(dir.write("wood.kvxar", packageBytes()));
    // The smallest int is the hardest case at the lower end: the clamp has to compare it as it is,
    // since negating or offsetting it could overflow.
    first.outputsize = {-3, std::numeric_limits<int32_t>::min()};
    std::unique_ptr<Kvxar> kvxar = loaded(first);
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kSmallest, kSmallest}));
    // One component is as far above the limit as an int goes, the other just one step above it.
    first.outputsize = {std::numeric_limits<int32_t>::max(), kLargest + 1};
    kvxar = loaded(first);
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kLargest, kLargest}));
    first.outputsize = {kSmallest, kLargest};
    kvxar = loaded(first);
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kSmallest, kLargest})); // the ends themselves stay

    EXPECT_EQ(update(*kvxar, numbers(kOutputSizeUid, "$outputsize", "integer2", {-1, 40})), 0);
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kSmallest, kLargest}));
    // -1e20 is outside the range of int, so it has to be limited during conversion and then
    // clamped to the smallest size. 7 is in range and stays.
    EXPECT_EQ(update(*kvxar, numbers(kOutputSizeUid, "$outputsize", "integer2", {-1e20f, 7})), 0);
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kSmallest, 7}));

    // The preset puts the large number first and the negative one second, the reverse of the
    // updates above, so both components must change from the (kSmallest, 7) left by the last
    // update.
    const std::string preset = "<kvxpreset pkgurl=\"pkg://wood\" label=\"Big\">"
                               "<presetinput identifier=\"$outputsize\" uid=\"100\" type=\"8\" value=\"99,-99\"/>"
                               "</kvxpreset>";
    EXPECT_EQ(kvxar->set_preset(0, preset), 0);
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kLargest, kSmallest}));

    // A package whose description gives "$outputsize" 99, -7, added under a
    // given identifier (its own default is kept, but clamped).
    std::string description = fixtureDescription();
    // The search text is 13 characters long, which is the count replaced below. The assertion has
    // to come first, because replace throws std::out_of_range when given npos.
    const size_t at = description.find("default=\"8,8\"");
    ASSERT_NE(at, std::string::npos);
    description.replace(at, 13, "default=\"99,-7\"");
    const Bytes archive = korvalith::testing::makePackage(
        {{"assemblies/content/0000/wood.kvxasm", fixtureAssembly()},
         {"assemblies/content/0000/wood.xml", Bytes(description.begin(), description.end())}},
        {"-m0=LZMA2"});
    // Loaded with op 1, since op 0 would overwrite the description's 99, -7 with the request's
    // size and the package's own default would go untested.
    kvxar = loaded(request(dir.write("big.kvxar", archive), 1));
    EXPECT_EQ(sizeOf(*kvxar), (std::vector<int>{kLargest, kSmallest}));
}

TEST_F(KvxarTest, AnUpdateAnswersWithTheGraphAndItsCustomPreset) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    std::string preset;
    DataOut::Graph reply;
    DataIn::Kvxar target = request("", 0);
    // One call fills both outputs: the reply holds the graph's new input values, and the preset
    // holds the same state as text labelled CUSTOM. 0.75 is exact in binary, so it can be compared
    // directly and looked up as "0.75".
    ASSERT_EQ(kvxar->update(target, numbers(kRoughnessUid, "roughness", "float", {0.75f}), preset, reply), 0);
    EXPECT_EQ(reply.inputs.at(kRoughnessUid).value, std::vector<float>{0.75f});
    EXPECT_NE(preset.find("label=\"CUSTOM\""), std::string::npos) << preset;
    EXPECT_NE(preset.find("0.75"), std::string::npos) << preset;
    // An ampersand has to be escaped in preset XML, but the value stored in the input must keep it
    // plain.
    EXPECT_EQ(update(*kvxar, text(kLabelUid, "string", "oak & ash")), 0);
    EXPECT_EQ(dynamic_cast<Vantorel::InputInstanceString&>(*kvxar->graphAt(0)->findInput(kLabelUid)).mValue,
              "oak & ash");
}

TEST_F(KvxarTest, ImageInputsTakeFilesClearWithNoneAndRefuseFilesThatGiveNoImage) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    // This reference stays valid through the updates below, which replace mImage inside the input
    // and not the input itself.
    auto& mask = dynamic_cast<Vantorel::InputInstanceImage&>(*kvxar->graphAt(0)->findInput(kMaskUid));
    // An 8-bit grey file and a 16-bit colour file written by the image wrapper.
    const std::vector<uint8_t> grey{0, 128, 255, 7};
    FreeImage::OutputTexture file;
    // The texture holds a bare pointer to the pixels, so the vector must outlive the renderImage
    // call.
    file.pixels = grey.data();
    file.width = 2;
    file.height = 2;
    file.channelFormat = FreeImage::getChannelFormat(KorvalithPixelFormat_L8, file.sourceDepth);
    file.formatName = "PNG";
    file.folder = dir.path();
    file.fileName = "grey.png";
    ASSERT_TRUE(FreeImage::renderImage(file));

    EXPECT_EQ(update(*kvxar, text(kMaskUid, "image", file.path())), 0);
    ASSERT_NE(mask.mImage, nullptr);
    // Holding a second reference keeps this image alive. A later image therefore cannot be
    // allocated at the same address, and the pointer comparison below really tells whether the
    // input kept its image.
    const std::shared_ptr<Vantorel::InputImage> first = mask.mImage;
    {
        // The access object ends with this block, before the updates below touch the input again.
        const Vantorel::InputImage::ScopedAccess access(first);
        const KorvalithTextureInput& texture = access.getTextureInput();
        EXPECT_EQ(texture.texture.pixelFormat, KorvalithPixelFormat_L8);
        EXPECT_EQ(texture.texture.channelOrder, 0);
        EXPECT_EQ(texture.texture.width, 2);
        const auto* pixels = static_cast<const uint8_t*>(texture.texture.buffer);
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 4), grey);
    }
    // A file that gives no image is refused, and the input keeps its image.
    const std::vector<uint8_t> wide(FreeImage::kMaxInputImageSide + 1, 0);
    // A copy, so that `file` still names grey.png, which is read back below to make the cut file.
    FreeImage::OutputTexture wideFile = file;
    wideFile.pixels = wide.data();
    wideFile.width = uint32_t(wide.size());
    wideFile.height = 1;
    wideFile.fileName = "wide.png";
    ASSERT_TRUE(FreeImage::renderImage(wideFile));
    const Bytes png = korvalith::testing::readFile(file.path());
    // The cut file starts as a proper PNG and ends halfway, so looking at the header is not enough
    // to refuse it. The text file has nothing of a PNG but its extension.
    const std::string unreadable[] = {
        dir.path() + "/missing.png",
        dir.path(),
        dir.write("cut.png", Bytes(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2))),
        dir.write("text.png", {'n', 'o', 't'}),
        wideFile.path(),
    };
    for (const std::string& path : unreadable) {
        std::string preset = "untouched";
        DataOut::Graph reply;
        EXPECT_EQ(kvxar->update(request("", 0), text(kMaskUid, "image", path), preset, reply), Result::ImageNotRead)
            << path;
        EXPECT_EQ(mask.mImage, first) << path;
        EXPECT_EQ(preset, "untouched");
        EXPECT_TRUE(reply.inputs.empty());
    }
    EXPECT_EQ(Utils::error_handle(Result::ImageNotRead).value("message").toString(),
              "Kvxar update failed, image cannot be read");

    // One pixel whose four channels all differ, so a swapped channel order shows. The 4 also
    // proves that all 16 bits survive: reduced to 8 bits it would come back as 0, whereas 257 and
    // 65535 would come back unchanged.
    const std::vector<uint16_t> colour{65535, 0, 257, 4};
    file.pixels = colour.data();
    file.width = 1;
    file.height = 1;
    file.channelFormat = FreeImage::getChannelFormat(KorvalithPixelFormat_RGBA16, file.sourceDepth);
    file.outputDepth = 16;
    file.fileName = "colour.png";
    ASSERT_TRUE(FreeImage::renderImage(file));
    EXPECT_EQ(update(*kvxar, text(kMaskUid, "image", file.path())), 0);
    {
        const Vantorel::InputImage::ScopedAccess access(mask.mImage);
        const KorvalithTextureInput& texture = access.getTextureInput();
        EXPECT_EQ(texture.texture.pixelFormat, KorvalithPixelFormat_RGBA16);
        EXPECT_EQ(texture.texture.channelOrder, KorvalithChannelOrder_RGBA);
        const auto* pixels = static_cast<const uint16_t*>(texture.texture.buffer);
        EXPECT_EQ(std::vector<uint16_t>(pixels, pixels + 4), colour);
    }
    // "NONE" with the type "image" clears an image input, whereas the same text sent to the string
    // input is refused as a mismatch in the test above.
    EXPECT_EQ(update(*kvxar, text(kMaskUid, "image", "NONE")), 0);
    EXPECT_EQ(mask.mImage, nullptr);
}

TEST_F(KvxarTest, PresetsAreCapturedLoadedAndRefusedWhenTheyDoNotParse) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    // The value is set to 0.5 and captured, then moved to 0 below, so that loading the captured
    // preset has a visible effect.
    ASSERT_EQ(update(*kvxar, numbers(kRoughnessUid, "roughness", "float", {0.5f})), 0);
    DataIn::Kvxar target = request("", 0);
    DataIn::Preset preset;
    preset.name = "Mine";
    DataOut::Preset created;
    ASSERT_EQ(kvxar->preset_add(target, preset, created), 0);
    EXPECT_EQ(created.label, "Mine");
    EXPECT_EQ(created.index, 0);

    ASSERT_EQ(update(*kvxar, numbers(kRoughnessUid, "roughness", "float", {0.0f})), 0);
    // An unclosed tag. The load must fail before anything is applied, so roughness stays at 0 and
    // the reply stays empty.
    preset.value = "<kvxpreset";
    DataOut::Graph reply;
    EXPECT_EQ(kvxar->preset_load(target, preset, reply), Result::PresetInvalid);
    EXPECT_TRUE(reply.inputs.empty());
    EXPECT_EQ(valueOf<float>(*kvxar, kRoughnessUid), 0.0f);
    // The text made by preset_add goes back in unchanged, which checks that what is written can
    // also be read.
    preset.value = created.value;
    ASSERT_EQ(kvxar->preset_load(target, preset, reply), 0);
    EXPECT_EQ(valueOf<float>(*kvxar, kRoughnessUid), 0.5f);
    EXPECT_EQ(reply.inputs.at(kRoughnessUid).value, std::vector<float>{0.5f});
    // The preset is valid at this point, so the graph index is the one thing left to refuse.
    target.graph_idx = 5;
    EXPECT_EQ(kvxar->preset_load(target, preset, reply), Result::GraphOutOfRange);
    EXPECT_EQ(kvxar->preset_add(target, preset, created), Result::GraphOutOfRange);

    std::string current;
    ASSERT_EQ(kvxar->get_preset(0, current), 0);
    EXPECT_NE(current.find("label=\"CURRENT\""), std::string::npos);
}

TEST_F(KvxarTest, ARenderRecordsEveryOutputAndFlagsTheEnabledOnes) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    testing::RecordingRenderService service;
    // Uses up the changes pending from the load. mRenderRequested is still false after this, so
    // the flags checked at the end come from render.
    for (const auto& output : kvxar->graphAt(0)->mOutputs) output->queueRender();
    DataIn::App app;
    app.host = "localhost";
    app.port = 8123;
    DataIn::Render render;
    render.path = "/out";
    // The format is written in lower case here and reported back exactly as given.
    render.outputs["basecolor"] = {"basecolor", true, "png", "8"};
    render.outputs["height"] = {"height", false, "TIF", "16"};
    ASSERT_EQ(kvxar->render(app, request("", 0), render, service), 0);
    ASSERT_EQ(service.rendered.size(), 1u);
    const DataOut::RenderInfo& info = service.rendered[0].info;
    EXPECT_EQ(service.rendered[0].graphUid, kvxar->graphAt(0)->mInstanceUid);
    EXPECT_EQ(info.host, "localhost");
    EXPECT_EQ(info.port, 8123);
    EXPECT_EQ(info.path, "/out");
    EXPECT_EQ(info.kvxar.uuid, "ID");
    EXPECT_EQ(info.kvxar.name, "bricks");
    EXPECT_EQ(info.kvxar.graph_label, "Wood Floor 2");
    // The request lists two outputs but the graph has three. The record covers the graph's
    // outputs, and the one missing from the request is entered as disabled.
    ASSERT_EQ(info.outputs.size(), 3u);
    const DataOut::RenderOutput& basecolor = info.outputs.at("basecolor");
    EXPECT_TRUE(basecolor.enabled);
    EXPECT_TRUE(basecolor.is_image);
    EXPECT_EQ(basecolor.format, "png");
    EXPECT_EQ(basecolor.usage, "baseColor");
    EXPECT_EQ(basecolor.uid, kBaseColorUid);
    const DataOut::RenderOutput& height = info.outputs.at("height");
    EXPECT_FALSE(height.enabled);
    EXPECT_EQ(height.bitdepth, "16");
    EXPECT_FALSE(info.outputs.at("normal").enabled); // not listed in the request
    // Being recorded does not mean being rendered: the engine is asked for the enabled output and
    // not for the other two.
    const auto& outputs = kvxar->graphAt(0)->mOutputs;
    EXPECT_TRUE(outputs[0]->mRenderRequested);
    EXPECT_FALSE(outputs[1]->mRenderRequested);
    EXPECT_FALSE(outputs[2]->mRenderRequested);
}

TEST_F(KvxarTest, ARenderThatCannotRunChangesNothing) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    for (const auto& output : kvxar->graphAt(0)->mOutputs) output->queueRender();
    DataIn::Render render;
    render.path = "/out";
    render.outputs["basecolor"] = {"basecolor", true, "PNG", "8"};
    // This service is built to report that it has no render engine. The request is otherwise
    // valid.
    testing::RecordingRenderService noEngine(false);
    EXPECT_EQ(kvxar->render({}, request("", 0), render, noEngine), Result::NoRenderEngine);
    testing::RecordingRenderService service;
    DataIn::Kvxar outside = request("", 0);
    outside.graph_idx = 2;
    EXPECT_EQ(kvxar->render({}, outside, render, service), Result::GraphOutOfRange);
    // "roughness" is an input of the graph, not an output. It is added last, so the two refusals
    // above have other causes. The valid basecolor entry does not save the request: one unknown
    // output refuses all of it, and no output is flagged.
    render.outputs["roughness"] = {"roughness", true, "PNG", "8"};
    EXPECT_EQ(kvxar->render({}, request("", 0), render, service), Result::OutputNotFound);
    EXPECT_TRUE(service.rendered.empty());
    EXPECT_TRUE(noEngine.rendered.empty());
    EXPECT_FALSE(kvxar->graphAt(0)->mOutputs[0]->mRenderRequested);
}

TEST_F(KvxarTest, ARenderWhoseFilesCannotBeWrittenIsRefusedUpFront) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    testing::RecordingRenderService service;
    struct Case {
        std::string folder;
        const char* format;
        const char* bitdepth;
        bool enabled;
        int32_t code;
    };
    // A folder of components of 100 bytes, `length` bytes long.
    auto folderOf = [](size_t length) {
        // Whole components are added until the folder is long enough, then the text is cut to
        // size. The cut can fall right after a slash: a length of 102 ends on the second one,
        // which becomes an 'f' so that the folder has no trailing slash.
        std::string folder;
        while (folder.size() < length) folder += "/" + std::string(100, 'f');
        folder.resize(length);
        if (folder.back() == '/') folder.back() = 'f';
        return folder;
    };
    // With "/bricks_Wood_Floor_2_basecolor.png" (34 bytes) the path holds
    // PATH_MAX bytes, one more than the system takes with its NUL.
    const std::string longest = folderOf(PATH_MAX - 34);
    // The depth must match as a whole, so "8bit" and " 16" fail where a lenient number parser
    // would read 8 and 16. Dropping the first byte of the longest folder leaves a path of PATH_MAX
    // - 1 bytes, which fits together with its NUL. The last two cases do the same for a single
    // folder name at and just past NAME_MAX.
    const Case cases[] = {
        {"/out", "JXR", "8", true, Result::FormatNotWritable},
        {"/out", "WBMP", "16", true, Result::FormatNotWritable},
        {"/out", "PPM", "32", true, Result::FormatNotWritable},
        {"/out", "PPM", "16", true, Result::Success},
        {"/out", "PNG", "12", true, Result::BitDepthUnknown},
        {"/out", "BMP", "12", true, Result::BitDepthUnknown}, // even where the format fixes the depth
        {"/out", "PNG", "8bit", true, Result::BitDepthUnknown},
        {"/out", "PNG", " 16", true, Result::BitDepthUnknown},
        {"/out", "PNG", "12", false, Result::Success},
        {"/out", "JXR", "8", false, Result::Success}, // not written, not judged
        {"/out", "jxr", "8", true, Result::Success},  // an unknown name is written as BMP
        {longest, "PNG", "8", true, Result::OutputPathTooLong},
        {longest.substr(1), "PNG", "8", true, Result::Success},
        {"/" + std::string(NAME_MAX, 'f'), "PNG", "8", true, Result::Success},
        {"/" + std::string(NAME_MAX + 1, 'f'), "PNG", "8", true, Result::OutputPathTooLong},
    };
    for (const Case& c : cases) {
        DataIn::Render render;
        render.path = c.folder;
        render.outputs["basecolor"] = {"basecolor", c.enabled, c.format, c.bitdepth};
        EXPECT_EQ(kvxar->render({}, request("", 0), render, service), c.code) << c.format << " " << c.folder.size();
    }
    // Six of the cases succeed, and each reaches the service once, including the two whose output
    // is disabled. Refused requests are not recorded.
    EXPECT_EQ(service.rendered.size(), 6u);

    // A package name that makes the file name longer than a name may be.
    DataIn::Kvxar named = request(dir.write("named.kvxar", packageBytes()));
    // The file name becomes 240 bytes plus the 27 of "_Wood_Floor_2_basecolor.png", which is 267
    // and above the usual NAME_MAX of 255. The folder is short, so the name alone is at fault. The
    // render requests below say "bricks", so the refusal also shows that the name given at load is
    // the one used.
    named.name = std::string(240, 'n');
    const std::unique_ptr<Kvxar> longName = loaded(named);
    DataIn::Render render;
    render.path = "/out";
    render.outputs["basecolor"] = {"basecolor", true, "PNG", "8"};
    EXPECT_EQ(longName->render({}, request("", 0), render, service), Result::OutputPathTooLong);
    // With the output disabled no file would be written, so its name is not checked and the
    // request becomes the seventh recorded.
    render.outputs["basecolor"].enabled = false;
    EXPECT_EQ(longName->render({}, request("", 0), render, service), Result::Success);
    EXPECT_EQ(service.rendered.size(), 7u);
}

TEST_F(KvxarTest, ARenderWhoseNotificationHasNoRoomIsRefused) {
    const std::unique_ptr<Kvxar> kvxar = loaded();
    DataIn::Render render;
    render.path = "/out";
    render.outputs["basecolor"] = {"basecolor", true, "PNG", "8"};
    testing::RecordingRenderService service;
    // The request itself could run. The refusal comes from the service, and render must hand it
    // back as its own result code.
    service.refuse = true;
    EXPECT_EQ(kvxar->render({}, request("", 0), render, service), Result::NotificationsWaiting);
    EXPECT_TRUE(service.rendered.empty());
    EXPECT_EQ(Utils::error_handle(Result::NotificationsWaiting).value("message").toString(),
              "Kvxar render refused, too many notifications are waiting");
}

} // namespace
} // namespace Korvalith::QVR
