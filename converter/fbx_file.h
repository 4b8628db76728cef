// The FBX file format: a file's records (binary) or elements (ASCII) and their
// properties, read into one small element tree. Nothing here knows what a
// node or a mesh is: model_kit_fbx.cpp turns the tree into the kit's scene.
//
// Every byte of a file is taken as hostile: every length, offset, count and
// array size is checked before it is used, a declared size larger than what
// the record, the file or the inflated data can hold is refused before
// anything is allocated, and nesting is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One value of an element.
struct FbxProperty {
    // The binary type code: 'Y', 'C', 'I', 'L', 'Z' (an integer), 'F', 'D' (a
    // real), 'S', 'R' (bytes), 'f', 'd' (real arrays), 'i', 'l', 'b' (integer
    // arrays; a 'c' array, which some writers use for bytes, reads as 'b').
    // ASCII values are given the code of what they hold: 'L' an
    // integer, 'D' any other number (infinities and NaNs included), 'S' a
    // quoted string, 'W' a bare word (Y, T, *, ...), 'l' or 'd' an array.
    char code = 0;
    int64_t integer = 0;          // Y, C, I, L, Z (C and Z as unsigned bytes)
    double real = 0.0;            // F, D (F widened exactly)
    std::string text;             // S, R, W: the bytes as stored (ASCII: unquoted, &quot; undone)
    std::vector<double> reals;    // f, d (f widened exactly)
    std::vector<int64_t> integers; // i, l, b (widened exactly)

    bool IsNumber() const;   // an integer or a real, not an array
    double AsReal() const;   // an integer or a real as a double; 0 for anything else
    int64_t AsInteger() const; // an integer, or a real truncated (saturating, NaN 0); 0 otherwise
};

// A record (binary) or an element (ASCII): `Name: properties { children }`.
//
// An ASCII element whose values are two or more numbers and nothing else
// (a 6.x comma list, over any number of lines) holds them as one array
// property, as a 7.x `*N { a: ... }` array does: 'l' when every number is an
// integer that fits 64 bits, 'd' otherwise. So a reader of arrays sees the
// same shape from every encoding. A 7.x array must hold exactly the N values
// it declares (a file that says otherwise is refused as damaged); an empty
// array, which shows no kind of value, is 'l'. Infinities and NaNs read in
// every spelling tools write (inf, nan, 1.#INF, -1.#IND, 1.#QNAN, 1.#SNAN,
// any case, digits after them), integers too long for int64 as reals, and
// reals beyond double's range as infinities or zero.
struct FbxElement {
    std::string name;
    std::vector<FbxProperty> properties;
    std::vector<FbxElement> children; // in file order

    // The first child of that name, or null.
    const FbxElement* Child(const char* childName) const;
};

// Binary: the top-level list ends at a null record (what follows, the
// footer, is not read) or at the end of the file. ASCII: the version is
// FBXHeaderExtension's FBXVersion, else that of a "; FBX 6.1.0 project file"
// comment before the first element; a file with neither is refused.
struct FbxDocument {
    uint32_t version = 0;   // 6100, 7400, 7500, ...
    bool binary = false;
    bool bigEndian = false; // binary only: byte 22 of the header was 1
    FbxElement root;        // unnamed; its children are the file's top-level records
};

// Deepest nesting of records or elements that a file may have.
constexpr int kFbxMaxNesting = 64;

// Reads a whole file (binary or ASCII, told apart by the binary magic) into
// doc. False with a reason in error (one line, no file name) when the file
// cannot be read, is damaged, or has a version before 6000; doc is then
// empty. A regular file is mapped while it is parsed, nothing of it kept.
bool ReadFbxFile(const std::string& path, FbxDocument* doc, std::string* error);
// The same over bytes in memory.
bool ParseFbx(const unsigned char* data, size_t size, FbxDocument* doc, std::string* error);

// The numbers an element holds as reals: its first property when that is an
// array, else its number properties in order (a single value, or a list of
// them). Empty when it holds none.
std::vector<double> ElementReals(const FbxElement& element);
// The same as integers (reals truncated toward zero, saturating; NaN 0).
std::vector<int64_t> ElementIntegers(const FbxElement& element);
