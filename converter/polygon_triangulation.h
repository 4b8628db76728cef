// Cutting one polygon of a mesh read from a file into triangles.
#pragma once

#include <vector>

#include "model_kit.h"

// Appends the triangles of one polygon of three or more corners to triangles,
// each as three positions within the polygon (0 to cornerCount - 1), so that
// the caller can lay out per-corner data for them too.
//
// corners are the polygon's control-point indices into points (pointCount of
// them). A triangle stays as it stands (0, 1, 2). A convex polygon becomes the
// fan (0, k, k + 1) from its first corner, and so does a degenerate one (zero
// area, or a corner that is no control point, or a coordinate that is not
// finite). A concave one is cut by ear clipping in the plane of its Newell
// normal into cornerCount - 2 triangles. False, with nothing appended, when
// ear clipping cannot cut it.
bool TriangulatePolygon(const KFbxVector4* points, int pointCount, const int* corners, int cornerCount,
                        std::vector<int>* triangles);
