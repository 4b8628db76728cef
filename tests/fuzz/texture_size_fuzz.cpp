// Fuzz target: ParseTextureSize over arbitrary text, checked against the rule
// it implements: the C library's "%ix%i" scan, each side rounded up to a power
// of two on its 32-bit pattern, and the code j with 8 << j equal to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "converter.h"

static bool SideCode(int side, int32_t* code) {
    uint32_t v = uint32_t(side) - 1u;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v += 1u;
    for (int32_t j = 0; j < 8; ++j) {
        if (v == 8u << j) {
            *code = j;
            return true;
        }
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size); // stops at the first NUL below
    int width = 0, height = 0;
    int32_t expectedWidth = -1, expectedHeight = -1;
    bool expected = std::sscanf(text.c_str(), "%ix%i", &width, &height) == 2 &&
                    SideCode(width, &expectedWidth) && SideCode(height, &expectedHeight);

    int32_t widthCode = -1, heightCode = -1;
    bool parsed = ParseTextureSize(text.c_str(), &widthCode, &heightCode);
    if (parsed != expected) std::abort();
    if (parsed && (widthCode != expectedWidth || heightCode != expectedHeight)) std::abort();
    return 0;
}
