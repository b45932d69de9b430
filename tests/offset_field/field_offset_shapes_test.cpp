// Offsetting through a distance field on closed-form solids: spheres and boxes
// grown and shrunk, checked sample by sample and after contouring against the
// offset surface computed here (a sphere of radius R +- d, the rounded box, the
// inner box), and against the source they must contain or lie in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "field_fixtures.h"
#include "offset_field/source_surface.h"
#include "offset_field/offset_field_call.h"

using namespace fieldtest;

namespace {

// The offset of a ball is a ball: every sample within tolerance of radius
// rOut with a radial normal, every ray holding the chord it should (two
// crossings inside radius rOut - band, none outside rOut + band), and span
// volumes within volumeTol of the chords of that ball on the same rays.
// Samples may stray further toward the source's surface than away from it:
// the spans are a subset of the solid that reaches its surface only at the
// crossings, so distances to them run long between the crossings, and grown
// surfaces come out smaller, shrunk ones larger.
struct BallCheck {
    std::array<double, 3> c;
    double rOut;
    int side;             // +1 grown, -1 shrunk, 0 neither
    double toward, away;  // spacings, samples off radius rOut
    double band, normalDegrees, volumeTol;
};

void expectBall(const HostSolid& h, const BallCheck& b, const std::string& what) {
    SCOPED_TRACE(what);
    const double w = h.gridWidth;
    double worstToward = 0, worstAway = 0, worstAngle = 0;
    for (const WorldSample& s : worldSamples(h)) {
        const std::array<double, 3> r = {s.p[0] - b.c[0], s.p[1] - b.c[1], s.p[2] - b.c[2]};
        const double e = (std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) - b.rOut) / w;
        const double towardSource = b.side > 0 ? -e : b.side < 0 ? e : std::fabs(e);
        worstToward = std::max(worstToward, towardSource);
        worstAway = std::max(worstAway, b.side ? -towardSource : std::fabs(e));
        worstAngle = std::max(worstAngle, angleDegrees(s.n, r));
    }
    EXPECT_LE(worstToward, b.toward) << "samples off radius " << b.rOut / w << " toward the source (spacings)";
    EXPECT_LE(worstAway, b.away) << "samples off radius " << b.rOut / w << " away from the source (spacings)";
    EXPECT_LE(worstAngle, b.normalDegrees) << "normals off radial (degrees)";

    int wrongChords = 0;
    for (int d = 0; d < 3; ++d) {
        const int ca = torv::colAxis(d), ra = torv::rowAxis(d);
        for (int row = 0; row < h.res; ++row)
            for (int col = 0; col < h.res; ++col) {
                const double u = h.origin[ca] + double(col) * w - b.c[ca];
                const double v = h.origin[ra] + double(row) * w - b.c[ra];
                const double rho = std::sqrt(u * u + v * v);
                const size_t k = size_t(row) * h.res + col;
                const unsigned n = h.index[d][k + 1] - h.index[d][k];
                const bool ok = rho < b.rOut - b.band ? n == 2 : rho > b.rOut + b.band ? n == 0 : (n == 0 || n == 2);
                if (!ok && wrongChords++ < 3)
                    ADD_FAILURE() << "d " << d << " ray (" << col << ", " << row << ") at " << rho / w
                                  << " spacings from the centre holds " << n << " samples";
            }
    }
    EXPECT_EQ(wrongChords, 0);

    auto ball = [&](const double* p) {
        return std::sqrt((p[0] - b.c[0]) * (p[0] - b.c[0]) + (p[1] - b.c[1]) * (p[1] - b.c[1]) +
                         (p[2] - b.c[2]) * (p[2] - b.c[2])) -
               b.rOut;
    };
    for (int d = 0; d < 3; ++d) {
        const double volume = chordVolume(h, d, ball);
        EXPECT_NEAR(hashtest::rayVolume(h, d), volume, b.volumeTol * volume) << "d " << d;
    }
}

// The grid of the sphere rows: 64 rays a side, 0.04 apart, the ball off the
// lattice's symmetries.
constexpr int kRes = 64;
constexpr float kW = 0.04f;
const float kOrigin[3] = {-1.0f, -0.9f, -1.1f};
constexpr double kRadiusCells = 14.0;

std::array<double, 3> ballCentre() { return {kOrigin[0] + 31.3 * kW, kOrigin[1] + 32.6 * kW, kOrigin[2] + 31.8 * kW}; }

struct SphereRow {
    const char* name;
    double cells;          // offset in ray spacings
    double toward, away;   // spacings, samples off the offset sphere toward / away from the source
    double vertexTol;      // spacings, contoured vertices to the offset sphere
    double normalDegrees;  // samples' normals to radial
    double volumeTol;      // relative
};
void PrintTo(const SphereRow& r, std::ostream* os) { *os << r.name; }

// Within about a spacing of the source, the gaps between its crossings (up
// to about 0.45 spacings from any point of its surface) decide the distance:
// a plain field of the distance to the spans strays up to 0.43 spacings
// toward the source at 1 spacing and 0.27 at 0.6, with normals up to 6
// degrees off, wherever the ball sits on the lattice. From 3 spacings on it
// is within 0.12 spacings and 3 degrees. Away from the source it strays
// less than 0.02 spacings at any offset. The call's normals come from the
// source's normals and the directions from its crossings' tangent discs: a
// foot between two crossings tilts those by up to 6 degrees. Below half a
// spacing, rays that graze the offset sphere next to the source cross it up
// to 0.25 spacings beyond (where the field's crossing is left as it is).
const SphereRow kSphereRows[] = {
    {"Grow1", 1, 0.5, 0.15, 0.55, 8, 0.03},
    {"Grow3", 3, 0.15, 0.15, 0.35, 6, 0.03},
    {"Grow8", 8, 0.15, 0.15, 0.35, 6, 0.03},
    {"Shrink1", -1, 0.5, 0.15, 0.55, 8, 0.03},
    {"Shrink3", -3, 0.15, 0.15, 0.35, 6, 0.03},
    {"Shrink8", -8, 0.15, 0.15, 0.35, 6, 0.03},
    {"Grow0_3", 0.3, 0.5, 0.25, 0.55, 8, 0.03},
    {"Grow0_6", 0.6, 0.5, 0.15, 0.55, 8, 0.03},
    {"Shrink0_3", -0.3, 0.5, 0.25, 0.55, 8, 0.03},
    {"Shrink0_6", -0.6, 0.5, 0.15, 0.55, 8, 0.03},
    // Offset 0 gives the source back, whose crossings are exact.
    {"Zero", 0, 0.15, 0.15, 0.35, 4, 0.03},
};

class FieldSphere : public testing::TestWithParam<SphereRow> {};

TEST_P(FieldSphere, IsTheBallOfRadiusRPlusOffset) {
    const SphereRow& row = GetParam();
    const auto c = ballCentre();
    const double R = kRadiusCells * kW, x = row.cells * kW, rOut = R + x;
    TORVcudaSolid in = hashtest::sampleShape(hashtest::sphereShape(c[0], c[1], c[2], R), kRes, kW, kOrigin).upload();
    TORVcudaSolid out{};
    const Released releaseIn(in), releaseOut(out);
    const HostSolid source = torvtest::download(in);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(x), &said)) << said.text();
    EXPECT_FALSE(said.any(2)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, row.name);
    const int side = row.cells > 0 ? 1 : row.cells < 0 ? -1 : 0;
    expectBall(h, {c, rOut, side, row.toward, row.away, row.vertexTol * kW, row.normalDegrees, row.volumeTol},
               row.name);

    // The source keeps every sample where it was, even if its grid grew.
    expectSameWorldSolid(source, torvtest::download(in), 1e-4 * kW, true, "source after the call");

    // Every point of the source is |x| inside the grown ball; every point of
    // a shrunk ball is |x| inside the source (less what the samples may stray).
    const double margin = std::max(0.0, std::fabs(x) - row.toward * kW);
    if (row.cells > 0) EXPECT_EQ(samplesOutside(source, h, margin, "source in the result"), 0u);
    if (row.cells < 0) EXPECT_EQ(samplesOutside(h, source, margin, "result in the source"), 0u);

    // The normals come from the field: the result contours as it is.
    const auto offSphere = [&](const double* p) {
        return std::fabs(std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                                   (p[2] - c[2]) * (p[2] - c[2])) -
                         rOut);
    };
    expectContour(out, offSphere, row.vertexTol * kW, 4.0 / 3.0 * kPi * rOut * rOut * rOut, row.volumeTol);
    FreeTORV(&in);
    FreeTORV(&out);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FieldSphere, testing::ValuesIn(kSphereRows),
                         [](const testing::TestParamInfo<SphereRow>& i) { return std::string(i.param.name); });

// A box a x b x c off the lattice (its faces 0.1 to 0.75 spacings from the
// nearest rays) on 48 rays a side, 0.05 apart.
struct BoxRow {
    const char* name;
    double cells;
    double toward, away;  // spacings, samples off the offset surface toward / away from the source
    double vertexTol;     // spacings, contoured vertices to the offset surface
    double volumeTol;     // relative
};
void PrintTo(const BoxRow& r, std::ostream* os) { *os << r.name; }

// Growing, the rays know the box's edges only to within a spacing (their
// last crossings before an edge), so distances to the spans run long around
// the edges and the rounded edges come out inward: by up to 0.7 spacings in
// a plain field of the distance to the spans. The source's tangent discs
// take them back out, past a node where the edge lies beyond it, and where
// their normals disagree (an edge) the tangent planes of the last crossings
// on the two faces meet on the edge: within 0.26 spacings at 1 spacing, 0.55
// at 3 (a corner, where three faces' planes meet); the discs' rims, which
// may lie past the edge, must not carry the surface outward by more than
// 0.15. Shrinking, every inside node
// meets the nearest face along one of its own rays; the field's creases on
// the inner box's medial planes cost linear interpolation at most a quarter
// spacing, inward.
const BoxRow kBoxRows[] = {
    {"Grow1", 1, 0.3, 0.15, 1.0, 0.03},
    {"Grow3", 3, 0.55, 0.15, 1.0, 0.03},
    {"Shrink1", -1, 0.15, 0.3, 0.6, 0.03},
    {"Shrink3", -3, 0.15, 0.3, 0.6, 0.03},
};

class FieldBox : public testing::TestWithParam<BoxRow> {};

TEST_P(FieldBox, IsTheMinkowskiSumOrTheInnerBox) {
    const BoxRow& row = GetParam();
    const int res = 48;
    const float w = 0.05f, origin[3] = {0.2f, -0.3f, 0.1f};
    const double lo[3] = {origin[0] + 9.3 * w, origin[1] + 11.6 * w, origin[2] + 13.45 * w};
    const double size[3] = {26.2 * w, 20.5 * w, 14.3 * w};
    const double hi[3] = {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]};
    const double x = row.cells * w, r = std::fabs(x);
    TORVcudaSolid in =
        hashtest::sampleShape(hashtest::boxShape(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]), res, w, origin).upload();
    TORVcudaSolid out{};
    const Released releaseIn(in), releaseOut(out);
    const HostSolid source = torvtest::download(in);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(x), &said)) << said.text();
    EXPECT_FALSE(said.any(2)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, row.name);

    // Distance to the offset surface: the level |x| of the box's distance
    // outside it, or the inner box's surface.
    const Shape inner = hashtest::boxShape(lo[0] + r, lo[1] + r, lo[2] + r, hi[0] - r, hi[1] - r, hi[2] - r);
    const Shape box = hashtest::boxShape(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    // Signed: positive outside the offset solid.
    auto solid = [&](const double* p) { return x > 0 ? box.distance(p) - r : inner.distance(p); };
    auto offBy = [&](const double* p) { return std::fabs(solid(p)); };
    double worstToward = 0, worstAway = 0;
    for (const WorldSample& s : worldSamples(h)) {
        const double toward = (x > 0 ? -solid(s.p.data()) : solid(s.p.data())) / w;
        worstToward = std::max(worstToward, toward);
        worstAway = std::max(worstAway, -toward);
    }
    EXPECT_LE(worstToward, row.toward) << "samples off the offset surface toward the source (spacings)";
    EXPECT_LE(worstAway, row.away) << "samples off the offset surface away from the source (spacings)";

    const double a = size[0], b = size[1], c = size[2];
    const double volume =
        x > 0 ? a * b * c + 2 * (a * b + b * c + c * a) * r + kPi * (a + b + c) * r * r + 4.0 / 3.0 * kPi * r * r * r
              : (a - 2 * r) * (b - 2 * r) * (c - 2 * r);
    // On the rays: the chords of the offset solid, whose distance function is convex.
    for (int d = 0; d < 3; ++d) {
        const double chords = chordVolume(h, d, solid);
        EXPECT_NEAR(hashtest::rayVolume(h, d), chords, row.volumeTol * chords) << "d " << d;
    }

    const double margin = std::max(0.0, r - row.toward * w);
    if (x > 0) EXPECT_EQ(samplesOutside(source, h, margin, "source in the result"), 0u);
    if (x < 0) EXPECT_EQ(samplesOutside(h, source, margin, "result in the source"), 0u);
    expectSameWorldSolid(source, torvtest::download(in), 1e-4 * w, true, "source after the call");

    expectContour(out, offBy, row.vertexTol * w, volume, row.volumeTol + 0.01);
    FreeTORV(&in);
    FreeTORV(&out);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FieldBox, testing::ValuesIn(kBoxRows),
                         [](const testing::TestParamInfo<BoxRow>& i) { return std::string(i.param.name); });

// The axes turned by 30 degrees about z, then 20 about x: axis[j] is column j of rx * rz.
void tiltedAxes(double axis[3][3]) {
    const double a = 30 * kPi / 180, b = 20 * kPi / 180;
    const double rz[3][3] = {{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            axis[j][i] = 0;
            for (int k = 0; k < 3; ++k) axis[j][i] += rx[i][k] * rz[k][j];
        }
}

// A box turned off the axes (tiltedAxes), so
// that its edges run between the rays at every angle and the rays' last
// crossings stop short of them by varying amounts; half-sizes in spacings.
struct TiltedBox {
    double c[3], axis[3][3], half[3];

    TiltedBox(const double centre[3], const double halfSize[3]) {
        tiltedAxes(axis);
        for (int i = 0; i < 3; ++i) {
            c[i] = centre[i];
            half[i] = halfSize[i];
        }
    }
    // Signed distance: negative inside.
    double distance(const double p[3]) const {
        double out2 = 0, in = -1e300;
        for (int k = 0; k < 3; ++k) {
            double s = 0;
            for (int a = 0; a < 3; ++a) s += axis[k][a] * (p[a] - c[a]);
            const double m = std::fabs(s) - half[k];
            if (m > 0) out2 += m * m;
            in = std::max(in, m);
        }
        return out2 > 0 ? std::sqrt(out2) : in;
    }
    // Each ray's chord through the box (the slabs of its three axes), with the faces' normals.
    RaySolid sample(int res, float w, const float origin[3]) const {
        RaySolid rs(res, w);
        std::copy(origin, origin + 3, rs.origin);
        forEachRay(res, w, origin, [&](int d, int col, int row, const double base[3]) {
            double t0 = -1e300, t1 = 1e300;
            int k0 = -1, k1 = -1;
            bool hit = true;
            for (int k = 0; k < 3 && hit; ++k) {
                double s0 = 0;
                for (int a = 0; a < 3; ++a) s0 += axis[k][a] * (base[a] - c[a]);
                const double rate = axis[k][d];
                if (std::fabs(rate) < 1e-12) {
                    hit = std::fabs(s0) < half[k];
                    continue;
                }
                double lo = (-half[k] - s0) / rate, hi = (half[k] - s0) / rate;
                if (lo > hi) std::swap(lo, hi);
                if (lo > t0) t0 = lo, k0 = k;
                if (hi < t1) t1 = hi, k1 = k;
            }
            if (!hit || !(t0 < t1) || k0 < 0 || k1 < 0) return;
            auto put = [&](double t, int k, double sign) {
                double n[3];
                for (int a = 0; a < 3; ++a) n[a] = sign * axis[k][a];
                const float depth = float(t);
                rs.add(d, col, row, n[2] < 0 ? -depth : depth, float(n[0]), float(n[1]));
            };
            put(t0, k0, axis[k0][d] > 0 ? -1.0 : 1.0);  // entering: the normal against the ray
            put(t1, k1, axis[k1][d] > 0 ? 1.0 : -1.0);
        });
        return rs;
    }
};

struct TiltedRow {
    const char* name;
    double cells;
    double toward, away;  // spacings, samples off the offset surface toward / away from the source
};
void PrintTo(const TiltedRow& r, std::ostream* os) { *os << r.name; }

// Where the rays stop short of an edge, the tangent planes of the last
// crossings on its two faces meet on it, and nodes next to the edge that the
// spans hold outside come back in: the grown edges and corners come out
// within 0.2 spacings of the rounded box at 1 spacing and 0.3 at 3 (the
// spans and discs alone leave them up to 0.82 and 0.57 short), and the
// discs' rims past the edges, which the planes replace there, push them out
// by at most 0.1 and 0.2 (0.24 before). Shrinking, the inner box's faces are
// exact and its edges the field's creases (as for the box above).
const TiltedRow kTiltedRows[] = {
    {"Grow1", 1, 0.25, 0.15},
    {"Grow3", 3, 0.35, 0.25},
    {"Shrink2", -2, 0.1, 0.35},

    {"Zero", 0, 1e-4, 1e-4},
};

class FieldTiltedBox : public testing::TestWithParam<TiltedRow> {};

TEST_P(FieldTiltedBox, EdgesBetweenTheRaysComeOutRounded) {
    const TiltedRow& row = GetParam();
    const int res = 56;
    const float w = 0.05f, origin[3] = {0.0f, 0.0f, 0.0f};
    const double centre[3] = {27.3 * w, 28.1 * w, 27.7 * w}, half[3] = {11.2 * w, 8.35 * w, 6.6 * w};
    const TiltedBox box(centre, half);
    TORVcudaSolid in = box.sample(res, w, origin).upload();
    TORVcudaSolid out{};
    const Released releaseIn(in), releaseOut(out);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(row.cells * w), &said)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, row.name);
    const double r = std::fabs(row.cells) * w;
    double worstToward = 0, worstAway = 0;
    for (const WorldSample& s : worldSamples(h)) {
        // Growing: the level r of the distance outside; shrinking: the level -r inside.
        const double off = (row.cells > 0 ? box.distance(s.p.data()) - r : box.distance(s.p.data()) + r) / w;
        const double toward = row.cells > 0 ? -off : off;
        worstToward = std::max(worstToward, toward);
        worstAway = std::max(worstAway, -toward);
    }
    EXPECT_LE(worstToward, row.toward) << "samples off the offset surface toward the source (spacings)";
    EXPECT_LE(worstAway, row.away) << "samples off the offset surface away from the source (spacings)";
}

INSTANTIATE_TEST_SUITE_P(Offsets, FieldTiltedBox, testing::ValuesIn(kTiltedRows),
                         [](const testing::TestParamInfo<TiltedRow>& i) { return std::string(i.param.name); });

// The source as the field's corrections see it when it grows by r spacings.
torv::field::SourceSurface grownSurfaceOf(const TORVcudaSolid& in, float r) {
    return torv::field::SourceSurface{{in.sampleDepthArray[0], in.sampleDepthArray[1], in.sampleDepthArray[2]},
                                      {in.sampleNxArray[0], in.sampleNxArray[1], in.sampleNxArray[2]},
                                      {in.sampleNyArray[0], in.sampleNyArray[1], in.sampleNyArray[2]},
                                      {in.indexArray[0], in.indexArray[1], in.indexArray[2]},
                                      torv::field::kDiscSpacings,
                                      r >= 1.0f ? torv::field::kLevelCos : torv::field::kSmoothCos,
                                      r >= torv::field::kFarSitesFrom,
                                      r >= torv::field::kFarEdgesFrom,
                                      in.res,
                                      in.gridWidth,
                                      true};
}

// Far from a straight edge the sites beside it lie at nearly one distance, so
// the nearest site's estimate can lie spacings along the edge from the foot,
// where the planes of the samples around it meet on the edge out of their
// reach. Seen from such a site, the source must still put the edge where it
// is: points 25 spacings out from the long edges of a box off the axes, the
// site 0 to 4 spacings along the edge from the foot (where the planes met
// beyond the samples' reach the discs decided, and the distance came out
// 0.35 spacings off from 2 spacings along, 0.49 from 4).
TEST(FieldEdgeSite, AFarEdgeSeenFromASiteAlongItLiesWhereItIs) {
    const int res = 100;
    const float w = 0.05f, origin[3] = {0.0f, 0.0f, 0.0f};
    const double centre[3] = {50.3 * w, 50.1 * w, 49.7 * w}, half[3] = {36.2 * w, 8.35 * w, 5.6 * w};
    const TiltedBox box(centre, half);
    TORVcudaSolid in = box.sample(res, w, origin).upload();
    const Released releaseIn(in);
    const float r = 25.0f;
    const torv::field::SourceSurface surface = grownSurfaceOf(in, r);
    std::vector<float> around(6 * torv::field::SourceSurface::kNearCap);
    for (const double shift : {0.0, 2.0, 4.0}) {
        double worst = 0;
        for (int s1 = -1; s1 <= 1; s1 += 2)
            for (int s2 = -1; s2 <= 1; s2 += 2)
                for (double along = -20; along <= 20; along += 2.5) {
                    double foot[3], out[3], site[3], p[3];
                    double len = 0;
                    for (int a = 0; a < 3; ++a) {
                        out[a] = s1 * box.axis[1][a] + s2 * box.axis[2][a];
                        len += out[a] * out[a];
                    }
                    for (int a = 0; a < 3; ++a) {
                        // Node units: world / w, the origin at 0.
                        foot[a] = (box.c[a] + along * w * box.axis[0][a] + s1 * box.half[1] * box.axis[1][a] +
                                   s2 * box.half[2] * box.axis[2][a]) / w;
                        p[a] = foot[a] + r * out[a] / std::sqrt(len);
                        site[a] = foot[a] + shift * box.axis[0][a];
                    }
                    const float pf[3] = {float(p[0]), float(p[1]), float(p[2])};
                    torv::field::SourceSurface::Near near{{float(site[0]), float(site[1]), float(site[2])},
                                                          around.data(), 0};
                    surface.gatherNear(near);
                    float dist = 0, grad[3], normal[3];
                    int planes = 0;
                    ASSERT_TRUE(surface.nearestSurface(pf, near, dist, grad, normal, planes));
                    worst = std::max(worst, std::fabs(double(dist) - r));
                }
        EXPECT_LE(worst, 0.05) << "the distance seen from a site " << shift << " spacings along the edge (spacings)";
    }
}


// A ray's chord through the convex solid of planes (outward unit normal, offset:
// n.x <= c inside) from base along axis d: the last plane it enters (k0 at t0),
// the first it leaves (k1 at t1); false where it misses.
using PlaneList = std::vector<std::array<double, 4>>;
bool convexChord(const PlaneList& planes, int d, const double base[3], double& t0, int& k0, double& t1, int& k1) {
    t0 = -1e300, t1 = 1e300, k0 = k1 = -1;
    for (int k = 0; k < int(planes.size()); ++k) {
        const auto& pl = planes[k];
        const double h = pl[0] * base[0] + pl[1] * base[1] + pl[2] * base[2] - pl[3], rate = pl[d];
        if (std::fabs(rate) < 1e-12) {
            if (!(h < 0)) return false;
        } else if (rate > 0 && -h / rate < t1) {
            t1 = -h / rate, k1 = k;
        } else if (rate < 0 && -h / rate > t0) {
            t0 = -h / rate, k0 = k;
        }
    }
    return t0 < t1 && k0 >= 0 && k1 >= 0;
}

// A slender three-sided pyramid off the axes: near its apex it is thinner
// than the rays' gaps, so the last crossings on its faces stop more than a
// spacing short of the apex. Units of spacings, on a grid with origin 0.
struct Spike {
    static constexpr int kSides = 3;
    double apex[3], corner[kSides][3];
    PlaneList planes;  // outward unit normal, offset: n.x <= c inside

    Spike(const double base[3], const double axis[3], double height, double radius) {
        double a[3], u[3], v[3];
        const double la = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        for (int k = 0; k < 3; ++k) a[k] = axis[k] / la;
        // u: across the axis in the plane of the axis and z; v = a x u.
        const double lu = std::sqrt(1 - a[2] * a[2]);
        for (int k = 0; k < 3; ++k) u[k] = ((k == 2 ? 1.0 : 0.0) - a[2] * a[k]) / lu;
        v[0] = a[1] * u[2] - a[2] * u[1], v[1] = a[2] * u[0] - a[0] * u[2], v[2] = a[0] * u[1] - a[1] * u[0];
        for (int k = 0; k < 3; ++k) apex[k] = base[k] + height * a[k];
        for (int i = 0; i < kSides; ++i) {
            const double t = 2 * kPi * i / kSides;
            for (int k = 0; k < 3; ++k) corner[i][k] = base[k] + radius * (std::cos(t) * u[k] + std::sin(t) * v[k]);
        }
        for (int i = 0; i < kSides; ++i) addPlane(corner[i], corner[(i + 1) % kSides], apex);
        planes.push_back({-a[0], -a[1], -a[2], -(a[0] * base[0] + a[1] * base[1] + a[2] * base[2])});
    }
    void addPlane(const double* p, const double* q, const double* o) {
        double e1[3], e2[3], n[3];
        for (int k = 0; k < 3; ++k) e1[k] = q[k] - p[k], e2[k] = o[k] - p[k];
        n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
        const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        planes.push_back({n[0] / l, n[1] / l, n[2] / l, (n[0] * p[0] + n[1] * p[1] + n[2] * p[2]) / l});
    }
    // Distance from outside: to the nearest of the faces' triangles.
    double distance(const double x[3]) const {
        double best = toTriangle(x, corner[0], corner[1], corner[2]);
        for (int i = 0; i < kSides; ++i) best = std::min(best, toTriangle(x, corner[i], corner[(i + 1) % kSides], apex));
        return best;
    }
    double toApex(const double x[3]) const { return std::hypot(x[0] - apex[0], x[1] - apex[1], x[2] - apex[2]); }
    // The nearest point of the plane where it lies inside the triangle, else the nearest of its edges'.
    static double toTriangle(const double p[3], const double a[3], const double b[3], const double c[3]) {
        auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
        double ab[3], ac[3], ap[3], bc[3], bp[3], q[3];
        for (int k = 0; k < 3; ++k)
            ab[k] = b[k] - a[k], ac[k] = c[k] - a[k], ap[k] = p[k] - a[k], bc[k] = c[k] - b[k], bp[k] = p[k] - b[k];
        const double d1 = dot(ab, ap), d2 = dot(ac, ap), d00 = dot(ab, ab), d01 = dot(ab, ac), d11 = dot(ac, ac);
        auto at = [&](double s, double t) {  // |a + s ab + t ac - p|
            for (int k = 0; k < 3; ++k) q[k] = a[k] + s * ab[k] + t * ac[k] - p[k];
            return std::sqrt(dot(q, q));
        };
        const double det = d00 * d11 - d01 * d01;
        const double s = (d11 * d1 - d01 * d2) / det, t = (d00 * d2 - d01 * d1) / det;
        if (s >= 0 && t >= 0 && s + t <= 1) return at(s, t);
        auto clamp01 = [](double x) { return std::min(1.0, std::max(0.0, x)); };
        const double u = clamp01(dot(bc, bp) / dot(bc, bc));  // on bc: a + (1 - u) ab + u ac
        return std::min(std::min(at(clamp01(d1 / d00), 0), at(0, clamp01(d2 / d11))), at(1 - u, u));
    }
    // Each ray's chord through the planes, with the faces' normals; with a
    // box [lo, hi] on every axis around it, the box's chords less the
    // spike's (the cavity's walls facing into it).
    RaySolid sample(int res, double lo = 0, double hi = 0) const {
        const bool hollow = hi > lo;
        RaySolid rs(res, 1.0f);
        const float origin[3] = {0.0f, 0.0f, 0.0f};
        forEachRay(res, 1.0, origin, [&](int d, int col, int row, const double base[3]) {
            double t0, t1;
            int k0, k1;
            const bool chord = convexChord(planes, d, base, t0, k0, t1, k1);
            auto put = [&](double t, double nx, double ny, double nz) {
                rs.add(d, col, row, float(nz < 0 ? -t : t), float(nx), float(ny));
            };
            const double sign = hollow ? -1.0 : 1.0;
            if (hollow) {
                if (col < lo || col > hi || row < lo || row > hi) return;
                double e[3] = {0, 0, 0};
                e[d] = -1;
                put(lo, e[0], e[1], e[2]);
            }
            if (chord) {
                for (int k = 0; k < 2; ++k) {
                    const auto& n = planes[k == 0 ? k0 : k1];
                    put(k == 0 ? t0 : t1, sign * n[0], sign * n[1], sign * n[2]);
                }
            }
            if (hollow) {
                double e[3] = {0, 0, 0};
                e[d] = 1;
                put(hi, e[0], e[1], e[2]);
            }
        });
        return rs;
    }
};

struct SpikeRow {
    const char* name;
    double base[3];  // the apex lies 24 spacings along the axis from here
};
void PrintTo(const SpikeRow& r, std::ostream* os) { *os << r.name; }
const SpikeRow kSpikeRows[] = {
    {"ApexAFifthPastASpacing", {12.3, 13.6, 14.4}},
    {"ApexTwoFifthsPastASpacing", {12.3, 13.7, 14.2}},
};

class FieldSpike : public testing::TestWithParam<SpikeRow> {};

// Grown, the apex's offset is its ball: the tangent planes of the crossings
// on the faces meet at the apex, although it lies more than a spacing from
// them, and each crossing nearest to it goes where its ray meets the ball,
// grazing rays too. The cap (samples nearest to the apex) comes out within
// 0.4 spacings of the ball (the field and the discs left it up to 1.2
// short); elsewhere, as for the tilted box, within 0.6 (the base's corners
// and the edges near the thin end).
TEST_P(FieldSpike, AnApexBetweenTheRaysGrowsIntoItsBall) {
    const SpikeRow& row = GetParam();
    const int res = 48;
    const double axis[3] = {0.83, 0.41, 0.38};
    const Spike spike(row.base, axis, 24.0, 2.6);
    const RaySolid rs = spike.sample(res);
    // The fixture: the apex lies between 1 and 1.5 spacings from the nearest crossing.
    double nearest = 1e300;
    for (const WorldSample& s : worldSamples(rs.host())) nearest = std::min(nearest, spike.toApex(s.p.data()));
    ASSERT_GT(nearest, 1.0);
    ASSERT_LT(nearest, 1.5);
    for (const double cells : {3.0, 8.0}) {
        TORVcudaSolid in = rs.upload();
        TORVcudaSolid out{};
        const Released releaseIn(in), releaseOut(out);
        Said said;
        ASSERT_TRUE(offsetByField(&in, &out, float(cells), &said)) << said.text();
        const HostSolid h = torvtest::download(out);
        expectRaysWellFormed(h, row.name);
        double cap = 0, rest = 0;
        size_t onCap = 0;
        for (const WorldSample& s : worldSamples(h)) {
            const double dist = spike.distance(s.p.data());
            const bool apex = spike.toApex(s.p.data()) - dist < 1e-6;
            onCap += apex;
            double& worst = apex ? cap : rest;
            worst = std::max(worst, std::fabs(dist - cells));
        }
        EXPECT_GT(onCap, 0u) << "grown by " << cells;
        EXPECT_LE(cap, 0.4) << "on the apex's cap, grown by " << cells;
        EXPECT_LE(rest, 0.6) << "along the edges and at the base, grown by " << cells;
    }
}

// Shrunk by 3, a box with a spike-shaped cavity: around the cavity's tip
// the result's surface is the ball of the tip, a corner of the solid's
// complement (the cap was 0.99 to 1.20 short, as growing). Not by 8: there
// the nearest site's estimate lies more than three spacings from two of the
// tip's faces, and the cap stays up to a spacing short.
TEST_P(FieldSpike, ACavitysTipShrinksTheSolidToItsBall) {
    const SpikeRow& row = GetParam();
    const int res = 48;
    const double axis[3] = {0.83, 0.41, 0.38}, lo = 3.0, hi = 44.0, cells = 3.0;
    const Spike spike(row.base, axis, 24.0, 2.6);
    TORVcudaSolid in = spike.sample(res, lo, hi).upload();
    TORVcudaSolid out{};
    const Released releaseIn(in), releaseOut(out);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(-cells), &said)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, row.name);
    double cap = 0, rest = 0;
    size_t onCap = 0;
    for (const WorldSample& s : worldSamples(h)) {
        double toBox = 1e300;
        for (int a = 0; a < 3; ++a) toBox = std::min(toBox, std::min(s.p[a] - lo, hi - s.p[a]));
        const double dist = spike.distance(s.p.data());
        if (!(dist < toBox - 1.0)) continue;  // a sample of the box's own shrunk faces
        const bool apex = spike.toApex(s.p.data()) - dist < 1e-6;
        onCap += apex;
        double& worst = apex ? cap : rest;
        worst = std::max(worst, std::fabs(dist - cells));
    }
    EXPECT_GT(onCap, 0u);
    EXPECT_LE(cap, 0.4) << "on the tip's cap";
    EXPECT_LE(rest, 0.6) << "on the cavity's walls";
}

INSTANTIATE_TEST_SUITE_P(Tips, FieldSpike, testing::ValuesIn(kSpikeRows),
                         [](const testing::TestParamInfo<SpikeRow>& i) { return std::string(i.param.name); });

// A prism on a regular polygon, off the axes (tiltedAxes): a faceted surface
// whose sides meet at a shallow angle (as a tessellated curve's triangles do),
// so that the samples around an edge between two sides agree in normal within
// the angle that counts a surface smooth. Units of spacings, on a grid with
// origin 0.
struct FacetedPrism {
    double c[3], axis[3][3];  // axis[2]: the prism's; axis[0], axis[1] span the polygon's plane
    double radius, half;      // the polygon's circumradius, the prism's half-length
    int sides;
    PlaneList planes;  // the sides', then the two caps'

    FacetedPrism(const double centre[3], double circumradius, double halfLength, int n)
        : radius(circumradius), half(halfLength), sides(n) {
        tiltedAxes(axis);
        for (int i = 0; i < 3; ++i) c[i] = centre[i];
        for (int i = 0; i < sides + 2; ++i) {
            double local[3] = {0, 0, i == sides ? 1.0 : -1.0}, m[3];
            double at = half;
            if (i < sides) {
                const double t = 2 * kPi * (i + 0.5) / sides;
                local[0] = std::cos(t), local[1] = std::sin(t), local[2] = 0;
                at = radius * std::cos(kPi / sides);
            }
            for (int a = 0; a < 3; ++a) m[a] = local[0] * axis[0][a] + local[1] * axis[1][a] + local[2] * axis[2][a];
            planes.push_back({m[0], m[1], m[2], at + m[0] * c[0] + m[1] * c[1] + m[2] * c[2]});
        }
    }
    // Distance from outside: the polygon's in its plane and the caps' along the axis, combined.
    double distance(const double p[3]) const {
        double l[3];
        for (int k = 0; k < 3; ++k) l[k] = axis[k][0] * (p[0] - c[0]) + axis[k][1] * (p[1] - c[1]) + axis[k][2] * (p[2] - c[2]);
        double inPlane = 0;
        for (int i = 0; i < sides; ++i) {
            const double t0 = 2 * kPi * i / sides, t1 = 2 * kPi * (i + 1) / sides;
            const double ax = radius * std::cos(t0), ay = radius * std::sin(t0);
            const double ex = radius * std::cos(t1) - ax, ey = radius * std::sin(t1) - ay;
            const double side = ey * (l[0] - ax) - ex * (l[1] - ay);  // > 0 outside this edge
            if (side <= 0) continue;
            const double u = std::clamp(((l[0] - ax) * ex + (l[1] - ay) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
            const double d = std::hypot(l[0] - ax - u * ex, l[1] - ay - u * ey);
            inPlane = inPlane > 0 ? std::min(inPlane, d) : d;
        }
        const double along = std::max(0.0, std::fabs(l[2]) - half);
        return std::hypot(inPlane, along);
    }
    // How far p lies along the axis from the centre.
    double alongAxis(const double p[3]) const {
        return axis[2][0] * (p[0] - c[0]) + axis[2][1] * (p[1] - c[1]) + axis[2][2] * (p[2] - c[2]);
    }
    // Each ray's chord (convexChord).
    RaySolid sample(int res) const {
        const float origin[3] = {0.0f, 0.0f, 0.0f};
        RaySolid rs(res, 1.0f);
        forEachRay(res, 1.0f, origin, [&](int d, int col, int row, const double base[3]) {
            double t0, t1;
            int k0, k1;
            if (!convexChord(planes, d, base, t0, k0, t1, k1)) return;
            for (const auto& [t, k] : {std::pair<double, int>{t0, k0}, {t1, k1}}) {
                const auto& n = planes[k];
                rs.add(d, col, row, n[2] < 0 ? -float(t) : float(t), float(n[0]), float(n[1]));
            }
        });
        return rs;
    }
};

// The projection of p onto the intersection of half-spaces, by trying every
// one, two and three of them as the active planes (each a candidate where its
// point lies within them all and its multipliers are not negative): the
// nearest such point. planes: outward normal and offset (m.x <= c inside).
double projectionByEverySubset(const PlaneList& planes, const double p[3]) {
    double best = 1e300;
    const size_t n = planes.size();
    auto within = [&](const double x[3]) {
        for (const auto& q : planes)
            if (q[0] * x[0] + q[1] * x[1] + q[2] * x[2] - q[3] > 1e-6) return false;
        return true;
    };
    auto consider = [&](const std::vector<size_t>& set) {
        // x = p - sum u_i m_i on every plane of the set: G u = h, G_ij = m_i . m_j, h_i = m_i.p - c_i.
        const size_t k = set.size();
        double G[3][3], h[3], u[3];
        for (size_t i = 0; i < k; ++i) {
            const auto& a = planes[set[i]];
            h[i] = a[0] * p[0] + a[1] * p[1] + a[2] * p[2] - a[3];
            for (size_t j = 0; j < k; ++j) {
                const auto& b = planes[set[j]];
                G[i][j] = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            }
        }
        // Gaussian elimination on the k x k system.
        for (size_t c = 0; c < k; ++c) {
            if (std::fabs(G[c][c]) < 1e-9) return;
            for (size_t r = c + 1; r < k; ++r) {
                const double f = G[r][c] / G[c][c];
                for (size_t j = c; j < k; ++j) G[r][j] -= f * G[c][j];
                h[r] -= f * h[c];
            }
        }
        for (size_t c = k; c-- > 0;) {
            double v = h[c];
            for (size_t j = c + 1; j < k; ++j) v -= G[c][j] * u[j];
            u[c] = v / G[c][c];
            if (u[c] < -1e-9) return;
        }
        double x[3] = {p[0], p[1], p[2]};
        for (size_t i = 0; i < k; ++i)
            for (int a = 0; a < 3; ++a) x[a] -= u[i] * planes[set[i]][a];
        if (!within(x)) return;
        const double d = std::sqrt((p[0] - x[0]) * (p[0] - x[0]) + (p[1] - x[1]) * (p[1] - x[1]) +
                                   (p[2] - x[2]) * (p[2] - x[2]));
        if (d < best) best = d;
    };
    for (size_t i = 0; i < n; ++i) {
        consider({i});
        for (size_t j = i + 1; j < n; ++j) {
            consider({i, j});
            for (size_t l = j + 1; l < n; ++l) consider({i, j, l});
        }
    }
    return best;
}

// The nearest point of the samples' tangent half-spaces is p's projection onto
// their intersection (against every one, two and three of them as the active
// planes). Around a sharp edge of the fandisk at 256 rays a side, 4 spacings
// out, where one face's samples are a curved face's facets 2 to 3 degrees
// apart: taking the plane p lies furthest beyond first and then the one its
// foot lies furthest beyond took two of those facets, met at a glancing
// angle, and gave up (so the discs decided, their rims past the edge); 191
// of 26280 such points around its edges. And a finely faceted surface meeting
// a cap (a prism on a 60-sided polygon off the axes, its sides 6 degrees
// apart), from points outside its rim.
TEST(FieldPlanes, TheNearestPointIsTheProjectionOntoTheHalfSpaces) {
    using torv::field::SourceSurface;
    auto expectProjection = [](const SourceSurface& surface, SourceSurface::Near& near, const double p[3],
                               const char* what) {
        PlaneList planes;
        for (int i = 0; i < near.count; ++i) {
            const float* e = near.data + 6 * i;
            planes.push_back({e[3], e[4], e[5], double(e[3]) * e[0] + double(e[4]) * e[1] + double(e[5]) * e[2]});
        }
        const double exact = projectionByEverySubset(planes, p);
        const float pf[3] = {float(p[0]), float(p[1]), float(p[2])};
        float dist = 0, dir[3];
        const int on = surface.nearestOnPlanes(pf, near, dist, dir);
        EXPECT_NE(on, 0) << what << ": no nearest point found";
        if (on != 0) EXPECT_NEAR(dist, exact, 1e-3) << what << ": the distance against the exact projection";
    };
    {
        // Point and normal of each sample, node units.
        float samples[][6] = {
            {165.324005f, 132.0f, 119.0f, 0.740199f, -0.662257f, 0.116279f},
            {166.270966f, 133.0f, 119.0f, 0.707168f, -0.697029f, 0.118594f},
            {166.0f, 133.451523f, 118.0f, 0.0f, -0.470933f, -0.882169f},
            {166.0f, 132.726044f, 119.0f, 0.704406f, -0.698970f, 0.123500f},
            {167.0f, 133.569504f, 118.0f, 0.707168f, -0.697029f, 0.118594f},
            {166.0f, 133.0f, 118.241035f, 0.0f, -0.470933f, -0.882169f},
        };
        SourceSurface surface{};
        surface.grow = true;
        SourceSurface::Near near{{166.0f, 133.0f, 118.5f}, &samples[0][0], 6};
        const double p[3] = {167.863541, 129.694702, 116.458870};
        expectProjection(surface, near, p, "a faceted face at a sharp edge");
    }
    const int res = 64;
    const double centre[3] = {31.3, 32.1, 31.7};
    const FacetedPrism prism(centre, 12.0, 7.5, 60);
    TORVcudaSolid in = prism.sample(res).upload();
    const Released releaseIn(in);
    const SourceSurface surface = grownSurfaceOf(in, 2.0f);
    std::vector<float> around(6 * SourceSurface::kNearCap);
    for (int step = 0; step < 90; ++step)
        for (const double r : {2.0, 5.0}) {
            // A point of the top rim, and p out from it between the cap's normal and the side's.
            const double t = 2 * kPi * (step + 0.37) / 90;
            double foot[3], p[3];
            for (int a = 0; a < 3; ++a) {
                const double radial = std::cos(t) * prism.axis[0][a] + std::sin(t) * prism.axis[1][a];
                foot[a] = prism.c[a] + prism.radius * std::cos(kPi / prism.sides) * radial + prism.half * prism.axis[2][a];
                p[a] = foot[a] + r * (radial + prism.axis[2][a]) / std::sqrt(2.0);
            }
            SourceSurface::Near near{{float(foot[0]), float(foot[1]), float(foot[2])}, around.data(), 0};
            surface.gatherNear(near);
            ASSERT_LE(near.count, SourceSurface::kNearCap);
            expectProjection(surface, near, p, "outside the prism's rim");
        }
}

// The rim of a prism, 25 spacings out, seen from a site up to 2 spacings along
// it. On 60 sides: around such a site the samples may all lie on the side (or
// the cap), whose planes give no nearest point, and the wider search took only
// a corner there: the discs' rims past the rim put the offset up to 0.30
// spacings too far out (0.29 from 1.5 spacings along, 0.11 from 1). On 360
// sides, nearly round: the cap and two sides' planes a degree apart were
// refused as meeting at a glancing angle (0.10 too far from the foot itself,
// 0.24 from 2 spacings along).
TEST(FieldEdgeSite, ARimSeenFromASiteAlongItLiesWhereItIs) {
    using torv::field::SourceSurface;
    const int res = 110;
    const double centre[3] = {55.3, 55.1, 54.7};
    const float r = 25.0f;
    std::vector<float> around(6 * SourceSurface::kNearCap);
    for (const int sides : {60, 360}) {
        const FacetedPrism prism(centre, 20.0, 10.5, sides);
        TORVcudaSolid in = prism.sample(res).upload();
        const Released releaseIn(in);
        const SourceSurface surface = grownSurfaceOf(in, r);
        for (const double shift : {0.0, 0.5, 1.0, 1.5, 2.0}) {
            double worst = 0;
            for (int step = 0; step < 90; ++step) {
                // The foot on the top rim, the site shift spacings along it, p out from the foot
                // between the cap's normal and the side's.
                const double t = 2 * kPi * (step + 0.37) / 90, ts = t + shift / prism.radius;
                const double inRadius = prism.radius * std::cos(kPi / prism.sides);
                double p[3], site[3];
                for (int a = 0; a < 3; ++a) {
                    const double radial = std::cos(t) * prism.axis[0][a] + std::sin(t) * prism.axis[1][a];
                    const double toSite = std::cos(ts) * prism.axis[0][a] + std::sin(ts) * prism.axis[1][a];
                    const double foot = prism.c[a] + inRadius * radial + prism.half * prism.axis[2][a];
                    site[a] = prism.c[a] + inRadius * toSite + prism.half * prism.axis[2][a];
                    p[a] = foot + r * (radial + prism.axis[2][a]) / std::sqrt(2.0);
                }
                SourceSurface::Near near{{float(site[0]), float(site[1]), float(site[2])}, around.data(), 0};
                surface.gatherNear(near);
                const float pf[3] = {float(p[0]), float(p[1]), float(p[2])};
                float dist = 0, grad[3], normal[3];
                int planes = 0;
                ASSERT_TRUE(surface.nearestSurface(pf, near, dist, grad, normal, planes));
                worst = std::max(worst, std::fabs(double(dist) - prism.distance(p)));
            }
            EXPECT_LE(worst, 0.05) << sides << " sides: the distance seen from a site " << shift
                                   << " spacings along the rim (spacings)";
        }
    }
}

// Grown by several spacings, each face's offset is a plane and each edge's a
// cylinder about it. The discs alone stand for an edge by the two faces'
// planes, which carry the cylinder outward (by up to r phi^2 / 8 for faces
// meeting at phi; 0.09 spacings at 4 and 8 for 30 degrees), though the
// samples' normals agree within the angle that counts a surface smooth: the
// faces' tangent half-spaces meet on the edge (0.02 out).
TEST(FieldFacets, AFacetedSurfaceGrowsByItsFacesAndEdges) {
    const int res = 64;
    const double centre[3] = {31.3, 32.1, 31.7};
    const FacetedPrism prism(centre, 12.0, 7.5, 12);
    TORVcudaSolid in = prism.sample(res).upload();
    TORVcudaSolid out{};
    const Released releaseIn(in), releaseOut(out);
    for (double cells : {4.0, 8.0}) {
        SCOPED_TRACE(cells);
        FreeTORV(&out);
        Said said;
        ASSERT_TRUE(offsetByField(&in, &out, float(cells), &said)) << said.text();
        const HostSolid h = torvtest::download(out);
        expectRaysWellFormed(h, "faceted prism");
        double worstOut = 0, worstIn = 0;
        for (const WorldSample& s : worldSamples(h)) {
            // The sides' offsets only (the caps' edges are the tilted box's).
            if (std::fabs(prism.alongAxis(s.p.data())) > prism.half - 1) continue;
            const double off = prism.distance(s.p.data()) - cells;
            worstOut = std::max(worstOut, off);
            worstIn = std::max(worstIn, -off);
        }
        EXPECT_LE(worstOut, 0.04) << "samples beyond the offset surface (spacings)";
        EXPECT_LE(worstIn, 0.15) << "samples short of the offset surface (spacings)";
    }
}

// Two balls of radius 6 spacings on the x ray (23, 24) of 48 rays a side,
// gap spacings apart, grown by 3 spacings: the gap closes when it is narrower
// than 6 spacings, and is otherwise left gap - 6 spacings wide.
struct PairRow {
    const char* name;
    double gapCells;
    bool joins;
};
void PrintTo(const PairRow& r, std::ostream* os) { *os << r.name; }
const PairRow kPairRows[] = {{"NarrowGapCloses", 4.0, true}, {"WideGapStays", 9.0, false}};

class FieldPair : public testing::TestWithParam<PairRow> {};

TEST_P(FieldPair, GapClosesOnlyWhenNarrowerThanTwiceTheOffset) {
    const PairRow& row = GetParam();
    const int res = 48, col = 23, rowIndex = 24;
    const float w = 0.05f, origin[3] = {0.0f, 0.0f, 0.0f};
    const double R = 6 * w, g = row.gapCells * w, x = 3 * w, tol = 0.35 * w;
    const double cy = col * w, cz = rowIndex * w, mid = 23.7 * w;
    const double c1 = mid - R - g / 2, c2 = mid + R + g / 2;
    const RaySolid both = united(hashtest::sampleShape(hashtest::sphereShape(c1, cy, cz, R), res, w, origin),
                                 hashtest::sampleShape(hashtest::sphereShape(c2, cy, cz, R), res, w, origin));
    TORVcudaSolid in = both.upload(), out{};
    const Released releaseIn(in), releaseOut(out);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(x), &said)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, row.name);

    int shift[3];
    ASSERT_TRUE(gridShift(both.host(), h, shift));
    const auto spans = spansOf(h, 0, col + shift[1], rowIndex + shift[2]);
    if (row.joins) {
        ASSERT_EQ(spans.size(), 1u) << "the ray through both centres";
        EXPECT_NEAR(spans[0].first, c1 - R - x, tol);
        EXPECT_NEAR(spans[0].second, c2 + R + x, tol);
    } else {
        ASSERT_EQ(spans.size(), 2u) << "the ray through both centres";
        EXPECT_NEAR(spans[0].second, c1 + R + x, tol);
        EXPECT_NEAR(spans[1].first, c2 - R - x, tol);
        EXPECT_NEAR(spans[1].first - spans[0].second, g - 2 * x, 2 * tol);
    }
    const Mesh m = torvtest::contouredMesh(out, 0);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    EXPECT_EQ(components(m), row.joins ? 1 : 2);
    FreeTORV(&in);
    FreeTORV(&out);
}

INSTANTIATE_TEST_SUITE_P(Gaps, FieldPair, testing::ValuesIn(kPairRows),
                         [](const testing::TestParamInfo<PairRow>& i) { return std::string(i.param.name); });

TEST(FieldGrowth, NearTheGridBoundaryTheGridGrowsAndNothingIsLost) {
    // A ball of radius 6 spacings 2.3 spacings from the low x side and 0.8
    // from the high z side of 32 rays, grown by 5 spacings: the offset ball
    // reaches beyond both.
    const int res = 32;
    const float w = 0.05f, origin[3] = {0.1f, 0.2f, 0.3f};
    const std::array<double, 3> c = {origin[0] + 8.3 * w, origin[1] + 15.6 * w, origin[2] + 24.2 * w};
    const double R = 6 * w, x = 5 * w, rOut = R + x;
    const size_t before = torv::dev::deviceBytesInUse();
    TORVcudaSolid in = hashtest::sampleShape(hashtest::sphereShape(c[0], c[1], c[2], R), res, w, origin).upload();
    TORVcudaSolid out{};
    const Released releaseIn(in), releaseOut(out);
    const HostSolid source = torvtest::download(in);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(x), &said)) << said.text();
    EXPECT_FALSE(said.any(2)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, "grown near the boundary");

    // The result's grid holds the whole offset ball, with rays beyond it.
    for (int a = 0; a < 3; ++a) {
        EXPECT_LT(h.origin[a], c[a] - rOut) << "axis " << a;
        EXPECT_GT(h.origin[a] + double(h.res - 1) * w, c[a] + rOut) << "axis " << a;
    }
    expectBall(h, {c, rOut, 1, 0.15, 0.15, 0.35 * w, 6, 0.03}, "grown near the boundary");
    EXPECT_EQ(samplesOutside(source, h, x - 0.15 * w, "source in the result"), 0u);

    // The source may have a larger grid now, with every sample where it was.
    const HostSolid after = torvtest::download(in);
    EXPECT_GE(after.res, res);
    expectSameWorldSolid(source, after, 1e-4 * w, true, "source after the call");

    const Mesh m = torvtest::contouredMesh(out, 0);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    FreeTORV(&in);
    FreeTORV(&out);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before);
}

}  // namespace

// A stack of thin plates across the x rays: each x ray through them holds 80
// crossings, more than a ray keeps in scratch, so its crossings are walked
// again into the result; with a slab of a handful of crossings every ray is.
// Every plate [a, b] grows to [a - r, b + r] on its own rays, exactly.
struct SlabRow {
    const char* name;
    uint32_t slabCap;  // 0: the call's own
};
void PrintTo(const SlabRow& r, std::ostream* os) { *os << r.name; }
class FieldPlates : public testing::TestWithParam<SlabRow> {};

TEST_P(FieldPlates, EveryPlateGrowsOnEveryRayWhateverTheSlabHolds) {
    const int res = 160, plates = 40;
    const float w = 0.05f, origin[3] = {0.0f, 0.0f, 0.0f};
    const double r = 0.6 * w, pitch = 3.5 * w, thick = 1.2 * w, x0 = 8.3 * w, lo = 10.2 * w, hi = 30.7 * w;
    RaySolid stack = hashtest::sampleShape(hashtest::boxShape(x0, lo, lo, x0 + thick, hi, hi), res, w, origin);
    for (int p = 1; p < plates; ++p) {
        const double a = x0 + p * pitch;
        stack = united(stack, hashtest::sampleShape(hashtest::boxShape(a, lo, lo, a + thick, hi, hi), res, w, origin));
    }
    TORVcudaSolid in = stack.upload(), out{};
    const Released releaseIn(in), releaseOut(out);
    ASSERT_TRUE(torv::field::offsetByDistanceField(&in, &out, float(r), nullptr, torv::field::kDiscSpacings,
                                                   GetParam().slabCap));
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, GetParam().name);
    ASSERT_EQ(h.res, res);  // room enough: no enlargement
    // The x rays well inside the plates' faces: 80 crossings at the plates' ends moved by r.
    for (int row = 14; row <= 26; row += 4)
        for (int col = 14; col <= 26; col += 4) {
            const auto spans = spansOf(h, 0, col, row);
            ASSERT_EQ(spans.size(), size_t(plates)) << "ray " << col << ", " << row;
            for (int p = 0; p < plates; ++p) {
                const double a = x0 + p * pitch;
                EXPECT_NEAR(spans[p].first, a - r, 0.02 * w) << "plate " << p;
                EXPECT_NEAR(spans[p].second, a + thick + r, 0.02 * w) << "plate " << p;
            }
        }
}

const SlabRow kSlabRows[] = {{"OwnSlab", 0}, {"SlabOfFive", 5}};
INSTANTIATE_TEST_SUITE_P(Slabs, FieldPlates, testing::ValuesIn(kSlabRows),
                         [](const testing::TestParamInfo<SlabRow>& i) { return std::string(i.param.name); });

// Offsets below half a spacing where spans (growing) or gaps (shrinking)
// shorter than a spacing lie between two nodes, several in one node interval
// or next to the field's own crossing: on an x ray through them the result is
// each span [a, b] grown to [a - r, b + r] and joined where they meet, or
// shrunk to [a + r, b - r]; every ray keeps ascending, alternating crossings.
struct ThinRow {
    const char* name;
    std::vector<std::pair<double, double>> spans;  // spacings along x
    double cells;
};
void PrintTo(const ThinRow& r, std::ostream* os) { *os << r.name; }
class FieldThin : public testing::TestWithParam<ThinRow> {};

TEST_P(FieldThin, ShortSpansAndGapsKeepTheirOwnEnds) {
    const ThinRow& row = GetParam();
    const int res = 64;
    const float w = 0.05f, origin[3] = {0.0f, 0.0f, 0.0f};
    const double lo = 10.2 * w, hi = 30.7 * w, r = std::fabs(row.cells);
    RaySolid s = hashtest::sampleShape(hashtest::boxShape(row.spans[0].first * w, lo, lo, row.spans[0].second * w, hi, hi),
                                       res, w, origin);
    for (size_t i = 1; i < row.spans.size(); ++i)
        s = united(s, hashtest::sampleShape(
                          hashtest::boxShape(row.spans[i].first * w, lo, lo, row.spans[i].second * w, hi, hi), res, w,
                          origin));
    TORVcudaSolid in = s.upload(), out{};
    const Released releaseIn(in), releaseOut(out);
    ASSERT_TRUE(offsetByField(&in, &out, float(row.cells * w)));
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, row.name);
    std::vector<std::pair<double, double>> want;
    for (const auto& sp : row.spans) {
        const double a = row.cells > 0 ? sp.first - r : sp.first + r, b = row.cells > 0 ? sp.second + r : sp.second - r;
        if (b <= a) continue;
        if (!want.empty() && a <= want.back().second) want.back().second = std::max(want.back().second, b);
        else want.emplace_back(a, b);
    }
    int shift[3];
    ASSERT_TRUE(gridShift(torvtest::download(in), h, shift));
    const auto got = spansOf(h, 0, 20 + shift[1], 20 + shift[2]);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].first / w, want[i].first, 0.02) << "span " << i;
        EXPECT_NEAR(got[i].second / w, want[i].second, 0.02) << "span " << i;
    }
}

const ThinRow kThinRows[] = {
    {"TwoShortSpansGrowIntoOne", {{19.35, 19.4}, {19.55, 19.6}}, 0.3},
    {"ShortSpanAfterALongOne", {{10.2, 19.05}, {19.5, 19.55}}, 0.1},
    {"ShortGapBeforeALongSpan", {{19.2, 19.3}, {19.8, 25.3}}, 0.1},
    {"ShortSpanShrinksAway", {{10.2, 19.5}, {19.55, 19.95}}, -0.1},
    {"TwoShortGapsWidenIntoOne", {{10.2, 19.35}, {19.4, 19.55}, {19.6, 28.5}}, -0.3},
    {"ShortGapAtALongSpansEnd", {{19.1, 19.45}, {19.5, 30.0}}, -0.1},
};
INSTANTIATE_TEST_SUITE_P(Thin, FieldThin, testing::ValuesIn(kThinRows),
                         [](const testing::TestParamInfo<ThinRow>& i) { return std::string(i.param.name); });

