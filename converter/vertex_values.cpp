// The values each vertex hands to the encoder: the fitting scale that brings a
// mesh into -7..7, the fitted positions, and the texture coordinates and
// normals looked up in the mesh's layer elements.
//
// Every precision here is part of the output: the converter computes in double
// and rounds each value it hands on to single precision exactly once, so a
// rounding done one step early or late moves a vertex by a unit.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "converter.h"
#include "display_list.h"
#include "vertex_run.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define VEXALOOM_X86_VECTORS 1
#endif

#if VEXALOOM_X86_VECTORS
// LargestMagnitude with one point a step: w is masked out.
__attribute__((target("avx2"))) static double LargestMagnitudeAvx2(const KFbxVector4* controlPoints, int count) {
    const __m256d magnitude = _mm256_castsi256_pd(
        _mm256_setr_epi64x(0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0));
    __m256d largest = _mm256_setzero_pd();
    for (int i = 0; i < count; ++i) {
        largest = _mm256_max_pd(_mm256_and_pd(_mm256_loadu_pd(controlPoints[i].mData), magnitude), largest);
    }
    const __m128d low = _mm256_castpd256_pd128(largest), high = _mm256_extractf128_pd(largest, 1);
    return std::max({_mm_cvtsd_f64(low), _mm_cvtsd_f64(_mm_unpackhi_pd(low, low)), _mm_cvtsd_f64(high)});
}
#endif

// The largest absolute x, y or z, NaN left out; 0 for no point.
static double LargestMagnitude(const KFbxVector4* controlPoints, int count) {
    double largest = 0.0;
    int i = 0;
#if VEXALOOM_X86_VECTORS
    if (ActiveVectorPath() == VectorPath::Avx2) return LargestMagnitudeAvx2(controlPoints, count);
    // maxpd gives its second operand when the first is NaN.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    __m128d xy = _mm_setzero_pd(), z = _mm_setzero_pd();
    for (; i < count; ++i) {
        xy = _mm_max_pd(_mm_and_pd(_mm_loadu_pd(controlPoints[i].mData), magnitude), xy);
        z = _mm_max_sd(_mm_and_pd(_mm_load_sd(controlPoints[i].mData + 2), magnitude), z);
    }
    largest = std::max({_mm_cvtsd_f64(xy), _mm_cvtsd_f64(_mm_unpackhi_pd(xy, xy)), _mm_cvtsd_f64(z)});
#endif
    for (; i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const double a = std::fabs(controlPoints[i][axis]);
            if (a > largest) largest = a; // NaN compares false
        }
    }
    return largest;
}

float ComputeFitScale(const KFbxVector4* controlPoints, int count) {
    // The largest is kept in single precision but each coordinate is compared
    // unrounded; a NaN compares false and so never raises it.
    float largest = 7.0f;
    if (ActiveVectorPath() == VectorPath::Scalar) {
        for (int i = 0; i < count; ++i) {
            for (int axis = 0; axis < 3; ++axis) {
                double a = std::fabs(controlPoints[i][axis]);
                if (a > double(largest)) largest = static_cast<float>(a);
            }
        }
    } else {
        // The same result from the largest magnitude alone: rounding is
        // monotonic, so every coordinate that raises the running largest after
        // the greatest one rounds to the same float.
        const double greatest = LargestMagnitude(controlPoints, count);
        if (greatest > double(largest)) largest = static_cast<float>(greatest);
    }
    return static_cast<float>(double(largest) / 7.0);
}

float ComputeClosingFactor(float fitScale) { return static_cast<float>(1.0 / double(fitScale)); }

Float3 ComputeVertexPosition(const KFbxVector4* controlPoints, int index, float fitScale,
                             const KFbxVector4& translation) {
    // control point / scale - translation: the translation is not scaled.
    KFbxVector4 p = controlPoints[index];
    p /= double(fitScale);
    p -= translation;
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

Float3 ComputeVertexPosition(const KFbxVector4* controlPoints, int index, float fitScale,
                             const KFbxNode& node) {
    return ComputeVertexPosition(controlPoints, index, fitScale, node.GetGeometricTranslation(0));
}

const KFbxLayerElementUV* FindTexCoordElement(const KFbxMesh& mesh) {
    // The kit searches every layer, and the texture channels within each.
    return mesh.GetElementUV(0);
}

const KFbxLayerElementNormal* FindNormalElement(const KFbxMesh& mesh) {
    const KFbxLayer* layer = mesh.GetLayer(0);
    return layer ? layer->GetNormals() : nullptr;
}

bool ResolveElementIndex(int mappingMode, int referenceMode, const KFbxLayerElementArray<int32_t>& indexArray,
                         int controlPoint, int counter, int* position) {
    int at;
    if (mappingMode == KFbxLayerElement::eByControlPoint) {
        at = controlPoint;
    } else if (mappingMode == KFbxLayerElement::eByPolygonVertex) {
        at = counter;
    } else {
        return false;
    }
    // Index and IndexToDirect both go through the index array; a position
    // outside it reads as 0.
    if (referenceMode != KFbxLayerElement::eDirect) at = indexArray.GetAt(at);
    *position = at;
    return true;
}

// The element's entry for one vertex; zeros where no value is found.
template <typename T>
static T LookUpEntry(const KFbxLayerElementTemplate<T>& element, int controlPoint, int counter) {
    int position;
    if (!ResolveElementIndex(element.GetMappingMode(), element.GetReferenceMode(), element.GetIndexArray(),
                             controlPoint, counter, &position)) {
        return T{};
    }
    return element.GetDirectArray().GetAt(position);
}

Float2 LookUpTexCoord(const KFbxLayerElementUV& element, int controlPoint, int counter) {
    KFbxVector2 uv = LookUpEntry(element, controlPoint, counter);
    // v is rounded before the subtraction: 1 - v in double, rounded once,
    // differs for some v.
    float v = static_cast<float>(uv[1]);
    return {static_cast<float>(uv[0]), 1.0f - v};
}

Float3 LookUpNormal(const KFbxLayerElementNormal& element, int controlPoint, int counter) {
    KFbxVector4 n = LookUpEntry(element, controlPoint, counter);
    return {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
}

// --- the whole mesh's vertices ---
//
// The chain works over blocks of vertices: first it resolves where each one's
// control point, normal and texture coordinate are (the look-up rules above,
// with a zero entry standing for any position outside an array); then it
// converts the block's doubles to the encoder's floats, four vertices at a time
// on the vector paths, with the arithmetic of ComputeVertexPosition and the
// look-ups (one true division, one rounding to single); then the encoder lays
// out the block's words (AddVertexRun).

namespace {

constexpr size_t kChainBlock = 256;

// A block's floats, one array per component, as AddVertexRun takes them.
struct ChainFloats {
    float u[kChainBlock], v[kChainBlock];
    float nx[kChainBlock], ny[kChainBlock], nz[kChainBlock];
    float x[kChainBlock], y[kChainBlock], z[kChainBlock];
};

// A block's entries, resolved one by one.
struct ResolvedEntries {
    const KFbxVector4* points[kChainBlock];
    const KFbxVector4* normals[kChainBlock];
    const KFbxVector2* uvs[kChainBlock];

    const KFbxVector4* Point(size_t i) const { return points[i]; }
    const KFbxVector4* Normal(size_t i) const { return normals[i]; }
    const KFbxVector2* Uv(size_t i) const { return uvs[i]; }
};

// A block's entries as a base and an index per array, for the elements whose
// entries need no test: each by control point (the corners as index), or by
// polygon vertex when the counter is the corner position (the element's index
// array, or 0, 1, 2... from the block's first entry in Direct mode).
struct IndexedEntries {
    const int* pointIndex;
    const KFbxVector4* points;
    const int* normalIndex;
    const KFbxVector4* normals;
    const int* uvIndex;
    const KFbxVector2* uvs;

    const KFbxVector4* Point(size_t i) const { return points + pointIndex[i]; }
    const KFbxVector4* Normal(size_t i) const { return normals + normalIndex[i]; }
    const KFbxVector2* Uv(size_t i) const { return uvs + uvIndex[i]; }
};

struct BlockPositions {
    int at[kChainBlock];
    constexpr BlockPositions() : at() {
        for (size_t i = 0; i < kChainBlock; ++i) at[i] = int(i);
    }
};
constexpr BlockPositions kBlockPositions;

// One layer element's look-up with its arrays read once.
template <typename T>
struct ElementReader {
    int mapping = KFbxLayerElement::eNone;
    bool indexed = false;
    const int32_t* index = nullptr;
    size_t indexCount = 0;
    const T* direct = nullptr;
    size_t directCount = 0;
};

const KFbxVector4 kZero4{};
const KFbxVector2 kZero2{};

template <typename T>
ElementReader<T> ReaderOf(const KFbxLayerElementTemplate<T>& element) {
    ElementReader<T> reader;
    reader.mapping = element.GetMappingMode();
    reader.indexed = element.GetReferenceMode() != KFbxLayerElement::eDirect;
    reader.index = element.GetIndexArray().values.data();
    reader.indexCount = element.GetIndexArray().values.size();
    reader.direct = element.GetDirectArray().values.data();
    reader.directCount = element.GetDirectArray().values.size();
    return reader;
}

// The entry LookUpEntry reads, or zero for T{}.
template <typename T>
inline const T* EntryOf(const ElementReader<T>& reader, int controlPoint, int counter, const T* zero) {
    int at;
    if (reader.mapping == KFbxLayerElement::eByControlPoint) at = controlPoint;
    else if (reader.mapping == KFbxLayerElement::eByPolygonVertex) at = counter;
    else return zero;
    if (reader.indexed) at = at >= 0 && size_t(at) < reader.indexCount ? reader.index[at] : 0;
    return at >= 0 && size_t(at) < reader.directCount ? reader.direct + at : zero;
}

// An element by control point, direct, with an entry for every control point:
// a vertex's entry is the one of its control point, with no test.
template <typename T>
bool ByEveryControlPoint(const ElementReader<T>& reader, int pointCount) {
    return reader.mapping == KFbxLayerElement::eByControlPoint && !reader.indexed &&
           reader.directCount >= size_t(pointCount);
}

struct ChainValues {
    double scale;            // the fitting scale, widened
    KFbxVector4 translation; // subtracted after the division
    bool texCoords, normals;
};

// The scalar conversion of vertex i: ComputeVertexPosition, LookUpTexCoord and
// LookUpNormal on its entries.
template <typename Entries>
void ConvertOne(ChainFloats& f, const Entries& e, size_t i, const ChainValues& values) {
    const KFbxVector4& p = *e.Point(i);
    const KFbxVector4& t = values.translation;
    f.x[i] = static_cast<float>(p[0] / values.scale - t[0]);
    f.y[i] = static_cast<float>(p[1] / values.scale - t[1]);
    f.z[i] = static_cast<float>(p[2] / values.scale - t[2]);
    if (values.texCoords) {
        f.u[i] = static_cast<float>((*e.Uv(i))[0]);
        f.v[i] = 1.0f - static_cast<float>((*e.Uv(i))[1]);
    }
    if (values.normals) {
        f.nx[i] = static_cast<float>((*e.Normal(i))[0]);
        f.ny[i] = static_cast<float>((*e.Normal(i))[1]);
        f.nz[i] = static_cast<float>((*e.Normal(i))[2]);
    }
}

} // namespace

#if VEXALOOM_X86_VECTORS

// Two vectors of four doubles as (x0, x1), (y0, y1), (z0, z1).
static inline void TransposePairSse2(const KFbxVector4& a, const KFbxVector4& b, __m128d& x, __m128d& y,
                                     __m128d& z) {
    const __m128d a01 = _mm_loadu_pd(a.mData), b01 = _mm_loadu_pd(b.mData);
    x = _mm_unpacklo_pd(a01, b01);
    y = _mm_unpackhi_pd(a01, b01);
    z = _mm_unpacklo_pd(_mm_loadu_pd(a.mData + 2), _mm_loadu_pd(b.mData + 2));
}

static inline __m128 Floats4Sse2(__m128d low, __m128d high) {
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

template <typename Entries>
static size_t ConvertSse2(ChainFloats& f, const Entries& e, size_t n, const ChainValues& values) {
    const __m128d scale = _mm_set1_pd(values.scale);
    const __m128d tx = _mm_set1_pd(values.translation[0]);
    const __m128d ty = _mm_set1_pd(values.translation[1]);
    const __m128d tz = _mm_set1_pd(values.translation[2]);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128d x0, y0, z0, x1, y1, z1;
        TransposePairSse2(*e.Point(i), *e.Point(i + 1), x0, y0, z0);
        TransposePairSse2(*e.Point(i + 2), *e.Point(i + 3), x1, y1, z1);
        _mm_storeu_ps(f.x + i, Floats4Sse2(_mm_sub_pd(_mm_div_pd(x0, scale), tx),
                                           _mm_sub_pd(_mm_div_pd(x1, scale), tx)));
        _mm_storeu_ps(f.y + i, Floats4Sse2(_mm_sub_pd(_mm_div_pd(y0, scale), ty),
                                           _mm_sub_pd(_mm_div_pd(y1, scale), ty)));
        _mm_storeu_ps(f.z + i, Floats4Sse2(_mm_sub_pd(_mm_div_pd(z0, scale), tz),
                                           _mm_sub_pd(_mm_div_pd(z1, scale), tz)));
        if (values.normals) {
            TransposePairSse2(*e.Normal(i), *e.Normal(i + 1), x0, y0, z0);
            TransposePairSse2(*e.Normal(i + 2), *e.Normal(i + 3), x1, y1, z1);
            _mm_storeu_ps(f.nx + i, Floats4Sse2(x0, x1));
            _mm_storeu_ps(f.ny + i, Floats4Sse2(y0, y1));
            _mm_storeu_ps(f.nz + i, Floats4Sse2(z0, z1));
        }
        if (values.texCoords) {
            const __m128d t0 = _mm_loadu_pd(e.Uv(i)->mData), t1 = _mm_loadu_pd(e.Uv(i + 1)->mData);
            const __m128d t2 = _mm_loadu_pd(e.Uv(i + 2)->mData), t3 = _mm_loadu_pd(e.Uv(i + 3)->mData);
            _mm_storeu_ps(f.u + i, Floats4Sse2(_mm_unpacklo_pd(t0, t1), _mm_unpacklo_pd(t2, t3)));
            // v is rounded to single before the subtraction.
            const __m128 v = Floats4Sse2(_mm_unpackhi_pd(t0, t1), _mm_unpackhi_pd(t2, t3));
            _mm_storeu_ps(f.v + i, _mm_sub_ps(_mm_set1_ps(1.0f), v));
        }
    }
    return i;
}

#define VEXALOOM_AVX2 __attribute__((target("avx2")))

// Four vectors of four doubles as their x, y and z.
VEXALOOM_AVX2 static inline void Transpose4Avx2(const KFbxVector4* p0, const KFbxVector4* p1,
                                                const KFbxVector4* p2, const KFbxVector4* p3, __m256d& x,
                                                __m256d& y, __m256d& z) {
    const __m256d a = _mm256_loadu_pd(p0->mData), b = _mm256_loadu_pd(p1->mData);
    const __m256d c = _mm256_loadu_pd(p2->mData), d = _mm256_loadu_pd(p3->mData);
    const __m256d xz01 = _mm256_unpacklo_pd(a, b), yw01 = _mm256_unpackhi_pd(a, b);
    const __m256d xz23 = _mm256_unpacklo_pd(c, d), yw23 = _mm256_unpackhi_pd(c, d);
    x = _mm256_permute2f128_pd(xz01, xz23, 0x20);
    y = _mm256_permute2f128_pd(yw01, yw23, 0x20);
    z = _mm256_permute2f128_pd(xz01, xz23, 0x31);
}

template <typename Entries>
VEXALOOM_AVX2 static size_t ConvertAvx2(ChainFloats& f, const Entries& e, size_t n, const ChainValues& values) {
    const __m256d scale = _mm256_set1_pd(values.scale);
    const __m256d tx = _mm256_set1_pd(values.translation[0]);
    const __m256d ty = _mm256_set1_pd(values.translation[1]);
    const __m256d tz = _mm256_set1_pd(values.translation[2]);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d x, y, z;
        Transpose4Avx2(e.Point(i), e.Point(i + 1), e.Point(i + 2), e.Point(i + 3), x, y, z);
        _mm_storeu_ps(f.x + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_div_pd(x, scale), tx)));
        _mm_storeu_ps(f.y + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_div_pd(y, scale), ty)));
        _mm_storeu_ps(f.z + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_div_pd(z, scale), tz)));
        if (values.normals) {
            Transpose4Avx2(e.Normal(i), e.Normal(i + 1), e.Normal(i + 2), e.Normal(i + 3), x, y, z);
            _mm_storeu_ps(f.nx + i, _mm256_cvtpd_ps(x));
            _mm_storeu_ps(f.ny + i, _mm256_cvtpd_ps(y));
            _mm_storeu_ps(f.nz + i, _mm256_cvtpd_ps(z));
        }
        if (values.texCoords) {
            const __m256d uv02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(e.Uv(i)->mData)),
                                                      _mm_loadu_pd(e.Uv(i + 2)->mData), 1);
            const __m256d uv13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(e.Uv(i + 1)->mData)),
                                                      _mm_loadu_pd(e.Uv(i + 3)->mData), 1);
            _mm_storeu_ps(f.u + i, _mm256_cvtpd_ps(_mm256_unpacklo_pd(uv02, uv13)));
            // v is rounded to single before the subtraction.
            const __m128 v = _mm256_cvtpd_ps(_mm256_unpackhi_pd(uv02, uv13));
            _mm_storeu_ps(f.v + i, _mm_sub_ps(_mm_set1_ps(1.0f), v));
        }
    }
    return i;
}
#endif

// Converts the block's n vertices and hands them to the encoder.
template <typename Entries>
static void EncodeBlock(DisplayList& list, ChainFloats& f, const Entries& e, size_t n, const ChainValues& values,
                        VectorPath path) {
    size_t done = 0;
#if VEXALOOM_X86_VECTORS
    if (path == VectorPath::Avx2) done = ConvertAvx2(f, e, n, values);
    else if (path == VectorPath::Sse2) done = ConvertSse2(f, e, n, values);
#endif
    (void)path;
    for (size_t i = done; i < n; ++i) ConvertOne(f, e, i, values);
    VertexRun run;
    run.count = n;
    if (values.texCoords) run.u = f.u, run.v = f.v;
    if (values.normals) run.nx = f.nx, run.ny = f.ny, run.nz = f.nz;
    run.x = f.x, run.y = f.y, run.z = f.z;
    AddVertexRun(list, run);
}

// The definition: one vertex at a time through the look-ups and the encoders.
static void AddMeshVerticesScalar(DisplayList& list, const KFbxMesh& mesh, const KFbxLayerElementUV* texCoords,
                                  const KFbxLayerElementNormal* normals, float fitScale,
                                  const KFbxVector4& translation) {
    const KFbxVector4* points = mesh.GetControlPoints();
    const int pointCount = points ? mesh.GetControlPointsCount() : 0;
    const int polygonCount = mesh.GetPolygonCount();
    // Counts emitted vertices across all polygons; skipped ones don't count.
    int counter = 0;
    for (int p = 0; p < polygonCount; ++p) {
        int size = mesh.GetPolygonSize(p);
        for (int k = 0; k < size; ++k) {
            int c = mesh.GetPolygonVertex(p, k);
            // -1 marks a missing vertex; any other index outside the control
            // points is skipped the same way, so nothing outside them is read.
            if (c < 0 || c >= pointCount) continue;
            Float2 uv{};
            Float3 normal{};
            if (texCoords) uv = LookUpTexCoord(*texCoords, c, counter);
            if (normals) normal = LookUpNormal(*normals, c, counter);
            ++counter;
            Float3 position = ComputeVertexPosition(points, c, fitScale, translation);
            if (texCoords) list.AddTexCoord(uv.u, uv.v);
            if (normals) list.AddNormal(normal.x, normal.y, normal.z);
            list.AddVertex(position.x, position.y, position.z);
        }
    }
}

// Whether the polygons follow one another through the whole polygon-vertex
// array, so that the vertices visited are that array's entries in order.
static bool PolygonsFollowOneAnother(const KFbxMesh& mesh) {
    long long next = 0;
    for (const KFbxMesh::Polygon& polygon : mesh.polygons) {
        if (polygon.start != next || polygon.size < 0) return false;
        next += polygon.size;
    }
    return next == (long long)mesh.polygonVertices.size();
}

// Whether every index is from 0 to count - 1.
static bool AllWithin(const int* index, size_t length, int count) {
    size_t i = 0;
    bool within = true;
#if VEXALOOM_X86_VECTORS
    const __m128i last = _mm_set1_epi32(count - 1), zero = _mm_setzero_si128();
    __m128i outside = _mm_setzero_si128();
    for (; i + 4 <= length; i += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index + i));
        outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmplt_epi32(c, zero), _mm_cmpgt_epi32(c, last)));
    }
    within = _mm_movemask_epi8(outside) == 0;
#endif
    for (; i < length; ++i) within = within && index[i] >= 0 && index[i] < count;
    return within;
}

// Both elements (those given) hold an entry for every control point, so each
// vertex needs its control-point index alone.
static void AddIndexedBlocks(DisplayList& list, const KFbxMesh& mesh, const IndexedEntries& bases,
                             const ChainValues& values, VectorPath path) {
    const int pointCount = mesh.GetControlPoints() ? mesh.GetControlPointsCount() : 0;
    const int* corners = mesh.polygonVertices.data();
    ChainFloats floats;
    int kept[kChainBlock];
    IndexedEntries entries = bases;
    size_t n = 0;
    auto keep = [&](int c) {
        kept[n] = c;
        if (++n == kChainBlock) {
            entries.pointIndex = entries.normalIndex = entries.uvIndex = kept;
            EncodeBlock(list, floats, entries, n, values, path);
            n = 0;
        }
    };
    if (PolygonsFollowOneAnother(mesh)) {
        // Runs of indices all within the control points are taken where they
        // stand; a run holding any other index is kept entry by entry.
        const size_t total = mesh.polygonVertices.size();
        for (size_t at = 0; at < total; at += kChainBlock) {
            const size_t length = std::min(kChainBlock, total - at);
            if (n == 0 && AllWithin(corners + at, length, pointCount)) {
                entries.pointIndex = entries.normalIndex = entries.uvIndex = corners + at;
                EncodeBlock(list, floats, entries, length, values, path);
                continue;
            }
            for (size_t i = 0; i < length; ++i) {
                if (unsigned(corners[at + i]) < unsigned(pointCount)) keep(corners[at + i]);
            }
        }
    } else {
        const long long cornerCount = (long long)mesh.polygonVertices.size();
        for (const KFbxMesh::Polygon& polygon : mesh.polygons) {
            // Positions outside the polygon-vertex array read as -1 and are
            // skipped: only the part of the polygon within it is visited.
            const long long begin = std::max<long long>(polygon.start, 0);
            const long long end = std::min<long long>((long long)polygon.start + polygon.size, cornerCount);
            for (long long at = begin; at < end; ++at) {
                if (unsigned(corners[at]) < unsigned(pointCount)) keep(corners[at]);
            }
        }
    }
    if (n) {
        entries.pointIndex = entries.normalIndex = entries.uvIndex = kept;
        EncodeBlock(list, floats, entries, n, values, path);
    }
}

// Whether an element's entry for every corner is found with no test, when the
// polygons follow one another and every corner is within the control points:
// by every control point, or by polygon vertex with an entry (direct) or an
// index within the direct array (indexed) for every corner.
template <typename T>
static bool ByEveryCorner(const ElementReader<T>& reader, int pointCount, size_t cornerCount) {
    if (ByEveryControlPoint(reader, pointCount)) return true;
    if (reader.mapping != KFbxLayerElement::eByPolygonVertex) return false;
    if (!reader.indexed) return reader.directCount >= cornerCount;
    return reader.indexCount >= cornerCount &&
           AllWithin(reader.index, cornerCount, int(std::min<size_t>(reader.directCount, INT_MAX)));
}

// An element's index and base for the block of corners from at.
template <typename T>
static void PlaceBlock(const ElementReader<T>& reader, const int* corners, size_t at, const int** index,
                       const T** base) {
    if (reader.mapping == KFbxLayerElement::eByControlPoint) {
        *index = corners + at, *base = reader.direct;
    } else if (reader.indexed) {
        *index = reader.index + at, *base = reader.direct;
    } else {
        *index = kBlockPositions.at, *base = reader.direct + at;
    }
}

// Every corner is visited in order (the per-polygon-vertex counter is the
// corner position) and every element given passes ByEveryCorner.
static void AddCornerBlocks(DisplayList& list, const KFbxMesh& mesh, const ElementReader<KFbxVector2>& uvReader,
                            const ElementReader<KFbxVector4>& normalReader, const ChainValues& values,
                            VectorPath path) {
    const int* corners = mesh.polygonVertices.data();
    const size_t total = mesh.polygonVertices.size();
    ChainFloats floats;
    IndexedEntries entries{};
    entries.points = mesh.GetControlPoints();
    for (size_t at = 0; at < total; at += kChainBlock) {
        entries.pointIndex = corners + at;
        if (values.texCoords) PlaceBlock(uvReader, corners, at, &entries.uvIndex, &entries.uvs);
        if (values.normals) PlaceBlock(normalReader, corners, at, &entries.normalIndex, &entries.normals);
        EncodeBlock(list, floats, entries, std::min(kChainBlock, total - at), values, path);
    }
}

// Any elements: every vertex's entries resolved by the look-up rules.
static void AddResolvedBlocks(DisplayList& list, const KFbxMesh& mesh, const ElementReader<KFbxVector2>& uvReader,
                              const ElementReader<KFbxVector4>& normalReader, const ChainValues& values,
                              VectorPath path) {
    const KFbxVector4* points = mesh.GetControlPoints();
    const int pointCount = points ? mesh.GetControlPointsCount() : 0;
    const long long cornerCount = (long long)mesh.polygonVertices.size();
    const int* corners = mesh.polygonVertices.data();
    ChainFloats floats;
    ResolvedEntries entries;
    size_t n = 0;
    int counter = 0;
    for (const KFbxMesh::Polygon& polygon : mesh.polygons) {
        const long long begin = std::max<long long>(polygon.start, 0);
        const long long end = std::min<long long>((long long)polygon.start + polygon.size, cornerCount);
        for (long long at = begin; at < end; ++at) {
            const int c = corners[at];
            if (c < 0 || c >= pointCount) continue;
            entries.points[n] = points + c;
            if (values.texCoords) entries.uvs[n] = EntryOf(uvReader, c, counter, &kZero2);
            if (values.normals) entries.normals[n] = EntryOf(normalReader, c, counter, &kZero4);
            ++counter;
            if (++n == kChainBlock) {
                EncodeBlock(list, floats, entries, n, values, path);
                n = 0;
            }
        }
    }
    if (n) EncodeBlock(list, floats, entries, n, values, path);
}

void AddMeshVertices(DisplayList& list, const KFbxMesh& mesh, const KFbxLayerElementUV* texCoords,
                     const KFbxLayerElementNormal* normals, float fitScale, const KFbxVector4& translation) {
    const VectorPath path = ActiveVectorPath();
    if (path == VectorPath::Scalar) {
        AddMeshVerticesScalar(list, mesh, texCoords, normals, fitScale, translation);
        return;
    }
    ElementReader<KFbxVector2> uvReader;
    ElementReader<KFbxVector4> normalReader;
    if (texCoords) uvReader = ReaderOf(*texCoords);
    if (normals) normalReader = ReaderOf(*normals);
    const ChainValues values{double(fitScale), translation, texCoords != nullptr, normals != nullptr};
    const int pointCount = mesh.GetControlPoints() ? mesh.GetControlPointsCount() : 0;
    const int* corners = mesh.polygonVertices.data();
    const size_t cornerCount = mesh.polygonVertices.size();
    if ((!texCoords || ByEveryControlPoint(uvReader, pointCount)) &&
        (!normals || ByEveryControlPoint(normalReader, pointCount))) {
        AddIndexedBlocks(list, mesh,
                         {nullptr, mesh.GetControlPoints(), nullptr, normalReader.direct, nullptr, uvReader.direct},
                         values, path);
    } else if (PolygonsFollowOneAnother(mesh) && AllWithin(corners, cornerCount, pointCount) &&
               (!texCoords || ByEveryCorner(uvReader, pointCount, cornerCount)) &&
               (!normals || ByEveryCorner(normalReader, pointCount, cornerCount))) {
        AddCornerBlocks(list, mesh, uvReader, normalReader, values, path);
    } else {
        AddResolvedBlocks(list, mesh, uvReader, normalReader, values, path);
    }
}
