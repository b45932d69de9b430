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

// The least-squares step w from a vertex fit's mass point towards its samples'
// tangent planes: A = sum of n n^T, r = sum of n (n . (P - m)), ns = sum of n.
// The truncated pseudo-inverse of A, whose directions weaker than a tenth of
// the strongest are dropped. Most cells hold a patch of nearly one plane,
// where only the strongest direction is kept: the Rayleigh quotient of A
// along the mean normal is a lower bound of the largest eigenvalue, so once it
// holds more than 0.95 of the trace the other two hold less than a tenth of
// it, and the step is taken along the mean normal without the decomposition
// (the top eigenvector there differs from it in the second order). False
// where the decomposition fails (w unset).
TORV_HD inline bool planesStep(const float A[3][3], const float r[3], const float ns[3], float w[3]) {
    const float trace = A[0][0] + A[1][1] + A[2][2], n2 = ns[0] * ns[0] + ns[1] * ns[1] + ns[2] * ns[2];
    if (n2 > 0.0f) {
        const float l = sqrtf(n2), u[3] = {ns[0] / l, ns[1] / l, ns[2] / l};
        float lam = 0.0f;
        for (int a = 0; a < 3; ++a) lam += u[a] * (A[a][0] * u[0] + A[a][1] * u[1] + A[a][2] * u[2]);
        if (lam > 0.95f * trace && !(lam < 0.001f)) {
            const float along = (u[0] * r[0] + u[1] * r[1] + u[2] * r[2]) / lam;
            for (int a = 0; a < 3; ++a) w[a] = u[a] * along;
            return true;
        }
    }
    float lambda[3], V[3][3];
    if (!symmetricEigen3(A, lambda, V)) return false;
    float lmax = fabsf(lambda[0]);
    if (!(lmax > fabsf(lambda[1]))) lmax = fabsf(lambda[1]);
    if (!(lmax > fabsf(lambda[2]))) lmax = fabsf(lambda[2]);
    float inv[3] = {0.0f, 0.0f, 0.0f};
    if (!(lmax < 0.001f))
        for (int i = 0; i < 3; ++i) inv[i] = fabsf(lambda[i]) < 0.1f * lmax ? 0.0f : 1.0f / lambda[i];
    float vtr[3];
    for (int i = 0; i < 3; ++i) vtr[i] = inv[i] * (V[0][i] * r[0] + V[1][i] * r[1] + V[2][i] * r[2]);
    for (int a = 0; a < 3; ++a) w[a] = V[a][0] * vtr[0] + V[a][1] * vtr[1] + V[a][2] * vtr[2];
    return true;
}

}  // namespace torv
