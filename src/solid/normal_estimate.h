// Normals estimated from the sample positions alone, for solids whose samples
// carry only their ray direction as normal (the offsetting calls without
// normals). Contouring fits each vertex to the samples' tangent planes, and
// axis normals turn every tilted surface into a staircase there; the plane
// fitted through the neighbouring crossings of all three families is a far
// better tangent.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace torv {

// Radius of the neighbourhood, in ray spacings: wide enough to hold crossings
// of at least two families on any surface patch, small enough to keep edges.
constexpr float kNormalFitRadius = 1.5f;

// One item is one ray of direction d. Reads the depths of all three families
// (their magnitudes only) and writes direction d's normals and depth signs
// into separate arrays, so that no thread reads what another writes.
// Unit eigenvector of the smallest eigenvalue of a symmetric 3x3 matrix, in
// closed form (trigonometric eigenvalues, then the widest cross product of
// two rows of A - lambda I). False when that eigenvalue is not separated
// from the middle one, as for points on a line, where no plane is defined.
TORV_HD inline bool smallestEigenvector(const float a[3][3], float e[3]) {
    const float tr = a[0][0] + a[1][1] + a[2][2];
    if (!(tr > 0.0f)) return false;
    // Scaled to unit trace so that the tolerances below are relative.
    float m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = a[i][j] / tr;
    const float q = 1.0f / 3.0f;
    const float off = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
    const float d0 = m[0][0] - q, d1 = m[1][1] - q, d2 = m[2][2] - q;
    const float p2 = d0 * d0 + d1 * d1 + d2 * d2 + 2.0f * off;
    if (p2 < 1e-12f) return false;  // isotropic: every direction alike
    const float p = sqrtf(p2 / 6.0f);
    const float b00 = d0 / p, b11 = d1 / p, b22 = d2 / p, b01 = m[0][1] / p, b02 = m[0][2] / p, b12 = m[1][2] / p;
    float r = 0.5f * (b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02));
    r = r < -1.0f ? -1.0f : (r > 1.0f ? 1.0f : r);
    const float phi = acosf(r) / 3.0f;
    const float lmax = q + 2.0f * p * cosf(phi), lmin = q + 2.0f * p * cosf(phi + 2.0943951f);
    const float lmid = 1.0f - lmax - lmin;
    if (lmid - lmin < 0.05f * lmid) return false;
    const float r0[3] = {m[0][0] - lmin, m[0][1], m[0][2]};
    const float r1[3] = {m[0][1], m[1][1] - lmin, m[1][2]};
    const float r2[3] = {m[0][2], m[1][2], m[2][2] - lmin};
    const float* rows[3][2] = {{r0, r1}, {r0, r2}, {r1, r2}};
    float best = 0.0f;
    for (auto& pr : rows) {
        const float* u = pr[0];
        const float* v = pr[1];
        const float c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float n2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
        if (n2 > best) best = n2, e[0] = c[0], e[1] = c[1], e[2] = c[2];
    }
    if (!(best > 1e-20f)) return false;
    const float len = sqrtf(best);
    for (int i = 0; i < 3; ++i) e[i] /= len;
    return true;
}

struct krTORVSolid_EstimateNormals {
    const unsigned int* index[3];
    const float* depth[3];
    float* outNx;
    float* outNy;
    float* outDepth;
    int res;
    float w;
    int d;
    unsigned int* unfitted;  // samples that kept their old normal (too few neighbours)

    // First sample of `ray` of family f with |depth| >= t. Rays hold a few
    // samples each: a scan, with halving only for long ones.
    TORV_HD uint32_t firstFrom(int f, uint32_t ray, float t) const {
        uint32_t lo = index[f][ray], hi = index[f][ray + 1];
        while (hi - lo > 8) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (fabsf(depth[f][mid]) < t) lo = mid + 1;
            else hi = mid;
        }
        while (lo < hi && fabsf(depth[f][lo]) < t) ++lo;
        return lo;
    }

    TORV_HD void operator()(int ray) const {
        const uint32_t s0 = index[d][ray], s1 = index[d][ray + 1];
        if (s0 == s1) return;
        const int col = ray % res, row = ray / res;
        const float h = kNormalFitRadius * w, h2 = h * h;
        const float local[3] = {0.0f, 0.0f, 0.0f};  // positions relative to the grid's origin
        uint32_t left = 0;
        for (uint32_t k = s0; k < s1; ++k) {
            float P[3];
            samplePosition(local, w, d, col, row, depth[d][k], P);
            // Moments of the neighbouring crossings relative to P.
            float n = 0, m[3] = {0, 0, 0}, c[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
            for (int f = 0; f < 3; ++f) {
                const int a1 = colAxis(f), a2 = rowAxis(f);
                int c0 = int(ceilf((P[a1] - h) / w)), c1 = int(floorf((P[a1] + h) / w));
                int r0 = int(ceilf((P[a2] - h) / w)), r1 = int(floorf((P[a2] + h) / w));
                c0 = c0 < 0 ? 0 : c0, r0 = r0 < 0 ? 0 : r0;
                c1 = c1 > res - 1 ? res - 1 : c1, r1 = r1 > res - 1 ? res - 1 : r1;
                for (int rr = r0; rr <= r1; ++rr) {
                    const float q2 = float(rr) * w - P[a2];
                    for (int cc = c0; cc <= c1; ++cc) {
                        const float q1 = float(cc) * w - P[a1];
                        const float lateral = q1 * q1 + q2 * q2;
                        if (lateral > h2) continue;
                        const uint32_t nr = uint32_t(rayNumber(cc, rr, res));
                        const uint32_t end = index[f][nr + 1];
                        for (uint32_t i = firstFrom(f, nr, P[f] - h); i < end; ++i) {
                            const float q0 = fabsf(depth[f][i]) - P[f];
                            if (q0 > h) break;
                            if (q0 * q0 + lateral > h2) continue;
                            float q[3];
                            q[f] = q0, q[a1] = q1, q[a2] = q2;
                            n += 1.0f;
                            for (int u = 0; u < 3; ++u) {
                                m[u] += q[u];
                                for (int v = u; v < 3; ++v) c[u][v] += q[u] * q[v];
                            }
                        }
                    }
                }
            }
            // Entering samples (even positions on the ray) face against the ray.
            const bool entering = ((k - s0) & 1u) == 0;
            float N[3] = {0, 0, 0};
            N[d] = entering ? -1.0f : 1.0f;
            bool fitted = false;
            if (n >= 3.0f) {
                float cov[3][3];
                for (int u = 0; u < 3; ++u)
                    for (int v = u; v < 3; ++v) cov[u][v] = cov[v][u] = c[u][v] / n - (m[u] / n) * (m[v] / n);
                // The fitted plane's normal: the direction of least spread.
                float e[3];
                if (smallestEigenvector(cov, e)) {
                    const float flip = (e[d] > 0.0f) == entering ? -1.0f : 1.0f;
                    for (int u = 0; u < 3; ++u) N[u] = flip * e[u];
                    fitted = true;
                }
            }
            left += fitted ? 0u : 1u;
            outNx[k] = N[0];
            outNy[k] = N[1];
            outDepth[k] = encodeDepth(P[d], N[2]);
        }
        if (left) dev::atomicAddU32(unfitted, left);
    }
};

// Replaces every sample's normal by the one fitted to its neighbourhood;
// depths keep their magnitudes. Returns the number of samples that kept
// their ray-direction normal for want of neighbours.
uint32_t estimateNormals(TORVcudaSolid& solid);

}  // namespace torv
