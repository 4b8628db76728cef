/*
 * Checks the display-list encoder against expected words written out as literals, from single
 * fixed-point fields up to a completely full list. The encoder and packing tests walk tables of
 * case rows: ParamsOf isolates the parameters of one command, while ImageAfter and
 * ExportOrderImage return a whole image, so the grouping into command words is compared too. All
 * three follow the order the list needs: texture size if any, ReserveHeader, commands,
 * FinishHeader. The capacity tests drive a list directly, filling it with one-word commands up to
 * the last few words and then checking what fits, what is dropped and what is printed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Words = std::vector<uint32_t>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The image of a fresh list after ReserveHeader, the given commands and
// FinishHeader.
Words ImageAfter(const std::function<void(DisplayList&)>& add) {
    // Nothing here closes the last command word: commands still pending when add returns are
    // missing from the image, so a sequence has to end in a flush of its own or in AddEnd.
    auto list = NewList();
    list->ReserveHeader();
    add(*list);
    // The count is taken from wordCount at this moment, so it has to follow the last flush.
    list->FinishHeader();
    return ImageOf(*list);
}

// The parameter words of one command, closed by AddEnd on a fresh list whose
// texture is 8 << widthCode by 8 << heightCode texels. Also checks that the
// command word holds the command and EndVertices.
Words ParamsOf(GxCommand code, const std::function<void(DisplayList&)>& add, int32_t widthCode = 4,
               int32_t heightCode = 4) {
    auto list = NewList();
    // Has to come before ReserveHeader: setting the size resets wordCount to 0, which would give
    // the reserved word away to the first command word.
    list->SetTextureSize(widthCode, heightCode);
    list->ReserveHeader();
    add(*list);
    // EndVertices has no parameter and the tested commands leave at most three pending, so it
    // joins them in slot 1 and its flush closes both in a single command word.
    list->AddEnd();
    list->FinishHeader();
    Words image = ImageOf(*list);
    EXPECT_GE(image.size(), 2u);
    // EXPECT_GE does not stop the function, so a short image has to leave here before image[1] and
    // begin() + 2 are used.
    if (image.size() < 2) return {};
    EXPECT_EQ(image[0], image.size() - 1);
    // The command sits in slot 0 and EndVertices (0x41) in slot 1. Slots 2 and 3 must be 0, which
    // also checks the Nop padding: a vertex gives 0x00004123.
    EXPECT_EQ(image[1], uint32_t(code) | 0x41u << 8);
    return Words(image.begin() + 2, image.end());
}

// The expected word holds x in bits 0-9, y in bits 10-19 and z from bit 20 upward.
struct NormalCase {
    float x, y, z;
    uint32_t word;
};

TEST(DisplayListEncoders, NormalWords) {
    const float nearest998 = 0.998f; // 0.99800002574920654296875, above the double 0.998
    // Third row traced: 0.5 * 512 = 256 = 0x100; -256 masked to ten bits is 0x300, shifted by 10
    // it is 0xC0000; 0.7071 * 512 truncates to 362 = 0x16A, shifted by 20 it is 0x16A00000.
    // Together they give 0x16AC0100. A component of magnitude below 1 is not pre-scaled, so -0.999
    // gives -511 (0x201), while 0.999 is clamped to 511.
    const NormalCase cases[] = {
        {0, 0, 1, 0x1E600000},
        {0, 0, -1, 0xE1A00000}, // z unmasked: bits 30-31 repeat its sign
        {0.5f, -0.5f, 0.7071f, 0x16AC0100},
        {1, 0, 0, 0x000001E6},  // pre-scaled by 0.95f: 486
        {-1, 0, 0, 0x0000021A}, // -486
        {1, 1, 1, 0x1E6799E6},
        {-1, -1, -1, 0xE1A86A1A},
        {0.999f, 0, 0, 0x000001FF},
        {0.997f, 0, 0, 0x000001FE},
        {-0.999f, 0, 0, 0x00000201},
        {0, 0, 0.999f, 0x1FF00000},
        {0, 0, -0.999f, 0xE0100000},
        // The clamp compares against the double 0.998.
        {nearest998, 0, 0, 0x000001FF},
        {std::nextafter(nearest998, 0.0f), 0, 0, 0x000001FE},
        // The pre-scaled value is rounded to single precision before the
        // product: unrounded, these would give 487 and -493.
        {1.0032894611358642578125f, 0, 0, 0x000001E8},
        {-1.015625f, 0, 0, 0x00000212},
        // The factor is the single-precision 0.95: the double 0.95, even with
        // the product rounded to single, would give 498.
        {1.02384865283966064453125f, 0, 0, 0x000001F1},
        // From 1.0 upward the pre-scaled value reaches the clamp again.
        {1.0505263805389404296875f, 0, 0, 0x000001FF},
        {std::nextafter(1.0505263805389404296875f, 0.0f), 0, 0, 0x000001FE},
        // No clamp below: -512, then the field wraps.
        {-1.0526316165924072265625f, 0, 0, 0x00000200},
        {std::nextafter(-1.0546875f, 0.0f), 0, 0, 0x00000200},
        {-1.0546875f, 0, 0, 0x000001FF},
        {0, -1.0546875f, 0, 0x0007FC00},
        {0, 0, -1.0546875f, 0xDFF00000},
    };
    for (const NormalCase& c : cases) {
        // The expectations inside ParamsOf carry no inputs of their own; the trace names the
        // failing row for them as well.
        SCOPED_TRACE(testing::Message() << "normal " << c.x << ", " << c.y << ", " << c.z);
        // Comparing the whole vector also checks that the command put exactly one parameter word.
        EXPECT_EQ(ParamsOf(GxCommand::Normal, [&](DisplayList& l) { l.AddNormal(c.x, c.y, c.z); }),
                  Words{c.word});
    }
}

// A NaN or infinite product truncates to 0; +infinity is above 0.998 and
// clamps. A finite product past 2^31 keeps the low bits of its truncation.
TEST(DisplayListEncoders, NormalNonFiniteAndHuge) {
    // 1e30 is still above 0.998 after the pre-scaling, so all three fields become 511. -1e30 has
    // no clamp, and its product is a multiple of 2^64, which leaves 0. For -2188800256 the
    // remainder by 1024 is -256: 0x300 in the ten bits of x, but 0xF00 in the twelve bits that z
    // keeps.
    const NormalCase cases[] = {
        {kNaN, 0, 0, 0x00000000},
        {0, 0, kNaN, 0x00000000},
        {kInf, 0, 0, 0x000001FF},
        {0, kInf, 0, 0x0007FC00},
        {0, 0, kInf, 0x1FF00000},
        {-kInf, 0, 0, 0x00000000},
        {0, 0, -kInf, 0x00000000},
        {1e30f, 1e30f, 1e30f, 0x1FF7FDFF},
        {-1e30f, 0, -1e30f, 0x00000000},
        // Pre-scaled to -4275000.5, times 512 = -2188800256.
        {-4500000.5f, 0, 0, 0x00000300},
        {0, 0, -4500000.5f, 0xF0000000},
    };
    for (const NormalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "normal " << c.x << ", " << c.y << ", " << c.z);
        EXPECT_EQ(ParamsOf(GxCommand::Normal, [&](DisplayList& l) { l.AddNormal(c.x, c.y, c.z); }),
                  Words{c.word});
    }
}

// xy holds y in the high half and x in the low half; z16 holds z with its high half zero.
struct VertexCase {
    float x, y, z;
    uint32_t xy, z16;
};

TEST(DisplayListEncoders, VertexWords) {
    // First row traced: 1.5 * 4096 = 6144 = 0x1800, -0.25 * 4096 = -1024 = 0xFC00 and 7 * 4096 =
    // 0x7000. Coordinates are not clamped: -8.000244140625 gives -32769, whose low 16 bits are
    // 0x7FFF, a positive value.
    const VertexCase cases[] = {
        {1.5f, -0.25f, 7.0f, 0xFC001800, 0x00007000},
        {8.0f, 0, -8.0f, 0x00008000, 0x00008000}, // 8.0 wraps onto -8.0
        {0, 8.0f, 0, 0x80000000, 0x00000000},
        {-1.0f / 4096, 0, -1.0f / 4096, 0x0000FFFF, 0x0000FFFF},
        {0.5f, -1.0f / 4096, 0, 0xFFFF0800, 0x00000000},
        {-0.0001f, -0.0001f, -0.0001f, 0x00000000, 0x00000000}, // truncation toward zero
        {-8.0001f, 0, 0, 0x00008000, 0x00000000},
        {-8.000244140625f, 0, 0, 0x00007FFF, 0x00000000},
        // Products of 2^31 + 256 and its negative: the low 16 bits remain.
        {524288.0625f, -524288.0625f, 0, 0xFF000100, 0x00000000},
        {1e30f, -1e30f, 1e30f, 0x00000000, 0x00000000},
        {kNaN, kInf, -kInf, 0x00000000, 0x00000000},
    };
    for (const VertexCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "vertex " << c.x << ", " << c.y << ", " << c.z);
        EXPECT_EQ(ParamsOf(GxCommand::Vertex16, [&](DisplayList& l) { l.AddVertex(c.x, c.y, c.z); }),
                  (Words{c.xy, c.z16}));
    }
}

// The expected word holds t in the high half and s in the low half, each cut to 16 bits.
struct TexCoordCase {
    float u, v;
    int32_t widthCode, heightCode;
    uint32_t word;
};

TEST(DisplayListEncoders, TexCoordWords) {
    // First row traced at 128 by 128 texels: s = 0.5 * 16 * 128 + 16 = 1040 = 0x410 and t = 0.25 *
    // 16 * 128 = 512 = 0x200. Since the 16 is added after the conversion, NaN and infinities still
    // give s = 16.
    const TexCoordCase cases[] = {
        {0.5f, 0.25f, 4, 4, 0x02000410}, // s 1040, t 512
        {0, 0, 4, 4, 0x00000010},        // s carries one texel, t none
        {1, 1, 4, 4, 0x08000810},
        {0, 0, 0, 7, 0x00000010},
        {1, 1, 0, 7, 0x40000090},   // 8 x 1024: s 144, t 16384
        {-0.01f, 0, 0, 0, 0x0000000F}, // -1.28 truncates to -1 before 16 is added
        {2.0f, 0, 7, 7, 0x00008010},   // s 32784 wraps
        {kNaN, kNaN, 4, 4, 0x00000010},
        {kInf, -kInf, 4, 4, 0x00000010},
        {-kInf, kInf, 4, 4, 0x00000010},
        // Products of 2^31 + 256.
        {131072.015625f, 131072.015625f, 7, 7, 0x01000110},
        {1e30f, -1e30f, 7, 7, 0x00000010},
    };
    for (const TexCoordCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "texcoord " << c.u << ", " << c.v << " codes " << c.widthCode
                                        << ", " << c.heightCode);
        EXPECT_EQ(ParamsOf(GxCommand::TexCoord, [&](DisplayList& l) { l.AddTexCoord(c.u, c.v); },
                           c.widthCode, c.heightCode),
                  Words{c.word});
    }
}

struct ScaleCase {
    float factor;
    uint32_t word;
};

TEST(DisplayListEncoders, ScaleWords) {
    // Scale factors fill the whole word unmasked, so they wrap at 2^32 and not at 16 bits: 524288
    // * 4096 is 2^31, the same bits as -2^31. 1/3 gives 1365.33, truncated to 0x555.
    const ScaleCase cases[] = {
        {1.0f, 0x00001000},
        {0.5f, 0x00000800},
        {-0.5f, 0xFFFFF800},
        {1.0f / 3, 0x00000555},
        {1.0f / 5000, 0x00000000},
        {524288.0f, 0x80000000},
        {-524288.0f, 0x80000000},
        {-524288.0625f, 0x7FFFFF00}, // -(2^31 + 256)
        {1048576.125f, 0x00000200},  // 2^32 + 512
        {1e30f, 0x00000000},         // past 2^63
        {-1e30f, 0x00000000},
        {kNaN, 0x00000000},
        {kInf, 0x00000000},
        {-kInf, 0x00000000},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.factor);
        EXPECT_EQ(ParamsOf(GxCommand::MatrixScale,
                           [&](DisplayList& l) { l.AddScale(c.factor, c.factor, c.factor); }),
                  (Words{c.word, c.word, c.word}));
    }
    // The table uses one factor for all three axes and would not notice swapped ones; three
    // different factors pin the order x, y, z.
    EXPECT_EQ(ParamsOf(GxCommand::MatrixScale, [](DisplayList& l) { l.AddScale(1.0f, 0.5f, -0.5f); }),
              (Words{0x00001000, 0x00000800, 0xFFFFF800}));
}

// One triangle in the export's command order. Scale 2.0, closing factor 0.5.
struct TriangleCase {
    const char* name;
    bool scale, normals, texCoords;
    // At most 3, the number of rows in ExportOrderImage's tables.
    int vertexCount;
    Words image;
};

Words ExportOrderImage(const TriangleCase& c) {
    const float vertices[3][3] = {{1.5f, -0.25f, 7.0f}, {0, 0, 0}, {-1.0f / 4096, 0.5f, -8.0f}};
    const float normals[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 0, -1}};
    const float texCoords[3][2] = {{0.5f, 0.25f}, {0, 0}, {1, 1}};
    auto list = NewList();
    if (c.texCoords) list->SetTextureSize(4, 4);
    list->ReserveHeader();
    list->AddBegin();
    if (c.scale) list->AddScale(2.0f, 2.0f, 2.0f);
    for (int i = 0; i < c.vertexCount; ++i) {
        // Texture coordinate and normal go before the vertex because the geometry engine applies
        // the values in force when a vertex arrives.
        if (c.texCoords) list->AddTexCoord(texCoords[i][0], texCoords[i][1]);
        if (c.normals) list->AddNormal(normals[i][0], normals[i][1], normals[i][2]);
        list->AddVertex(vertices[i][0], vertices[i][1], vertices[i][2]);
    }
    // Together with the opening 2.0 the factors multiply to 1.
    if (c.scale) list->AddScale(0.5f, 0.5f, 0.5f);
    list->AddEnd();
    list->FinishHeader();
    EXPECT_FALSE(list->Overflowed());
    return ImageOf(*list);
}

// Parameter words: scale 2.0 = 0x2000, 0.5 = 0x800; vertices FC001800 00007000,
// 0 0, 0800FFFF 00008000; normals 1E600000, 000001E6, E1A00000; texture
// coordinates 02000410, 00000010, 08000810.
TEST(DisplayListPacking, ExportOrderLists) {
    // First case traced: Begin and the scale make four parameters and close as 0x1B40; two
    // vertices make four and close as 0x2323. The third vertex leaves two pending, so the scale
    // joins it; five parameters do not equal four, the word stays open and EndVertices takes slot
    // 2: 0x00411B23. That is 5 + 5 + 6 = 16 words after the count.
    const TriangleCase cases[] = {
        {"scale", true, false, false, 3,
         {16,
          0x00001B40, 0x00000000, 0x00002000, 0x00002000, 0x00002000,
          0x00002323, 0xFC001800, 0x00007000, 0x00000000, 0x00000000,
          0x00411B23, 0x0800FFFF, 0x00008000, 0x00000800, 0x00000800, 0x00000800}},
        {"normalize", false, false, false, 3,
         {10,
          0x00002340, 0x00000000, 0xFC001800, 0x00007000,
          0x00002323, 0x00000000, 0x00000000, 0x0800FFFF, 0x00008000,
          0x00000041}},
        {"scale and normals", true, true, false, 3,
         {20,
          0x00001B40, 0x00000000, 0x00002000, 0x00002000, 0x00002000,
          0x00212321, 0x1E600000, 0xFC001800, 0x00007000, 0x000001E6,
          0x00002123, 0x00000000, 0x00000000, 0xE1A00000,
          0x00411B23, 0x0800FFFF, 0x00008000, 0x00000800, 0x00000800, 0x00000800}},
        {"normalize, normals and texture coordinates", false, true, true, 3,
         {17,
          0x00212240, 0x00000000, 0x02000410, 0x1E600000,
          0x00212223, 0xFC001800, 0x00007000, 0x00000010, 0x000001E6,
          0x00212223, 0x00000000, 0x00000000, 0x08000810, 0xE1A00000,
          0x00004123, 0x0800FFFF, 0x00008000}},
        {"scale, normals and texture coordinates", true, true, true, 3,
         {24,
          0x00001B40, 0x00000000, 0x00002000, 0x00002000, 0x00002000,
          0x00232122, 0x02000410, 0x1E600000, 0xFC001800, 0x00007000,
          0x00232122, 0x00000010, 0x000001E6, 0x00000000, 0x00000000,
          0x00232122, 0x08000810, 0xE1A00000, 0x0800FFFF, 0x00008000,
          0x0000411B, 0x00000800, 0x00000800, 0x00000800}},
        {"no vertex, scale", true, false, false, 0,
         {9,
          0x00001B40, 0x00000000, 0x00002000, 0x00002000, 0x00002000,
          0x0000411B, 0x00000800, 0x00000800, 0x00000800}},
        {"no vertex, normalize", false, false, false, 0, {2, 0x00004140, 0x00000000}},
    };
    for (const TriangleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExportOrderImage(c), c.image);
    }
}

struct SequenceCase {
    const char* name;
    std::function<void(DisplayList&)> add;
    Words image;
};

TEST(DisplayListPacking, Sequences) {
    // Flushing with nothing pending still appends a word, four Nops, so a needless flush shows up
    // in the image and in its count.
    const SequenceCase cases[] = {
        {"empty list", [](DisplayList&) {}, {0}},
        {"flush of an empty word", [](DisplayList& l) { l.Flush(); }, {1, 0x00000000}},
        {"begin and scale close at the fourth parameter",
         [](DisplayList& l) {
             // No AddEnd here: the words reach the image only because the fourth parameter closes
             // them.
             l.AddBegin();
             l.AddScale(1, 1, 1);
         },
         {5, 0x00001B40, 0x00000000, 0x00001000, 0x00001000, 0x00001000}},
        {"vertex closes three pending parameters first",
         [](DisplayList& l) {
             l.AddBegin();
             l.AddTexCoord(0.5f, 0.25f);
             l.AddNormal(0, 0, 1);
             l.AddVertex(1.5f, -0.25f, 7.0f);
             l.AddEnd();
         },
         {7, 0x00212240, 0x00000000, 0x02000410, 0x1E600000, 0x00004123, 0xFC001800, 0x00007000}},
        {"fitting scale 2.0 and one vertex",
         [](DisplayList& l) {
             l.AddBegin();
             l.AddScale(2, 2, 2);
             l.AddVertex(1.5f, -0.25f, 7.0f);
             l.AddScale(0.5f, 0.5f, 0.5f);
             l.AddEnd();
         },
         {11, 0x00001B40, 0x00000000, 0x00002000, 0x00002000, 0x00002000, 0x00411B23, 0xFC001800,
          0x00007000, 0x00000800, 0x00000800, 0x00000800}},
        {"four one-parameter commands close once",
         [](DisplayList& l) {
             // Four slots and four parameters fill up at the same time. A second flush would put
             // an extra zero word before the vertex.
             l.AddBegin();
             l.AddNormal(0, 0, 1);
             l.AddTexCoord(0, 0);
             l.AddNormal(1, 0, 0);
             l.AddVertex(0.5f, 0, 0);
             l.AddEnd();
         },
         {8, 0x21222140, 0x00000000, 0x1E600000, 0x00000010, 0x000001E6, 0x00004123, 0x00000800,
          0x00000000}},
        {"two pending and a vertex close at four",
         [](DisplayList& l) {
             // Two pending parameters are not more than two, so the vertex joins the word and
             // fills it to four; EndVertices is left with a word of its own.
             l.AddBegin();
             l.AddNormal(0, 0, 1);
             l.AddVertex(0.5f, 0, 0);
             l.AddEnd();
         },
         {6, 0x00232140, 0x00000000, 0x1E600000, 0x00000800, 0x00000000, 0x00000041}},
        {"three pending and a scale close first",
         [](DisplayList& l) {
             l.AddBegin();
             l.AddTexCoord(0.5f, 0.25f);
             l.AddNormal(0, 0, 1);
             l.AddScale(1, 1, 1);
             l.AddEnd();
         },
         {8, 0x00212240, 0x00000000, 0x02000410, 0x1E600000, 0x0000411B, 0x00001000, 0x00001000, 0x00001000}},
        {"one-parameter commands join three pending",
         [](DisplayList& l) {
             // One-parameter commands do not call MakeRoom, so with three pending they join as the
             // fourth instead of closing the word first, as a vertex or a scale would.
             l.AddBegin();
             l.AddNormal(0, 0, 1);
             l.AddNormal(0, 0, 1);
             l.AddTexCoord(0, 0);
             l.AddNormal(0, 0, 1);
             l.AddTexCoord(0, 0);
             l.AddNormal(0, 0, 1);
             l.AddBegin();
             l.AddEnd();
         },
         {11, 0x22212140, 0x00000000, 0x1E600000, 0x1E600000, 0x00000010, 0x40212221, 0x1E600000, 0x00000010,
          0x1E600000, 0x00000000, 0x00000041}},
        {"two pending and a scale stay open at five",
         [](DisplayList& l) {
             // The scale raises the count from two to five, skipping four. The word closes on
             // equality only, so it stays open and EndVertices takes the last slot; a test with >=
             // would move EndVertices to a word of its own.
             l.AddBegin();
             l.AddNormal(0, 0, 1);
             l.AddScale(1, 1, 1);
             l.AddEnd();
         },
         {6, 0x411B2140, 0x00000000, 0x1E600000, 0x00001000, 0x00001000, 0x00001000}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageAfter(c.add), c.image);
    }
}

// Fills the list with one-word command words until wordCount reaches count.
void FillTo(DisplayList& list, uint32_t count) {
    while (list.wordCount < count) list.AddEnd();
}

TEST(DisplayListCapacity, ExactlyFullIsSilent) {
    auto list = NewList();
    list->ReserveHeader();
    // With nothing pending each AddEnd appends exactly one word, so the fill stops on the
    // requested count and cannot jump over it.
    FillTo(*list, kDisplayListCapacity - 3);
    testing::internal::CaptureStdout();
    // The two parameters stay pending, so nothing is written until AddEnd flushes. The room is
    // then exactly the three words needed, and being no more than 8 it takes the counted copy; the
    // fixed block of eight would run past the array.
    list->AddVertex(0.5f, 0, 0);
    list->AddEnd(); // three words: exactly full
    // The overflow message goes through printf, so stdout's buffer is emptied before the captured
    // text is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(list->Overflowed());
    list->FinishHeader();
    // ASSERT ends the test on a wrong length, before the indexes below could reach words that were
    // never written.
    ASSERT_EQ(list->ImageWordCount(), size_t(kDisplayListCapacity));
    const uint32_t* image = list->Image();
    EXPECT_EQ(image[0], kDisplayListCapacity - 1);
    // The last filler word, checked to be untouched by the three words after it.
    EXPECT_EQ(image[kDisplayListCapacity - 4], 0x00000041u);
    EXPECT_EQ(image[kDisplayListCapacity - 3], 0x00004123u);
    EXPECT_EQ(image[kDisplayListCapacity - 2], 0x00000800u);
    EXPECT_EQ(image[kDisplayListCapacity - 1], 0x00000000u);
}

TEST(DisplayListCapacity, OneWordOverDropsTheWordAndReportsOnce) {
    auto list = NewList();
    list->ReserveHeader();
    FillTo(*list, kDisplayListCapacity - 2);
    testing::internal::CaptureStdout();
    list->AddVertex(0.5f, 0, 0);
    list->AddEnd(); // needs three words, two are left
    // The dropped word leaves wordCount alone, but slotCount and paramCount are cleared all the
    // same; otherwise the lost vertex would turn up again in the next command word.
    EXPECT_EQ(list->wordCount, kDisplayListCapacity - 2);
    EXPECT_EQ(list->slotCount, 0u);
    EXPECT_EQ(list->paramCount, 0u);
    list->AddBegin();
    // The flush happens inside AddScale, at the fourth parameter, so the AddEnd below starts with
    // nothing pending and needs a single word.
    list->AddScale(1, 1, 1); // five words: dropped too, no second message
    list->AddEnd();          // one word still fits
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Display list overflow");
    // The mark stays set although a later word fitted: the list has still lost commands.
    EXPECT_TRUE(list->Overflowed());
    EXPECT_EQ(list->wordCount, kDisplayListCapacity - 1);

    list->FinishHeader();
    ASSERT_EQ(list->ImageWordCount(), size_t(kDisplayListCapacity - 1));
    const uint32_t* image = list->Image();
    EXPECT_EQ(image[0], kDisplayListCapacity - 2);
    // The last filler word and the final AddEnd stand side by side, so nothing of the two dropped
    // words got into the image.
    EXPECT_EQ(image[kDisplayListCapacity - 3], 0x00000041u);
    EXPECT_EQ(image[kDisplayListCapacity - 2], 0x00000041u);
}

} // namespace
