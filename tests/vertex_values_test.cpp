// Fitting scale, vertex positions and the per-vertex look-ups. Expected floats
// are given as their bit patterns, since every rounding step matters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "converter.h"
#include "test_support.h"

namespace {

// Comparing bits tells -0.0 from 0.0, which compare equal as floats, and allows no tolerance in
// the last place. memcpy reads the representation without breaking the aliasing rules.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

KFbxVector4 Point(double x, double y, double z, double w = 1.0) { return KFbxVector4{{x, y, z, w}}; }

// Comparisons such as < and > with NaN are false, so a search for the largest value can go wrong
// depending on where the NaN stands.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FitScaleCase {
    const char* what;
    std::vector<KFbxVector4> points;
    uint32_t scaleBits;
};

// The scale is the largest |x|, |y| or |z| divided by 7, but not less than 1. For 70 that is 10,
// while 6.9 stays at 1. The value 7.0000001 is closer to 7 than to the next float, so it also
// gives 1. The NaN cases place it before and after 70 and expect 10 both times, so a NaN may
// neither block a larger value nor replace one already found.
TEST(FitScale, LargestAbsoluteCoordinateOverSeven) {
    const FitScaleCase cases[] = {
        {"no control points", {}, 0x3F800000},
        {"within -7..7, ends included", {Point(7, -7, 0.5), Point(-3, 6.9, 7)}, 0x3F800000},
        {"7.0000001 rounds to 7", {Point(7.0000001, 0, 0)}, 0x3F800000},
        {"8 gives 8/7 rounded up", {Point(0, 8, 0)}, 0x3F924925},
        {"70 gives 10", {Point(1, 2, 70)}, 0x41200000},
        {"-70 counts by magnitude", {Point(-70, 0, 0)}, 0x41200000},
        {"largest kept in single precision", {Point(91.74337369372327, 0, 0)}, 0x4151B2FA},
        {"NaN never raises it", {Point(kNaN, kNaN, kNaN)}, 0x3F800000},
        {"NaN before a larger value", {Point(kNaN, 0, 0), Point(70, 0, 0)}, 0x41200000},
        {"NaN after a larger value", {Point(70, 0, 0), Point(kNaN, 0, 0)}, 0x41200000},
        {"negative zero", {Point(-0.0, -0.0, -0.0)}, 0x3F800000},
        {"w takes no part", {Point(1, 1, 1, 100)}, 0x3F800000},
        {"the later, smaller point keeps it", {Point(70, 0, 0), Point(8, 0, 0)}, 0x41200000},
        {"28672 gives 4096", {Point(28672, 0, 0)}, 0x45800000},
    };
    for (const FitScaleCase& c : cases) {
        // With no points the function gets a null pointer and a count of 0, and must return 1
        // without reading through it.
        float scale = ComputeFitScale(c.points.empty() ? nullptr : c.points.data(), int(c.points.size()));
        EXPECT_EQ(Bits(scale), c.scaleBits) << c.what;
    }
}

// The 8/7 case shows the effect of the rounded input: the float scale lies slightly above 8/7, so
// its reciprocal falls just under 0.875 and rounds to 0x3F5FFFFF, one step below 0x3F600000.
TEST(FitScale, ClosingFactorIsTheReciprocalRoundedOnce) {
    const struct {
        float scale;
        uint32_t closingBits;
    } cases[] = {
        {1.0f, 0x3F800000},
        {10.0f, 0x3DCCCCCD},          // 0.1 in single precision
        {1.1428571939468384f, 0x3F5FFFFF}, // 8/7
        {4096.0f, 0x39800000},
    };
    for (const auto& c : cases) EXPECT_EQ(Bits(ComputeClosingFactor(c.scale)), c.closingBits) << c.scale;
}

struct PositionCase {
    const char* what;
    KFbxVector4 point;
    float scale;
    KFbxVector4 translation;
    // Expected coordinates as float bits, so 0x80000000 asks for negative zero.
    uint32_t x, y, z;
};

// Each coordinate is point / scale - translation. In the case with scale 2, x is 20 / 2 - 1 = 9;
// subtracting before dividing would give 9.5. The result is not clamped: 0 - 10 stays -10,
// although the scale alone keeps points within about 7. In the double case the difference is
// 2^-30, where floats would have given 0, because 1 + 2^-30 rounds to 1 in single precision.
TEST(VertexPosition, ControlPointOverScaleLessTranslation) {
    const PositionCase cases[] = {
        {"scale 1, no translation", Point(1.5, -0.25, 7), 1.0f, Point(0, 0, 0), 0x3FC00000, 0xBE800000, 0x40E00000},
        {"70 over 10", Point(70, -70, 35), 10.0f, Point(0, 0, 0), 0x40E00000, 0xC0E00000, 0x40600000},
        {"8 over 8/7 is just under 7", Point(8, 0, 0), 1.1428571939468384f, Point(0, 0, 0), 0x40DFFFFF, 0, 0},
        {"translation subtracted, not scaled", Point(20, 4, 0), 2.0f, Point(1, -2, 3), 0x41100000, 0x40800000,
         0xC0400000},
        {"translation pushes out of range", Point(0, 0, 0), 1.0f, Point(10, 0, 0), 0xC1200000, 0, 0},
        // Rounding only the result keeps what a single-precision subtraction loses.
        {"subtraction in double", Point(1 + std::ldexp(1.0, -30), 0, 0), 1.0f, Point(1, 0, 0), 0x30800000, 0, 0},
        {"negative zero", Point(-0.0, 0, 0), 1.0f, Point(0, 0, 0), 0x80000000, 0, 0},
        {"large w is dropped", Point(1, 2, 3, 100), 1.0f, Point(0, 0, 0, 1), 0x3F800000, 0x40000000, 0x40400000},
    };
    for (const PositionCase& c : cases) {
        KFbxNode node;
        node.geometricTranslation[0] = c.translation;
        node.geometricTranslation[1] = Point(100, 100, 100); // pivot set 1 is never used
        // The wanted point sits at index 1 behind a decoy, so code that ignores the index returns
        // values near 99 and fails.
        std::vector<KFbxVector4> points = {Point(99, 99, 99), c.point};
        Float3 p = ComputeVertexPosition(points.data(), 1, c.scale, node);
        EXPECT_EQ(Bits(p.x), c.x) << c.what;
        EXPECT_EQ(Bits(p.y), c.y) << c.what;
        EXPECT_EQ(Bits(p.z), c.z) << c.what;
    }
}

// The position field is compared only when found is true; in the rejected rows it is a filler.
struct ResolveCase {
    const char* what;
    int mapping, reference;
    std::vector<int32_t> indices;
    int controlPoint, counter;
    bool found;
    int position;
};

// Mapping 1 starts from the control point and mapping 2 from the counter; other mappings are
// refused. Reference 0 uses that number as it is, and a non-zero one looks it up in the index
// array: control point 5 in {7, 6, 5, 4, 3, 2} gives 2. An entry of -1 comes back unchanged, so
// callers must check the range before they read the direct array.
TEST(ElementIndex, MappingAndReferenceModes) {
    const ResolveCase cases[] = {
        {"by control point, direct", 1, 0, {}, 5, 2, true, 5},
        {"by polygon vertex, direct", 2, 0, {}, 5, 2, true, 2},
        {"by control point, index to direct", 1, 2, {7, 6, 5, 4, 3, 2}, 5, 2, true, 2},
        {"by polygon vertex, index to direct", 2, 2, {7, 6, 5, 4}, 5, 2, true, 5},
        {"index behaves like index to direct", 1, 1, {7, 6, 5, 4, 3, 2}, 5, 2, true, 2},
        {"any non-zero reference mode", 2, 9, {7, 6, 5, 4}, 5, 2, true, 5},
        {"position past the index array reads 0", 1, 2, {7, 6}, 5, 2, true, 0},
        {"index entry of -1 passes through", 2, 2, {7, 6, -1}, 0, 2, true, -1},
        {"no mapping", 0, 0, {}, 5, 2, false, 0},
        {"by polygon", 3, 0, {}, 5, 2, false, 0},
        {"by edge", 4, 2, {1, 2, 3}, 5, 2, false, 0},
        {"all same", 5, 0, {}, 5, 2, false, 0},
        {"unknown mode", -1, 0, {}, 5, 2, false, 0},
    };
    for (const ResolveCase& c : cases) {
        KFbxLayerElementArray<int32_t> indexArray{c.indices};
        int position = 0;
        EXPECT_EQ(ResolveElementIndex(c.mapping, c.reference, indexArray, c.controlPoint, c.counter, &position),
                  c.found)
            << c.what;
        if (c.found) {
            EXPECT_EQ(position, c.position) << c.what;
        }
    }
}

struct TexCoordCase {
    const char* what;
    KFbxLayerElementUV element;
    int controlPoint, counter;
    uint32_t u, v; // u' and v' bits
};

// The result is u and 1 - v, without wrapping or clamping: v = 1.5 gives -0.5. Where no value can
// be read, the pair counts as (0, 0) and the flip still applies, so the expected result is u = 0
// and v = 1, not two zeros.
TEST(TexCoordLookUp, GivesUAndOneMinusV) {
    // This is 0.5 plus three eighths of a float step, so it rounds to 0.5 and 1 - v gives exactly
    // 0.5. Subtracting in double first would round to 0x3EFFFFFF instead, which is how the case
    // detects the wrong order.
    const double kJustAboveHalf = 0.5 + 3 * std::ldexp(1.0, -27);
    const TexCoordCase cases[] = {
        {"v = 0", UVs(1, 0, {{{0.5, 0}}}), 0, 9, 0x3F000000, 0x3F800000},
        {"v = 1", UVs(1, 0, {{{0, 1}}}), 0, 9, 0, 0},
        {"v = 0.25", UVs(1, 0, {{{0, 0.25}}}), 0, 9, 0, 0x3F400000},
        {"outside 0..1 passes through", UVs(1, 0, {{{1.25, 1.5}}}), 0, 9, 0x3FA00000, 0xBF000000},
        {"negative v", UVs(1, 0, {{{0, -0.5}}}), 0, 9, 0, 0x3FC00000},
        {"v rounded before 1 - v", UVs(1, 0, {{{0, kJustAboveHalf}}}), 0, 9, 0, 0x3F000000},
        {"by polygon vertex takes the counter", UVs(2, 0, {{{0, 0}}, {{0.25, 0.5}}}), 0, 1, 0x3E800000,
         0x3F000000},
        {"through the index array", UVs(1, 2, {{{0, 0}}, {{0.75, 0}}}, {0, 0, 1}), 2, 0, 0x3F400000,
         0x3F800000},
        {"index entry of -1", UVs(1, 2, {{{0.75, 0.5}}}, {-1}), 0, 0, 0, 0x3F800000},
        {"direct array shorter than the counter", UVs(2, 0, {{{0.75, 0.5}}}), 0, 1, 0, 0x3F800000},
        {"empty direct array", UVs(1, 2, {}, {0}), 0, 0, 0, 0x3F800000},
        {"unaccepted mapping reads nothing", UVs(3, 0, {{{0.75, 0.5}}}), 0, 0, 0, 0x3F800000},
    };
    for (const TexCoordCase& c : cases) {
        Float2 uv = LookUpTexCoord(c.element, c.controlPoint, c.counter);
        EXPECT_EQ(Bits(uv.u), c.u) << c.what;
        EXPECT_EQ(Bits(uv.v), c.v) << c.what;
    }
}

// The coordinates are expected float bits; an unreadable normal is expected as three zeros.
struct NormalCase {
    const char* what;
    KFbxLayerElementNormal element;
    int controlPoint, counter;
    uint32_t x, y, z;
};

// Normals are not brought to unit length: (0, 2, 0) stays as it is. Index and range handling
// matches the texture coordinates, but a missing value stays zero since nothing is flipped. In the
// indexed case counter 1 reads entry 0 of {1, 0}, which selects the first normal.
TEST(NormalLookUp, GivesXYZRoundedAndDropsW) {
    const NormalCase cases[] = {
        {"w dropped", Normals(1, 0, {Point(0, 0, 1, 1)}), 0, 5, 0, 0, 0x3F800000},
        {"length unchanged", Normals(1, 0, {Point(0, 2, 0, 0)}), 0, 5, 0, 0x40000000, 0},
        {"rounded to single", Normals(1, 0, {Point(0.1, -0.1, 1.0 / 3)}), 0, 5, 0x3DCCCCCD, 0xBDCCCCCD,
         0x3EAAAAAB},
        {"by polygon vertex", Normals(2, 0, {Point(1, 0, 0), Point(0, 1, 0)}), 0, 1, 0, 0x3F800000, 0},
        {"through the index array", Normals(2, 1, {Point(1, 0, 0), Point(0, 1, 0)}, {1, 0}), 3, 1,
         0x3F800000, 0, 0},
        {"index entry of -1", Normals(1, 2, {Point(1, 0, 0)}, {-1}), 0, 0, 0, 0, 0},
        {"direct array shorter than the counter", Normals(2, 0, {Point(1, 0, 0)}), 0, 1, 0, 0, 0},
        {"unaccepted mapping reads nothing", Normals(5, 0, {Point(1, 1, 1)}), 0, 0, 0, 0, 0},
    };
    for (const NormalCase& c : cases) {
        Float3 n = LookUpNormal(c.element, c.controlPoint, c.counter);
        EXPECT_EQ(Bits(n.x), c.x) << c.what;
        EXPECT_EQ(Bits(n.y), c.y) << c.what;
        EXPECT_EQ(Bits(n.z), c.z) << c.what;
    }
}

// A UV element told apart from others by its mapping mode.
KFbxLayerElementUV Tagged(int tag) { return UVs(tag, 0, {}); }

// The steps build on one mesh, so their order matters: each adds elements that should win over
// those already there. The tags are not usable mapping modes and the arrays are empty, which shows
// that the search goes by presence and leaves the mapping to the look-up.
TEST(ElementSearch, TexCoordsSearchLayersThenChannels) {
    KFbxMesh mesh;
    EXPECT_EQ(FindTexCoordElement(mesh), nullptr) << "no layers";

    mesh.layers.resize(3);
    EXPECT_EQ(FindTexCoordElement(mesh), nullptr) << "layers without elements";

    mesh.layers[2].uvs[eTextureDiffuse] = Tagged(12);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(FindTexCoordElement(mesh), nullptr) << "layer 2 diffuse only";
    EXPECT_EQ(FindTexCoordElement(mesh)->mappingMode, 12);

    mesh.layers[1].uvs[eTextureDiffuse] = Tagged(11);
    mesh.layers[0].uvs[eTextureEmissive] = Tagged(10);
    EXPECT_EQ(FindTexCoordElement(mesh)->mappingMode, 10) << "layer 0 emissive before layer 1 diffuse";

    // Layer 0 now holds three channels, set in an order unlike the search order. Tag 13 must win
    // over both 17 and the earlier 10, so diffuse factor comes before emissive and vector
    // displacement.
    mesh.layers[0].uvs[eTextureVectorDisplacement] = Tagged(17);
    mesh.layers[0].uvs[eTextureDiffuseFactor] = Tagged(13);
    EXPECT_EQ(FindTexCoordElement(mesh)->mappingMode, 13) << "channels in their order";
}

TEST(ElementSearch, NormalsOnlyInLayerZero) {
    KFbxMesh mesh;
    EXPECT_EQ(FindNormalElement(mesh), nullptr) << "no layers";

    mesh.layers.resize(2);
    // A normal element in a later layer is no fallback, unlike texture coordinates. Its mapping
    // mode 2 differs from the 1 used for layer 0, so the last check also shows which layer was
    // chosen.
    mesh.layers[1].normals = Normals(2, 0, {});
    EXPECT_EQ(FindNormalElement(mesh), nullptr) << "normal only in layer 1";

    mesh.layers[0].normals = Normals(1, 0, {});
    ASSERT_NE(FindNormalElement(mesh), nullptr);
    EXPECT_EQ(FindNormalElement(mesh)->mappingMode, 1);
}

} // namespace
