// The source surface the field's corrections consult: its samples' tangent discs and, at edges
// and corners, the intersection of their tangent half-spaces, found around a point from the
// samples near it. Notation: distance_field.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "offset_field/distance_field.h"
#include "solid/rays.h"

namespace torv {
namespace field {

// Spread, in spacings, of the weights by which the discs nearest to a
// crossing give its normal.
constexpr float kNormalSpread = 0.1f;

// Where the weighted mean of the nearest discs' normals is at least this long
// (normals within about 20 degrees of each other), the surface counts as smooth.
constexpr float kSmoothCos = 0.94f;

// At a distance of a spacing or more, the surface counts as level only where
// the samples' normals lie within about 4 degrees of each other: elsewhere
// the tangent half-spaces around the site decide too (the wider searches
// stay for normals spread by more than kSmoothCos: edges, corners, tips).
// A faceted surface's planes meeting at an angle phi put its offset up to
// r phi^2 / 8 too far out on the discs alone (0.2 spacings at r = 25 and
// phi = 15 degrees). Closer in, that is within the discs' own error, and the
// planes of a curved surface's samples split chords that graze the offset
// (a sphere grown by 0.6 spacings).
constexpr float kLevelCos = 0.998f;

// Closer to the surface than this (spacings), the discs' normals give the
// result's normal wherever they agree with each other.
constexpr float kNearSurface = 2.0f;

// The half-space intersection (nearestOnPlanes): a point counts as within
// a half-space up to kPlanesSlack beyond it (spacings); two planes facing
// apart whose normals' cross product is shorter than sqrt(kPlanesGlancing)
// (three with a smaller triple product and no two facing nearly one way)
// meet too far from the samples to stand for an edge; the nearest point
// must lie within kPlanesReach of a sample (an edge or corner between the
// rays lies up to about a spacing from the nearest crossing; allowed further
// unchecked, an edge or a face carried on past a corner whose other face no
// ray near it crosses comes out too far: a tilted box grown by a spacing, by
// 0.55 at a reach of 1.5). A corner of
// three planes may lie within kTipPlanesReach (a horn thinner than the
// rays' gaps ends further than a spacing from its last crossings), an edge
// or a face too where the samples within kTipReach leave it within their
// half-spaces.
constexpr float kPlanesSlack = 0.01f;
constexpr float kPlanesGlancing = 0.05f;
constexpr float kPlanesReach = 1.0f;
constexpr float kTipPlanesReach = 1.5f;

// From this distance out (spacings) the nearest site's estimate may lie
// spacings along a straight edge from the foot (SourceSurface::aroundFoot):
// the sites beside the edge then differ in distance by less than their
// spread across it. Nearer, the site lies within the search's reach of the
// foot, and a foot beyond the samples is an edge or tip the rays cut short.
constexpr float kFarSitesFrom = 4.0f;

// From kFarEdgesFrom out (spacings), where the planes around the site meet
// on an edge further than kReGatherFrom from it, the samples around that foot
// decide too (aroundFoot): the site's estimate then lies along the edge from
// the foot by up to a few spacings, and along a curved or faceted edge the
// planes there put the edge elsewhere (the fandisk's p99 at 25 spacings,
// 0.083 -> 0.075 at res 256). Nearer, the gain is smaller than the search's
// time (5 ms more of 55 in the bull's offset at res 512 and 10 spacings).
constexpr float kFarEdgesFrom = 15.0f;
constexpr float kReGatherFrom = 0.25f;

// How far past a spacing the searches around a point still take samples:
// the nearest site's estimate often lies exactly a spacing from the rays
// beside it (the sites lie on rays), where rounding would take their samples
// in or leave them out at random (a change of a ten-thousandth in the field
// moved a crossing by a fifth of a spacing).
constexpr float kNearSlack = 1e-3f;
constexpr float kNearReach = 1.0f + kNearSlack;

// Where the planes around the nearest site give no nearest point, the
// half-spaces are sought among the samples within kTipReach: a corner
// (around the tip of a spike thinner than the rays' gaps only a ray or two
// crosses within a spacing of the site, too few planes to meet at the tip,
// and the last crossings on a tip's faces may lie a few spacings apart), an
// edge or a face (a site beside an edge whose other face no ray within a
// spacing of it crosses: taking only corners there, the discs' rims past the
// edge put the offset up to 0.3 spacings too far out, seen from 1.5 spacings
// along the rim of a faceted cylinder).
constexpr float kTipReach = 3.0f + kNearSlack;

// The source as the crossings' corrections see it: its samples' tangent
// discs and, at edges and corners, the intersection of their tangent
// half-spaces (of the solid growing, of its complement shrinking).
struct SourceSurface {
    const float* depthOf[3];  // the source's three families
    const float* nxOf[3];
    const float* nyOf[3];
    const unsigned int* indexOf[3];
    float disc;  // radius of each sample's tangent disc, in spacings (0: points)
    float levelCos;  // nearestDisc's kLevel: kLevelCos, or kSmoothCos within a spacing of the surface
    bool farSites;   // r >= kFarSitesFrom: aroundFoot decides where the planes meet beyond the samples
    bool farEdges;   // r >= kFarEdgesFrom: and where they meet on an edge away from the site
    int res;
    float width;
    bool grow;

    // Each source sample within reach of q (node units, on all three axes):
    // visit(s, n), its point (node units) and normal.
    template <class Visit>
    TORV_HD void forEachNearSample(const float q[3], float reach, Visit visit) const {
        for (int f = 0; f < 3; ++f) {
            const int fc = (f + 1) % 3, fr = (f + 2) % 3;
            const int c0 = int(ceilf(q[fc] - reach)), c1 = int(floorf(q[fc] + reach));
            const int r0 = int(ceilf(q[fr] - reach)), r1 = int(floorf(q[fr] + reach));
            const float* depth = depthOf[f];
            const float lowest = (q[f] - reach) * width, highest = q[f] + reach;
            for (int r = r0 < 0 ? 0 : r0; r <= r1 && r < res; ++r)
                for (int c = c0 < 0 ? 0 : c0; c <= c1 && c < res; ++c) {
                    const int ray = r * res + c;
                    const unsigned int e = indexOf[f][ray + 1];
                    for (unsigned int j = firstSampleBeyond(depth, indexOf[f][ray], e, lowest, true); j < e; ++j) {
                        const float t = fabsf(depth[j]) / width;
                        if (t > highest) break;
                        const float nx = nxOf[f][j], ny = nyOf[f][j];
                        const float n[3] = {nx, ny, decodeNz(nx, ny, depth[j])};
                        float at[3];
                        at[f] = t;
                        at[fc] = float(c);
                        at[fr] = float(r);
                        visit(at, n);
                    }
                }
        }
    }

    // The samples around one point, gathered once for the several searches
    // there (discs, then the half-spaces' rounds, a second step): point and
    // normal, 6 floats each, in forEachNearSample's order; past kNearCap the
    // searches walk the rays again.
    static constexpr int kNearCap = 32;
    static constexpr size_t kNearBytes = dev::scratchBytes<float>(6 * kNearCap);
    struct Near {
        float q[3];
        float* data;  // 6 * kNearCap floats
        int count;    // all there are
        float reach = kNearReach;
    };
    TORV_HD void gatherNear(Near& near) const {
        near.count = 0;
        forEachNearSample(near.q, near.reach, [&](const float at[3], const float n[3]) {
            if (near.count < kNearCap) {
                float* e = near.data + 6 * near.count;
                for (int a = 0; a < 3; ++a) {
                    e[a] = at[a];
                    e[3 + a] = n[a];
                }
            }
            ++near.count;
        });
    }
    // The samples within kTipReach instead (once).
    TORV_HD void widen(Near& near) const {
        if (near.reach >= kTipReach) return;
        near.reach = kTipReach;
        gatherNear(near);
    }
    template <class Visit>
    TORV_HD void forEachNear(const Near& near, Visit visit) const {
        if (near.count > kNearCap) {
            forEachNearSample(near.q, near.reach, visit);
            return;
        }
        for (int i = 0; i < near.count; ++i) visit(near.data + 6 * i, near.data + 6 * i + 3);
    }

    // The least distance from p (node units) to the tangent discs of the
    // source samples within a spacing of q; false when there is none.
    // grad: that distance's gradient at p. normal: the result's
    // normal there, from the discs nearest to p (weights exp(-(distance -
    // least) / kNormalSpread)): their own normals, turned towards p, where
    // those agree with each other (a smooth surface, whose offset's normal is
    // its own at the foot), else the directions from the discs to p (an edge
    // or a tip, where the offset surface turns around it). smooth: which of
    // the two. agree: how closely all the samples' normals agree,
    // unweighted: kLevel within levelCos (a face, or a surface curved
    // little over a spacing), kNearlyLevel within kSmoothCos (a faceted or
    // curved surface), else 0 (an edge, a corner, a tip).
    static constexpr int kLevel = 2, kNearlyLevel = 1;
    TORV_HD TORV_SHARED_CALL bool nearestDisc(const float p[3], const Near& near, float& dist, float grad[3],
                                              float normal[3], bool& smooth, int& agree) const {
        bool found = false;
        float rim[3] = {0.0f, 0.0f, 0.0f}, own[3] = {0.0f, 0.0f, 0.0f}, total = 0.0f;
        float all[3] = {0.0f, 0.0f, 0.0f};
        int count = 0;
        forEachNear(near, [&](const float at[3], const float n[3]) {
            for (int a = 0; a < 3; ++a) all[a] += n[a];
            ++count;
            float v[3] = {p[0] - at[0], p[1] - at[1], p[2] - at[2]};
            const float h = v[0] * n[0] + v[1] * n[1] + v[2] * n[2];
            const float l3[3] = {v[0] - h * n[0], v[1] - h * n[1], v[2] - h * n[2]};
            const float l = sqrtf(l3[0] * l3[0] + l3[1] * l3[1] + l3[2] * l3[2]);
            // The distance's gradient: the disc's normal where the
            // foot is inside it, towards its rim beyond.
            const float sg = h < 0.0f ? -1.0f : 1.0f;
            float dd, gr[3];
            if (l <= disc) {
                dd = fabsf(h);
                for (int a = 0; a < 3; ++a) gr[a] = sg * n[a];
            } else {
                dd = sqrtf(h * h + (l - disc) * (l - disc));
                if (!(dd > 0.0f)) return;
                for (int a = 0; a < 3; ++a) gr[a] = (h * n[a] + (l - disc) / l * l3[a]) / dd;
            }
            float keep = 1.0f, wgt = 1.0f;
            if (!found || dd < dist) {
                keep = found ? expf((dd - dist) / kNormalSpread) : 0.0f;
                dist = dd;
                for (int a = 0; a < 3; ++a) grad[a] = gr[a];
                found = true;
            } else {
                wgt = expf((dist - dd) / kNormalSpread);
            }
            for (int a = 0; a < 3; ++a) {
                rim[a] = rim[a] * keep + wgt * gr[a];
                own[a] = own[a] * keep + wgt * sg * n[a];
            }
            total = total * keep + wgt;
        });
        if (!found) return false;
        const float lr = sqrtf(rim[0] * rim[0] + rim[1] * rim[1] + rim[2] * rim[2]);
        const float lo = sqrtf(own[0] * own[0] + own[1] * own[1] + own[2] * own[2]);
        if (!(lr > 0.0f)) return false;
        // Away from the surface, a foot between the discs tilts their
        // directions little: there they must agree with the normals too.
        const bool rimsAgree = (rim[0] * own[0] + rim[1] * own[1] + rim[2] * own[2]) > kSmoothCos * lr * lo;
        smooth = lo > kSmoothCos * total && (rimsAgree || dist < kNearSurface);
        const float spread = all[0] * all[0] + all[1] * all[1] + all[2] * all[2], n2 = float(count) * float(count);
        agree = spread > levelCos * levelCos * n2 ? kLevel : spread > kSmoothCos * kSmoothCos * n2 ? kNearlyLevel : 0;
        for (int a = 0; a < 3; ++a) normal[a] = smooth ? own[a] / lo : rim[a] / lr;
        return true;
    }

    // The least distance from p (node units) to the intersection of the
    // tangent half-spaces of the source samples within a spacing of q (of
    // the solid growing, of its complement shrinking): near a convex edge or
    // corner, which lies between the rays, the planes meet where the surface
    // does, while the discs end short of it. The nearest point is p's
    // projection onto that intersection, where one plane (a face), two (an
    // edge) or three (a corner) are active. 0 where p is within every
    // half-space, the active planes meet at a glancing angle (far from the
    // samples: a thin fin's sides) or the nearest point lies more than
    // kTipPlanesReach from every sample; else kOnPlanes, with kAtCorner at a
    // corner of three, kFar beyond kPlanesReach, kSupported where every
    // sample around lies within the active half-spaces (the surface is
    // convex there). dir: the unit direction from that point to p. beyond
    // (optional): where the nearest point lies beyond kTipPlanesReach,
    // kBeyond instead of 0, with that point there.
    static constexpr int kOnPlanes = 1, kAtCorner = 2, kFar = 4, kSupported = 8, kBeyond = 16;
    TORV_HD TORV_SHARED_CALL int nearestOnPlanes(const float p[3], const Near& near, float& dist, float dir[3],
                                                 float* beyond = nullptr) const {
        const float side = grow ? 1.0f : -1.0f;
        // The plane (outward normal m, offset c) beyond which x lies furthest: h = m.x - c; reach2:
        // the squared distance from x to the nearest sample.
        auto furthest = [&](const float x[3], float m[3], float& c, float& reach2) {
            float best = -fieldInfinity();
            reach2 = fieldInfinity();
            forEachNear(near, [&](const float at[3], const float n[3]) {
                const float mm[3] = {side * n[0], side * n[1], side * n[2]};
                const float cc = mm[0] * at[0] + mm[1] * at[1] + mm[2] * at[2];
                const float h = mm[0] * x[0] + mm[1] * x[1] + mm[2] * x[2] - cc;
                const float v[3] = {x[0] - at[0], x[1] - at[1], x[2] - at[2]};
                const float l2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                if (l2 < reach2) reach2 = l2;
                if (h > best) {
                    best = h;
                    for (int a = 0; a < 3; ++a) m[a] = mm[a];
                    c = cc;
                }
            });
            return best;
        };
        auto dot = [](const float* u, const float* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
        auto cross = [](const float* u, const float* v, float* w) {
            w[0] = u[1] * v[2] - u[2] * v[1];
            w[1] = u[2] * v[0] - u[0] * v[2];
            w[2] = u[0] * v[1] - u[1] * v[0];
        };
        // The projection of p onto the half-spaces' intersection by the dual
        // active-set method: from p, the plane x lies furthest beyond joins
        // the active planes (at most three), each step keeping x on those
        // and their multipliers u non-negative (a plane whose multiplier
        // would turn negative leaves instead).
        float M[3][3], C[3], U[3];
        int k = 0;
        float x[3] = {p[0], p[1], p[2]}, reach2 = fieldInfinity();
        bool settled = false;  // x within every half-space, reach2 from there
        for (int round = 0; round < 8; ++round) {
            float mj[3], cj;
            const float h = furthest(x, mj, cj, reach2);
            settled = !(h > (round == 0 ? 0.0f : kPlanesSlack));
            if (settled) break;
            float uj = 0.0f;
            for (int step = 0; step < 4; ++step) {
                // r: mj's coordinates on the active normals; z: its part across them.
                float r[3] = {0.0f, 0.0f, 0.0f}, z[3] = {mj[0], mj[1], mj[2]};
                if (k == 1) {
                    r[0] = dot(M[0], mj);
                } else if (k == 2) {
                    const float g = dot(M[0], M[1]), det = 1.0f - g * g;
                    const float b0 = dot(M[0], mj), b1 = dot(M[1], mj);
                    if (det > 1e-6f) {
                        r[0] = (b0 - g * b1) / det;
                        r[1] = (b1 - g * b0) / det;
                    }
                } else if (k == 3) {
                    float c12[3], c20[3], c01[3];
                    cross(M[1], M[2], c12);
                    cross(M[2], M[0], c20);
                    cross(M[0], M[1], c01);
                    const float vol = dot(M[0], c12);
                    if (fabsf(vol) > 1e-6f) {
                        r[0] = dot(mj, c12) / vol;
                        r[1] = dot(mj, c20) / vol;
                        r[2] = dot(mj, c01) / vol;
                    }
                }
                for (int i = 0; i < k; ++i)
                    for (int a = 0; a < 3; ++a) z[a] -= r[i] * M[i][a];
                const float z2 = k < 3 ? dot(z, z) : 0.0f;
                const float violation = dot(mj, x) - cj;
                const float full = z2 > 1e-6f ? violation / z2 : fieldInfinity();
                float partial = fieldInfinity();
                int leaving = -1;
                for (int i = 0; i < k; ++i)
                    if (r[i] > 1e-6f && U[i] / r[i] < partial) {
                        partial = U[i] / r[i];
                        leaving = i;
                    }
                const float t = full < partial ? full : partial;
                if (!(t < fieldInfinity())) return 0;  // no point within them all
                for (int a = 0; a < 3; ++a) x[a] -= t * z[a];
                for (int i = 0; i < k; ++i) U[i] -= t * r[i];
                uj += t;
                if (full <= partial) {
                    for (int a = 0; a < 3; ++a) M[k][a] = mj[a];
                    C[k] = cj;
                    U[k] = uj;
                    ++k;
                    break;
                }
                for (int i = leaving; i + 1 < k; ++i) {
                    for (int a = 0; a < 3; ++a) M[i][a] = M[i + 1][a];
                    C[i] = C[i + 1];
                    U[i] = U[i + 1];
                }
                --k;
            }
        }
        if (k == 0) return 0;
        // The planes meet at a glancing angle far from the samples (a thin fin's sides), but
        // for two that face nearly the same way: facets of a curved face, or tangent planes
        // of its samples, which meet where those lie (the reach below decides). Refused, a
        // round rim seen from 25 spacings out went to the discs and came out 0.24 too far.
        auto glancing = [&](const float* u, const float* v) {
            const float g = dot(u, v);
            return !(1.0f - g * g > kPlanesGlancing);
        };
        auto oneWay = [&](const float* u, const float* v) { return dot(u, v) > 0.0f && glancing(u, v); };
        if (k == 2) {
            if (glancing(M[0], M[1]) && !oneWay(M[0], M[1])) return 0;
        } else if (k == 3) {
            float c12[3];
            cross(M[1], M[2], c12);
            if (!(fabsf(dot(M[0], c12)) > kPlanesGlancing) &&
                !(oneWay(M[0], M[1]) || oneWay(M[1], M[2]) || oneWay(M[2], M[0])))
                return 0;
        }
        if (!settled) {
            float m4[3], c4;
            furthest(x, m4, c4, reach2);
        }
        if (!(reach2 <= kTipPlanesReach * kTipPlanesReach)) {
            if (!beyond) return 0;
            for (int a = 0; a < 3; ++a) beyond[a] = x[a];
            return kBeyond;
        }
        bool supported = true;
        forEachNear(near, [&](const float at[3], const float*) {
            for (int i = 0; i < k; ++i)
                if (dot(M[i], at) - C[i] > kPlanesSlack) supported = false;
        });
        const float v[3] = {p[0] - x[0], p[1] - x[1], p[2] - x[2]};
        dist = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(dist > 0.0f)) return 0;
        for (int a = 0; a < 3; ++a) dir[a] = v[a] / dist;
        return kOnPlanes | (k == 3 ? kAtCorner : 0) | (supported ? kSupported : 0) |
               (reach2 > kPlanesReach * kPlanesReach ? kFar : 0);
    }

    // Whether p - dist dir lies within every tangent half-space of the samples near.
    TORV_HD TORV_SHARED_CALL bool withinAll(const float p[3], float dist, const float dir[3], const Near& near) const {
        const float side = grow ? 1.0f : -1.0f;
        bool inside = true;
        forEachNear(near, [&](const float at[3], const float n[3]) {
            float h = 0.0f;
            for (int a = 0; a < 3; ++a) h += n[a] * (p[a] - dist * dir[a] - at[a]);
            h *= side;
            if (h > kPlanesSlack) inside = false;
        });
        return inside;
    }

    // Far from a straight edge the nearest site is ill-defined along it (the
    // sites near the edge lie at nearly one distance): its estimate can lie
    // spacings along the edge from the foot, where the planes around it
    // still meet on the edge, beyond reach of their samples. The samples
    // around that point (foot, which may be grad) then decide, where their
    // own planes meet within their reach (around a tip's apex, which lies
    // beyond its last crossings, they do not): true, the distance and its
    // gradient from those planes, near holding their samples. Otherwise
    // false, near gathered around its site again and the discs' distance
    // there in dist, grad and normal. smooth, agree, onPlanes: scratch.
    TORV_HD bool aroundFoot(const float p[3], Near& near, const float foot[3], float& dist, float grad[3],
                            float normal[3], int& planes, bool& smooth, int& agree, float& onPlanes) const {
        const float site[3] = {near.q[0], near.q[1], near.q[2]};
        const float reach = near.reach;
        for (int a = 0; a < 3; ++a) near.q[a] = foot[a];
        near.reach = kNearReach;
        gatherNear(near);
        if (near.count > 0 && nearestDisc(p, near, dist, grad, normal, smooth, agree)) {
            const int on = nearestOnPlanes(p, near, onPlanes, normal);
            if (on != 0 && !(on & kFar) && (onPlanes < dist || (on & kSupported))) {
                float off2 = 0.0f;  // from the point sought around, near.q now
                for (int a = 0; a < 3; ++a) {
                    const float e = p[a] - onPlanes * normal[a] - near.q[a];
                    off2 += e * e;
                }
                if (off2 <= kPlanesReach * kPlanesReach) {
                    planes = on;
                    dist = onPlanes;
                    for (int a = 0; a < 3; ++a) grad[a] = normal[a];
                    return true;
                }
            }
        }
        for (int a = 0; a < 3; ++a) near.q[a] = site[a];
        near.reach = reach;
        gatherNear(near);
        nearestDisc(p, near, dist, grad, normal, smooth, agree);
        return false;
    }

    // nearestDisc, or where the samples' normals are not level (an edge, a
    // corner; a faceted surface, nearly level, whose planes are sought
    // around the site only), the distance to the tangent half-spaces'
    // intersection: where it lies nearer, or where every sample around lies within the
    // half-spaces that meet there (the surface is convex there, and the
    // discs' rims that stick out past the edge do not count). planes: 0
    // where the discs gave it, else nearestOnPlanes's flags.
    TORV_HD TORV_SHARED_CALL bool nearestSurface(const float p[3], Near& near, float& dist, float grad[3],
                                                 float normal[3], int& planes) const {
        bool smooth = true;
        int agree = kLevel;
        planes = 0;
        // The site's estimate from the field's differences may miss the
        // samples where sites on either side of a node are nearest (a tip
        // seen from afar).
        if (near.count == 0) widen(near);
        if (!nearestDisc(p, near, dist, grad, normal, smooth, agree)) return false;
        float onPlanes, dir[3];
        if (smooth && agree == kLevel) return true;
        const bool nearlyLevel = smooth && agree == kNearlyLevel;
        // grad holds the point beyond the samples for aroundFoot (which sets it again).
        int on = nearestOnPlanes(p, near, onPlanes, dir, farSites && !nearlyLevel ? grad : nullptr);
        if (nearlyLevel) {
            // A faceted or gently curved surface: its planes around the site
            // meet on its edges there; the wider searches below are for the
            // edges, corners and tips that the rays cut short.
            if (on & kFar) on = 0;
        } else {
            bool offSite = false;  // an edge further than kReGatherFrom from the site
            if (farEdges && on != 0 && !(on & (kFar | kBeyond | kAtCorner))) {
                float off2 = 0.0f;
                for (int a = 0; a < 3; ++a) {
                    const float e = p[a] - onPlanes * dir[a] - near.q[a];
                    off2 += e * e;
                }
                offSite = off2 > kReGatherFrom * kReGatherFrom;
            }
            if (((on & (kFar | kBeyond)) || offSite) && farSites) {
                if (!(on & kBeyond))
                    for (int a = 0; a < 3; ++a) grad[a] = p[a] - onPlanes * dir[a];
                float scratch;
                if (aroundFoot(p, near, grad, dist, grad, normal, planes, smooth, agree, scratch)) return true;
            }
            if (on & kBeyond) on = 0;
            bool found = on != 0, retry = !found;
            if (found && (on & (kAtCorner | kFar)) == kFar) {
                // An edge or a face further than a spacing from the samples
                // stands only where those further around leave it within their
                // half-spaces: a face that no ray near it crosses cuts it off.
                widen(near);
                found = withinAll(p, onPlanes, dir, near);
                retry = !found;
                if (!found) on = 0;
            }
            if (retry) {
                // The wider list serves the searches after this one at the same point too.
                widen(near);
                on = nearestOnPlanes(p, near, onPlanes, dir);
            }
        }
        if (on != 0 && (onPlanes < dist || (on & kSupported))) {
            planes = on;
            dist = onPlanes;
            for (int a = 0; a < 3; ++a) grad[a] = normal[a] = dir[a];
        }
        return true;
    }

};

}  // namespace field
}  // namespace torv
