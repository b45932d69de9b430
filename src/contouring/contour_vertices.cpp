// Vertex stage: one vertex per boundary cell, the point that best fits the
// tangent planes of the samples in and around the cell (least squares about
// their mass point, weak directions of the fit discarded), but for planes that
// face against the way the cell's corners say its surface faces.
#include <cmath>

#include "contouring/contouring.h"
#include "contouring/eigen3.h"
#include "solid/rays.h"

namespace torv {

namespace {
// fmaxf and fminf as written out: the same result (a number wins over a NaN) for every
// argument but zeros of both signs, which the callers never pass; inline, where the host
// compiler calls the library for each.
TORV_HD inline float maxOf(float x, float y) { return x >= y ? x : (y != y ? x : y); }
TORV_HD inline float minOf(float x, float y) { return x <= y ? x : (y != y ? x : y); }
}  // namespace

struct krTORVContouring_constructVertexArray {
    const uint32_t* boundaryCells;
    uint32_t c;
    contouring::NodeGrid grid;
    int s;
    const uint32_t* index0;
    const float* nx0;
    const float* ny0;
    const float* depth0;
    const uint32_t* index1;
    const float* nx1;
    const float* ny1;
    const float* depth1;
    const uint32_t* index2;
    const float* nx2;
    const float* ny2;
    const float* depth2;
    float originX, originY, originZ, gridWidth;
    int res;
    float* cellVertices;
    bool confineToCells;
    contouring::CellSheets sheets;  // map null: one vertex per cell
    bool extraPass;

    // Walks the samples of direction d inside the window lo..hi, on the rays of the cell and of
    // `grow` cells around it, calling f(point, sample position, ray): the ray is its column and
    // row past the window's first, 16 bits each ((1 + 2 grow) s < 65536).
    template <class F>
    TORV_HD void forEachSample(int d, const int cell[3], int grow, const float lo[3], const float hi[3], F&& f) const {
        const uint32_t* index = d == 0 ? index0 : (d == 1 ? index1 : index2);
        const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
        const int ca = colAxis(d), ra = rowAxis(d);
        const int colFirst = (cell[ca] - grow) * s, rowFirst = (cell[ra] - grow) * s, span = (1 + 2 * grow) * s;
        for (int col = colFirst < 0 ? 0 : colFirst; col <= colFirst + span; ++col) {
            if (col >= res) break;
            for (int row = rowFirst < 0 ? 0 : rowFirst; row <= rowFirst + span; ++row) {
                if (row >= res) break;
                const int k = row * res + col;
                for (uint32_t q = index[k], end = index[k + 1]; q < end; ++q) {
                    const float t = fabsf(depth[q]);
                    if (t > hi[d]) break;
                    if (t < lo[d]) continue;
                    float P[3];
                    P[d] = t;
                    P[ca] = float(col) * gridWidth;
                    P[ra] = float(row) * gridWidth;
                    f(P, q, uint32_t(col - colFirst) | (uint32_t(row - rowFirst) << 16));
                }
            }
        }
    }

    // A cached sample's position, from its ray (column and row past the window's first, 16 bits
    // each, as forEachSample gives it for the same grow): the same floats as forEachSample computes.
    TORV_HD void cachedSample(int d, const int cell[3], int grow, uint32_t ray, uint32_t q, float P[3]) const {
        const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
        const int ca = colAxis(d), ra = rowAxis(d);
        P[d] = fabsf(depth[q]);
        P[ca] = float((cell[ca] - grow) * s + int(ray & 0xFFFFu)) * gridWidth;
        P[ra] = float((cell[ra] - grow) * s + int(ray >> 16)) * gridWidth;
    }

    // Whether a sample of normal n faces against a sheet that faces the unit (or zero) f, more
    // than 120 degrees apart: a wall the cell's corners do not show, such as the far wall of a
    // gap narrower than a cell or the far face of a plate as thin, whose plane would pull the
    // vertex into the gap or the plate.
    TORV_HD static bool opposes(const float f[3], const float n[3]) {
        return f[0] * n[0] + f[1] * n[1] + f[2] * n[2] < -0.5f;
    }

    // The sheet of a sample (grid-local P, normal n) of a cell of several sheets: that of the
    // nearest crossing edge among the sheets it does not face against, among all when it faces
    // against every one (the lowest such edge on a tie). By the nearest edge alone, where two
    // sheets pass a cell about a cell apart (the walls of a narrow gap), each sheet got samples of
    // both walls.
    TORV_HD int nearestSheet(const int cell[3], const uint8_t sheet[12], const float facing[4][3], const float P[3],
                             const float n[3]) const {
        const float L = float(s) * gridWidth;
        float u[3];
        for (int a = 0; a < 3; ++a) u[a] = (P[a] - float(cell[a] * s) * gridWidth) / L;
        int best = 0;
        bool bestAgrees = false;
        float bestD = 1e30f;
        for (int e = 0; e < 12; ++e) {
            if (sheet[e] == 0xFF) continue;
            const int d = e >> 2, ca = colAxis(d), ra = rowAxis(d);
            const float x = u[ca] - float(e & 1), y = u[ra] - float((e >> 1) & 1);
            const float z = u[d] < 0.0f ? u[d] : (u[d] > 1.0f ? u[d] - 1.0f : 0.0f);
            const float d2 = x * x + y * y + z * z;
            const bool agrees = !opposes(facing[sheet[e]], n);
            if ((agrees && !bestAgrees) || (agrees == bestAgrees && d2 < bestD)) {
                bestD = d2;
                best = sheet[e];
                bestAgrees = agrees;
            }
        }
        return best;
    }

    // The normal of sample q of direction d.
    TORV_HD void normalOf(int d, uint32_t q, float n[3]) const {
        const float* nxs = d == 0 ? nx0 : (d == 1 ? nx1 : nx2);
        const float* nys = d == 0 ? ny0 : (d == 1 ? ny1 : ny2);
        const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
        n[0] = nxs[q];
        n[1] = nys[q];
        n[2] = decodeNz(n[0], n[1], depth[q]);
    }

    // The vertex of sheet k of the cell (every sample when k < 0), written as vertex number out + 1;
    // facing[k] (facing[0] when k < 0) is the way the sheet faces.
    TORV_HD void fitSheet(const int cell[3], int k, const uint8_t sheet[12], const float facing[4][3],
                          size_t out) const {
        const float eps = float(double(gridWidth) * 0.001);
        float lo[3], hi[3];  // the sample window, grid-local
        double centre[3];
        const double half = double(s) * (double(gridWidth) * 0.5);
        for (int a = 0; a < 3; ++a) centre[a] = double(float(double(s) * (double(gridWidth) * (cell[a] + 0.5))));

        // Mass point. The first kCache samples are kept for the second pass, which then
        // need not walk the rays again (same samples, same order): each as its number,
        // direction and ray, 9 bytes where its position would take 12 more (kernel stack).
        constexpr int kCache = 64;
        const int cacheable = 5 * s < 65536 ? kCache : 0;  // the widest window, grow 2
        uint32_t cachedQ[kCache];
        uint32_t cachedRay[kCache];
        uint8_t cachedD[kCache];
        int count = 0, grow = 0;
        bool strict = true;
        float sum[3] = {0.0f, 0.0f, 0.0f};
        float sampleLo[3] = {INFINITY, INFINITY, INFINITY}, sampleHi[3] = {-INFINITY, -INFINITY, -INFINITY};
        // The samples the sheet's vertex fits: of its cell (by nearestSheet when it has several),
        // those not facing against it; where every one does, all of them (as where the corners
        // and the samples disagree). With one sheet, the mass point takes every sample and the
        // planes only those (the normals are read there only): the point then moves onto the
        // planes of the sheet's own wall.
        auto keeps = [&](int d, uint32_t q, const float P[3]) {
            float n[3];
            normalOf(d, q, n);
            return nearestSheet(cell, sheet, facing, P, n) == k && (!strict || !opposes(facing[k], n));
        };
        // A cell can have crossing edges and no sample of its own: a node turned inside to
        // settle an ambiguous face, or families that vote a node differently where the
        // surface passes between rays. Its surface then lies in the cells around it, so the
        // samples of those are fitted instead (the centre of the cell or of its crossing
        // edges can lie more than a spacing off the surface).
        for (int attempt = 0; attempt < 4 && count == 0; ++attempt) {
            if (k < 0 && (attempt & 1)) continue;
            grow = attempt >> 1;
            strict = (attempt & 1) == 0;
            for (int a = 0; a < 3; ++a) {
                lo[a] = float((cell[a] - grow) * s) * gridWidth - eps;
                hi[a] = float((cell[a] + 1 + grow) * s) * gridWidth + eps;
            }
            for (int d = 0; d < 3; ++d)
                forEachSample(d, cell, grow, lo, hi, [&](const float P[3], uint32_t q, uint32_t ray) {
                    if (k >= 0 && !keeps(d, q, P)) return;
                    for (int a = 0; a < 3; ++a) {
                        sampleLo[a] = minOf(sampleLo[a], P[a]);
                        sampleHi[a] = maxOf(sampleHi[a], P[a]);
                    }
                    sum[0] += P[0];
                    sum[1] += P[1];
                    sum[2] += P[2];
                    if (count < cacheable) {
                        cachedQ[count] = q;
                        cachedRay[count] = ray;
                        cachedD[count] = uint8_t(d);
                    }
                    ++count;
                });
        }
        float point[3];
        if (count == 0 && k < 0) {
            for (int a = 0; a < 3; ++a) point[a] = float(centre[a]);
        } else if (count == 0) {
            // No sample in or around the cell: the mean of the midpoints of the sheet's crossing edges.
            int edges = 0;
            for (int a = 0; a < 3; ++a) point[a] = 0.0f;
            for (int e = 0; e < 12; ++e) {
                if (sheet[e] != k) continue;
                const int d = e >> 2;
                float mid[3];
                mid[d] = 0.5f;
                mid[colAxis(d)] = float(e & 1);
                mid[rowAxis(d)] = float((e >> 1) & 1);
                for (int a = 0; a < 3; ++a) point[a] += float(cell[a] * s) * gridWidth + mid[a] * float(s) * gridWidth;
                ++edges;
            }
            for (int a = 0; a < 3; ++a) point[a] /= float(edges > 0 ? edges : 1);
        } else {
            const float m[3] = {sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)};
            for (int a = 0; a < 3; ++a) point[a] = m[a];
            // Least squares over the tangent planes, relative to m.
            float xx, xy, xz, yy, yz, zz, r[3], ns[3];
            int planes = 0;
            bool filter = false;
            auto add = [&](int d, const float P[3], uint32_t q) {
                float n[3];
                normalOf(d, q, n);
                if (filter && opposes(facing[0], n)) return;
                ++planes;
                const float nx = n[0], ny = n[1], nz = n[2];
                const float b = nx * (P[0] - m[0]) + ny * (P[1] - m[1]) + nz * (P[2] - m[2]);
                xx += nx * nx;
                xy += nx * ny;
                xz += nx * nz;
                yy += ny * ny;
                yz += ny * nz;
                zz += nz * nz;
                r[0] += b * nx;
                r[1] += b * ny;
                r[2] += b * nz;
                ns[0] += nx;
                ns[1] += ny;
                ns[2] += nz;
            };
            // A cell of several sheets had its samples filtered above; with one sheet, where every
            // plane faces against it, all of them are taken.
            for (int round = 0; round < 2 && planes == 0; ++round) {
                filter = k < 0 && round == 0;
                xx = xy = xz = yy = yz = zz = 0.0f;
                for (int a = 0; a < 3; ++a) r[a] = ns[a] = 0.0f;
                if (count <= cacheable) {
                    for (int i = 0; i < count; ++i) {
                        float P[3];
                        cachedSample(cachedD[i], cell, grow, cachedRay[i], cachedQ[i], P);
                        add(cachedD[i], P, cachedQ[i]);
                    }
                } else {
                    for (int d = 0; d < 3; ++d)
                        forEachSample(d, cell, grow, lo, hi, [&](const float P[3], uint32_t q, uint32_t) {
                            if (k < 0 || keeps(d, q, P)) add(d, P, q);
                        });
                }
            }
            const float A[3][3] = {{xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}};
            float w[3];
            if (planesStep(A, r, ns, w)) {
                float f = 1.0f;
                if (confineToCells) {
                    // Shorten the step so the point stays within the exact cell faces.
                    for (int a = 0; a < 3; ++a) {
                        if (!(fabsf(w[a]) > 1e-5f)) continue;
                        const double face = centre[a] + half;
                        if (double(m[a] + f * w[a]) > face) f = float((face - m[a]) / w[a]);
                    }
                    for (int a = 0; a < 3; ++a) {
                        if (!(fabsf(w[a]) > 1e-5f)) continue;
                        const double face = centre[a] - half;
                        if (double(m[a] + f * w[a]) < face) f = float((face - m[a]) / w[a]);
                    }
                }
                for (int a = 0; a < 3; ++a) point[a] = m[a] + f * w[a];
                if (!confineToCells) {
                    // A free fit stays within one cell of the box of its samples: a sharp corner lies
                    // nearer than that, while planes that nearly agree may meet far away, where no
                    // surface the samples saw is.
                    const float margin = float(s) * gridWidth;
                    for (int a = 0; a < 3; ++a)
                        point[a] = minOf(maxOf(point[a], sampleLo[a] - margin), sampleHi[a] + margin);
                }
            }
        }
        if (confineToCells && grow > 0)
            for (int a = 0; a < 3; ++a)  // the samples lay around the cell: the fit is put back into it
                point[a] = float(fmin(fmax(double(point[a]), centre[a] - half), centre[a] + half));
        cellVertices[3 * out] = point[0] + originX;
        cellVertices[3 * out + 1] = point[1] + originY;
        cellVertices[3 * out + 2] = point[2] + originZ;
    }

    // Item p: the vertex of cell p (its sheet 0 when it has several); in the extra pass item j:
    // the other sheets of the j-th cell of several.
    TORV_HD void operator()(int item) const {
        const uint32_t p = extraPass ? sheets.multi[item] : uint32_t(item);
        const uint32_t key = boundaryCells[p];
        int cell[3];
        grid.coordinates(key, cell);
        const int count = sheets.map ? int(sheets.map[p] >> 24) : 1;
        const uint32_t config = grid.config(key, cell);
        // The way each sheet faces (made unit): along each of its crossing edges, from the
        // inside corner to the outside one. One sheet: every edge of the cell, which comes to
        // the inside corners at 0 less those at 1 on each axis.
        float facing[4][3] = {};
        uint8_t sheet[12];
        auto unit = [](float f[3]) {
            const float l = sqrtf(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
            if (l > 0.0f)
                for (int a = 0; a < 3; ++a) f[a] /= l;
        };
        if (count <= 1) {
            facing[0][0] = float(dev::popCount64(config & 0x55u) - dev::popCount64(config & 0xAAu));
            facing[0][1] = float(dev::popCount64(config & 0x33u) - dev::popCount64(config & 0xCCu));
            facing[0][2] = float(dev::popCount64(config & 0x0Fu) - dev::popCount64(config & 0xF0u));
            unit(facing[0]);
            fitSheet(cell, -1, nullptr, facing, p);
            return;
        }
        contouring::cellSheets(config, sheet);
        for (int e = 0; e < 12; ++e)
            if (sheet[e] != 0xFF)
                facing[sheet[e]][e >> 2] += ((config >> contouring::edgeCorner(e, 0)) & 1u) ? 1.0f : -1.0f;
        for (int k = 0; k < count; ++k) unit(facing[k]);
        if (!extraPass) {
            fitSheet(cell, 0, sheet, facing, p);
            return;
        }
        for (int k = 1; k < count; ++k)
            fitSheet(cell, k, sheet, facing, size_t(c) + sheets.extraFirst[item] + uint32_t(k - 1));
    }
};

namespace contouring {

float* fitCellVertices(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const NodeGrid& grid,
                       int s, bool confineToCells, const CellSheets* sheets) {
    const CellSheets none{};
    const CellSheets& sh = sheets && sheets->map ? *sheets : none;
    float* vertices = dev::allocArray<float>(3 * (size_t(c) + sh.extra) + 1);
    const TORVcudaSolid& o = solid;
    krTORVContouring_constructVertexArray k{boundaryCells, c, grid, s, o.indexArray[0], o.sampleNxArray[0],
                                            o.sampleNyArray[0], o.sampleDepthArray[0], o.indexArray[1],
                                            o.sampleNxArray[1], o.sampleNyArray[1], o.sampleDepthArray[1],
                                            o.indexArray[2], o.sampleNxArray[2], o.sampleNyArray[2],
                                            o.sampleDepthArray[2], o.origin[0], o.origin[1], o.origin[2],
                                            o.gridWidth, o.res, vertices, confineToCells, sh, false};
    dev::launch(k, int(c));
    if (sh.multiCount > 0) {
        k.extraPass = true;
        dev::launch(k, int(sh.multiCount));
    }
    return vertices;
}

}  // namespace contouring
}  // namespace torv
