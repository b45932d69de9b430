// Hand-built solids for the spatial-hash suites: samples placed ray by ray.
#pragma once

#include <algorithm>
#include <cmath>
#include <array>
#include <map>
#include <tuple>
#include <vector>

#include "common/meshes.h"
#include "device/device.h"

namespace hashtest {

using Sample = torvtest::RaySample;

// Samples per (direction, ray); rays keep the order in which samples were added.
struct RaySolid {
    int res;
    float w;
    float origin[3] = {0, 0, 0};
    std::array<std::map<int, std::vector<Sample>>, 3> rays;

    RaySolid(int res_, float w_) : res(res_), w(w_) {}
    RaySolid& add(int d, int col, int row, float depth, float nx = 0, float ny = 0) {
        rays[d][row * res + col].push_back({nx, ny, depth});
        return *this;
    }
    torvtest::HostSolid host() const {
        torvtest::HostSolid h = torvtest::hostFromRays(res, w, [&](int d, size_t k) -> const std::vector<Sample>* {
            auto it = rays[d].find(int(k));
            return it == rays[d].end() ? nullptr : &it->second;
        });
        std::copy(origin, origin + 3, h.origin);
        return h;
    }
    TORVcudaSolid upload() const {
        TORVcudaSolid s{};
        torvtest::upload(host(), s);
        return s;
    }
};

template <class T>
std::vector<T> toHost(const T* p, size_t n) {
    std::vector<T> v(n);
    if (n) torv::dev::copyDeviceToHost(v.data(), p, n * sizeof(T));
    return v;
}

template <class T>
T* toDevice(const std::vector<T>& v) {
    T* p = torv::dev::allocArray<T>(v.size());
    if (!v.empty()) torv::dev::copyHostToDevice(p, v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace hashtest

namespace hashtest {

// A sphere or an axis-aligned box sampled exactly on the rays of a grid:
// crossings and outward normals computed in closed form.
struct Shape {
    bool isSphere;
    double c[3];   // sphere centre
    double R;      // sphere radius
    double lo[3], hi[3];  // box corners
    // Distance from p to the surface, and signed (negative inside) for the box.
    double distance(const double p[3]) const {
        if (isSphere) return std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                                       (p[2] - c[2]) * (p[2] - c[2])) - R;
        double out2 = 0, in = -1e300;
        for (int a = 0; a < 3; ++a) {
            double dl = lo[a] - p[a], dh = p[a] - hi[a];
            double m = std::max(dl, dh);
            if (m > 0) out2 += m * m;
            in = std::max(in, m);
        }
        return out2 > 0 ? std::sqrt(out2) : in;
    }
};

inline Shape sphereShape(double cx, double cy, double cz, double R) {
    Shape s{};
    s.isSphere = true;
    s.c[0] = cx, s.c[1] = cy, s.c[2] = cz, s.R = R;
    return s;
}
inline Shape boxShape(double x0, double y0, double z0, double x1, double y1, double z1) {
    Shape s{};
    s.isSphere = false;
    s.lo[0] = x0, s.lo[1] = y0, s.lo[2] = z0, s.hi[0] = x1, s.hi[1] = y1, s.hi[2] = z1;
    return s;
}

// Every ray of the grid (res rays a side, spacing w from origin), family by
// family: f(d, col, row, base), base the ray's point at depth 0.
template <class F>
void forEachRay(int res, double w, const float origin[3], F f) {
    for (int d = 0; d < 3; ++d) {
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        for (int row = 0; row < res; ++row)
            for (int col = 0; col < res; ++col) {
                double base[3];
                base[d] = origin[d];
                base[a1] = origin[a1] + col * w;
                base[a2] = origin[a2] + row * w;
                f(d, col, row, base);
            }
    }
}

inline RaySolid sampleShape(const Shape& sh, int res, float w, const float origin[3]) {
    RaySolid rs(res, w);
    std::copy(origin, origin + 3, rs.origin);
    forEachRay(res, w, origin, [&](int d, int col, int row, const double base[3]) {
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        double p1 = base[a1], p2 = base[a2];
        double n0[3] = {0, 0, 0}, n1[3] = {0, 0, 0}, t0, t1;
        if (sh.isSphere) {
            double rho2 = (p1 - sh.c[a1]) * (p1 - sh.c[a1]) + (p2 - sh.c[a2]) * (p2 - sh.c[a2]);
            if (rho2 >= sh.R * sh.R) return;
            double t = std::sqrt(sh.R * sh.R - rho2);
            t0 = sh.c[d] - t, t1 = sh.c[d] + t;
            n0[d] = -t / sh.R, n1[d] = t / sh.R;
            n0[a1] = n1[a1] = (p1 - sh.c[a1]) / sh.R;
            n0[a2] = n1[a2] = (p2 - sh.c[a2]) / sh.R;
        } else {
            if (!(p1 > sh.lo[a1] && p1 < sh.hi[a1] && p2 > sh.lo[a2] && p2 < sh.hi[a2])) return;
            t0 = sh.lo[d], t1 = sh.hi[d];
            n0[d] = -1, n1[d] = 1;
        }
        auto put = [&](double t, const double* n) {
            float depth = float(t - origin[d]);
            rs.add(d, col, row, n[2] < 0 ? -depth : depth, float(n[0]), float(n[1]));
        };
        put(t0, n0);
        put(t1, n1);
    });
    return rs;
}

// World positions of every sample of a solid, per direction.
inline std::vector<std::array<double, 3>> samplePoints(const torvtest::HostSolid& h, int d) {
    std::vector<std::array<double, 3>> pts;
    const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
    for (int k = 0; k < h.res * h.res; ++k)
        for (unsigned j = h.index[d][k]; j < h.index[d][k + 1]; ++j) {
            std::array<double, 3> p;
            p[d] = h.origin[d] + std::fabs(h.depth[d][j]);
            p[a1] = h.origin[a1] + double(k % h.res) * h.gridWidth;
            p[a2] = h.origin[a2] + double(k / h.res) * h.gridWidth;
            pts.push_back(p);
        }
    return pts;
}

// Volume enclosed by the spans of one direction: span lengths times w^2.
inline double rayVolume(const torvtest::HostSolid& h, int d) {
    double v = 0;
    for (int k = 0; k < h.res * h.res; ++k)
        for (unsigned j = h.index[d][k]; j + 1 < h.index[d][k + 1]; j += 2)
            v += std::fabs(h.depth[d][j + 1]) - std::fabs(h.depth[d][j]);
    return v * double(h.gridWidth) * h.gridWidth;
}

}  // namespace hashtest
