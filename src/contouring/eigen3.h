// Eigen-decomposition of a symmetric 3x3 matrix in single precision, by
// cyclic Jacobi rotations: A = V * diag(lambda) * V^T, V orthonormal (its
// columns the eigenvectors), lambda in no particular order.
//
// The vertex fits' normal matrices (sums of n n^T) are symmetric and
// positive semi-definite, where this is the singular value decomposition
// (singular values = eigenvalues, U = V) at a fraction of a general SVD's
// cost: two to four sweeps of three rotations. An off-diagonal entry counts
// as zero below 1e-7 of its two diagonal neighbours or 1e-6 of the
// diagonal's sum (what rounding leaves after a rotation); returns false when
// one does not reach that in kMaxSweeps sweeps (or the matrix holds a NaN).
#pragma once

#include <cmath>

#include "device/device.h"

namespace torv {

namespace eigen3detail {

constexpr float kTolerance = 1e-7f;
constexpr float kFloor = 1e-6f;
constexpr int kMaxSweeps = 16;

// The rotation in the (p, q) plane (k the third index) that zeroes m[p][q].
TORV_HD inline void rotate(float m[3][3], float V[3][3], int p, int q, int k) {
    const float apq = m[p][q];
    const float theta = (m[q][q] - m[p][p]) / (2.0f * apq);
    const float at = fabsf(theta);
    // tan of the rotation angle, the smaller root (stable for large theta).
    float t = at > 1e15f ? 0.5f / theta : 1.0f / (at + sqrtf(at * at + 1.0f));
    if (theta < 0.0f && !(at > 1e15f)) t = -t;
    const float c = 1.0f / sqrtf(t * t + 1.0f), s = t * c, tau = s / (1.0f + c), h = t * apq;
    m[p][p] -= h;
    m[q][q] += h;
    m[p][q] = m[q][p] = 0.0f;
    const float g = m[k][p], hh = m[k][q];
    m[k][p] = m[p][k] = g - s * (hh + g * tau);
    m[k][q] = m[q][k] = hh + s * (g - hh * tau);
    for (int r = 0; r < 3; ++r) {
        const float vg = V[r][p], vh = V[r][q];
        V[r][p] = vg - s * (vh + vg * tau);
        V[r][q] = vh + s * (vg - vh * tau);
    }
}

}  // namespace eigen3detail

// a: symmetric (only its upper triangle is read); V row-major, columns the eigenvectors.
TORV_HD inline bool symmetricEigen3(const float a[3][3], float lambda[3], float V[3][3]) {
    using namespace eigen3detail;
    float m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            m[i][j] = i <= j ? a[i][j] : a[j][i];
            V[i][j] = i == j ? 1.0f : 0.0f;
        }
    const float least = kFloor * (fabsf(m[0][0]) + fabsf(m[1][1]) + fabsf(m[2][2]));
    constexpr int P[3] = {0, 0, 1}, Q[3] = {1, 2, 2}, K[3] = {2, 1, 0};
    bool converged = false;
    for (int sweep = 0; sweep < kMaxSweeps && !converged; ++sweep) {
        converged = true;
        for (int i = 0; i < 3; ++i) {
            const int p = P[i], q = Q[i];
            const float apq = m[p][q];
            if (!(fabsf(apq) > kTolerance * (fabsf(m[p][p]) + fabsf(m[q][q])) && fabsf(apq) > least)) {
                if (apq != apq) return false;
                m[p][q] = m[q][p] = 0.0f;
                continue;
            }
            converged = false;
            rotate(m, V, p, q, K[i]);
        }
    }
    for (int i = 0; i < 3; ++i) lambda[i] = m[i][i];
    return converged && lambda[0] == lambda[0] && lambda[1] == lambda[1] && lambda[2] == lambda[2];
}

}  // namespace torv
