// Cutting one polygon into triangles: the fan from its first corner where the
// polygon is convex or degenerate, ear clipping in its plane where it is not.
#include "polygon_triangulation.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

struct Point3 {
    double x, y, z;
};

struct Point2 {
    double x, y;
};

// Working space for one polygon: corner positions, in the polygon's space and
// in its plane, and the ring of corners not yet cut off.
struct Scratch {
    Point3* space;
    Point2* plane;
    int* prev;
    int* next;
};

}  // namespace

// std::fmax without its care for NaN, which the values here never are: it
// compiles to one instruction where fmax is a call.
static double Larger(double a, double b) { return a > b ? a : b; }

static double LargestMagnitude(double x, double y, double z) {
    return Larger(std::fabs(x), Larger(std::fabs(y), std::fabs(z)));
}

static void AppendFan(int cornerCount, std::vector<int>* triangles) {
    const size_t at = triangles->size();
    triangles->resize(at + 3 * size_t(cornerCount - 2));
    int* out = triangles->data() + at;
    for (int k = 1; k + 1 < cornerCount; ++k, out += 3) {
        out[0] = 0;
        out[1] = k;
        out[2] = k + 1;
    }
}

// Copies the corners' positions, relative to the first corner so that the
// cross products below lose little to cancellation. Positions of a size whose
// products would overflow or underflow are scaled by a power of two first
// (exact, but for coordinates too small beside the largest to matter). False
// when a corner is no control point or a coordinate is not finite.
static bool GatherCorners(const KFbxVector4* points, int pointCount, const int* corners, int cornerCount,
                          Point3* out) {
    double largest = 0.0;
    for (int i = 0; i < cornerCount; ++i) {
        int index = corners[i];
        if (index < 0 || index >= pointCount) return false;
        const double* c = points[index].mData;
        if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return false;
        out[i] = {c[0], c[1], c[2]};
        largest = Larger(largest, LargestMagnitude(c[0], c[1], c[2]));
    }
    if (largest > 0x1p200 || (largest > 0.0 && largest < 0x1p-200)) {
        const double scale = std::ldexp(1.0, -std::ilogb(largest));
        for (int i = 0; i < cornerCount; ++i) out[i] = {out[i].x * scale, out[i].y * scale, out[i].z * scale};
    }
    const Point3 origin = out[0];
    for (int i = 0; i < cornerCount; ++i) out[i] = {out[i].x - origin.x, out[i].y - origin.y, out[i].z - origin.z};
    return true;
}

// Newell's normal of corners given relative to the first corner: twice the
// polygon's area times its unit normal.
static Point3 NewellNormal(const Point3* d, int cornerCount) {
    Point3 n = {0.0, 0.0, 0.0};
    for (int i = 1; i + 1 < cornerCount; ++i) {
        const Point3 a = d[i], b = d[i + 1];
        n.x += a.y * b.z - a.z * b.y;
        n.y += a.z * b.x - a.x * b.z;
        n.z += a.x * b.y - a.y * b.x;
    }
    return n;
}

// Zero area: a normal no larger than the rounding its sums can make.
static bool IsDegenerate(Point3 normal, const Point3* d, int cornerCount) {
    double extent = 0.0;
    for (int i = 1; i < cornerCount; ++i)
        extent = Larger(extent, LargestMagnitude(d[i].x, d[i].y, d[i].z));
    const double size = LargestMagnitude(normal.x, normal.y, normal.z);
    return size <= 8.0 * cornerCount * DBL_EPSILON * extent * extent;
}

// Drops the normal's largest axis, mirrored where needed so that the polygon
// runs counter-clockwise (positive area) in the plane.
static void ProjectToPlane(const Point3* d, int cornerCount, Point3 normal, Point2* out) {
    const double ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
    bool mirror;
    if (az >= ax && az >= ay) {
        for (int i = 0; i < cornerCount; ++i) out[i] = {d[i].x, d[i].y};
        mirror = normal.z < 0.0;
    } else if (ax >= ay) {
        for (int i = 0; i < cornerCount; ++i) out[i] = {d[i].y, d[i].z};
        mirror = normal.x < 0.0;
    } else {
        for (int i = 0; i < cornerCount; ++i) out[i] = {d[i].z, d[i].x};
        mirror = normal.y < 0.0;
    }
    if (mirror)
        for (int i = 0; i < cornerCount; ++i) out[i] = {out[i].y, out[i].x};
}

// Twice the signed area of the triangle o, a, b: positive when it turns left.
static double Turn(Point2 o, Point2 a, Point2 b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

static int Sign(double v) { return (v > 0.0) - (v < 0.0); }

// Convex as a user means it: every turn goes left or straight on (never back),
// and the boundary goes round once, which a pentagram, turning left five times
// but going round twice, does not. Edges of zero length (repeated positions)
// are passed over. Going round once shows as the edges' x direction changing
// sign twice; going round k times changes it 2k times.
static bool IsConvex(const Point2* p, int cornerCount) {
    Point2 first = {0.0, 0.0}, last = {0.0, 0.0};
    bool haveEdge = false;
    int firstXSign = 0, lastXSign = 0, xSignChanges = 0;
    for (int i = 0; i < cornerCount; ++i) {
        const Point2 a = p[i], b = p[i + 1 < cornerCount ? i + 1 : 0];
        const Point2 e = {b.x - a.x, b.y - a.y};
        if (e.x == 0.0 && e.y == 0.0) continue;
        if (haveEdge) {
            const double turn = last.x * e.y - last.y * e.x;
            if (turn < 0.0 || (turn == 0.0 && last.x * e.x + last.y * e.y < 0.0)) return false;
        } else {
            first = e;
            haveEdge = true;
        }
        last = e;
        const int s = Sign(e.x);
        if (s != 0) {
            if (firstXSign == 0) firstXSign = s;
            if (lastXSign != 0 && s != lastXSign) ++xSignChanges;
            lastXSign = s;
        }
    }
    const double turn = last.x * first.y - last.y * first.x;
    if (turn < 0.0 || (turn == 0.0 && last.x * first.x + last.y * first.y < 0.0)) return false;
    if (lastXSign != firstXSign) ++xSignChanges;
    return xSignChanges <= 2;
}

// Corners ear clipping may look at for one polygon: half a second at most.
constexpr int64_t kEarClippingWork = int64_t(1) << 27;

static bool SamePosition(Point2 a, Point2 b) { return a.x == b.x && a.y == b.y; }

// The corner v, between a and b and turning left, is an ear when no corner
// that turns right or goes straight on lies inside or on the triangle a, v, b.
// Only such corners can lie inside an ear of a simple polygon. Corners at the
// triangle's own positions (a polygon touching itself) do not count. Each
// corner looked at is taken from work.
static bool IsEar(const Point2* p, const int* prev, const int* next, int a, int v, int b, int64_t* work) {
    const Point2 pa = p[a], pv = p[v], pb = p[b];
    for (int r = next[b]; r != a; r = next[r]) {
        --*work;
        const Point2 pr = p[r];
        if (Turn(p[prev[r]], pr, p[next[r]]) > 0.0) continue;
        if (SamePosition(pr, pa) || SamePosition(pr, pv) || SamePosition(pr, pb)) continue;
        if (Turn(pa, pv, pr) >= 0.0 && Turn(pv, pb, pr) >= 0.0 && Turn(pb, pa, pr) >= 0.0) return false;
    }
    return true;
}

// Ear clipping of a polygon running counter-clockwise in the plane. The search
// starts at the first corner and, after each cut, goes on at the corner after
// the ear. A corner going straight on (or back, or repeating a neighbour's
// position) is cut off at once as a triangle of zero area: that never changes
// the shape that remains. Every triangle turns left, so together they cover
// the polygon exactly. False when a whole round finds no ear.
//
// The work grows with the square of the corners (a cubic worst case), so it
// is bounded: a damaged file can hold one polygon of millions of corners. The
// bound passes concave polygons of ten thousand corners and more; one it
// stops is refused like one that cannot be cut.
static bool ClipEars(const Point2* p, int cornerCount, int* prev, int* next, int64_t& work,
                     std::vector<int>* triangles) {
    const size_t start = triangles->size();
    for (int i = 0; i < cornerCount; ++i) {
        prev[i] = i == 0 ? cornerCount - 1 : i - 1;
        next[i] = i + 1 == cornerCount ? 0 : i + 1;
    }
    int remaining = cornerCount, v = 0, triedSinceCut = 0;
    while (remaining > 3) {
        if (work < 0) {
            triangles->resize(start);
            return false;
        }
        const int a = prev[v], b = next[v];
        const double turn = Turn(p[a], p[v], p[b]);
        if (turn == 0.0 || (turn > 0.0 && IsEar(p, prev, next, a, v, b, &work))) {
            triangles->push_back(a);
            triangles->push_back(v);
            triangles->push_back(b);
            next[a] = b;
            prev[b] = a;
            --remaining;
            triedSinceCut = 0;
        } else if (++triedSinceCut == remaining) {
            triangles->resize(start);
            return false;
        }
        v = b;
    }
    const int a = prev[v], b = next[v];
    if (Turn(p[a], p[v], p[b]) < 0.0) {
        triangles->resize(start);
        return false;
    }
    triangles->push_back(a);
    triangles->push_back(v);
    triangles->push_back(b);
    return true;
}

static bool Triangulate(const KFbxVector4* points, int pointCount, const int* corners, int cornerCount,
                        Scratch s, std::vector<int>* triangles, int64_t* workLeft) {
    if (!GatherCorners(points, pointCount, corners, cornerCount, s.space)) {
        AppendFan(cornerCount, triangles);
        return true;
    }
    const Point3 normal = NewellNormal(s.space, cornerCount);
    if (IsDegenerate(normal, s.space, cornerCount)) {
        AppendFan(cornerCount, triangles);
        return true;
    }
    ProjectToPlane(s.space, cornerCount, normal, s.plane);
    if (IsConvex(s.plane, cornerCount)) {
        AppendFan(cornerCount, triangles);
        return true;
    }
    const int64_t budget = workLeft && *workLeft < kEarClippingWork ? *workLeft : kEarClippingWork;
    int64_t work = budget;
    const bool cut = budget > 0 && ClipEars(s.plane, cornerCount, s.prev, s.next, work, triangles);
    if (workLeft) *workLeft = work > 0 ? *workLeft - (budget - work) : *workLeft - budget;
    return cut;
}

bool TriangulatePolygon(const KFbxVector4* points, int pointCount, const int* corners, int cornerCount,
                        std::vector<int>* triangles, int64_t* workLeft) {
    if (cornerCount < 3) return false;
    if (cornerCount == 3) {
        AppendFan(3, triangles);
        return true;
    }
    // Quads and other small polygons, nearly all of a mesh, work on the stack;
    // larger ones reuse the thread's buffers, grown to the largest polygon seen.
    constexpr int kSmall = 8;
    if (cornerCount <= kSmall) {
        Point3 space[kSmall];
        Point2 plane[kSmall];
        int prev[kSmall], next[kSmall];
        return Triangulate(points, pointCount, corners, cornerCount, {space, plane, prev, next}, triangles, workLeft);
    }
    thread_local std::vector<Point3> space;
    thread_local std::vector<Point2> plane;
    thread_local std::vector<int> prev, next;
    const size_t n = size_t(cornerCount);
    if (space.size() < n) {
        space.resize(n);
        plane.resize(n);
        prev.resize(n);
        next.resize(n);
    }
    return Triangulate(points, pointCount, corners, cornerCount, {space.data(), plane.data(), prev.data(), next.data()},
                       triangles, workLeft);
}
