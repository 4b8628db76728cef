// Cutting one polygon into triangles: the triangle and the fan where the
// polygon is convex or degenerate, ear clipping where it is concave, in any
// plane and at any scale, and the polygons that cannot be cut.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "polygon_triangulation.h"

namespace {

struct Point {
    double x, y, z;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<KFbxVector4> ControlPoints(const std::vector<Point>& polygon) {
    std::vector<KFbxVector4> points;
    for (const Point& p : polygon) points.push_back(KFbxVector4{{p.x, p.y, p.z, 1.0}});
    return points;
}

// Triangulates the polygon whose corners are the control points in order.
bool Cut(const std::vector<Point>& polygon, std::vector<int>* triangles) {
    std::vector<KFbxVector4> points = ControlPoints(polygon);
    std::vector<int> corners;
    for (size_t i = 0; i < polygon.size(); ++i) corners.push_back(int(i));
    return TriangulatePolygon(points.data(), int(points.size()), corners.data(), int(corners.size()), triangles);
}

std::vector<int> Fan(int cornerCount) {
    std::vector<int> fan;
    for (int k = 1; k + 1 < cornerCount; ++k) fan.insert(fan.end(), {0, k, k + 1});
    return fan;
}

std::vector<Point> Scaled(std::vector<Point> polygon, double s) {
    for (Point& p : polygon) p = {p.x * s, p.y * s, p.z * s};
    return polygon;
}

// Concave outlines in the xy plane, counter-clockwise.
// An L whose first corner cannot see the corner across the notch, so that the
// fan from it would leave the polygon.
const std::vector<Point> kL = {{2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}, {0, 0, 0}, {2, 0, 0}};
// An arrow head pointing right, notched at (1, 1).
const std::vector<Point> kArrow = {{0, 0, 0}, {2, 1, 0}, {0, 2, 0}, {1, 1, 0}};
// A comb with three teeth.
const std::vector<Point> kComb = {{0, 0, 0}, {5, 0, 0}, {5, 3, 0}, {4, 1, 0},
                                  {3, 3, 0}, {2, 1, 0}, {1, 3, 0}, {0, 1, 0}};

double SignedArea2(const std::vector<Point>& polygon, int a, int b, int c) {
    const Point pa = polygon[size_t(a)], pb = polygon[size_t(b)], pc = polygon[size_t(c)];
    return (pb.x - pa.x) * (pc.y - pa.y) - (pb.y - pa.y) * (pc.x - pa.x);
}

// The winding number of the polygon around (x, y), not on its boundary.
int Winding(const std::vector<Point>& polygon, double x, double y) {
    int winding = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        const double side = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
        if (a.y <= y && b.y > y && side > 0) ++winding;
        if (a.y > y && b.y <= y && side < 0) --winding;
    }
    return winding;
}

// Checks that triangles cut the xy polygon into cornerCount - 2 triangles of
// its corners, each turning the way the polygon does, that
// together they have its area and cover every sampled point as often as the
// polygon winds round it.
void ExpectCovers(const std::vector<Point>& polygon, const std::vector<int>& triangles) {
    const int n = int(polygon.size());
    ASSERT_EQ(triangles.size(), size_t(3 * (n - 2)));
    std::vector<bool> used(size_t(n), false);
    double area = 0.0, polygonArea = 0.0, minX = kInf, maxX = -kInf, minY = kInf, maxY = -kInf;
    for (int i = 0; i < n; ++i) {
        const Point a = polygon[size_t(i)], b = polygon[size_t((i + 1) % n)];
        polygonArea += a.x * b.y - a.y * b.x;
        minX = std::fmin(minX, a.x), maxX = std::fmax(maxX, a.x), minY = std::fmin(minY, a.y),
        maxY = std::fmax(maxY, a.y);
    }
    const double orientation = polygonArea < 0 ? -1.0 : 1.0;
    for (size_t t = 0; t < triangles.size(); t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            ASSERT_GE(triangles[t + k], 0);
            ASSERT_LT(triangles[t + k], n);
            used[size_t(triangles[t + k])] = true;
        }
        const double a = SignedArea2(polygon, triangles[t], triangles[t + 1], triangles[t + 2]);
        EXPECT_GE(a * orientation, 0.0) << "triangle " << t / 3 << " turns against the polygon";
        area += a;
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(used[size_t(i)]) << "corner " << i << " unused";
    EXPECT_NEAR(area, polygonArea, 1e-9 * std::fabs(polygonArea));
    // Sample points off every grid line the integer outlines use.
    for (double y = minY + 0.0371; y < maxY; y += (maxY - minY) / 23.0) {
        for (double x = minX + 0.0193; x < maxX; x += (maxX - minX) / 29.0) {
            int covered = 0;
            for (size_t t = 0; t < triangles.size(); t += 3) {
                const std::vector<Point> tri = {polygon[size_t(triangles[t])], polygon[size_t(triangles[t + 1])],
                                                polygon[size_t(triangles[t + 2])]};
                covered += Winding(tri, x, y);
            }
            ASSERT_EQ(covered, Winding(polygon, x, y)) << "at (" << x << ", " << y << ")";
        }
    }
}

struct Case {
    std::string name;
    std::vector<Point> polygon;
    std::vector<int> expected;
};

// A saw blade of teeth corners: a concave polygon whose cut looks at every
// notch again and again.
std::vector<Point> Saw(int teeth) {
    std::vector<Point> saw;
    for (int i = 0; i < teeth; ++i) saw.push_back({double(i), i % 2 ? 3.0 : 2.0, 0});
    saw.push_back({double(teeth - 1), 0, 0});
    saw.push_back({0, 0, 0});
    return saw;
}

// Each corner's position is used, the fan where the rule fixes it, and the
// ear clipping's cut where the polygon is concave (searched from the first
// corner, going on after each ear; straight corners cut off at once).
TEST(TriangulatePolygon, GivesTheTrianglesTheRuleFixes) {
    const std::vector<Case> cases = {
        {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}},
        {"clockwise triangle", {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {0, 1, 2}},
        {"collapsed triangle", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 1, 2}},
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, Fan(4)},
        {"clockwise square", {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, Fan(4)},
        {"pentagon", {{0, 0, 0}, {2, 0, 0}, {3, 1, 0}, {1, 3, 0}, {-1, 1, 0}}, Fan(5)},
        {"regular 100-gon", {}, Fan(100)},
        // A straight corner counts as convex, even where the fan starts.
        {"square with a corner halfway along a side", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, Fan(5)},
        {"fan from a straight corner", {{1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 0}}, Fan(5)},
        {"square with a repeated corner", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, Fan(5)},
        // Zero area.
        {"corners on a line", {{0, 0, 0}, {1, 1, 1}, {3, 3, 3}, {2, 2, 2}}, Fan(4)},
        {"corners on a line, rounded", {{0.1, 0.2, 0.3}, {0.3, 0.6, 0.9}, {0.2, 0.4, 0.6}, {0.7, 1.4, 2.1}}, Fan(4)},
        {"every corner in one place", {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}}, Fan(5)},
        {"bowtie of equal lobes", {{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 2, 0}}, Fan(4)},
        // A coordinate that is no number gives no plane to cut in.
        {"NaN coordinate", {{0, 0, 0}, {2, 1, 0}, {0, 2, 0}, {1, kNaN, 0}}, Fan(4)},
        {"infinite coordinate", {{0, 0, 0}, {2, 1, 0}, {0, 2, -kInf}, {1, 1, 0}}, Fan(4)},
        // Concave.
        {"L", kL, {5, 0, 1, 1, 2, 3, 1, 3, 4, 1, 4, 5}},
        {"arrow", kArrow, {3, 0, 1, 3, 1, 2}},
        {"arrow from its notch", {{1, 1, 0}, {0, 0, 0}, {2, 1, 0}, {0, 2, 0}}, {0, 1, 2, 0, 2, 3}},
        {"comb", kComb, {7, 0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 5, 7, 1, 5, 1, 3}},
        // After the first ear the notch is a straight corner: cut off at once.
        {"chevron", {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 2, 0}, {1, 3, 0}, {0, 2, 0}},
         {5, 0, 1, 5, 1, 2, 5, 2, 3, 5, 3, 4}},
        // Sizes whose products would overflow or underflow a double.
        {"L at 1e300", Scaled(kL, 1e300), {5, 0, 1, 1, 2, 3, 1, 3, 4, 1, 4, 5}},
        {"L at 1e-300", Scaled(kL, 1e-300), {5, 0, 1, 1, 2, 3, 1, 3, 4, 1, 4, 5}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "regular 100-gon")
            for (int i = 0; i < 100; ++i)
                c.polygon.push_back({std::cos(i * 2 * M_PI / 100), std::sin(i * 2 * M_PI / 100), 0});
        std::vector<int> triangles;
        ASSERT_TRUE(Cut(c.polygon, &triangles));
        EXPECT_EQ(triangles, c.expected);
    }
}

// Whatever the cut, the triangles cover a concave polygon exactly, oriented
// like it; the larger ones go through the thread's buffers, and a small one
// after them must not see their leftovers.
TEST(TriangulatePolygon, EarClippingCoversConcavePolygons) {
    std::vector<Point> spiral; // a thick spiral arm: many notches, 64 corners
    for (int i = 0; i < 32; ++i) {
        const double angle = i * 0.35, r = 1.0 + i * 0.25;
        spiral.push_back({r * std::cos(angle), r * std::sin(angle), 0});
    }
    for (int i = 31; i >= 0; --i) {
        const double angle = i * 0.35, r = 1.6 + i * 0.25;
        spiral.push_back({r * std::cos(angle), r * std::sin(angle), 0});
    }
    const std::vector<Point> saw = Saw(21);
    // Touching itself at (2, 2): a square notched from the top, with a
    // triangular hole hanging from the notch.
    const std::vector<Point> touching = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {2, 4, 0}, {2, 2, 0},
                                         {3, 3, 0}, {3, 2, 0}, {2, 2, 0}, {1, 3, 0}, {0, 4, 0}};
    // A square with a square hole, joined to the outline by a slit from
    // (0, 0) to (1, 1): both ends of the slit are corners twice.
    const std::vector<Point> keyhole = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {0, 0, 0},
                                        {1, 1, 0}, {1, 3, 0}, {3, 3, 0}, {3, 1, 0}, {1, 1, 0}};
    // Two squares meeting at the corner (1, 1), gone round as one outline.
    const std::vector<Point> meeting = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 1, 0},
                                        {2, 2, 0}, {1, 2, 0}, {1, 1, 0}, {0, 1, 0}};
    // A spike out of a side and back: zero-area corners in a concave outline.
    const std::vector<Point> spiked = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {1, 1, 0}, {3, 1, 0}, {1, 1, 0}, {0, 2, 0}};
    const std::vector<Point> clockwiseComb(kComb.rbegin(), kComb.rend());
    for (const auto& polygon : {kL, kArrow, kComb, clockwiseComb, spiral, saw, touching, keyhole, meeting, spiked, kL}) {
        std::vector<int> triangles;
        ASSERT_TRUE(Cut(polygon, &triangles));
        ExpectCovers(polygon, triangles);
    }
}

// Ear clipping's work grows with the square of the corners: polygons of ten
// thousand corners are cut, a damaged file's polygon of a hundred thousand is
// refused rather than cut for minutes, whether its corners keep failing the
// ear test (the saw) or keep passing it (a circle with one notch).
TEST(TriangulatePolygon, BoundsTheWorkOfHugePolygons) {
    std::vector<int> triangles;
    const std::vector<Point> large = Saw(10000);
    ASSERT_TRUE(Cut(large, &triangles));
    ExpectCovers(large, triangles);
    std::vector<Point> notched;
    for (int i = 0; i < 100000; ++i) {
        const double angle = i * 2 * M_PI / 100000, r = i == 50000 ? 0.5 : 1.0;
        notched.push_back({r * std::cos(angle), r * std::sin(angle), 0});
    }
    for (const auto& huge : {Saw(100000), notched}) {
        triangles.clear();
        EXPECT_FALSE(Cut(huge, &triangles));
        EXPECT_TRUE(triangles.empty());
    }
}

// A budget shared by many calls: each concave cut takes what it used off it,
// fans and triangles take nothing, and once it runs out concave polygons fail.
TEST(TriangulatePolygon, SharesAWorkBudgetAcrossCalls) {
    const std::vector<Point> saw = Saw(2000);
    std::vector<KFbxVector4> points = ControlPoints(saw);
    std::vector<int> corners;
    for (size_t i = 0; i < saw.size(); ++i) corners.push_back(int(i));
    const int n = int(corners.size());
    std::vector<int> triangles;

    int64_t left = int64_t(1) << 40;
    ASSERT_TRUE(TriangulatePolygon(points.data(), n, corners.data(), n, &triangles, &left));
    const int64_t used = (int64_t(1) << 40) - left;
    EXPECT_GT(used, 0);
    std::vector<int> unbudgeted;
    ASSERT_TRUE(Cut(saw, &unbudgeted));
    EXPECT_EQ(triangles, unbudgeted);

    const std::vector<KFbxVector4> square = ControlPoints({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    const int squareCorners[] = {0, 1, 2, 3};
    left = 0; // nothing left: a convex polygon still gives its fan
    triangles.clear();
    EXPECT_TRUE(TriangulatePolygon(square.data(), 4, squareCorners, 4, &triangles, &left));
    EXPECT_EQ(triangles, Fan(4));

    for (int64_t budget : {int64_t(0), used / 2}) {
        SCOPED_TRACE(budget);
        left = budget;
        triangles.clear();
        EXPECT_FALSE(TriangulatePolygon(points.data(), n, corners.data(), n, &triangles, &left));
        EXPECT_TRUE(triangles.empty());
        EXPECT_LE(left, 0);
    }
    left = used; // exactly enough
    triangles.clear();
    EXPECT_TRUE(TriangulatePolygon(points.data(), n, corners.data(), n, &triangles, &left));
}

// The plane is the polygon's own: the L turned into a tilted plane, either
// side up, and off the origin, cuts as it does flat.
TEST(TriangulatePolygon, CutsInThePolygonsOwnPlane) {
    const Point u = {0.6, 0.48, 0.64}, v = {0.0, 0.8, -0.6}, origin = {10.0, -3.0, 7.5};
    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped ? "seen from below" : "seen from above");
        std::vector<Point> tilted;
        for (const Point& p : kL) {
            const double a = flipped ? p.y : p.x, b = flipped ? p.x : p.y;
            tilted.push_back({origin.x + a * u.x + b * v.x, origin.y + a * u.y + b * v.y, origin.z + a * u.z + b * v.z});
        }
        std::vector<Point> flat;
        for (const Point& p : kL) flat.push_back(flipped ? Point{p.y, p.x, 0} : p);
        std::vector<int> triangles, flatTriangles;
        ASSERT_TRUE(Cut(tilted, &triangles));
        ASSERT_TRUE(Cut(flat, &flatTriangles));
        EXPECT_EQ(triangles, flatTriangles);
        ExpectCovers(flat, flatTriangles);
    }
}

// Corners that are no control points leave no plane to cut in: the fan, and
// nothing is read outside the points.
TEST(TriangulatePolygon, CornersOutsideTheControlPointsGiveTheFan) {
    const std::vector<KFbxVector4> points = ControlPoints(kArrow);
    for (const std::vector<int>& corners : std::vector<std::vector<int>>{{0, 1, 2, 4}, {0, -1, 2, 3}, {0, 1, 2, 3, 1 << 30}}) {
        std::vector<int> triangles;
        ASSERT_TRUE(TriangulatePolygon(points.data(), int(points.size()), corners.data(), int(corners.size()), &triangles));
        EXPECT_EQ(triangles, Fan(int(corners.size())));
    }
    std::vector<int> triangles;
    const int corners[] = {3, 0, 1, 2};
    ASSERT_TRUE(TriangulatePolygon(nullptr, 0, corners, 4, &triangles));
    EXPECT_EQ(triangles, Fan(4));
}

// The corners index the control points: a polygon reusing and reordering them
// cuts as the positions it names.
TEST(TriangulatePolygon, FollowsTheCornersIntoTheControlPoints) {
    std::vector<KFbxVector4> points = ControlPoints(kArrow);
    points.insert(points.begin(), KFbxVector4{{99, 99, 99, 1}}); // unused
    const int corners[] = {4, 1, 2, 3}; // the arrow from its notch
    std::vector<int> triangles = {7, 7, 7}; // appended to, not replaced
    ASSERT_TRUE(TriangulatePolygon(points.data(), int(points.size()), corners, 4, &triangles));
    EXPECT_EQ(triangles, (std::vector<int>{7, 7, 7, 0, 1, 2, 0, 2, 3}));
}

// Polygons no set of cornerCount - 2 triangles of their corners, all turning
// the polygon's way, can cover: false, and nothing appended.
TEST(TriangulatePolygon, RefusesPolygonsThatCannotBeCut) {
    std::vector<Point> pentagram; // corners of a regular pentagon, every second one
    for (int i = 0; i < 5; ++i)
        pentagram.push_back({std::cos(i * 4 * M_PI / 5), std::sin(i * 4 * M_PI / 5), 0});
    const std::vector<Case> cases = {
        // Turns left at every corner but goes round twice: not convex, and its
        // five points cannot be covered by three triangles.
        {"pentagram", pentagram, {}},
        {"pentagram, clockwise", {pentagram.rbegin(), pentagram.rend()}, {}},
        // Lobes of areas 7/6 and 2/3 winding opposite ways: the small lobe
        // would need a triangle turning against the polygon.
        {"bowtie of unequal lobes", {{2, 0, 0}, {3, 2, 0}, {0, 3, 0}, {2, 3, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> triangles = {1, 2, 3};
        EXPECT_FALSE(Cut(c.polygon, &triangles));
        EXPECT_EQ(triangles, (std::vector<int>{1, 2, 3}));
    }
    std::vector<int> triangles;
    EXPECT_FALSE(Cut({{0, 0, 0}, {1, 0, 0}}, &triangles)) << "two corners make no triangle";
    EXPECT_TRUE(triangles.empty());
}

} // namespace
