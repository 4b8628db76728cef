#include "vertex_run.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#if defined(__x86_64__) && defined(__SSE2__)
#define VEXALOOM_X86_VECTORS 1
#include <immintrin.h>
#endif

// --- path choice ---

VectorPath BestVectorPath() {
#if VEXALOOM_X86_VECTORS
    static const VectorPath best = [] {
        __builtin_cpu_init(); // in case this runs before the library's own initialisation
        return __builtin_cpu_supports("avx2") ? VectorPath::Avx2 : VectorPath::Sse2;
    }();
    return best;
#else
    return VectorPath::Scalar;
#endif
}

static VectorPath gForcedPath;
static bool gForced = false;

VectorPath ActiveVectorPath() { return gForced ? gForcedPath : BestVectorPath(); }

bool ForceVectorPath(VectorPath path) {
    if (int(path) > int(BestVectorPath())) return false;
    gForcedPath = path;
    gForced = true;
    return true;
}

const char* VectorPathName(VectorPath path) {
    switch (path) {
    case VectorPath::Scalar: return "scalar";
    case VectorPath::Sse2: return "SSE2";
    case VectorPath::Avx2: return "AVX2";
    }
    return "?";
}

// --- the words of a block ---

namespace {

constexpr size_t kBlock = 8; // vertices converted and laid out at once, on every vector path

// The parameter words of one block's vertices, one array per word.
struct BlockWords {
    uint32_t tex[kBlock];
    uint32_t normal[kBlock];
    uint32_t xy[kBlock];
    uint32_t z[kBlock];
};

// AddTexCoord's multipliers as floats: 16 texels times a power of two up to
// 1024, so every product with a float is exact unless it leaves the float range
// (which the conversion then refuses).
struct TexScale {
    float s, t;
};

// The command-word layouts that repeat from vertex to vertex, by the commands
// of a vertex and the packing state it starts from (slots taken, parameters
// pending). Each keeps the state it starts from across whole blocks.
enum class Layout {
    VertexPairs,        // vertex alone from (0, 0): 23 23 with two vertices, every second vertex
    OneBeforeVertex,    // texture coordinate or normal, from (1, 2): the pending vertex, then this one's word
    ThreeEmpty,         // texture coordinate, normal and vertex from (0, 0): 22 21 23 and four words
    ThreePendingVertex, // the same from (1, 2): the pending vertex, texture coordinate and normal
};

} // namespace

#if VEXALOOM_X86_VECTORS

// The conversions below give INT_MIN for NaN and any product outside the
// 32-bit range; only a product of exactly -2^31 gives it too, and it also goes
// to the scalar path, which gives the same words.

static inline __m128i FixedSse2(__m128 value, __m128 multiplier, __m128i& bad) {
    const __m128i fixed = _mm_cvttps_epi32(_mm_mul_ps(value, multiplier));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi32(fixed, _mm_set1_epi32(INT_MIN)));
    return fixed;
}

static inline __m128i NormalComponentSse2(__m128 c, __m128i& bad) {
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), c);
    const __m128 scaled = _mm_cmpge_ps(magnitude, _mm_set1_ps(1.0f)); // false for NaN
    c = _mm_or_ps(_mm_andnot_ps(scaled, c), _mm_and_ps(scaled, _mm_mul_ps(c, _mm_set1_ps(0.95f))));
    // double(c) > 0.998 holds exactly for the floats from 0.998f up.
    const __m128i clamped = _mm_castps_si128(_mm_cmpge_ps(c, _mm_set1_ps(0.998f)));
    __m128i n = _mm_cvttps_epi32(_mm_mul_ps(c, _mm_set1_ps(512.0f)));
    n = _mm_or_si128(_mm_andnot_si128(clamped, n), _mm_and_si128(clamped, _mm_set1_epi32(511)));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi32(n, _mm_set1_epi32(INT_MIN)));
    return n;
}

// The four parameter words of four vertices from index at.
struct WordsSse2 {
    __m128i tex, normal, xy, z;
};

static inline void EncodeQuarterSse2(const VertexRun& run, size_t at, TexScale scale, WordsSse2& w, __m128i& bad) {
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    if (run.u) {
        const __m128i s = _mm_add_epi32(FixedSse2(_mm_loadu_ps(run.u + at), _mm_set1_ps(scale.s), bad),
                                        _mm_set1_epi32(16));
        const __m128i t = FixedSse2(_mm_loadu_ps(run.v + at), _mm_set1_ps(scale.t), bad);
        w.tex = _mm_or_si128(_mm_slli_epi32(t, 16), _mm_and_si128(s, low16));
    }
    if (run.nx) {
        const __m128i mask10 = _mm_set1_epi32(0x3FF);
        const __m128i x = NormalComponentSse2(_mm_loadu_ps(run.nx + at), bad);
        const __m128i y = NormalComponentSse2(_mm_loadu_ps(run.ny + at), bad);
        const __m128i z = NormalComponentSse2(_mm_loadu_ps(run.nz + at), bad);
        w.normal = _mm_or_si128(_mm_or_si128(_mm_and_si128(x, mask10), _mm_slli_epi32(_mm_and_si128(y, mask10), 10)),
                                _mm_slli_epi32(z, 20));
    }
    const __m128 unit = _mm_set1_ps(4096.0f);
    const __m128i x = FixedSse2(_mm_loadu_ps(run.x + at), unit, bad);
    const __m128i y = FixedSse2(_mm_loadu_ps(run.y + at), unit, bad);
    const __m128i z = FixedSse2(_mm_loadu_ps(run.z + at), unit, bad);
    w.xy = _mm_or_si128(_mm_slli_epi32(y, 16), _mm_and_si128(x, low16));
    w.z = _mm_and_si128(z, low16);
}

static inline void StoreQuarterSse2(const WordsSse2& w, BlockWords& out, size_t slot) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.tex + slot), w.tex);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.normal + slot), w.normal);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.xy + slot), w.xy);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.z + slot), w.z);
}

static bool EncodeBlockSse2(const VertexRun& run, size_t at, TexScale scale, BlockWords& out) {
    __m128i bad = _mm_setzero_si128();
    WordsSse2 low{}, high{};
    EncodeQuarterSse2(run, at, scale, low, bad);
    EncodeQuarterSse2(run, at + 4, scale, high, bad);
    StoreQuarterSse2(low, out, 0);
    StoreQuarterSse2(high, out, 4);
    return _mm_movemask_epi8(bad) == 0;
}

// Four vertices' 22 21 23 command words and their four parameter words each,
// at out: (t, n, xy, z) of each vertex transposed into one 16-byte record.
static inline void StoreThreeSse2(uint32_t* out, const WordsSse2& w, uint32_t command) {
    const __m128i tn01 = _mm_unpacklo_epi32(w.tex, w.normal), tn23 = _mm_unpackhi_epi32(w.tex, w.normal);
    const __m128i xz01 = _mm_unpacklo_epi32(w.xy, w.z), xz23 = _mm_unpackhi_epi32(w.xy, w.z);
    out[0] = command;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1), _mm_unpacklo_epi64(tn01, xz01));
    out[5] = command;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi64(tn01, xz01));
    out[10] = command;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 11), _mm_unpacklo_epi64(tn23, xz23));
    out[15] = command;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(tn23, xz23));
}

// Up to blocks whole blocks of the layout ThreeEmpty at out; stops before the
// first block the conversion refuses. Returns the blocks written.
static size_t AddThreeEmptySse2(uint32_t* out, const VertexRun& run, size_t at, size_t blocks, TexScale scale,
                                uint32_t command) {
    size_t done = 0;
    for (; done < blocks; ++done, at += kBlock, out += 5 * kBlock) {
        __m128i bad = _mm_setzero_si128();
        WordsSse2 low, high;
        EncodeQuarterSse2(run, at, scale, low, bad);
        EncodeQuarterSse2(run, at + 4, scale, high, bad);
        if (_mm_movemask_epi8(bad) != 0) break;
        StoreThreeSse2(out, low, command);
        StoreThreeSse2(out + 20, high, command);
    }
    return done;
}

#define VEXALOOM_AVX2 __attribute__((target("avx2")))

// bad keeps the lowest conversion of each lane.
VEXALOOM_AVX2 static inline __m256i FixedAvx2(__m256 value, __m256 multiplier, __m256i& bad) {
    const __m256i fixed = _mm256_cvttps_epi32(_mm256_mul_ps(value, multiplier));
    bad = _mm256_min_epi32(bad, fixed);
    return fixed;
}

VEXALOOM_AVX2 static inline __m256i NormalComponentAvx2(__m256 c, __m256i& bad) {
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), c);
    const __m256 scaled = _mm256_cmp_ps(magnitude, _mm256_set1_ps(1.0f), _CMP_GE_OQ); // false for NaN
    c = _mm256_blendv_ps(c, _mm256_mul_ps(c, _mm256_set1_ps(0.95f)), scaled);
    // double(c) > 0.998 holds exactly for the floats from 0.998f up.
    const __m256 clamped = _mm256_cmp_ps(c, _mm256_set1_ps(0.998f), _CMP_GE_OQ);
    __m256i n = _mm256_cvttps_epi32(_mm256_mul_ps(c, _mm256_set1_ps(512.0f)));
    n = _mm256_blendv_epi8(n, _mm256_set1_epi32(511), _mm256_castps_si256(clamped));
    bad = _mm256_min_epi32(bad, n);
    return n;
}

// The four parameter words of eight vertices from index at.
struct WordsAvx2 {
    __m256i tex, normal, xy, z;
};

// Returns the lanes that hold a refused conversion (all ones).
VEXALOOM_AVX2 static inline __m256i EncodeWordsAvx2(const VertexRun& run, size_t at, TexScale scale, WordsAvx2& w) {
    // The lowest conversion of each lane so far: INT_MIN only where one was refused.
    __m256i bad = _mm256_set1_epi32(INT_MAX);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    if (run.u) {
        const __m256i s = _mm256_add_epi32(FixedAvx2(_mm256_loadu_ps(run.u + at), _mm256_set1_ps(scale.s), bad),
                                           _mm256_set1_epi32(16));
        const __m256i t = FixedAvx2(_mm256_loadu_ps(run.v + at), _mm256_set1_ps(scale.t), bad);
        w.tex = _mm256_or_si256(_mm256_slli_epi32(t, 16), _mm256_and_si256(s, low16));
    }
    if (run.nx) {
        const __m256i mask10 = _mm256_set1_epi32(0x3FF);
        const __m256i x = NormalComponentAvx2(_mm256_loadu_ps(run.nx + at), bad);
        const __m256i y = NormalComponentAvx2(_mm256_loadu_ps(run.ny + at), bad);
        const __m256i z = NormalComponentAvx2(_mm256_loadu_ps(run.nz + at), bad);
        w.normal = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(x, mask10), _mm256_slli_epi32(_mm256_and_si256(y, mask10), 10)),
            _mm256_slli_epi32(z, 20));
    }
    const __m256 unit = _mm256_set1_ps(4096.0f);
    const __m256i x = FixedAvx2(_mm256_loadu_ps(run.x + at), unit, bad);
    const __m256i y = FixedAvx2(_mm256_loadu_ps(run.y + at), unit, bad);
    const __m256i z = FixedAvx2(_mm256_loadu_ps(run.z + at), unit, bad);
    w.xy = _mm256_or_si256(_mm256_slli_epi32(y, 16), _mm256_and_si256(x, low16));
    w.z = _mm256_and_si256(z, low16);
    return _mm256_cmpeq_epi32(bad, _mm256_set1_epi32(INT_MIN));
}

VEXALOOM_AVX2 static bool EncodeBlockAvx2(const VertexRun& run, size_t at, TexScale scale, BlockWords& out) {
    WordsAvx2 w{};
    const __m256i bad = EncodeWordsAvx2(run, at, scale, w);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.tex), w.tex);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.normal), w.normal);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.xy), w.xy);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.z), w.z);
    return _mm256_testz_si256(bad, bad) != 0;
}

// As AddThreeEmptySse2, eight vertices at a time: the 128-bit halves hold
// vertices 0-3 and 4-7.
VEXALOOM_AVX2 static size_t AddThreeEmptyAvx2(uint32_t* out, const VertexRun& run, size_t at, size_t blocks,
                                              TexScale scale, uint32_t command) {
    size_t done = 0;
    for (; done < blocks; ++done, at += kBlock, out += 5 * kBlock) {
        WordsAvx2 w;
        const __m256i bad = EncodeWordsAvx2(run, at, scale, w);
        if (!_mm256_testz_si256(bad, bad)) break;
        const __m256i tn01 = _mm256_unpacklo_epi32(w.tex, w.normal), tn23 = _mm256_unpackhi_epi32(w.tex, w.normal);
        const __m256i xz01 = _mm256_unpacklo_epi32(w.xy, w.z), xz23 = _mm256_unpackhi_epi32(w.xy, w.z);
        const __m256i r0 = _mm256_unpacklo_epi64(tn01, xz01), r1 = _mm256_unpackhi_epi64(tn01, xz01);
        const __m256i r2 = _mm256_unpacklo_epi64(tn23, xz23), r3 = _mm256_unpackhi_epi64(tn23, xz23);
        const __m256i* records[4] = {&r0, &r1, &r2, &r3};
        for (int k = 0; k < 4; ++k) {
            out[5 * k] = command;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 5 * k + 1), _mm256_castsi256_si128(*records[k]));
            out[5 * k + 20] = command;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 5 * k + 21), _mm256_extracti128_si256(*records[k], 1));
        }
    }
    return done;
}

#endif // VEXALOOM_X86_VECTORS

static bool EncodeBlock(VectorPath path, const VertexRun& run, size_t at, TexScale scale, BlockWords& out) {
#if VEXALOOM_X86_VECTORS
    if (path == VectorPath::Avx2) return EncodeBlockAvx2(run, at, scale, out);
    if (path == VectorPath::Sse2) return EncodeBlockSse2(run, at, scale, out);
#endif
    (void)path, (void)run, (void)at, (void)scale, (void)out;
    return false;
}

// --- laying out the words ---

static void AddOne(DisplayList& list, const VertexRun& run, size_t i) {
    if (run.u) list.AddTexCoord(run.u[i], run.v[i]);
    if (run.nx) list.AddNormal(run.nx[i], run.ny[i], run.nz[i]);
    list.AddVertex(run.x[i], run.y[i], run.z[i]);
}

// The layout that repeats from the list's present state, if any.
static bool LayoutOf(const DisplayList& list, const VertexRun& run, Layout* layout) {
    const bool empty = list.slotCount == 0 && list.paramCount == 0;
    const bool pendingVertex = list.slotCount == 1 && list.paramCount == 2;
    if (run.u && run.nx) {
        if (empty) *layout = Layout::ThreeEmpty;
        else if (pendingVertex) *layout = Layout::ThreePendingVertex;
        else return false;
    } else if (run.u || run.nx) {
        if (!pendingVertex) return false;
        *layout = Layout::OneBeforeVertex;
    } else {
        if (!empty) return false;
        *layout = Layout::VertexPairs;
    }
    return true;
}

static uint32_t WordsPerBlock(Layout layout) {
    switch (layout) {
    case Layout::VertexPairs: return 5 * kBlock / 2;
    case Layout::OneBeforeVertex: return 4 * kBlock;
    case Layout::ThreeEmpty:
    case Layout::ThreePendingVertex: return 5 * kBlock;
    }
    return 0;
}

constexpr uint32_t Code(GxCommand code, int slot) { return uint32_t(code) << (8 * slot); }

// Lays out whole blocks from vertex at on while they convert exactly and fit
// the list; leaves the list in the state the scalar encoders would. Returns the
// number of vertices added.
static size_t AddBlocks(DisplayList& list, const VertexRun& run, size_t at, Layout layout, VectorPath path,
                        TexScale scale) {
    using display_list_detail::LoadCommandWord;
    using display_list_detail::StoreCommandWord;
    const size_t first = at;
    const uint32_t blockWords = WordsPerBlock(layout);
    uint32_t count = list.wordCount;
    // The pending vertex of the layouts that carry one, and the code in slot 0.
    uint32_t pendingXY = list.params[0], pendingZ = list.params[1];
    uint32_t slot0 = LoadCommandWord(list.commandWord) & 0xFF;
    const uint32_t extraCode = run.u ? Code(GxCommand::TexCoord, 1) : Code(GxCommand::Normal, 1);
#if VEXALOOM_X86_VECTORS
    if (layout == Layout::ThreeEmpty) {
        // The export's layout with -n and -t: laid out in registers.
        const size_t blocks = std::min<size_t>((run.count - at) / kBlock, (kDisplayListCapacity - count) / blockWords);
        const uint32_t command =
            Code(GxCommand::TexCoord, 0) | Code(GxCommand::Normal, 1) | Code(GxCommand::Vertex16, 2);
        const size_t done = path == VectorPath::Avx2
                                ? AddThreeEmptyAvx2(list.words + count, run, at, blocks, scale, command)
                                : AddThreeEmptySse2(list.words + count, run, at, blocks, scale, command);
        list.wordCount = count + uint32_t(done) * blockWords;
        return done * kBlock;
    }
#endif
    BlockWords w;
    while (run.count - at >= kBlock && kDisplayListCapacity - count >= blockWords) {
        if (!EncodeBlock(path, run, at, scale, w)) break;
        uint32_t* out = list.words + count;
        switch (layout) {
        case Layout::VertexPairs:
            for (size_t k = 0; k < kBlock; k += 2, out += 5) {
                out[0] = Code(GxCommand::Vertex16, 0) | Code(GxCommand::Vertex16, 1);
                out[1] = w.xy[k];
                out[2] = w.z[k];
                out[3] = w.xy[k + 1];
                out[4] = w.z[k + 1];
            }
            break;
        case Layout::OneBeforeVertex: {
            const uint32_t* extra = run.u ? w.tex : w.normal;
            for (size_t k = 0; k < kBlock; ++k, out += 4) {
                out[0] = slot0 | extraCode;
                out[1] = pendingXY;
                out[2] = pendingZ;
                out[3] = extra[k];
                slot0 = uint32_t(GxCommand::Vertex16);
                pendingXY = w.xy[k];
                pendingZ = w.z[k];
            }
            break;
        }
        case Layout::ThreeEmpty:
            for (size_t k = 0; k < kBlock; ++k, out += 5) {
                out[0] = Code(GxCommand::TexCoord, 0) | Code(GxCommand::Normal, 1) | Code(GxCommand::Vertex16, 2);
                out[1] = w.tex[k];
                out[2] = w.normal[k];
                out[3] = w.xy[k];
                out[4] = w.z[k];
            }
            break;
        case Layout::ThreePendingVertex:
            for (size_t k = 0; k < kBlock; ++k, out += 5) {
                out[0] = slot0 | Code(GxCommand::TexCoord, 1) | Code(GxCommand::Normal, 2);
                out[1] = pendingXY;
                out[2] = pendingZ;
                out[3] = w.tex[k];
                out[4] = w.normal[k];
                slot0 = uint32_t(GxCommand::Vertex16);
                pendingXY = w.xy[k];
                pendingZ = w.z[k];
            }
            break;
        }
        count += blockWords;
        at += kBlock;
    }
    list.wordCount = count;
    if (layout == Layout::OneBeforeVertex || layout == Layout::ThreePendingVertex) {
        // Slot 0 holds the pending vertex; the other slots are written before
        // they are read.
        StoreCommandWord(list.commandWord, slot0);
        list.params[0] = pendingXY;
        list.params[1] = pendingZ;
    }
    return at - first;
}

void AddVertexRun(DisplayList& list, const VertexRun& run) {
    const VectorPath path = ActiveVectorPath();
    size_t at = 0;
    const bool codesInRange = list.texWidthCode >= 0 && list.texWidthCode <= 7 && list.texHeightCode >= 0 &&
                              list.texHeightCode <= 7;
    if (path != VectorPath::Scalar && (codesInRange || !run.u)) {
        const TexScale scale = codesInRange ? TexScale{float(16 * (8 << list.texWidthCode)),
                                                       float(16 * (8 << list.texHeightCode))}
                                            : TexScale{0.0f, 0.0f};
        while (run.count - at >= kBlock) {
            // The export's states reach a repeating layout within three vertices.
            Layout layout;
            bool repeating = LayoutOf(list, run, &layout);
            for (int leadIn = 0; !repeating && leadIn < 4 && at < run.count; ++leadIn) {
                AddOne(list, run, at++);
                repeating = LayoutOf(list, run, &layout);
            }
            if (!repeating || run.count - at < kBlock) break;
            at += AddBlocks(list, run, at, layout, path, scale);
            if (run.count - at < kBlock) break;
            if (kDisplayListCapacity - list.wordCount < WordsPerBlock(layout)) break; // near the capacity
            // A block the conversion refused.
            for (size_t end = at + kBlock; at < end; ++at) AddOne(list, run, at);
        }
    }
    for (; at < run.count; ++at) AddOne(list, run, at);
}
