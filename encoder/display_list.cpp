#include "display_list.h"

#include <cmath>
#include <cstdio>

DisplayList::DisplayList()
    : wordCount(0), slotCount(0), paramCount(0), texWidthCode(4), texHeightCode(4), overflowed(false) {}

void DisplayList::SetTextureSize(int32_t widthCode, int32_t heightCode) {
    texWidthCode = widthCode;
    texHeightCode = heightCode;
    wordCount = 0;
    slotCount = 0;
    paramCount = 0;
}

void DisplayList::ReserveHeader() {
    headerIndex = wordCount;
    ++wordCount;
}

void DisplayList::PutCommand(GxCommand code) { commandWord[slotCount++] = uint8_t(code); }

void DisplayList::PutParam(uint32_t word) { params[paramCount++] = word; }

void DisplayList::CloseIfFull() {
    if (slotCount == 4 || paramCount == 4) Flush();
}

void DisplayList::MakeRoom() {
    if (paramCount > 2) Flush();
}

void DisplayList::Flush() {
    while (slotCount < 4) commandWord[slotCount++] = uint8_t(GxCommand::Nop);

    // wordCount never exceeds the capacity, so the subtraction cannot wrap.
    if (kDisplayListCapacity - wordCount < 1 + paramCount) {
        // The word and its parameters are dropped whole, so the words kept
        // remain a valid command stream; the export refuses an overflowed list.
        if (!overflowed) std::printf("Display list overflow");
        overflowed = true;
    } else {
        words[wordCount++] = uint32_t(commandWord[0]) | uint32_t(commandWord[1]) << 8 |
                             uint32_t(commandWord[2]) << 16 | uint32_t(commandWord[3]) << 24;
        for (uint32_t i = 0; i < paramCount; ++i) words[wordCount++] = params[i];
    }
    slotCount = 0;
    paramCount = 0;
}

void DisplayList::FinishHeader() { words[headerIndex] = wordCount - headerIndex - 1; }

// The low 64 bits of the two's complement of the product truncated toward
// zero; 0 for NaN and infinities. Converting a double outside the int64 range
// is undefined, so larger products are first reduced modulo 2^64 (fmod is
// exact, and so is the shift into the signed range).
static uint64_t TruncatedBits(double product) {
    const double kTwo63 = 9223372036854775808.0;
    const double kTwo64 = 18446744073709551616.0;
    if (std::fabs(product) < kTwo63) return uint64_t(int64_t(product)); // NaN fails the test
    if (!std::isfinite(product)) return 0;
    double reduced = std::fmod(std::trunc(product), kTwo64);
    if (reduced >= kTwo63) reduced -= kTwo64;
    else if (reduced < -kTwo63) reduced += kTwo64;
    return uint64_t(int64_t(reduced));
}

// A float times 4096, 512 or 16 * W is exact in double, and cannot overflow.
static uint32_t Fixed(float value, double multiplier) {
    return uint32_t(TruncatedBits(double(value) * multiplier));
}

// One normal component in 1.9 fixed point, before masking.
static uint32_t NormalComponent(float c) {
    // The pre-scaled value is rounded to single precision before the clamp.
    if (c >= 1.0f || c <= -1.0f) c = c * 0.95f;
    if (double(c) > 0.998) return 511;
    return Fixed(c, 512.0);
}

void DisplayList::AddBegin() {
    PutCommand(GxCommand::BeginVertices);
    PutParam(0); // separate triangles
    CloseIfFull();
}

void DisplayList::AddScale(float x, float y, float z) {
    MakeRoom();
    PutCommand(GxCommand::MatrixScale);
    PutParam(Fixed(x, 4096.0));
    PutParam(Fixed(y, 4096.0));
    PutParam(Fixed(z, 4096.0));
    CloseIfFull();
}

void DisplayList::AddTexCoord(float u, float v) {
    const double width = double(8 << texWidthCode);
    const double height = double(8 << texHeightCode);
    // The one-texel offset is added after truncation.
    uint32_t s = 16u + Fixed(u, 16.0 * width);
    uint32_t t = Fixed(v, 16.0 * height);
    PutCommand(GxCommand::TexCoord);
    PutParam((t & 0xFFFF) << 16 | (s & 0xFFFF));
    CloseIfFull();
}

void DisplayList::AddNormal(float x, float y, float z) {
    // z is shifted unmasked: bits 30-31 repeat its sign.
    uint32_t word = (NormalComponent(x) & 0x3FF) | (NormalComponent(y) & 0x3FF) << 10 |
                    NormalComponent(z) << 20;
    PutCommand(GxCommand::Normal);
    PutParam(word);
    CloseIfFull();
}

void DisplayList::AddVertex(float x, float y, float z) {
    MakeRoom();
    PutCommand(GxCommand::Vertex16);
    PutParam((Fixed(y, 4096.0) & 0xFFFF) << 16 | (Fixed(x, 4096.0) & 0xFFFF));
    PutParam(Fixed(z, 4096.0) & 0xFFFF);
    CloseIfFull();
}

void DisplayList::AddEnd() {
    PutCommand(GxCommand::EndVertices);
    Flush();
}
