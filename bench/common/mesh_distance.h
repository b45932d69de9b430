// Unsigned distance from points to a triangle mesh, for the benchmarks'
// accuracy figures: faces filed in a uniform grid, the nearest one found ring
// by ring.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "torv/torv.h"

namespace torvbench {

struct V3 {
    double x, y, z;
};
inline V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Squared distance from p to triangle abc (closest point by the region tests),
// the closest point in *at when given.
inline double pointTriangle2(V3 p, V3 a, V3 b, V3 c, V3* at = nullptr) {
    V3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    double d1 = dot(ab, ap), d2 = dot(ac, ap);
    auto d2of = [&](V3 q) {
        if (at) *at = q;
        V3 e = sub(p, q);
        return dot(e, e);
    };
    if (d1 <= 0 && d2 <= 0) return d2of(a);
    V3 bp = sub(p, b);
    double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return d2of(b);
    double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        double v = d1 / (d1 - d3);
        return d2of({a.x + v * ab.x, a.y + v * ab.y, a.z + v * ab.z});
    }
    V3 cp = sub(p, c);
    double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return d2of(c);
    double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        double w = d2 / (d2 - d6);
        return d2of({a.x + w * ac.x, a.y + w * ac.y, a.z + w * ac.z});
    }
    double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return d2of({b.x + w * (c.x - b.x), b.y + w * (c.y - b.y), b.z + w * (c.z - b.z)});
    }
    double denom = 1.0 / (va + vb + vc);
    double v = vb * denom, w = vc * denom;
    return d2of({a.x + ab.x * v + ac.x * w, a.y + ab.y * v + ac.y * w, a.z + ab.z * v + ac.z * w});
}

// The part of a mesh on the boundary of the solid it encloses, as a triangle
// soup: a face inside another shell (overlapping parts, an inner wall) has
// the solid on both sides, and a shrunk solid rightly keeps its distance to
// the boundary only, so measuring it against such faces would count a correct
// surface as wrong. A point of a face is on the boundary where, just off it
// on one side, the mesh's winding number is below a half (in magnitude, for
// shells of either orientation). Faces that cross another shell are split
// until their pieces lie on one side or are smaller than piece.
struct BoundarySurface {
    std::vector<float> vertices;
    std::vector<unsigned> faces;
    size_t faceCount() const { return faces.size() / 3; }
    MeshRecord view() {
        MeshRecord v{};
        v.vertexTable = vertices.data();
        v.faceTable = faces.data();
        v.vertexNum = int(vertices.size() / 3);
        v.faceNum = int(faceCount());
        return v;
    }
};

inline BoundarySurface boundaryOf(const MeshRecord& m, double piece) {
    constexpr double kPi = 3.14159265358979323846;
    struct Tri {
        V3 p[3];
    };
    auto corner = [&](int f, int k) {
        const float* v = m.vertexTable + 3 * size_t(m.faceTable[3 * size_t(f) + k]);
        return V3{v[0], v[1], v[2]};
    };
    auto cross = [](V3 a, V3 b) { return V3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; };
    auto len = [](V3 a) { return std::sqrt(dot(a, a)); };
    auto mix = [](const Tri& t, double u, double v) {
        const double w = 1 - u - v;
        return V3{w * t.p[0].x + u * t.p[1].x + v * t.p[2].x, w * t.p[0].y + u * t.p[1].y + v * t.p[2].y,
                  w * t.p[0].z + u * t.p[1].z + v * t.p[2].z};
    };
    // The solid angle of every face seen from p, over 4 pi.
    auto winding = [&](V3 p) {
        double sum = 0;
        for (int f = 0; f < m.faceNum; ++f) {
            const V3 a = sub(corner(f, 0), p), b = sub(corner(f, 1), p), c = sub(corner(f, 2), p);
            const double la = len(a), lb = len(b), lc = len(c);
            const double num = dot(a, cross(b, c));
            const double den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
            sum += 2.0 * std::atan2(num, den);
        }
        return sum / (4.0 * kPi);
    };
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int i = 0; i < m.vertexNum; ++i)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], double(m.vertexTable[3 * i + a]));
            hi[a] = std::max(hi[a], double(m.vertexTable[3 * i + a]));
        }
    // Off the face by far less than any gap between sheets the measures resolve.
    const double eps = 1e-7 * std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                        (hi[2] - lo[2]) * (hi[2] - lo[2]));
    auto onBoundary = [&](V3 q, V3 u) {
        return std::min(std::fabs(winding({q.x + u.x, q.y + u.y, q.z + u.z})),
                        std::fabs(winding({q.x - u.x, q.y - u.y, q.z - u.z}))) < 0.5;
    };
    // Points of a piece the side test probes: its centre, near its corners, near its edges' middles.
    static const double kProbe[10][2] = {{1 / 3.0, 1 / 3.0}, {0.02, 0.02}, {0.96, 0.02}, {0.02, 0.96}, {0.49, 0.02},
                                         {0.02, 0.49},       {0.49, 0.49}, {0.6, 0.2},   {0.2, 0.6},   {0.2, 0.2}};
    constexpr int kProbes = int(sizeof(kProbe) / sizeof(kProbe[0]));
    struct Piece {
        Tri t;
        bool crossed;  // a part of a face that another shell crosses
    };
    std::vector<std::vector<Tri>> kept(size_t(m.faceNum));
#pragma omp parallel for schedule(dynamic, 8)
    for (int f = 0; f < m.faceNum; ++f) {
        const Tri whole{{corner(f, 0), corner(f, 1), corner(f, 2)}};
        const V3 n = cross(sub(whole.p[1], whole.p[0]), sub(whole.p[2], whole.p[0]));
        const double area2 = len(n);
        if (!(area2 > 0)) continue;  // degenerate: nothing to measure against
        const V3 u{n.x / area2 * eps, n.y / area2 * eps, n.z / area2 * eps};
        std::vector<Piece> todo{{whole, false}};
        while (!todo.empty()) {
            const Piece pc = todo.back();
            const Tri& t = pc.t;
            todo.pop_back();
            const double size = std::max({len(sub(t.p[1], t.p[0])), len(sub(t.p[2], t.p[1])), len(sub(t.p[0], t.p[2]))});
            if (size <= piece) {
                if (onBoundary(mix(t, 1 / 3.0, 1 / 3.0), u)) kept[size_t(f)].push_back(t);
                continue;
            }
            int on = 0;
            for (const auto& b : kProbe) on += onBoundary(mix(t, b[0], b[1]), u);
            // Probes on one side settle a piece, unless it is part of a crossed face and
            // still large enough for the crossing to clip it between the probes.
            const bool settled = (on == 0 || on == kProbes) && (!pc.crossed || size <= 4 * piece);
            if (settled) {
                if (on == kProbes) kept[size_t(f)].push_back(t);
                continue;
            }
            const V3 a = mix(t, 0.5, 0), b = mix(t, 0.5, 0.5), c = mix(t, 0, 0.5);
            for (const Tri& child : {Tri{{t.p[0], a, c}}, Tri{{a, t.p[1], b}}, Tri{{c, b, t.p[2]}}, Tri{{a, b, c}}})
                todo.push_back({child, true});
        }
    }
    BoundarySurface out;
    for (const auto& pieces : kept)
        for (const Tri& t : pieces)
            for (const V3& q : t.p) {
                out.faces.push_back(unsigned(out.vertices.size() / 3));
                out.vertices.insert(out.vertices.end(), {float(q.x), float(q.y), float(q.z)});
            }
    return out;
}

// Faces filed in a uniform grid of cellSize, made coarser when maxCellsPerSide
// (> 0) would be exceeded along the mesh's largest extent.
struct FaceGrid {
    const MeshRecord& m;
    double lo[3], cell;
    int dims[3];
    std::vector<std::vector<unsigned>> cells;

    V3 corner(unsigned f, int k) const {
        const float* v = m.vertexTable + 3 * size_t(m.faceTable[3 * size_t(f) + k]);
        return {v[0], v[1], v[2]};
    }
    int cellOf(double x, int a) const { return std::clamp(int((x - lo[a]) / cell), 0, dims[a] - 1); }

    FaceGrid(const MeshRecord& mesh, double cellSize, int maxCellsPerSide = 0) : m(mesh), cell(cellSize) {
        double hi[3] = {-1e30, -1e30, -1e30};
        lo[0] = lo[1] = lo[2] = 1e30;
        for (int i = 0; i < m.vertexNum; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], double(m.vertexTable[3 * i + a]));
                hi[a] = std::max(hi[a], double(m.vertexTable[3 * i + a]));
            }
        if (maxCellsPerSide > 0) {
            double ext = 0;
            for (int a = 0; a < 3; ++a) ext = std::max(ext, hi[a] - lo[a]);
            cell = std::max(cell, ext / maxCellsPerSide);
        }
        for (int a = 0; a < 3; ++a) dims[a] = std::max(1, int(std::ceil((hi[a] - lo[a]) / cell)) + 1);
        cells.resize(size_t(dims[0]) * dims[1] * dims[2]);
        for (int f = 0; f < m.faceNum; ++f) {
            int mn[3], mx[3];
            for (int a = 0; a < 3; ++a) {
                double l = 1e30, h = -1e30;
                for (int k = 0; k < 3; ++k) {
                    V3 c = corner(f, k);
                    double x = a == 0 ? c.x : a == 1 ? c.y : c.z;
                    l = std::min(l, x), h = std::max(h, x);
                }
                mn[a] = cellOf(l, a), mx[a] = cellOf(h, a);
            }
            for (int z = mn[2]; z <= mx[2]; ++z)
                for (int y = mn[1]; y <= mx[1]; ++y)
                    for (int x = mn[0]; x <= mx[0]; ++x) cells[(size_t(z) * dims[1] + y) * dims[0] + x].push_back(f);
        }
    }

    double distance(V3 p) const { return closest(p, nullptr, nullptr); }

    // The distance, with the closest point in *at and its face in *face when given.
    double closest(V3 p, V3* at, unsigned* face) const {
        const int c0[3] = {cellOf(p.x, 0), cellOf(p.y, 1), cellOf(p.z, 2)};
        // The point may lie outside the grid; rings count from its clamped cell.
        // A cell beyond ring R lies at least R cells away along one axis and
        // at least the point's distance to the grid along the others, so once
        // best is within (R cell)^2 + outside2 no later ring can beat it.
        double outside2 = 0;
        const double pc[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            double l = lo[a], h = lo[a] + dims[a] * cell;
            double e = std::max({l - pc[a], pc[a] - h, 0.0});
            outside2 += e * e;
        }
        double best = 1e300;
        const int maxRing = std::max({dims[0], dims[1], dims[2]});
        for (int ring = 0; ring <= maxRing; ++ring) {
            for (int z = c0[2] - ring; z <= c0[2] + ring; ++z)
                for (int y = c0[1] - ring; y <= c0[1] + ring; ++y)
                    for (int x = c0[0] - ring; x <= c0[0] + ring; ++x) {
                        if (std::max({std::abs(z - c0[2]), std::abs(y - c0[1]), std::abs(x - c0[0])}) != ring) continue;
                        if (x < 0 || y < 0 || z < 0 || x >= dims[0] || y >= dims[1] || z >= dims[2]) continue;
                        for (unsigned f : cells[(size_t(z) * dims[1] + y) * dims[0] + x]) {
                            V3 q;
                            const double d2 = pointTriangle2(p, corner(f, 0), corner(f, 1), corner(f, 2), at ? &q : nullptr);
                            if (d2 < best) {
                                best = d2;
                                if (at) *at = q;
                                if (face) *face = f;
                            }
                        }
                    }
            if (best < 1e300 && best <= (ring * cell) * (ring * cell) + outside2) break;
        }
        return std::sqrt(best);
    }
};

}  // namespace torvbench
