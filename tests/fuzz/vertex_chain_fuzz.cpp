// Fuzz target: arbitrary bytes make a run of vertex values (any float bit
// patterns, often ones at the edges of the conversions), an option set, a
// texture size and a list start (the export's openings, or an end moved up to
// the capacity), and a mesh with elements in any mapping and reference mode.
// Every vector path this machine runs must give the scalar path's list: the
// encoder's run against the encoders called vertex by vertex, and the whole
// chain (AddMeshVertices) against its scalar definition.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "converter.h"
#include "display_list.h"
#include "vertex_run.h"

// Both lists are allocated once and rebuilt in place by Open. gExpected keeps the scalar vertex
// run for the whole of one input, while gActual is reused for the scalar mesh and then for each
// vector path's results.
static std::unique_ptr<DisplayList> gExpected, gActual;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The overflow message would drown libFuzzer's report (which goes to stderr).
    int devNull = open("/dev/null", O_WRONLY);
    // Descriptor 1 itself is redirected, so output written through stdio goes too. If the open
    // fails, standard output stays as it was.
    if (devNull >= 0) dup2(devNull, 1);
    gExpected.reset(new DisplayList());
    gActual.reset(new DisplayList());
    return 0;
}

// Two of the four draws fall to the default, multiples of 1/1024 up to about 2.93 either way. The
// others give a value from the table or a raw bit pattern, so NaNs, infinities and denormals can
// turn up anywhere a float is picked.
static float PickFloat(FuzzedDataProvider& in) {
    static const float kSpecial[] = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.95f, 0.998f, 0.99799996f, 1.0505264f, -1.0546875f, 8.0f, -8.0f,
        524288.0f, -524288.0f, 131072.0f, 4194304.0f, 2147483648.0f, -2147483648.0f, 1e-45f, 1e-40f, 3.4e38f,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
    };
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
    case 1: {
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    default: return float(in.ConsumeIntegralInRange<int>(-3000, 3000)) / 1024.0f;
    }
}

// One draw in eight asks for a double from the type's own range. The rest move a picked float by
// at most 4e-9, so that narrowing to float has to round: 1.000000004 becomes 1.0f again, as floats
// near 1 lie about 1e-7 apart.
static double PickDouble(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeFloatingPoint<double>();
    return double(PickFloat(in)) + double(in.ConsumeIntegralInRange<int>(-4, 4)) * 1e-9;
}

// The list's state and every word from index from on must match.
static void CheckSame(const DisplayList& a, const DisplayList& e, uint32_t from, const char* what) {
    // The counts are compared first because the loops below take their bounds from a alone. With
    // equal counts the same bounds hold for e.
    bool same = a.wordCount == e.wordCount && a.slotCount == e.slotCount && a.paramCount == e.paramCount &&
                a.overflowed == e.overflowed;
    for (uint32_t i = 0; same && i < a.slotCount; ++i) same = a.commandWord[i] == e.commandWord[i];
    for (uint32_t i = 0; same && i < a.paramCount; ++i) same = a.params[i] == e.params[i];
    // Words before from are left out: the header word, or, when the end was moved, the gap that
    // Open skips without writing.
    for (uint32_t i = from; same && i < a.wordCount; ++i) same = a.words[i] == e.words[i];
    if (!same) {
        std::fprintf(stderr, "%s on %s differs from the scalar path\n", what, VectorPathName(ActiveVectorPath()));
        std::abort();
    }
}

// The opening is 0 for a bare begin, 1 for a scale after it and 2 for a normal after it. A room of
// UINT32_MAX leaves the end where it is; another value moves the end to that many words before the
// capacity, so a short run can reach the overflow handling.
static void Open(DisplayList& list, int32_t widthCode, int32_t heightCode, int opening, uint32_t room) {
    new (&list) DisplayList();
    list.SetTextureSize(widthCode, heightCode);
    list.ReserveHeader();
    list.AddBegin();
    if (opening == 1) list.AddScale(1.5f, 1.5f, 1.5f);
    if (opening == 2) list.AddNormal(0.0f, 1.0f, 0.0f);
    if (room != UINT32_MAX) list.wordCount = kDisplayListCapacity - room;
}

template <typename T, typename Pick>
static void FillElement(FuzzedDataProvider& in, KFbxLayerElementTemplate<T>& element, int span, Pick pick) {
    // The modes and the two array lengths are drawn independently, so an array may be empty, too
    // short or up to two entries longer than span. Indices go past both ends of the direct array:
    // with 3 values they run from -2 to 4, where 0 to 2 are valid.
    element.mappingMode = in.ConsumeIntegralInRange<int>(0, 3);
    element.referenceMode = in.ConsumeIntegralInRange<int>(0, 2);
    const int directCount = in.ConsumeIntegralInRange<int>(0, span + 2);
    for (int i = 0; i < directCount; ++i) element.directArray.values.push_back(pick());
    const int indexCount = in.ConsumeIntegralInRange<int>(0, span + 2);
    for (int i = 0; i < indexCount; ++i) element.indexArray.values.push_back(in.ConsumeIntegralInRange<int>(-2, directCount + 1));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The order of the draws below gives the input bytes their meaning, so moving or adding one
    // changes what a saved input stands for. When the bytes run out, range draws return their
    // lower bound.
    FuzzedDataProvider in(data, size);
    const bool texCoords = in.ConsumeBool(), normals = in.ConsumeBool();
    const int32_t widthCode = in.ConsumeIntegralInRange<int32_t>(0, 7);
    const int32_t heightCode = in.ConsumeIntegralInRange<int32_t>(0, 7);
    const int opening = in.ConsumeIntegralInRange<int>(0, 2);
    const uint32_t room = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 200) : UINT32_MAX;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 100);
    // Mostly ordinary runs, in which a special value sends one block to the scalar path.
    const bool ordinary = in.ConsumeBool();
    std::vector<float> values[8];
    // The eight components are filled whether or not the run uses them, in the order u, v, nx, ny,
    // nz, x, y, z. In an ordinary run 15 of 16 draws are multiples of 1/1024 within about 1.46 of
    // zero.
    for (std::vector<float>& component : values) {
        for (size_t i = 0; i < count; ++i) {
            component.push_back(ordinary && in.ConsumeIntegralInRange<int>(0, 15) != 0
                                    ? float(in.ConsumeIntegralInRange<int>(-1500, 1500)) / 1024.0f
                                    : PickFloat(in));
        }
    }
    // The run only points into values, which must stay unchanged while it is in use. A null u or
    // nx means that the vertices have no texture coordinates or no normals.
    VertexRun run;
    run.count = count;
    if (texCoords) run.u = values[0].data(), run.v = values[1].data();
    if (normals) run.nx = values[2].data(), run.ny = values[3].data(), run.nz = values[4].data();
    run.x = values[5].data(), run.y = values[6].data(), run.z = values[7].data();

    KFbxMesh mesh;
    const int pointCount = in.ConsumeIntegralInRange<int>(0, 40);
    for (int i = 0; i < pointCount; ++i) {
        mesh.controlPoints.push_back({{PickDouble(in), PickDouble(in), PickDouble(in), 1.0}});
    }
    const int cornerCount = in.ConsumeIntegralInRange<int>(0, 90);
    // Indices from -1 to pointCount include one invalid value at either end.
    for (int i = 0; i < cornerCount; ++i) mesh.polygonVertices.push_back(in.ConsumeIntegralInRange<int>(-1, pointCount));
    for (int start = 0; start < cornerCount;) {
        const int polygonSize = in.ConsumeIntegralInRange<int>(-1, 5);
        mesh.polygons.push_back({in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<int>() : start,
                                 polygonSize});
        // Sizes of 0 and -1 still advance by one corner, or the loop would not end. The last
        // polygon may run past the corners: with 4 corners, sizes 3 and 5 put the second at 3 to
        // 7.
        start += polygonSize > 0 ? polygonSize : 1;
    }
    const int span = std::max(pointCount, cornerCount);
    KFbxLayerElementUV uvs;
    FillElement(in, uvs, span, [&] { return KFbxVector2{{PickDouble(in), PickDouble(in)}}; });
    KFbxLayerElementNormal normalElement;
    FillElement(in, normalElement, span, [&] { return KFbxVector4{{PickDouble(in), PickDouble(in), PickDouble(in), 1.0}}; });
    // std::max returns its first argument when the second is NaN, so a NaN becomes 1, while an
    // infinity passes through.
    const float fitScale = std::max(1.0f, std::abs(PickFloat(in)));
    const KFbxVector4 translation{{PickDouble(in), PickDouble(in), PickDouble(in), 1.0}};

    const VectorPath best = BestVectorPath();
    // The definitions.
    ForceVectorPath(VectorPath::Scalar);
    Open(*gExpected, widthCode, heightCode, opening, room);
    const uint32_t from = room != UINT32_MAX ? gExpected->wordCount : 1;
    // This per-vertex order, texture coordinate, normal, then position, is the one AddVertexRun
    // has to reproduce.
    for (size_t i = 0; i < count; ++i) {
        if (run.u) gExpected->AddTexCoord(run.u[i], run.v[i]);
        if (run.nx) gExpected->AddNormal(run.nx[i], run.ny[i], run.nz[i]);
        gExpected->AddVertex(run.x[i], run.y[i], run.z[i]);
    }
    gExpected->AddEnd();
    std::vector<uint32_t> expectedMesh;
    Open(*gActual, widthCode, heightCode, opening, UINT32_MAX);
    AddMeshVertices(*gActual, mesh, texCoords ? &uvs : nullptr, normals ? &normalElement : nullptr, fitScale,
                    translation);
    gActual->AddEnd();
    const DisplayList& meshList = *gActual;
    // The words are copied because gActual is rebuilt for the vector paths below. Word 0, the
    // reserved header, is left out, hence the + 1 in the later size check.
    expectedMesh.assign(meshList.words + 1, meshList.words + meshList.wordCount);
    const float expectedFitScale = ComputeFitScale(mesh.GetControlPoints(), mesh.GetControlPointsCount());

    for (VectorPath path : {VectorPath::Sse2, VectorPath::Avx2}) {
        // Paths above the machine's best are passed over, so on a scalar-only machine nothing is
        // compared.
        if (int(path) > int(best) || !ForceVectorPath(path)) continue;
        Open(*gActual, widthCode, heightCode, opening, room);
        AddVertexRun(*gActual, run);
        gActual->AddEnd();
        CheckSame(*gActual, *gExpected, from, "a vertex run");

        Open(*gActual, widthCode, heightCode, opening, UINT32_MAX);
        AddMeshVertices(*gActual, mesh, texCoords ? &uvs : nullptr, normals ? &normalElement : nullptr, fitScale,
                        translation);
        gActual->AddEnd();
        if (gActual->wordCount != expectedMesh.size() + 1 ||
            !std::equal(expectedMesh.begin(), expectedMesh.end(), gActual->words + 1)) {
            std::fprintf(stderr, "a mesh's vertices on %s differ from the scalar path\n", VectorPathName(path));
            std::abort();
        }
        const float fit = ComputeFitScale(mesh.GetControlPoints(), mesh.GetControlPointsCount());
        // Bits are compared rather than values, so a NaN can match itself and -0 differs from 0.
        if (std::memcmp(&fit, &expectedFitScale, 4) != 0) {
            std::fprintf(stderr, "the fitting scale on %s differs from the scalar path\n", VectorPathName(path));
            std::abort();
        }
    }
    // The forced path outlasts this call, so the best one is put back for the next input.
    ForceVectorPath(best);
    return 0;
}
