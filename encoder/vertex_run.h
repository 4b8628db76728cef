// Runs of vertices encoded at once: the texture-coordinate, normal and vertex
// commands of many vertices, giving the same words as DisplayList::AddTexCoord,
// AddNormal and AddVertex called vertex by vertex, with the conversions made
// eight or four vertices at a time (AVX2 or SSE2).
//
// For a fixed set of commands per vertex the command-word layout repeats, so
// the words of a whole block of vertices are laid out at once. A block holding
// a value that the vector conversion cannot give exactly (NaN, infinity, a
// product outside the 32-bit range), and every vertex near the list's
// capacity, goes through the scalar encoders, which stay the definition.
#pragma once

#include <cstddef>

#include "display_list.h"

enum class VectorPath {
    Scalar, // the per-vertex encoders alone
    Sse2,
    Avx2,
};

// The widest path that this build and processor can run (AVX2 is chosen at run
// time, by what the processor reports).
VectorPath BestVectorPath();
// The path in use: BestVectorPath() unless a test forced another.
VectorPath ActiveVectorPath();
// Makes the given path the one in use. False, changing nothing, when this build
// or processor cannot run it. Not thread-safe: call it between exports.
bool ForceVectorPath(VectorPath path);
const char* VectorPathName(VectorPath path);

// The values of count vertices, one array per component. u and v are the
// arguments of AddTexCoord (null without texture coordinates), nx, ny and nz
// those of AddNormal (null without normals); x, y and z are always given.
struct VertexRun {
    size_t count = 0;
    const float* u = nullptr;
    const float* v = nullptr;
    const float* nx = nullptr;
    const float* ny = nullptr;
    const float* nz = nullptr;
    const float* x = nullptr;
    const float* y = nullptr;
    const float* z = nullptr;
};

// For every vertex in order: AddTexCoord (with u), AddNormal (with nx), AddVertex;
// the list ends in the same state, words and overflow as after those calls.
void AddVertexRun(DisplayList& list, const VertexRun& run);
