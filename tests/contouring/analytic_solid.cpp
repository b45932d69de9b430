#include "analytic_solid.h"

#include <algorithm>
#include <cmath>

namespace torvtest {

namespace {
Vec3d unit(Vec3d v) {
    double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l};
}
}  // namespace

Shape convex(std::vector<Plane> planes) {
    return [planes](int d, double cu, double cv, std::vector<Crossing>& out) {
        Vec3d base{0, 0, 0};
        base[(d + 1) % 3] = cu;
        base[(d + 2) % 3] = cv;
        double tin = -1e300, tout = 1e300;
        Vec3d nin{0, 0, 0}, nout{0, 0, 0};
        for (const Plane& p : planes) {
            const double val = p.n[0] * base[0] + p.n[1] * base[1] + p.n[2] * base[2] - p.offset;
            const double den = p.n[d];
            if (den == 0) {
                if (val > 0) return;
                continue;
            }
            const double t = -val / den;
            if (den < 0 && t > tin) {
                tin = t;
                nin = unit(p.n);
            } else if (den > 0 && t < tout) {
                tout = t;
                nout = unit(p.n);
            }
        }
        if (tin < tout) {
            out.push_back({tin, nin});
            out.push_back({tout, nout});
        }
    };
}

Shape boxShape(Vec3d lo, Vec3d hi) {
    return convex({{{1, 0, 0}, hi[0]}, {{-1, 0, 0}, -lo[0]}, {{0, 1, 0}, hi[1]}, {{0, -1, 0}, -lo[1]},
                   {{0, 0, 1}, hi[2]}, {{0, 0, -1}, -lo[2]}});
}

Shape sphereShape(Vec3d c, double r) {
    return [c, r](int d, double cu, double cv, std::vector<Crossing>& out) {
        const int a = (d + 1) % 3, b = (d + 2) % 3;
        const double du = cu - c[a], dv = cv - c[b];
        const double h2 = r * r - du * du - dv * dv;
        if (h2 <= 0) return;
        const double h = std::sqrt(h2);
        for (double sgn : {-1.0, 1.0}) {
            Vec3d n{0, 0, 0};
            n[a] = du / r;
            n[b] = dv / r;
            n[d] = sgn * h / r;
            out.push_back({c[d] + sgn * h, n});
        }
    };
}

HostSolid sampleShape(const Shape& shape, int res, Vec3d origin, double gridWidth) {
    HostSolid h;
    h.res = res;
    for (int a = 0; a < 3; ++a) h.origin[a] = float(origin[a]);
    h.gridWidth = float(gridWidth);
    std::vector<Crossing> xs;
    for (int d = 0; d < 3; ++d) {
        const int a = (d + 1) % 3, b = (d + 2) % 3;
        h.index[d].assign(size_t(res) * res + 1, 0);
        for (int row = 0; row < res; ++row)
            for (int col = 0; col < res; ++col) {
                xs.clear();
                shape(d, double(h.origin[a]) + col * double(h.gridWidth), double(h.origin[b]) + row * double(h.gridWidth),
                      xs);
                for (const Crossing& x : xs) {
                    const float t = float(x.w - double(h.origin[d]));
                    h.nx[d].push_back(float(x.n[0]));
                    h.ny[d].push_back(float(x.n[1]));
                    h.depth[d].push_back(x.n[2] < 0 ? -t : t);
                }
                h.index[d][size_t(row) * res + col + 1] = unsigned(h.depth[d].size());
            }
    }
    return h;
}

HostSolid sampleShapeInBox(const Shape& shape, int res, Vec3d lo, Vec3d hi) {
    double ext = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // res rays with spacing g cover the box plus two rays on each side.
    const double g = ext / (res - 5);
    Vec3d origin;
    for (int a = 0; a < 3; ++a) origin[a] = (lo[a] + hi[a]) / 2 - g * (res - 1) / 2;
    return sampleShape(shape, res, origin, g);
}

double convexDistance(const std::vector<Plane>& planes, Vec3d p) {
    double best = -1e300;
    for (const Plane& pl : planes) {
        const double l = std::sqrt(pl.n[0] * pl.n[0] + pl.n[1] * pl.n[1] + pl.n[2] * pl.n[2]);
        best = std::max(best, (pl.n[0] * p[0] + pl.n[1] * p[1] + pl.n[2] * p[2] - pl.offset) / l);
    }
    return best;
}

}  // namespace torvtest
