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

void display_list_detail::DropCommandWord(DisplayList& list) {
    // The word and its parameters are dropped whole, so the words kept remain a
    // valid command stream; the export refuses an overflowed list.
    if (!list.overflowed) std::printf("Display list overflow");
    list.overflowed = true;
}

void DisplayList::FinishHeader() { words[headerIndex] = wordCount - headerIndex - 1; }

// Converting a double outside the int64 range is undefined, so larger
// products are first reduced modulo 2^64 (fmod is exact, and so is the shift
// into the signed range).
uint64_t display_list_detail::TruncatedBitsOfHuge(double product) {
    const double kTwo63 = 9223372036854775808.0;
    const double kTwo64 = 18446744073709551616.0;
    if (std::fabs(product) < kTwo63) return uint64_t(int64_t(product)); // NaN fails the test
    if (!std::isfinite(product)) return 0;
    double reduced = std::fmod(std::trunc(product), kTwo64);
    if (reduced >= kTwo63) reduced -= kTwo64;
    else if (reduced < -kTwo63) reduced += kTwo64;
    return uint64_t(int64_t(reduced));
}

using display_list_detail::Fixed;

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

void DisplayList::AddEnd() {
    PutCommand(GxCommand::EndVertices);
    Flush();
}
