// Every vector path of the per-vertex chain against the scalar definition: the
// encoder's runs (AddVertexRun against AddTexCoord, AddNormal and AddVertex one
// vertex at a time) and the whole mesh (AddMeshVertices on each path), on
// random values that include every value the vector conversion must hand to
// the scalar path, in every option set and texture size, up to and past the
// list's capacity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "converter.h"
#include "test_support.h"
#include "vertex_run.h"

namespace {

// The vector paths this machine runs (SSE2 always on x86-64, AVX2 when the
// processor has it).
std::vector<VectorPath> VectorPaths() {
    std::vector<VectorPath> paths;
    for (VectorPath path : {VectorPath::Sse2, VectorPath::Avx2}) {
        if (int(path) <= int(BestVectorPath())) paths.push_back(path);
    }
    return paths;
}

// Restores the path chosen at start when a test ends.
struct PathGuard {
    VectorPath saved = ActiveVectorPath();
    ~PathGuard() { ForceVectorPath(saved); }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Values at every edge of the conversions: the normal's pre-scale and clamp,
// the 32-bit range of each product (2^31 / 4096 = 524288, 2^31 / 16384 =
// 131072, 2^31 / 512 = 4194304), NaN, infinities, denormals, huge values.
float PickFloat(std::mt19937& random) {
    static const float kSpecial[] = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.95f, -0.95f, 0.998f, std::nextafter(0.998f, 0.0f), -0.998f,
        std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), 1.0505263805389404f, 1.0526316165924072f,
        -1.0526316165924072f, -1.0546875f, 7.999f, 8.0f, -8.0f, -8.000244140625f, 524288.0f, -524288.0f,
        std::nextafter(524288.0f, 0.0f), -std::nextafter(524288.0f, 0.0f), 131072.0f, -131072.0f,
        4194304.0f, -4194304.0f, 2147483648.0f, -2147483648.0f, 1e-45f, -1e-45f, 1e-40f, 1.1754942e-38f,
        3.4e38f, -3.4e38f, 1e30f, kNaN, -kNaN, kInf, -kInf,
    };
    std::uniform_int_distribution<int> kind(0, 9);
    switch (kind(random)) {
    case 0:
    case 1: return kSpecial[std::uniform_int_distribution<size_t>(0, std::size(kSpecial) - 1)(random)];
    case 2: return std::uniform_real_distribution<float>(-600000.0f, 600000.0f)(random);
    case 3: { // any bit pattern
        uint32_t bits = uint32_t(random());
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    default: return std::uniform_real_distribution<float>(-1.2f, 1.2f)(random);
    }
}

// Mostly ordinary values, so that most blocks take the vector path; sometimes
// a run full of special ones.
std::vector<float> PickFloats(std::mt19937& random, size_t count, bool ordinary) {
    std::vector<float> values(count);
    for (float& f : values) {
        bool special = !ordinary || std::uniform_int_distribution<int>(0, 199)(random) == 0;
        f = special ? PickFloat(random) : std::uniform_real_distribution<float>(-1.5f, 1.5f)(random);
    }
    return values;
}

// Everything of a list's state that later words and the file depend on, and
// the words from index from on.
void ExpectSameList(const DisplayList& actual, const DisplayList& expected, uint32_t from, const std::string& what) {
    ASSERT_EQ(actual.wordCount, expected.wordCount) << what;
    ASSERT_EQ(actual.slotCount, expected.slotCount) << what;
    ASSERT_EQ(actual.paramCount, expected.paramCount) << what;
    ASSERT_EQ(actual.overflowed, expected.overflowed) << what;
    for (uint32_t i = 0; i < actual.slotCount; ++i) ASSERT_EQ(actual.commandWord[i], expected.commandWord[i]) << what;
    for (uint32_t i = 0; i < actual.paramCount; ++i) ASSERT_EQ(actual.params[i], expected.params[i]) << what;
    for (uint32_t i = from; i < actual.wordCount; ++i) {
        ASSERT_EQ(actual.words[i], expected.words[i]) << what << ", word " << i;
    }
}

struct RunValues {
    std::vector<float> u, v, nx, ny, nz, x, y, z;

    VertexRun Run(bool texCoords, bool normals) const {
        VertexRun run;
        run.count = x.size();
        if (texCoords) run.u = u.data(), run.v = v.data();
        if (normals) run.nx = nx.data(), run.ny = ny.data(), run.nz = nz.data();
        run.x = x.data(), run.y = y.data(), run.z = z.data();
        return run;
    }
};

RunValues PickRun(std::mt19937& random, size_t count, bool ordinary) {
    RunValues r;
    for (auto* values : {&r.u, &r.v, &r.nx, &r.ny, &r.nz, &r.x, &r.y, &r.z}) *values = PickFloats(random, count, ordinary);
    return r;
}

// The list a run starts on: the export's opening (begin, with or without the
// scale), or a few arbitrary commands before; with its end moved to room
// words before the capacity when room is given.
void Open(DisplayList& list, int32_t widthCode, int32_t heightCode, int opening, long room) {
    list.SetTextureSize(widthCode, heightCode);
    list.ReserveHeader();
    list.AddBegin();
    if (opening == 1) list.AddScale(2.0f, 2.0f, 2.0f);
    if (opening == 2) {
        list.AddNormal(0.0f, 0.0f, 1.0f);
        list.AddNormal(0.0f, 1.0f, 0.0f);
        list.AddTexCoord(0.5f, 0.5f);
    }
    if (room >= 0) list.wordCount = kDisplayListCapacity - uint32_t(room);
}

struct RunCase {
    bool texCoords, normals;
    int32_t widthCode, heightCode;
    int opening;
    long room; // -1: far from the capacity
    size_t count;
    bool ordinary;
};

// One case on every vector path against the scalar encoders, what they print
// included.
void CheckRun(const RunCase& c, const RunValues& values, const std::string& what) {
    // Two lists for every case: each case writes every word it compares.
    static const std::unique_ptr<DisplayList> expectedList = NewList(), actualList = NewList();
    DisplayList* expected = new (expectedList.get()) DisplayList();
    Open(*expected, c.widthCode, c.heightCode, c.opening, c.room);
    // The words the opening wrote, unless the end was moved past unwritten ones.
    const uint32_t from = c.room >= 0 ? expected->wordCount : 1;
    const VertexRun run = values.Run(c.texCoords, c.normals);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < run.count; ++i) {
        if (run.u) expected->AddTexCoord(run.u[i], run.v[i]);
        if (run.nx) expected->AddNormal(run.nx[i], run.ny[i], run.nz[i]);
        expected->AddVertex(run.x[i], run.y[i], run.z[i]);
    }
    expected->AddEnd();
    const std::string expectedOutput = testing::internal::GetCapturedStdout();
    for (VectorPath path : VectorPaths()) {
        ASSERT_TRUE(ForceVectorPath(path));
        DisplayList* actual = new (actualList.get()) DisplayList();
        Open(*actual, c.widthCode, c.heightCode, c.opening, c.room);
        testing::internal::CaptureStdout();
        AddVertexRun(*actual, run);
        actual->AddEnd();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedOutput) << what;
        ExpectSameList(*actual, *expected, from, what + " on " + VectorPathName(path));
    }
}

TEST(VertexRun, EveryPathGivesTheScalarWords) {
    PathGuard guard;
    std::mt19937 random(11);
    for (int i = 0; i < 1200; ++i) {
        RunCase c;
        c.texCoords = i & 1;
        c.normals = i & 2;
        c.opening = (i >> 2) % 3;
        c.widthCode = std::uniform_int_distribution<int32_t>(0, 7)(random);
        c.heightCode = std::uniform_int_distribution<int32_t>(0, 7)(random);
        c.room = -1;
        c.count = std::uniform_int_distribution<size_t>(0, 90)(random);
        c.ordinary = i % 5 != 0;
        const RunValues values = PickRun(random, c.count, c.ordinary);
        CheckRun(c, values, "case " + std::to_string(i));
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(VertexRun, AtTheCapacityEveryPathOverflowsLikeTheScalarOne) {
    PathGuard guard;
    std::mt19937 random(12);
    // From a list with room for a few blocks down to one already full: the
    // words kept, the words dropped and the one message must all match.
    for (long room = 0; room <= 130; ++room) {
        for (int options = 0; options < 4; ++options) {
            RunCase c{bool(options & 1), bool(options & 2), 4, 4, int(room % 2), room, 40, true};
            const RunValues values = PickRun(random, c.count, true);
            CheckRun(c, values, "room " + std::to_string(room) + ", options " + std::to_string(options));
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(VertexRun, SpecialValuesGiveTheScalarWordsInEveryLane) {
    PathGuard guard;
    // One special value in a block of ordinary ones, at every lane and in every
    // component, sends that block (and only its words) to the scalar path.
    const float specials[] = {kNaN, kInf, -kInf, 1e-40f, 3.4e38f, 524288.0f, -524288.0f, 2147483648.0f,
                              1.0f, -1.0f, 0.998f, std::nextafter(0.998f, 0.0f), 0.95f};
    std::mt19937 random(13);
    int component = 0;
    for (float special : specials) {
        for (size_t lane = 0; lane < 8; ++lane, ++component) {
            RunValues values = PickRun(random, 24, true);
            std::vector<float>* all[] = {&values.u, &values.v, &values.nx, &values.ny,
                                         &values.nz, &values.x, &values.y, &values.z};
            (*all[component % 8])[8 + lane] = special;
            CheckRun({true, true, 7, 0, 1, -1, 24, true}, values, "value " + std::to_string(special));
            CheckRun({component % 2 == 0, component % 3 == 0, 0, 7, 0, -1, 24, true}, values,
                     "value " + std::to_string(special) + ", fewer commands");
        }
    }
}

// --- the whole mesh ---

double PickDouble(std::mt19937& random) {
    static const double kSpecial[] = {0.0, -0.0, 1.0, 0.998, 1e-310, 1e300, -1e300, 7.0000001, 70.0,
                                      std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
    if (std::uniform_int_distribution<int>(0, 60)(random) == 0) {
        return kSpecial[std::uniform_int_distribution<size_t>(0, std::size(kSpecial) - 1)(random)];
    }
    return std::uniform_real_distribution<double>(-9.0, 9.0)(random);
}

int PickIndex(std::mt19937& random, int count) {
    int kind = std::uniform_int_distribution<int>(0, 30)(random);
    if (kind == 0) return -1;
    if (kind == 1) return count + std::uniform_int_distribution<int>(0, 3)(random);
    if (kind == 2) return int(random());
    return count > 0 ? std::uniform_int_distribution<int>(0, count - 1)(random) : 0;
}

template <typename T, typename Pick>
void FillElement(std::mt19937& random, KFbxLayerElementTemplate<T>& element, int span, Pick pick) {
    // Mostly the two modes that are looked up, sometimes one that reads nothing.
    const int mode = std::uniform_int_distribution<int>(0, 9)(random);
    element.mappingMode = mode == 0   ? KFbxLayerElement::eByPolygon
                          : mode < 5 ? KFbxLayerElement::eByControlPoint
                                     : KFbxLayerElement::eByPolygonVertex;
    element.referenceMode = int(random() % 3);
    // Sometimes shorter than the vertices reach, so positions fall outside.
    const int directCount = std::uniform_int_distribution<int>(span / 2, span + 2)(random);
    for (int i = 0; i < directCount; ++i) element.directArray.values.push_back(pick());
    const int indexCount = std::uniform_int_distribution<int>(span / 2, span + 2)(random);
    for (int i = 0; i < indexCount; ++i) element.indexArray.values.push_back(PickIndex(random, directCount));
}

TEST(MeshVertices, EveryPathGivesTheScalarList) {
    PathGuard guard;
    std::mt19937 random(14);
    const std::unique_ptr<DisplayList> expectedList = NewList(), actualList = NewList();
    for (int i = 0; i < 400; ++i) {
        const float fitScale = i % 3 == 0 ? 1.0f : float(1.0 + double(random() % 1000) / 97.0);
        const KFbxVector4 translation{{i % 4 == 0 ? 0.0 : PickDouble(random) / 16, PickDouble(random) / 16,
                                       PickDouble(random) / 16, 1.0}};
        // Often a coordinate whose position lies next to the midpoint between
        // two floats, where one rounding too many, or a multiply by the
        // reciprocal in place of the division, moves the float.
        auto coordinate = [&](int axis) {
            if (random() % 2) return PickDouble(random);
            const float f = std::uniform_real_distribution<float>(-7.0f, 7.0f)(random);
            const double midpoint = (double(f) + double(std::nextafter(f, 8.0f))) / 2;
            return (midpoint + translation[axis]) * double(fitScale);
        };
        KFbxMesh mesh;
        const int pointCount = std::uniform_int_distribution<int>(0, 300)(random);
        for (int p = 0; p < pointCount; ++p) {
            mesh.controlPoints.push_back({{coordinate(0), coordinate(1), coordinate(2), 1.0}});
        }
        // Triangles mostly, and polygons of any size starting anywhere; as the
        // kit fills meshes from files (i % 8 >= 6), triangles one after the
        // other, some with no index outside the control points.
        const bool kitLike = i % 8 >= 6;
        const bool allInside = kitLike && i % 16 < 8 && pointCount > 0;
        const int polygonCount = std::uniform_int_distribution<int>(0, 200)(random);
        for (int p = 0; p < polygonCount; ++p) {
            if (allInside) {
                const int c = int(random() % unsigned(pointCount));
                mesh.AddPolygon({c, (c + 1) % pointCount, (c + 2) % pointCount});
                continue;
            }
            if (!kitLike && random() % 20 == 0) {
                mesh.polygons.push_back({int(random() % 700) - 100, int(random() % 12) - 2});
                continue;
            }
            mesh.AddPolygon({PickIndex(random, pointCount), PickIndex(random, pointCount), PickIndex(random, pointCount)});
        }
        const int span = std::max(pointCount, int(mesh.polygonVertices.size()));
        KFbxLayerElementUV uvs;
        FillElement(random, uvs, span, [&] { return KFbxVector2{{PickDouble(random) / 4, PickDouble(random) / 4}}; });
        KFbxLayerElementNormal normals;
        FillElement(random, normals, span, [&] {
            return KFbxVector4{{PickDouble(random) / 8, PickDouble(random) / 8, PickDouble(random) / 8, 1.0}};
        });
        if (kitLike) {
            // As the kit fills meshes from files: by control point, direct, an
            // entry for every control point; or by polygon vertex, direct or
            // indexed, sometimes a short array or an index outside the direct
            // array.
            const size_t corners = mesh.polygonVertices.size();
            auto lay = [&](auto& element, auto filler, int layout) {
                element.indexArray.values.clear();
                if (layout == 0) {
                    element.mappingMode = KFbxLayerElement::eByControlPoint;
                    element.referenceMode = KFbxLayerElement::eDirect;
                    element.directArray.values.resize(size_t(pointCount) + i % 2, filler);
                    return;
                }
                element.mappingMode = KFbxLayerElement::eByPolygonVertex;
                const bool whole = random() % 4 != 0;
                if (layout == 1) {
                    element.referenceMode = KFbxLayerElement::eDirect;
                    element.directArray.values.resize(whole ? corners + i % 2 : corners / 2, filler);
                    return;
                }
                element.referenceMode = KFbxLayerElement::eIndexToDirect;
                const int directCount = int(element.directArray.values.size());
                for (size_t k = 0; k < (whole ? corners : corners / 2); ++k) {
                    const bool outside = random() % 40 == 0;
                    element.indexArray.values.push_back(outside ? PickIndex(random, directCount)
                                                        : directCount ? int(random() % unsigned(directCount))
                                                                      : 0);
                }
            };
            lay(uvs, KFbxVector2{{0.25, 0.75}}, int(random() % 3));
            lay(normals, KFbxVector4{{0.0, 1.0, 0.0, 1.0}}, int(random() % 3));
        }
        const bool withTexCoords = i & 1, withNormals = i & 2;
        const int32_t widthCode = int32_t(random() % 8), heightCode = int32_t(random() % 8);
        const bool normalize = i & 4;

        auto encode = [&](VectorPath path, DisplayList& list) {
            ASSERT_TRUE(ForceVectorPath(path));
            list.SetTextureSize(widthCode, heightCode);
            list.ReserveHeader();
            list.AddBegin();
            if (!normalize) list.AddScale(fitScale, fitScale, fitScale);
            AddMeshVertices(list, mesh, withTexCoords ? &uvs : nullptr, withNormals ? &normals : nullptr, fitScale,
                            translation);
            list.AddEnd();
            list.FinishHeader();
        };
        DisplayList* expected = new (expectedList.get()) DisplayList();
        encode(VectorPath::Scalar, *expected);
        const float expectedFitScale = ComputeFitScale(mesh.GetControlPoints(), mesh.GetControlPointsCount());
        for (VectorPath path : VectorPaths()) {
            DisplayList* actual = new (actualList.get()) DisplayList();
            encode(path, *actual);
            ASSERT_EQ(ImageOf(*actual), ImageOf(*expected)) << "mesh " << i << " on " << VectorPathName(path);
            const float computed = ComputeFitScale(mesh.GetControlPoints(), mesh.GetControlPointsCount());
            ASSERT_EQ(std::memcmp(&computed, &expectedFitScale, 4), 0) << "mesh " << i << " on " << VectorPathName(path);
        }
    }
}

TEST(MeshVertices, AtTheCapacityEveryPathGivesTheScalarList) {
    PathGuard guard;
    // With -n -t and both scale commands a list of v vertices takes 10 + 5 v
    // words: 838,858 vertices fit (4 words to spare), 838,859 overflow at the
    // last vertex and 839,000 well before the end. Without any option and with
    // -normalize (no scale) the list is 3 + 5 v / 2 words: 1,677,720 vertices
    // fit, 1,677,724 do not.
    struct Case {
        size_t vertices;
        bool options, normalize, overflows;
    };
    for (const Case& c : {Case{838858, true, false, false}, Case{838859, true, false, true},
                          Case{839000, true, false, true}, Case{1677720, false, true, false},
                          Case{1677724, false, true, true}}) {
        KFbxMesh mesh;
        mesh.layers.resize(1);
        KFbxLayerElementNormal& normals = mesh.layers[0].normals.emplace();
        KFbxLayerElementUV& uvs = mesh.layers[0].uvs[eTextureDiffuse].emplace();
        normals.mappingMode = uvs.mappingMode = KFbxLayerElement::eByControlPoint;
        for (size_t i = 0; i < c.vertices; ++i) {
            const double a = double(i) * 0.001;
            mesh.controlPoints.push_back({{7.5 * std::sin(a), 3.0 * std::cos(a), double(i % 7), 1.0}});
            normals.directArray.values.push_back({{std::sin(a), std::cos(a), 0.0, 1.0}});
            uvs.directArray.values.push_back({{std::fmod(a, 1.0), 0.5}});
        }
        for (size_t i = 0; i + 2 < c.vertices; i += 3) mesh.AddPolygon({int(i), int(i + 1), int(i + 2)});
        const size_t remainder = c.vertices % 3;
        if (remainder) mesh.polygons.push_back({int(c.vertices - remainder), int(remainder)});
        for (size_t i = c.vertices - remainder; i < c.vertices; ++i) mesh.polygonVertices.push_back(int(i));

        auto encode = [&](VectorPath path, std::string& output) {
            EXPECT_TRUE(ForceVectorPath(path));
            auto list = NewList();
            const float fitScale = ComputeFitScale(mesh.GetControlPoints(), mesh.GetControlPointsCount());
            testing::internal::CaptureStdout();
            list->SetTextureSize(4, 4);
            list->ReserveHeader();
            list->AddBegin();
            if (!c.normalize) list->AddScale(fitScale, fitScale, fitScale);
            AddMeshVertices(*list, mesh, c.options ? &uvs : nullptr, c.options ? &normals : nullptr, fitScale,
                            KFbxVector4{{0.0, 0.0, 0.0, 1.0}});
            if (!c.normalize) list->AddScale(1.0f / fitScale, 1.0f / fitScale, 1.0f / fitScale);
            list->AddEnd();
            list->FinishHeader();
            output = testing::internal::GetCapturedStdout();
            EXPECT_EQ(list->Overflowed(), c.overflows) << c.vertices << " vertices";
            return ImageOf(*list);
        };
        std::string expectedOutput, output;
        const std::vector<uint32_t> expected = encode(VectorPath::Scalar, expectedOutput);
        for (VectorPath path : VectorPaths()) {
            EXPECT_EQ(encode(path, output), expected) << c.vertices << " vertices on " << VectorPathName(path);
            EXPECT_EQ(output, expectedOutput) << c.vertices << " vertices on " << VectorPathName(path);
        }
    }
}

TEST(VectorPaths, OnlyPathsThisMachineRunsCanBeForced) {
    PathGuard guard;
    EXPECT_TRUE(ForceVectorPath(VectorPath::Scalar));
    EXPECT_EQ(ActiveVectorPath(), VectorPath::Scalar);
#if defined(__x86_64__)
    const bool avx2 = __builtin_cpu_supports("avx2");
    EXPECT_EQ(ForceVectorPath(VectorPath::Avx2), avx2);
    EXPECT_EQ(BestVectorPath(), avx2 ? VectorPath::Avx2 : VectorPath::Sse2);
#else
    EXPECT_FALSE(ForceVectorPath(VectorPath::Sse2));
#endif
}

} // namespace
