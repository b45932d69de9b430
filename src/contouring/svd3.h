// Singular value decomposition of a 3x3 matrix in single precision:
// Householder bidiagonalisation, formation of U and V, then implicitly shifted
// QR sweeps with Givens rotations (the classic LINPACK procedure, for n = p = 3,
// 1-based indices kept so the steps read as in the original).
//
// A = U * diag(s) * V^T, s non-negative and in decreasing order. An
// off-diagonal entry counts as zero below 1e-5 of its two diagonal neighbours,
// a diagonal entry below 1e-5 of the off-diagonals beside it; every singular
// value gets 60 sweeps. Returns false when one does not converge.
#pragma once

#include <cmath>

#include "device/device.h"

namespace torv {

namespace svd3detail {

constexpr float kTolerance = 1e-5f;
constexpr int kMaxSweeps = 60;

TORV_HD inline float signOf(float a, float b) { return b >= 0.0f ? fabsf(a) : -fabsf(a); }

// fmaxf and fminf as written out: the same result (a number wins over a NaN) for every
// argument but zeros of both signs, which the callers never pass; inline, where the host
// compiler calls the library for each.
TORV_HD inline float maxOf(float x, float y) { return x >= y ? x : (y != y ? x : y); }
TORV_HD inline float minOf(float x, float y) { return x <= y ? x : (y != y ? x : y); }

// Plane rotation that zeroes b: on return a = r, and (c, s) rotate (a, b) onto (r, 0).
TORV_HD inline void rotg(float& a, float& b, float& c, float& s) {
    float roe = fabsf(a) > fabsf(b) ? a : b;
    float scale = fabsf(a) + fabsf(b);
    if (scale == 0.0f) {
        c = 1.0f;
        s = 0.0f;
        a = 0.0f;
        b = 0.0f;
        return;
    }
    float ra = a / scale, rb = b / scale;
    float r = scale * sqrtf(ra * ra + rb * rb);
    r = signOf(1.0f, roe) * r;
    c = a / r;
    s = b / r;
    float z = 1.0f;
    if (fabsf(a) > fabsf(b)) z = s;
    if (fabsf(b) >= fabsf(a) && c != 0.0f) z = 1.0f / c;
    a = r;
    b = z;
}

// Columns j and k of a 3x3 (1-based) matrix rotated: x' = c x + s y, y' = c y - s x.
TORV_HD inline void rotCols(float m[4][4], int j, int k, float c, float s) {
    for (int i = 1; i <= 3; ++i) {
        float x = m[i][j], y = m[i][k];
        m[i][j] = c * x + s * y;
        m[i][k] = c * y - s * x;
    }
}

TORV_HD inline void swapCols(float m[4][4], int j, int k) {
    for (int i = 1; i <= 3; ++i) {
        float t = m[i][j];
        m[i][j] = m[i][k];
        m[i][k] = t;
    }
}

}  // namespace svd3detail

// a: row-major input; U, V: row-major outputs (columns are the singular vectors).
TORV_HD inline bool svd3(const float a[3][3], float U[3][3], float sigma[3], float V[3][3]) {
    using namespace svd3detail;
    const int n = 3, p = 3;
    float x[4][4], u[4][4], v[4][4], s[5], e[5], work[4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            x[i][j] = (i > 0 && j > 0) ? a[i - 1][j - 1] : 0.0f;
            u[i][j] = 0.0f;
            v[i][j] = 0.0f;
        }
    for (int i = 0; i < 5; ++i) {
        s[i] = 0.0f;
        e[i] = 0.0f;
    }
    for (int i = 0; i < 4; ++i) work[i] = 0.0f;

    // Reduce x to bidiagonal form: diagonal in s, superdiagonal in e.
    const int nct = 2;  // min(n-1, p)
    const int nrt = 1;  // max(0, min(p-2, n))
    const int lu = 2;   // max(nct, nrt)
    for (int l = 1; l <= lu; ++l) {
        const int lp1 = l + 1;
        if (l <= nct) {
            // Householder transformation of column l; its diagonal goes into s[l].
            float nrm = 0.0f;
            for (int i = l; i <= n; ++i) nrm += x[i][l] * x[i][l];
            s[l] = sqrtf(nrm);
            if (s[l] != 0.0f) {
                if (x[l][l] != 0.0f) s[l] = signOf(s[l], x[l][l]);
                float inv = 1.0f / s[l];
                for (int i = l; i <= n; ++i) x[i][l] *= inv;
                x[l][l] = 1.0f + x[l][l];
            }
            s[l] = -s[l];
        }
        for (int j = lp1; j <= p; ++j) {
            if (l <= nct && s[l] != 0.0f) {
                float dot = 0.0f;
                for (int i = l; i <= n; ++i) dot += x[i][l] * x[i][j];
                float t = -dot / x[l][l];
                for (int i = l; i <= n; ++i) x[i][j] += t * x[i][l];
            }
            // Row l of x, for the row transformation below.
            e[j] = x[l][j];
        }
        if (l <= nct)
            for (int i = l; i <= n; ++i) u[i][l] = x[i][l];
        if (l <= nrt) {
            // Householder transformation of row l; its superdiagonal goes into e[l].
            float nrm = 0.0f;
            for (int i = lp1; i <= p; ++i) nrm += e[i] * e[i];
            e[l] = sqrtf(nrm);
            if (e[l] != 0.0f) {
                if (e[lp1] != 0.0f) e[l] = signOf(e[l], e[lp1]);
                float inv = 1.0f / e[l];
                for (int i = lp1; i <= p; ++i) e[i] *= inv;
                e[lp1] = 1.0f + e[lp1];
            }
            e[l] = -e[l];
            if (lp1 <= n && e[l] != 0.0f) {
                for (int i = lp1; i <= n; ++i) work[i] = 0.0f;
                for (int j = lp1; j <= p; ++j)
                    for (int i = lp1; i <= n; ++i) work[i] += e[j] * x[i][j];
                for (int j = lp1; j <= p; ++j) {
                    float t = -e[j] / e[lp1];
                    for (int i = lp1; i <= n; ++i) x[i][j] += t * work[i];
                }
            }
            for (int i = lp1; i <= p; ++i) v[i][l] = e[i];
        }
    }

    // The final bidiagonal matrix, of order m = 3.
    int m = 3;
    s[3] = x[3][3];       // nct < p
    e[2] = x[2][3];       // nrt+1 < m
    e[3] = 0.0f;

    // Form U.
    for (int j = nct + 1; j <= n; ++j) {
        for (int i = 1; i <= n; ++i) u[i][j] = 0.0f;
        u[j][j] = 1.0f;
    }
    for (int l = nct; l >= 1; --l) {
        if (s[l] != 0.0f) {
            for (int j = l + 1; j <= n; ++j) {
                float dot = 0.0f;
                for (int i = l; i <= n; ++i) dot += u[i][l] * u[i][j];
                float t = -dot / u[l][l];
                for (int i = l; i <= n; ++i) u[i][j] += t * u[i][l];
            }
            for (int i = l; i <= n; ++i) u[i][l] = -u[i][l];
            u[l][l] = 1.0f + u[l][l];
            for (int i = 1; i < l; ++i) u[i][l] = 0.0f;
        } else {
            for (int i = 1; i <= n; ++i) u[i][l] = 0.0f;
            u[l][l] = 1.0f;
        }
    }

    // Form V.
    for (int l = p; l >= 1; --l) {
        const int lp1 = l + 1;
        if (l <= nrt && e[l] != 0.0f) {
            for (int j = lp1; j <= p; ++j) {
                float dot = 0.0f;
                for (int i = lp1; i <= p; ++i) dot += v[i][l] * v[i][j];
                float t = -dot / v[lp1][l];
                for (int i = lp1; i <= p; ++i) v[i][j] += t * v[i][l];
            }
        }
        for (int i = 1; i <= p; ++i) v[i][l] = 0.0f;
        v[l][l] = 1.0f;
    }

    // QR sweeps on the bidiagonal matrix.
    const int mm = m;
    int iter = 0;
    while (m > 0) {
        if (iter >= kMaxSweeps) return false;
        // kase 1: s[m] and e[l-1] negligible, l < m; 2: s[l] negligible, l < m;
        // 3: e[l-1] negligible, l < m, s[l..m] not (QR step); 4: e[m-1] negligible (convergence).
        int l, kase;
        for (l = m - 1; l >= 1; --l) {
            float test = fabsf(s[l]) + fabsf(s[l + 1]);
            if (fabsf(e[l]) <= kTolerance * test) {
                e[l] = 0.0f;
                break;
            }
        }
        if (l == m - 1) {
            kase = 4;
        } else {
            int ls;
            for (ls = m; ls > l; --ls) {
                float test = 0.0f;
                if (ls != m) test += fabsf(e[ls]);
                if (ls != l + 1) test += fabsf(e[ls - 1]);
                if (fabsf(s[ls]) <= kTolerance * test) {
                    s[ls] = 0.0f;
                    break;
                }
            }
            if (ls == l) {
                kase = 3;
            } else if (ls == m) {
                kase = 1;
            } else {
                kase = 2;
                l = ls;
            }
        }
        l = l + 1;

        if (kase == 1) {
            // Deflate a negligible s[m].
            float f = e[m - 1];
            e[m - 1] = 0.0f;
            for (int k = m - 1; k >= l; --k) {
                float t1 = s[k], cs, sn;
                rotg(t1, f, cs, sn);
                s[k] = t1;
                if (k != l) {
                    f = -sn * e[k - 1];
                    e[k - 1] = cs * e[k - 1];
                }
                rotCols(v, k, m, cs, sn);
            }
        } else if (kase == 2) {
            // Split at a negligible s[l-1].
            float f = e[l - 1];
            e[l - 1] = 0.0f;
            for (int k = l; k <= m; ++k) {
                float t1 = s[k], cs, sn;
                rotg(t1, f, cs, sn);
                s[k] = t1;
                f = -sn * e[k];
                e[k] = cs * e[k];
                rotCols(u, k, l - 1, cs, sn);
            }
        } else if (kase == 3) {
            // One QR step, with the shift from the trailing 2x2 block.
            float scale = fabsf(s[m]);
            scale = maxOf(scale, fabsf(s[m - 1]));
            scale = maxOf(scale, fabsf(e[m - 1]));
            scale = maxOf(scale, fabsf(s[l]));
            scale = maxOf(scale, fabsf(e[l]));
            float sm = s[m] / scale, smm1 = s[m - 1] / scale, emm1 = e[m - 1] / scale;
            float sl = s[l] / scale, el = e[l] / scale;
            float b = ((smm1 + sm) * (smm1 - sm) + emm1 * emm1) / 2.0f;
            float c = (sm * emm1) * (sm * emm1);
            float shift = 0.0f;
            if (b != 0.0f || c != 0.0f) {
                shift = sqrtf(b * b + c);
                if (b < 0.0f) shift = -shift;
                shift = c / (b + shift);
            }
            float f = (sl + sm) * (sl - sm) + shift;
            float g = sl * el;
            for (int k = l; k <= m - 1; ++k) {
                float cs, sn;
                rotg(f, g, cs, sn);
                if (k != l) e[k - 1] = f;
                f = cs * s[k] + sn * e[k];
                e[k] = cs * e[k] - sn * s[k];
                g = sn * s[k + 1];
                s[k + 1] = cs * s[k + 1];
                rotCols(v, k, k + 1, cs, sn);
                rotg(f, g, cs, sn);
                s[k] = f;
                f = cs * e[k] + sn * s[k + 1];
                s[k + 1] = -sn * e[k] + cs * s[k + 1];
                g = sn * e[k + 1];
                e[k + 1] = cs * e[k + 1];
                if (k < n) rotCols(u, k, k + 1, cs, sn);
            }
            e[m - 1] = f;
            ++iter;
        } else {
            // Convergence: make s[l] non-negative, then move it into decreasing order.
            if (s[l] < 0.0f) {
                s[l] = -s[l];
                for (int i = 1; i <= p; ++i) v[i][l] = -v[i][l];
            }
            while (l != mm && s[l] < s[l + 1]) {
                float t = s[l];
                s[l] = s[l + 1];
                s[l + 1] = t;
                swapCols(v, l, l + 1);
                swapCols(u, l, l + 1);
                ++l;
            }
            iter = 0;
            --m;
        }
    }
    for (int i = 0; i < 3; ++i) {
        sigma[i] = s[i + 1];
        for (int j = 0; j < 3; ++j) {
            U[i][j] = u[i + 1][j + 1];
            V[i][j] = v[i + 1][j + 1];
        }
    }
    return true;
}

}  // namespace torv
