// Cutting one polygon of a mesh read from a file into triangles.
#pragma once

#include <cstdint>
#include <vector>

#include "model_kit.h"

// Appends the triangles of one polygon of three or more corners to triangles,
// each as three positions within the polygon (0 to cornerCount - 1), so that
// the caller can lay out per-corner data for them too. Every triangle runs the
// way the polygon does, and there are always cornerCount - 2 of them, using
// every corner.
//
// corners are the polygon's control-point indices into points (pointCount of
// them). A triangle stays as it stands (0, 1, 2). A convex polygon becomes the
// fan (0, k, k + 1) from its first corner, and so does a degenerate one (zero
// area to within rounding, or a corner that is no control point, or a
// coordinate that is not finite). Convex means every turn goes left or
// straight on and the outline goes round once: a pentagram is not convex. A
// concave one is cut by ear clipping in the plane of its Newell normal into
// cornerCount - 2 triangles. Corners going straight on, and corners repeating
// a neighbour's position, are kept: in a convex polygon within the fan, in a
// concave one cut off as triangles of zero area. False, with nothing appended,
// when ear clipping cannot cut it (no set of triangles of its corners running
// its way covers it, as for a pentagram or a bowtie of unequal lobes), when
// it is concave and so large that cutting it would take more than about half
// a second (ear clipping's work grows with the square of the corners; ten
// thousand are cut), and for fewer than three corners.
//
// workLeft, when given, is a budget of ear clipping shared by many calls (all
// the polygons of a file): a call takes at most what is left of it, takes off
// what it used, and fails once nothing is left. A file of many large concave
// polygons, each within the bound above, would otherwise take hours.
//
// Safe to call from several threads at once; polygons of more than eight
// corners reuse a buffer of the calling thread.
bool TriangulatePolygon(const KFbxVector4* points, int pointCount, const int* corners, int cornerCount,
                        std::vector<int>* triangles, int64_t* workLeft = nullptr);
