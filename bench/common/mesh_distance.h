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
