// Display-list encoder: packs Nintendo DS geometry-engine commands and their
// fixed-point parameters into the packed command format that glCallList takes.
//
// A command word holds up to four one-byte command codes (slot 0 in bits 0-7);
// the parameter words of those commands follow it, in the order of the codes.
// The list's first word (reserved by ReserveHeader) counts the words after it.
#pragma once

#include <cstddef>
#include <cstdint>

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
