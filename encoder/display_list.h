// Display-list encoder: packs Nintendo DS geometry-engine commands and their
// fixed-point parameters into the packed command format that glCallList takes.
//
// A command word holds up to four one-byte command codes (slot 0 in bits 0-7);
// the parameter words of those commands follow it, in the order of the codes.
// The list's first word (reserved by ReserveHeader) counts the words after it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

enum class GxCommand : uint8_t {
    Nop = 0x00,            // fills the slots of a command word that no command took
    MatrixScale = 0x1B,    // 3 parameters: x, y, z scale factors (20.12)
    Normal = 0x21,         // 1 parameter: 10-bit x, y, z (1.9)
    TexCoord = 0x22,       // 1 parameter: s, t (12.4)
    Vertex16 = 0x23,       // 2 parameters: 16-bit x, y, z (4.12)
    BeginVertices = 0x40,  // 1 parameter: 0 selects separate triangles
    EndVertices = 0x41,    // no parameter
};

// Room for 4,194,304 words (16 MiB), the count word included.
constexpr uint32_t kDisplayListCapacity = 4194304;

// One mesh export's list. The record is one fixed block: it is never grown or
// reallocated, and construction leaves the word array uncleared (every word is
// written before it is read), so a fresh list costs nothing per export.
// At 16 MiB it does not fit a default 8 MiB thread stack: callers keep it on a
// large stack (see RunOnLargeStack) or on the heap.
struct DisplayList {
    uint32_t words[kDisplayListCapacity];
    uint32_t wordCount;     // words written, the reserved count word included
    uint32_t headerIndex;   // index of the word reserved for the leading count
    uint8_t commandWord[4]; // the command word being filled; element i is slot i
    uint32_t slotCount;     // slots of commandWord taken, 0 to 4
    uint32_t params[8];     // pending parameter words, in the order they were put
    uint32_t paramCount;    // number of pending parameter words
    int32_t texWidthCode;   // texture is 8 << code texels wide (0 to 7)
    int32_t texHeightCode;  // texture is 8 << code texels high (0 to 7)
    bool overflowed;        // a Flush did not fit; the list lost that command word

    // User-provided so that even `new DisplayList()` leaves the words uncleared.
    DisplayList();

    // Sets both texture codes and empties the list (headerIndex keeps its value).
    void SetTextureSize(int32_t widthCode, int32_t heightCode);
    // Reserves the next word for the leading count.
    void ReserveHeader();

    // The four packing operations every encoder below is built from.
    void PutCommand(GxCommand code);
    void PutParam(uint32_t word);
    // Flushes when slotCount == 4 or paramCount == 4 (equality, not >=).
    void CloseIfFull();
    // Flushes when more than two parameters are pending.
    void MakeRoom();
    // Closes the command word: pads it with Nops and appends it with its
    // parameters. A word that does not fit prints "Display list overflow" (once
    // per list), is dropped whole and marks the list as overflowed.
    void Flush();
    // Stores in the reserved word the number of words written after it.
    void FinishHeader();

    // The encoders.
    void AddBegin();
    void AddScale(float x, float y, float z);
    void AddTexCoord(float u, float v);
    void AddNormal(float x, float y, float z);
    void AddVertex(float x, float y, float z);
    // Appends EndVertices and closes the last command word.
    void AddEnd();

    // The file image: the count word at headerIndex and the words after it.
    const uint32_t* Image() const { return words + headerIndex; }
    size_t ImageWordCount() const { return size_t(wordCount) - headerIndex; }
    bool Overflowed() const { return overflowed; }
};

// The operations an export calls for every vertex are defined here so that they
// inline into its loop. Each one reads the packing counters once into locals
// and stores them once: the stores into commandWord and params may alias the
// counters, so the compiler would otherwise reload them after every store.

namespace display_list_detail {

// The low 64 bits of the two's complement of the product truncated toward
// zero; 0 for NaN and infinities. Meant for magnitudes of 2^63 and more, but
// right for any product (display_list.cpp).
uint64_t TruncatedBitsOfHuge(double product);
// Prints the overflow message once and marks the list (display_list.cpp).
void DropCommandWord(DisplayList& list);

// The low 32 bits of the product truncated toward zero, as if it were
// converted to an unbounded integer; 0 for NaN and infinities.
inline uint32_t FixedBits(double product) {
#if defined(__SSE2__) && defined(__x86_64__)
    // The processor's conversion gives INT64_MIN for NaN and out-of-range
    // values (no undefined behaviour): one conversion and one test in place of
    // a range check before it. Only -2^63 itself also gives INT64_MIN, and the
    // slow path converts it to the same bits.
    const int64_t truncated = _mm_cvttsd_si64(_mm_set_sd(product));
    if (truncated != INT64_MIN) return uint32_t(uint64_t(truncated));
#else
    // NaN fails the test.
    if (product > -9223372036854775808.0 && product < 9223372036854775808.0) {
        return uint32_t(uint64_t(int64_t(product)));
    }
#endif
    return uint32_t(TruncatedBitsOfHuge(product));
}

// A float times 4096, 512 or 16 * W is exact in double, and cannot overflow.
inline uint32_t Fixed(float value, double multiplier) { return FixedBits(double(value) * multiplier); }

// One normal component in 1.9 fixed point, before masking.
inline uint32_t NormalComponent(float c) {
    // The pre-scaled value is rounded to single precision before the clamp.
    if (std::fabs(c) >= 1.0f) c = c * 0.95f; // NaN fails the test
    if (double(c) > 0.998) return 511;
    return Fixed(c, 512.0);
}

// The command word's four slots read and written as one 32-bit value whose
// bits 0-7 are slot 0. A 32-bit load of bytes stored one at a time just before
// cannot be forwarded from the stores and stalls, so every access is 32-bit.
inline uint32_t LoadCommandWord(const uint8_t (&slots)[4]) {
    uint32_t word;
    std::memcpy(&word, slots, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    return word;
}
inline void StoreCommandWord(uint8_t (&slots)[4], uint32_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    std::memcpy(slots, &word, 4);
}
// Puts code into the given slot (0 to 3) of the command word.
inline void PutSlot(uint8_t (&slots)[4], uint32_t slot, GxCommand code) {
    const uint32_t shift = 8 * slot;
    StoreCommandWord(slots, (LoadCommandWord(slots) & ~(0xFFu << shift)) | uint32_t(code) << shift);
}

} // namespace display_list_detail

inline void DisplayList::PutCommand(GxCommand code) { display_list_detail::PutSlot(commandWord, slotCount++, code); }

inline void DisplayList::PutParam(uint32_t word) { params[paramCount++] = word; }

inline void DisplayList::CloseIfFull() {
    if (slotCount == 4 || paramCount == 4) Flush();
}

inline void DisplayList::MakeRoom() {
    if (paramCount > 2) Flush();
}

inline void DisplayList::Flush() {
    const uint32_t slots = slotCount;
    const uint32_t pending = paramCount;
    const uint32_t count = wordCount;
    // The slots not taken become Nops (code 0).
    const uint32_t command =
        display_list_detail::LoadCommandWord(commandWord) & uint32_t((uint64_t(1) << (8 * slots)) - 1);
    display_list_detail::StoreCommandWord(commandWord, command);
    slotCount = 0;
    paramCount = 0;
    // wordCount never exceeds the capacity, so the subtraction cannot wrap.
    const uint32_t room = kDisplayListCapacity - count;
    if (room < 1 + pending) {
        display_list_detail::DropCommandWord(*this);
        return;
    }
    uint32_t* out = words + count;
    out[0] = command;
    // Where there is room, all eight parameter slots are copied in one fixed
    // block (cheaper than a loop of unknown length); the words past the ones
    // counted are not part of the list and are overwritten by the next word.
    if (room > 8) std::memcpy(out + 1, params, sizeof params);
    else for (uint32_t i = 0; i < pending; ++i) out[1 + i] = params[i];
    wordCount = count + 1 + pending;
}

inline void DisplayList::AddTexCoord(float u, float v) {
    using display_list_detail::Fixed;
    const double width = double(8 << texWidthCode);
    const double height = double(8 << texHeightCode);
    // The one-texel offset is added after truncation.
    const uint32_t s = 16u + Fixed(u, 16.0 * width);
    const uint32_t t = Fixed(v, 16.0 * height);
    const uint32_t slots = slotCount, pending = paramCount;
    display_list_detail::PutSlot(commandWord, slots, GxCommand::TexCoord);
    params[pending] = (t & 0xFFFF) << 16 | (s & 0xFFFF);
    slotCount = slots + 1;
    paramCount = pending + 1;
    if (slots + 1 == 4 || pending + 1 == 4) Flush();
}

inline void DisplayList::AddNormal(float x, float y, float z) {
    using display_list_detail::NormalComponent;
    // z is shifted unmasked: bits 30-31 repeat its sign.
    const uint32_t word = (NormalComponent(x) & 0x3FF) | (NormalComponent(y) & 0x3FF) << 10 |
                          NormalComponent(z) << 20;
    const uint32_t slots = slotCount, pending = paramCount;
    display_list_detail::PutSlot(commandWord, slots, GxCommand::Normal);
    params[pending] = word;
    slotCount = slots + 1;
    paramCount = pending + 1;
    if (slots + 1 == 4 || pending + 1 == 4) Flush();
}

inline void DisplayList::AddVertex(float x, float y, float z) {
    using display_list_detail::Fixed;
    const uint32_t xy = (Fixed(y, 4096.0) & 0xFFFF) << 16 | (Fixed(x, 4096.0) & 0xFFFF);
    const uint32_t zWord = Fixed(z, 4096.0) & 0xFFFF;
    MakeRoom();
    const uint32_t slots = slotCount, pending = paramCount;
    display_list_detail::PutSlot(commandWord, slots, GxCommand::Vertex16);
    params[pending] = xy;
    params[pending + 1] = zWord;
    slotCount = slots + 1;
    paramCount = pending + 2;
    if (slots + 1 == 4 || pending + 2 == 4) Flush();
}
