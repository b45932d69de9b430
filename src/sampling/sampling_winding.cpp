// The winding rule of sampling, shell orientation, and the report.
#include "sampling/sampling_winding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "device/call_scope.h"
#include "device/messages.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_progress.h"
#include "sampling/winding_number.h"
#include "solid/rays.h"

namespace torv {

namespace {

thread_local SamplingRun* tCurrentRun = nullptr;
thread_local bool tPairingOnly = false;
thread_local bool tHaveReport = false;
thread_local TORVSamplingReport tReport;

thread_local ProgressWindow tWindow;

}  // namespace

ProgressWindow& samplingProgressWindow() { return tWindow; }
SamplingRun* currentSamplingRun() { return tCurrentRun; }
void setCurrentSamplingRun(SamplingRun* run) { tCurrentRun = run; }
void setWindingRuleForTesting(bool on) { tPairingOnly = !on; }
bool windingRuleForTesting() { return !tPairingOnly; }

// The per-ray sort of the collection, followed by the winding walk over the
// sorted crossings while they are at hand. A ray that is not clean takes a
// slot of the bad list, with its status beside it. The sort is the one of the
// plain collection (the same order among equal depths); the ray of two
// crossings, by far the most common, is sorted and judged in place.
struct krTORVSampling_SortAndWindSamples {
    float* nx;
    float* ny;
    float* depth;
    int n;
    const uint32_t* index;
    int d;
    float spacing;
    uint32_t* badRays;   // rays that are not clean, in any order
    uint8_t* badStatus;  // their status, slot by slot
    uint32_t* badCount;
    dev::ThreadScratch scratch;  // set by the launch
    static constexpr size_t kScratchBytes = kRaySortScratchBytes;
    TORV_HD void operator()(int k) const {
        const uint32_t start = index[k];
        const int m = int(index[k + 1] - start);
        if (m < 1) return;
        if (m == 2) {
            float* x = nx + start;
            float* y = ny + start;
            float* z = depth + start;
            exchangeSortByDepth(x, y, z, 2);  // two: one compare, no work lists
            // Clean when the first does not leave and the second does not enter.
            if (crossingFacing(d, x[0], y[0], z[0]) >= 0 && crossingFacing(d, x[1], y[1], z[1]) <= 0) return;
            uint32_t kept;
            mark(k, windRay(d, x, y, z, 2, &kept, nullptr, spacing));
            return;
        }
        // Sorted in place in the ray's own slots (the solid is this call's);
        // the work lists hold indices only.
        float* lx = nx + start;
        float* ly = ny + start;
        float* ld = depth + start;
        sortRayInScratch(scratch, lx, ly, ld, m);
        // Clean when the crossings enter and leave in turn (the count rule then keeps them all).
        bool alternate = (m & 1) == 0;
        for (int i = 0; i < m; ++i) {
            const int f = crossingFacing(d, lx[i], ly[i], ld[i]);
            alternate = alternate && f != ((i & 1) ? 1 : -1);
        }
        if (alternate) return;
        uint32_t kept;
        mark(k, windRay(d, lx, ly, ld, m, &kept, nullptr, spacing));
    }
    TORV_HD void mark(int k, uint32_t status) const {
        if (status == kRayClean) return;
        const uint32_t slot = dev::atomicAddU32(badCount, 1u);
        badRays[slot] = uint32_t(k);
        badStatus[slot] = uint8_t(status);
    }
};

void sortSamples(TORVcudaSolid* solid, int d);  // sampling_collect.cpp

void sortAndWind(TORVcudaSolid* solid, int d) {
    SamplingRun* run = tCurrentRun;
    if (!run || !run->windingRule) {
        sortSamples(solid, d);
        return;
    }
    const int n = int(rayCount(solid->res));
    uint32_t* bad = dev::allocArray<uint32_t>(size_t(n) + 1);  // the count, then the rays
    uint8_t* badStatus = dev::allocArray<uint8_t>(size_t(n));
    dev::writeOne(bad, 0u);
    dev::launch(krTORVSampling_SortAndWindSamples{solid->sampleNxArray[d], solid->sampleNyArray[d], solid->sampleDepthArray[d], n,
                                                  solid->indexArray[d], d, solid->gridWidth, bad + 1, badStatus, bad},
                n);
    const uint32_t count = dev::readOne(bad);
    run->bad[d].resize(count);
    uint32_t worst = 0;
    if (count) {
        dev::copyDeviceToHost(run->bad[d].data(), bad + 1, size_t(count) * sizeof(uint32_t));
        std::vector<uint8_t> status(count);
        dev::copyDeviceToHost(status.data(), badStatus, count);
        for (uint8_t s : status) worst = std::max<uint32_t>(worst, s);
    }
    dev::deviceFree(bad);
    dev::deviceFree(badStatus);
    // Slots were handed out in any order; the work on them must not depend on it.
    std::sort(run->bad[d].begin(), run->bad[d].end());
    run->status[d] = worst;
}

// ---- suspect rays ---------------------------------------------------------------

namespace {

struct Crossing {
    float nx, ny, depth;
};

// The coarse winding number (nodes far from kCoarseFactor radii on) is off by
// at most 0.17 from the exact one on the shared meshes, holed, at points near
// the surface and all over the box; beyond kCoarseMargin from 1/2 its side is sure.
constexpr double kCoarseFactor = 1.2;
constexpr double kCoarseMargin = 0.25;
// A Newton step on h shorter than this many ray spacings is taken without
// another look: h is nearly straight across a hole, the step's own error is
// about its square over the hole's size, well within a sixteenth of a spacing.
constexpr double kTrust = 0.25;

struct Hint {
    double t, step;  // depth, and its change from the ray before
    bool entering;
};

struct RayCounts {
    long long dropped = 0, changed = 0, closing = 0;
};

// One suspect ray, decided by the winding number along it: the inside state
// of every stretch between real crossings is read from w > 1/2 (probed in the
// middle, or near both ends); a real crossing is kept where the state
// changes across it (its normal turned if it faces the other way), and where
// w passes 1/2 inside a stretch a closing crossing is placed, its normal
// from the gradient of w. Rays of a row are resolved in column order, each
// starting its search for closings from its neighbour's.
class RayResolver {
public:
    RayResolver(const WindingTree& w, int d, const float base[3], float g, int res) : w_(w), d_(d), g_(g) {
        for (int a = 0; a < 3; ++a) base_[a] = base[a];
        tLo_ = 0.0;
        tHi_ = double(res - 1) * g;
        tol_ = g / 16.0;
    }

    // hints: the closing crossings of the neighbouring ray of the row (depth,
    // and whether entering), where this ray's search for a closing starts;
    // this ray's closings are appended to found.
    void resolve(const float* nx, const float* ny, const float* depth, int m, std::vector<Crossing>& out,
                 RayCounts& counts, const std::vector<Hint>& hints, std::vector<Hint>& found) {
        out.clear();
        hints_ = &hints;
        found_ = &found;
        int keptReal = 0;
        bool inside = false;  // outside before the ray
        bool haveProbe = false;
        double lastT = tLo_, lastF = 0.0;
        int pending0 = -1, pending1 = -1;  // real crossings passed since the last probe
        int i = 0;
        double a = tLo_;
        while (true) {
            // The stretch [a, b) up to the next group of crossings at one depth.
            const int g0 = i;
            double b = tHi_;
            if (i < m) {
                b = std::max(double(fabsf(depth[i])), a);
                ++i;
                while (i < m && double(fabsf(depth[i])) - b <= 1e-4 * g_) ++i;
            }
            double probes[3];
            int np = probesBetween(a, b, probes);
            // Most stretches are what their crossings say (inside after an
            // entering one and before a leaving one, outside otherwise): one
            // probe in the middle confirms it, and the ends are probed only
            // when it does not. A stretch whose ends differ is probed at its
            // ends only; the closing is searched between them.
            if (np == 3) {
                const bool startIn = g0 > 0 && facingOf(nx, ny, depth, g0 - 1) > 0;
                const bool endIn = g0 < m && facingOf(nx, ny, depth, g0) < 0;
                if (startIn == endIn) {
                    const double f = at(probes[1]) - 0.5;
                    if ((f > 0.0) == startIn) {
                        probes[0] = probes[1];
                        np = 1;
                        knownF_ = f;
                        haveKnown_ = true;
                    } else {
                        knownMid_ = f;
                        haveMid_ = true;
                    }
                } else {
                    probes[1] = probes[2];
                    np = 2;
                }
            }
            for (int p = 0; p < np; ++p) {
                const double f = haveKnown_ ? knownF_ : (haveMid_ && p == 1) ? knownMid_ : at(probes[p]) - 0.5;
                haveKnown_ = false;
                if (p == np - 1) haveMid_ = false;
                const bool state = f > 0.0;
                if (state != inside) {
                    if (pending0 >= 0) {
                        keepReal(nx, ny, depth, pending0, pending1, state, out);
                        ++keptReal;
                    } else {
                        place(haveProbe, lastT, lastF, probes[p], f, state, out);
                        ++counts.closing;
                    }
                    inside = state;
                }
                pending0 = -1;  // crossings without a change of state are dropped
                lastT = probes[p];
                lastF = f;
                haveProbe = true;
            }
            if (g0 >= m) break;
            if (pending0 < 0) pending0 = g0;
            pending1 = i;
            a = b;
        }
        if (inside && pending0 >= 0) {
            keepReal(nx, ny, depth, pending0, pending1, false, out);
            ++keptReal;
            inside = false;
        }
        if (inside) {
            const double f = at(tHi_) - 0.5;
            if (f > 0.0)
                emitAt(tHi_, false, out);  // the solid reaches the end of the ray
            else
                closing(lastT, lastF, tHi_, f, false, out);
            ++counts.closing;
        }
        counts.dropped += m - keptReal;
    }

private:
    // Probes of the stretch (a, b): centres of the ray spacings that lie
    // wholly inside it (the first, the middle and the last), else the one
    // spacing boundary inside it, else its middle. Being on that lattice, they
    // do not move with the last bits of the crossings' depths, in which the
    // two drawing paths may differ, so both decide a ray alike.
    int probesBetween(double a, double b, double probes[3]) const {
        if (!(b - a > 1e-4 * g_)) return 0;
        const double ca = std::floor(a / g_), cb = std::floor(b / g_);
        if (cb - ca >= 2) {
            const double first = ca + 1, last = cb - 1, mid = std::floor(0.5 * (first + last));
            int np = 0;
            probes[np++] = (first + 0.5) * g_;
            if (mid > first && mid < last) probes[np++] = (mid + 0.5) * g_;
            if (last > first) probes[np++] = (last + 0.5) * g_;
            return np;
        }
        if (cb - ca == 1 && cb * g_ > a && cb * g_ < b) {
            probes[0] = cb * g_;
            return 1;
        }
        const double centre = (ca + 0.5) * g_;
        probes[0] = centre > a && centre < b ? centre : 0.5 * (a + b);
        return 1;
    }

    // w at t, for the state of a stretch: first coarse, and near 1/2 again
    // with the accurate tree.
    double at(double t) const {
        double q[3] = {base_[0], base_[1], base_[2]};
        q[d_] += t;
        const double w = w_.coarse(q, kCoarseFactor);
        return std::fabs(w - 0.5) > kCoarseMargin ? w : w_(q);
    }
    double at(double t, double grad[3]) const {
        double q[3] = {base_[0], base_[1], base_[2]};
        q[d_] += t;
        return w_.withGradient(q, grad);
    }

    // Keeps one crossing of [g0, g1) for a change to `entering`: the first that
    // faces that way, else the first, turned.
    void keepReal(const float* nx, const float* ny, const float* depth, int g0, int g1, bool entering,
                  std::vector<Crossing>& out) const {
        const int want = entering ? 1 : -1;
        for (int k = g0; k < g1; ++k) {
            const int f = crossingFacing(d_, nx[k], ny[k], depth[k]);
            if (f == want || f == 0) {
                out.push_back(Crossing{nx[k], ny[k], depth[k]});
                return;
            }
        }
        out.push_back(Crossing{-nx[g0], -ny[g0], -depth[g0]});
    }

    // A crossing at t with the ray's own direction as normal.
    void emitAt(double t, bool entering, std::vector<Crossing>& out) const {
        float n[3] = {0, 0, 0};
        n[d_] = entering ? -1.0f : 1.0f;
        out.push_back(Crossing{n[0], n[1], encodeDepth(float(t), n[2])});
    }

    // A change of state at the probe tb: from the previous probe, or from the
    // start of the ray when there is none yet.
    void place(bool haveProbe, double ta, double fa, double tb, double fb, bool entering,
               std::vector<Crossing>& out) const {
        if (!haveProbe) {
            ta = tLo_;
            fa = at(tLo_) - 0.5;
            if ((fa > 0.0) == entering) {
                emitAt(tLo_, entering, out);  // the solid reaches the start of the ray
                return;
            }
        }
        closing(ta, fa, tb, fb, entering, out);
    }

    // Where w passes 1/2 between ta (f = fa) and tb (f = fb), f = w - 1/2 of
    // opposite signs. Across a hole w runs like the solid angle of its rim:
    // on the axis of a round hole of radius p, f = z / (2 sqrt(z^2 + p^2)) at
    // height z, so h = 2f / sqrt(1 - 4f^2) = z / p is straight. The search
    // starts at the neighbouring ray's closing (moved on as it moved from the
    // ray before) when that lies in the bracket, else at the secant of h;
    // Newton steps on h (with the slope of w along the ray) follow, kept
    // inside the shrinking bracket, which is halved whenever three steps have
    // not halved it. The last gradient gives the normal.
    void closing(double ta, double fa, double tb, double fb, bool entering, std::vector<Crossing>& out) const {
        double lo = std::min(ta, tb), hi = std::max(ta, tb);
        const bool loInside = (ta < tb ? fa : fb) > 0.0;
        auto straight = [](double f) { return 2.0 * f / std::sqrt(std::max(1e-12, 1.0 - 4.0 * f * f)); };
        const double ha = straight(fa), hb = straight(fb);
        double x = (ta * hb - tb * ha) / (hb - ha);
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
        double from = -1.0;  // the neighbour's closing the search starts from
        if (hints_) {
            const double secant = x;
            double best = -1.0;
            for (const Hint& h : *hints_) {
                const double guess = h.t + h.step;
                if (h.entering == entering && guess > lo && guess < hi && (best < 0.0 || std::fabs(guess - secant) < best)) {
                    best = std::fabs(guess - secant);
                    x = guess;
                    from = h.t;
                }
            }
        }
        if (from < 0.0 && hi - lo > 2.0 * g_) x = coarseRoot(lo, ta < tb ? ha : hb, hi, ta < tb ? hb : ha, x);
        double grad[3] = {0, 0, 0};
        double width = hi - lo;
        for (int it = 0; it < 100; ++it) {
            const double fx = at(x, grad) - 0.5;
            if ((fx > 0.0) == loInside)
                lo = x;
            else
                hi = x;
            double next = x - fx * std::max(0.0, 1.0 - 4.0 * fx * fx) / grad[d_];
            if (it % 3 == 2) {
                if (hi - lo > 0.5 * width) next = 0.5 * (lo + hi);
                width = hi - lo;
            }
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            const bool done = std::fabs(next - x) <= kTrust * g_ || hi - lo <= tol_;
            x = next;
            if (done) break;
        }
        const double t = x;
        // The next ray's search starts one more step along, where the surface goes on as between the two.
        if (found_) found_->push_back(Hint{t, from >= 0.0 && std::fabs(t - from) < 2.0 * g_ ? t - from : 0.0, entering});
        double n[3] = {-grad[0], -grad[1], -grad[2]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const bool agrees = entering ? n[d_] < 0.0 : n[d_] > 0.0;
        if (!(len > 0.0) || !agrees) {
            n[0] = n[1] = n[2] = 0.0;
            n[d_] = entering ? -1.0 : 1.0;
        } else {
            for (double& v : n) v /= len;
        }
        out.push_back(Crossing{float(n[0]), float(n[1]), encodeDepth(float(t), float(n[2]))});
    }

    // Without a neighbour to start from: the root of the coarse w (see at())
    // to about a spacing, by secant steps on h from x, every other step a
    // halving. Only a start for the accurate search, which keeps the whole
    // bracket, since the coarse root may lie a little off.
    double coarseRoot(double lo, double hlo, double hi, double hhi, double x) const {
        for (int it = 0; it < 40 && hi - lo > g_; ++it) {
            if (it % 2 == 1 || !(x > lo && x < hi)) x = 0.5 * (lo + hi);
            double q[3] = {base_[0], base_[1], base_[2]};
            q[d_] += x;
            const double f = w_.coarse(q, kCoarseFactor) - 0.5;
            const double h = 2.0 * f / std::sqrt(std::max(1e-12, 1.0 - 4.0 * f * f));
            if ((h > 0.0) == (hlo > 0.0)) {
                lo = x;
                hlo = h;
            } else {
                hi = x;
                hhi = h;
            }
            x = (lo * hhi - hi * hlo) / (hhi - hlo);
        }
        return x > lo && x < hi ? x : 0.5 * (lo + hi);
    }

    // Facing of crossing k (the last of a group counts for the stretch after
    // it, the first for the stretch before it).
    int facingOf(const float* nx, const float* ny, const float* depth, int k) const {
        return crossingFacing(d_, nx[k], ny[k], depth[k]);
    }

    const WindingTree& w_;
    double knownF_ = 0.0, knownMid_ = 0.0;
    bool haveKnown_ = false, haveMid_ = false;
    const std::vector<Hint>* hints_ = nullptr;
    std::vector<Hint>* found_ = nullptr;
    int d_;
    double base_[3];
    double g_, tLo_, tHi_, tol_;
};

}  // namespace

// How many of the sorted bad rays lie below ray r: where the stretch holding r starts.
TORV_HD inline int badRaysBelow(const uint32_t* bad, int count, uint32_t r) {
    int b = 0, hi = count;
    while (b < hi) {
        const int mid = (b + hi) / 2;
        if (bad[mid] < r) b = mid + 1; else hi = mid;
    }
    return b;
}

// Moves every sample of a ray that is not rewritten by the shift of its
// stretch: rays in [bad[i], bad[i+1]) move by shift[i+1] (shift[0] = 0 before
// the first bad ray). Bad rays themselves are written by the scatter. Item c
// takes rays [c * kShiftRays, (c+1) * kShiftRays): one search for its first
// stretch, then each run of rays between bad ones is one block of samples.
constexpr int kShiftRays = 1024;
struct krTORVSampling_WindingShift {
    const float* nx;
    const float* ny;
    const float* depth;
    const uint32_t* index;  // old
    const uint32_t* bad;    // sorted, count entries
    const int32_t* shift;   // count + 1
    int count;
    float* nx2;
    float* ny2;
    float* depth2;
    uint32_t* fresh;  // new index, n + 1
    int n;
    TORV_HD void operator()(int c) const {
        const uint32_t r0 = uint32_t(c) * kShiftRays;
        const uint32_t r1 = r0 + kShiftRays < uint32_t(n) ? r0 + kShiftRays : uint32_t(n);
        int b = badRaysBelow(bad, count, r0);
        uint32_t k = r0;
        while (k < r1) {
            const uint32_t stop = (b < count && bad[b] < r1) ? bad[b] : r1;
            const int64_t sh = shift[b];
            if (stop > k) {
                for (uint32_t r = k; r < stop; ++r) fresh[r] = uint32_t(int64_t(index[r]) + sh);
                const uint32_t s = index[k], e = index[stop];
                const uint32_t o = uint32_t(int64_t(s) + sh);
                copy(nx2 + o, nx + s, e - s);
                copy(ny2 + o, ny + s, e - s);
                copy(depth2 + o, depth + s, e - s);
            }
            if (stop < r1) {  // the bad ray itself: only its start; the scatter fills it
                fresh[stop] = uint32_t(int64_t(index[stop]) + sh);
                ++b;
                k = stop + 1;
            } else {
                k = r1;
            }
        }
        if (r1 == uint32_t(n)) fresh[n] = uint32_t(int64_t(index[n]) + shift[count]);
    }
    TORV_HD static void copy(float* to, const float* from, uint32_t count) {
#if defined(__CUDA_ARCH__)
        for (uint32_t j = 0; j < count; ++j) to[j] = from[j];
#else
        if (count) memcpy(to, from, size_t(count) * sizeof(float));
#endif
    }
};

// In place, when no ray grows: chunk c holds rays [rays0[c], rays0[c+1]) and
// moves them down in ray order; the last `tail` samples of each chunk's old
// range were saved first (saved[c]...), since the next chunk, running at the
// same time, may write over them.
struct krTORVSampling_WindingCompact {
    float* nx;
    float* ny;
    float* depth;
    uint32_t* index;           // rewritten in place
    const uint32_t* chunkRays;  // chunks + 1
    const uint32_t* chunkEnd;   // old index at each chunk's end
    const uint32_t* savedAt;    // first saved sample of each chunk (old numbering), and its place in the saves
    const uint32_t* savedSlot;
    const float* snx;
    const float* sny;
    const float* sdepth;
    const uint32_t* bad;  // sorted
    const int32_t* shift;
    int count;
    // Moves old samples [s, e) down by sh (sh <= 0); those from savedAt on come from the saves.
    TORV_HD void move(int c, uint32_t s, uint32_t e, int64_t sh) const {
        const uint32_t split = e < savedAt[c] ? e : (s > savedAt[c] ? s : savedAt[c]);
        if (split > s) {
            moveDown(nx, s, split, sh);
            moveDown(ny, s, split, sh);
            moveDown(depth, s, split, sh);
        }
        for (uint32_t j = split; j < e; ++j) {
            const uint32_t o = uint32_t(int64_t(j) + sh), q = savedSlot[c] + (j - savedAt[c]);
            nx[o] = snx[q];
            ny[o] = sny[q];
            depth[o] = sdepth[q];
        }
    }
    TORV_HD static void moveDown(float* a, uint32_t s, uint32_t e, int64_t sh) {
        if (sh == 0) return;
#if defined(__CUDA_ARCH__)
        for (uint32_t j = s; j < e; ++j) a[int64_t(j) + sh] = a[j];
#else
        memmove(a + (int64_t(s) + sh), a + s, size_t(e - s) * sizeof(float));
#endif
    }
    TORV_HD void operator()(int c) const {
        const uint32_t r0 = chunkRays[c], r1 = chunkRays[c + 1];
        int b = badRaysBelow(bad, count, r0);
        // Stretches of rays between bad ones move by one shift each.
        uint32_t k = r0;
        while (k < r1) {
            const uint32_t stop = (b < count && bad[b] < r1) ? bad[b] : r1;
            const int64_t sh = shift[b];
            if (stop > k) {
                const uint32_t s = index[k];
                const uint32_t e = stop < r1 ? index[stop] : chunkEnd[c];
                move(c, s, e, sh);
                for (uint32_t r = k; r < stop; ++r) index[r] = uint32_t(int64_t(index[r]) + sh);
            }
            if (stop < r1) {  // the bad ray itself: only its start moves; the scatter fills it
                index[stop] = uint32_t(int64_t(index[stop]) + sh);
                ++b;
                k = stop + 1;
            } else {
                k = r1;
            }
        }
    }
};

// The rewritten rays' crossings into their new slots.
struct krTORVSampling_WindingScatter {
    const uint32_t* rays;
    const uint32_t* staged;  // start of each rewritten ray in the staging arrays, one more at the end
    const float* snx;
    const float* sny;
    const float* sdepth;
    const uint32_t* fresh;
    float* nx2;
    float* ny2;
    float* depth2;
    TORV_HD void operator()(int i) const {
        uint32_t o = fresh[rays[i]];
        for (uint32_t j = staged[i]; j < staged[i + 1]; ++j, ++o) {
            nx2[o] = snx[j];
            ny2[o] = sny[j];
            depth2[o] = sdepth[j];
        }
    }
};

namespace {

// Drops crossings in place (no ray grows): rays after the first rewritten one
// move down, in parallel chunks of at least 64k samples.
void compactInPlace(TORVcudaSolid* solid, int d, const std::vector<uint32_t>& rays, const std::vector<int32_t>& shift,
                    const std::vector<uint32_t>& staged, const std::vector<float>& sx, const std::vector<float>& sy,
                    const std::vector<float>& sd, uint32_t newTotal) {
    const int n = int(rayCount(solid->res));
    const size_t count = rays.size();
    uint32_t* index = solid->indexArray[d];
    const uint32_t total = uint32_t(solid->sampleNum[d]);
    const uint32_t tail = uint32_t(-shift[count]);  // the largest move
    const uint32_t chunk = std::max<uint32_t>(65536u, 2 * tail);
    // Chunk bounds: rays from the first rewritten one, cut where the samples pass each multiple of `chunk`.
    std::vector<uint32_t> chunkRays{rays[0]};
    uint32_t from = dev::readOne(index + rays[0]);
    while (true) {
        const uint32_t want = from + chunk;
        if (want >= total) break;
        uint32_t lo = chunkRays.back() + 1, hi = uint32_t(n);
        while (lo < hi) {  // first ray starting at or after `want`
            const uint32_t mid = lo + (hi - lo) / 2;
            if (dev::readOne(index + mid) < want) lo = mid + 1; else hi = mid;
        }
        if (lo >= uint32_t(n)) break;
        chunkRays.push_back(lo);
        from = dev::readOne(index + lo);
    }
    chunkRays.push_back(uint32_t(n));
    const size_t chunks = chunkRays.size() - 1;
    std::vector<uint32_t> chunkEnd(chunks), savedAt(chunks), savedSlot(chunks);
    uint32_t saves = 0;
    for (size_t c = 0; c < chunks; ++c) {
        const uint32_t start = dev::readOne(index + chunkRays[c]);
        chunkEnd[c] = dev::readOne(index + chunkRays[c + 1]);
        savedAt[c] = std::max(start, chunkEnd[c] >= tail ? chunkEnd[c] - tail : 0u);
        savedSlot[c] = saves;
        saves += chunkEnd[c] - savedAt[c];
    }
    float* snx = dev::allocArray<float>(std::max<uint32_t>(saves, 1));
    float* sny = dev::allocArray<float>(std::max<uint32_t>(saves, 1));
    float* sdepth = dev::allocArray<float>(std::max<uint32_t>(saves, 1));
    for (size_t c = 0; c < chunks; ++c) {
        const uint32_t len = chunkEnd[c] - savedAt[c];
        if (!len) continue;
        dev::copyDeviceToDevice(snx + savedSlot[c], solid->sampleNxArray[d] + savedAt[c], len * sizeof(float));
        dev::copyDeviceToDevice(sny + savedSlot[c], solid->sampleNyArray[d] + savedAt[c], len * sizeof(float));
        dev::copyDeviceToDevice(sdepth + savedSlot[c], solid->sampleDepthArray[d] + savedAt[c], len * sizeof(float));
    }
    auto upload = [](const std::vector<uint32_t>& v) {
        uint32_t* p = dev::allocArray<uint32_t>(std::max<size_t>(v.size(), 1));
        if (!v.empty()) dev::copyHostToDevice(p, v.data(), v.size() * sizeof(uint32_t));
        return p;
    };
    uint32_t* dChunkRays = upload(chunkRays);
    uint32_t* dChunkEnd = upload(chunkEnd);
    uint32_t* dSavedAt = upload(savedAt);
    uint32_t* dSavedSlot = upload(savedSlot);
    uint32_t* dRays = upload(rays);
    int32_t* dShift = static_cast<int32_t*>(dev::deviceAlloc((count + 1) * sizeof(int32_t)));
    dev::copyHostToDevice(dShift, shift.data(), (count + 1) * sizeof(int32_t));
    dev::launch(krTORVSampling_WindingCompact{solid->sampleNxArray[d], solid->sampleNyArray[d], solid->sampleDepthArray[d], index,
                                              dChunkRays, dChunkEnd, dSavedAt, dSavedSlot, snx, sny, sdepth, dRays, dShift,
                                              int(count)},
                int(chunks));
    dev::writeOne(index + n, newTotal);
    if (!sx.empty()) {
        uint32_t* dStaged = upload(staged);
        float* dx = dev::allocArray<float>(sx.size());
        float* dy = dev::allocArray<float>(sx.size());
        float* dd = dev::allocArray<float>(sx.size());
        dev::copyHostToDevice(dx, sx.data(), sx.size() * sizeof(float));
        dev::copyHostToDevice(dy, sy.data(), sx.size() * sizeof(float));
        dev::copyHostToDevice(dd, sd.data(), sx.size() * sizeof(float));
        dev::launch(krTORVSampling_WindingScatter{dRays, dStaged, dx, dy, dd, index, solid->sampleNxArray[d],
                                                  solid->sampleNyArray[d], solid->sampleDepthArray[d]},
                    int(count));
        dev::deviceFree(dStaged);
        dev::deviceFree(dx);
        dev::deviceFree(dy);
        dev::deviceFree(dd);
    }
    for (void* p : {static_cast<void*>(snx), static_cast<void*>(sny), static_cast<void*>(sdepth), static_cast<void*>(dChunkRays),
                    static_cast<void*>(dChunkEnd), static_cast<void*>(dSavedAt), static_cast<void*>(dSavedSlot),
                    static_cast<void*>(dRays), static_cast<void*>(dShift)})
        dev::deviceFree(p);
    // The arrays keep their size; only the first newTotal entries count.
    solid->sampleNum[d] = int(newTotal);
}

}  // namespace

void resolveWinding(const MeshRecord& mesh, TORVcudaSolid* solid, const SamplingRun& run, TORVSamplingReport* report) {
    std::unique_ptr<WindingTree> tree;
    const int res = solid->res;
    const int n = int(rayCount(res));
    const float g = solid->gridWidth;
    for (int d = 0; d < 3; ++d) {
        const std::vector<uint32_t>& rays = run.bad[d];
        if (rays.empty() || solid->sampleNum[d] == 0) continue;
        const size_t count = rays.size();
        const long long oldTotal = solid->sampleNum[d];
        const uint32_t* index = solid->indexArray[d];

        // The rays that are not clean, to the host.
        std::vector<uint32_t> start(count), length(count), at(count + 1, 0);
        for (size_t i = 0; i < count; ++i) {
            uint32_t ends[2];
            dev::copyDeviceToHost(ends, index + rays[i], sizeof ends);
            start[i] = ends[0];
            length[i] = ends[1] - ends[0];
            at[i + 1] = at[i] + length[i];
        }
        std::vector<float> hx(at[count]), hy(at[count]), hd(at[count]);
        for (size_t i = 0; i < count; ++i) {
            if (!length[i]) continue;
            dev::copyDeviceToHost(&hx[at[i]], solid->sampleNxArray[d] + start[i], length[i] * sizeof(float));
            dev::copyDeviceToHost(&hy[at[i]], solid->sampleNyArray[d] + start[i], length[i] * sizeof(float));
            dev::copyDeviceToHost(&hd[at[i]], solid->sampleDepthArray[d] + start[i], length[i] * sizeof(float));
        }

        // Each ray's new crossings: the count rule's, or the winding number's on suspect rays.
        std::vector<std::vector<Crossing>> decided(count);
        std::vector<RayCounts> rayCounts(count);
        std::vector<uint8_t> suspect(count, 0);
        const int ca = colAxis(d), ra = rowAxis(d);
        for (size_t i = 0; i < count; ++i) {
            uint8_t keep[256];
            uint32_t kept;
            const uint32_t st = windRay(d, &hx[at[i]], &hy[at[i]], &hd[at[i]], int(length[i]), &kept, keep, g);
            if (st >= kRayUnbalanced) {
                suspect[i] = 1;
                continue;
            }
            for (uint32_t j = 0; j < length[i]; ++j)
                if (keep[j]) decided[i].push_back(Crossing{hx[at[i] + j], hy[at[i] + j], hd[at[i] + j]});
            rayCounts[i].dropped = length[i] - kept;
        }
        std::vector<uint32_t> suspects;
        for (size_t i = 0; i < count; ++i)
            if (suspect[i]) suspects.push_back(uint32_t(i));
        if (!suspects.empty()) {
            if (!tree) tree.reset(new WindingTree(mesh));
            // Rows of suspect rays, each resolved in column order so that a ray
            // starts its search for closings from its neighbour's.
            std::vector<uint32_t> rowStart;
            for (size_t s = 0; s < suspects.size(); ++s)
                if (s == 0 || rays[suspects[s]] / uint32_t(res) != rays[suspects[s - 1]] / uint32_t(res))
                    rowStart.push_back(uint32_t(s));
            rowStart.push_back(uint32_t(suspects.size()));
            // Resolving takes the second half of the call's progress, a sixth per direction.
            setProgressWindow(0.5 + d / 6.0, 0.5 + (d + 1) / 6.0);
            parallelPieces(0, long(rowStart.size()) - 1, 1, [&](long r0, long r1) {
                uint8_t keep[256];
                std::vector<Hint> hints, found;
                for (long r = r0; r < r1; ++r) {
                    hints.clear();
                    int lastCol = -2;
                    for (uint32_t s = rowStart[size_t(r)]; s < rowStart[size_t(r) + 1]; ++s) {
                        const size_t i = suspects[s];
                        const uint32_t k = rays[i];
                        const int col = int(k % uint32_t(res)), row = int(k / uint32_t(res));
                        if (col != lastCol + 1) hints.clear();
                        lastCol = col;
                        float base[3];
                        base[d] = solid->origin[d];
                        base[ca] = solid->origin[ca] + col * g;
                        base[ra] = solid->origin[ra] + row * g;
                        const uint32_t st = at[i];
                        const int m = int(length[i]);
                        RayResolver resolver(*tree, d, base, g, res);
                        found.clear();
                        resolver.resolve(&hx[st], &hy[st], &hd[st], m, decided[i], rayCounts[i], hints, found);
                        hints.swap(found);
                        // Changed when the result differs from what the count rule keeps.
                        uint32_t kept;
                        windRay(d, &hx[st], &hy[st], &hd[st], m, &kept, keep, g);
                        bool same = kept == decided[i].size();
                        for (int j = 0, o = 0; same && j < m; ++j)
                            if (keep[j]) same = decided[i][size_t(o++)].depth == hd[st + j];
                        rayCounts[i].changed = same ? 0 : 1;
                    }
                }
            });
            report->suspectRays += (long long)suspects.size();
        }

        // Shifts of the stretches between rewritten rays, and the staging of their crossings.
        std::vector<int32_t> shift(count + 1, 0);
        std::vector<uint32_t> staged(count + 1, 0);
        std::vector<float> sx, sy, sd;
        long long delta = 0;
        for (size_t i = 0; i < count; ++i) {
            delta += (long long)decided[i].size() - (long long)length[i];
            shift[i + 1] = int32_t(delta);
            for (const Crossing& c : decided[i]) {
                sx.push_back(c.nx);
                sy.push_back(c.ny);
                sd.push_back(c.depth);
            }
            staged[i + 1] = uint32_t(sx.size());
            report->internalCrossingsDropped += rayCounts[i].dropped;
            report->windingNumberRays += rayCounts[i].changed;
            report->closingCrossings += rayCounts[i].closing;
        }
        long long newTotal = oldTotal + delta;
        if (newTotal > 0x7fffffffll) {
            torv::message(torv::kError, "Error: direction %d would hold %lld samples, more than 2147483647; the direction is "
                          "left empty\n", d, newTotal);
            newTotal = 0;
        }

        bool grows = false;
        for (size_t i = 0; i < count; ++i) grows = grows || shift[i + 1] > shift[i];
        if (!grows && newTotal > 0) {
            compactInPlace(solid, d, rays, shift, staged, sx, sy, sd, uint32_t(newTotal));
            continue;
        }

        uint32_t* fresh = dev::allocArray<uint32_t>(size_t(n) + 1);
        float* nx2 = nullptr;
        float* ny2 = nullptr;
        float* depth2 = nullptr;
        if (newTotal > 0) {
            const size_t bytes = size_t(newTotal) * sizeof(float);
            nx2 = static_cast<float*>(dev::deviceAlloc(bytes));
            ny2 = static_cast<float*>(dev::deviceAlloc(bytes));
            depth2 = static_cast<float*>(dev::deviceAlloc(bytes));
            uint32_t* dRays = dev::allocArray<uint32_t>(count);
            int32_t* dShift = static_cast<int32_t*>(dev::deviceAlloc((count + 1) * sizeof(int32_t)));
            dev::copyHostToDevice(dRays, rays.data(), count * sizeof(uint32_t));
            dev::copyHostToDevice(dShift, shift.data(), (count + 1) * sizeof(int32_t));
            dev::launch(krTORVSampling_WindingShift{solid->sampleNxArray[d], solid->sampleNyArray[d], solid->sampleDepthArray[d],
                                                    index, dRays, dShift, int(count), nx2, ny2, depth2, fresh, n},
                        (n + kShiftRays - 1) / kShiftRays);
            if (!sx.empty()) {
                uint32_t* dStaged = dev::allocArray<uint32_t>(count + 1);
                float* dx = dev::allocArray<float>(sx.size());
                float* dy = dev::allocArray<float>(sx.size());
                float* dd = dev::allocArray<float>(sx.size());
                dev::copyHostToDevice(dStaged, staged.data(), (count + 1) * sizeof(uint32_t));
                dev::copyHostToDevice(dx, sx.data(), sx.size() * sizeof(float));
                dev::copyHostToDevice(dy, sy.data(), sx.size() * sizeof(float));
                dev::copyHostToDevice(dd, sd.data(), sx.size() * sizeof(float));
                dev::launch(krTORVSampling_WindingScatter{dRays, dStaged, dx, dy, dd, fresh, nx2, ny2, depth2}, int(count));
                dev::deviceFree(dStaged);
                dev::deviceFree(dx);
                dev::deviceFree(dy);
                dev::deviceFree(dd);
            }
            dev::deviceFree(dRays);
            dev::deviceFree(dShift);
        } else {
            dev::deviceZero(fresh, (size_t(n) + 1) * sizeof(uint32_t));
        }

        // Replace the direction's arrays (made by this call) with the new ones.
        dev::deviceFree(solid->sampleNxArray[d]);
        dev::deviceFree(solid->sampleNyArray[d]);
        dev::deviceFree(solid->sampleDepthArray[d]);
        solid->sampleNxArray[d] = nx2;
        solid->sampleNyArray[d] = ny2;
        solid->sampleDepthArray[d] = depth2;
        solid->sampleNum[d] = int(newTotal);
        dev::copyDeviceToDevice(solid->indexArray[d], fresh, (size_t(n) + 1) * sizeof(uint32_t));
        dev::deviceFree(fresh);
    }
}

// ---- shells -------------------------------------------------------------------------

namespace {

// Vertex ids after welding identical positions (-0 and 0 alike), for the
// corners of the given faces: ids[3*i + k] for corner k of faces[i].
std::vector<uint32_t> weldCorners(const MeshRecord& mesh, const std::vector<uint32_t>& faces) {
    const size_t corners = faces.size() * 3;
    size_t cap = 16;
    while (cap < 2 * corners) cap *= 2;
    struct Slot {
        uint32_t key[3];
        uint32_t id;  // 0: empty, else id + 1
    };
    std::vector<Slot> table(cap, Slot{{0, 0, 0}, 0});
    std::vector<uint32_t> ids(corners);
    uint32_t next = 0;
    for (size_t c = 0; c < corners; ++c) {
        const float* p = mesh.vertexTable + 3 * size_t(mesh.faceTable[3 * size_t(faces[c / 3]) + c % 3]);
        uint32_t key[3];
        for (int a = 0; a < 3; ++a) {
            const float v = p[a] == 0.0f ? 0.0f : p[a];
            std::memcpy(&key[a], &v, 4);
        }
        uint64_t h = (uint64_t(key[0]) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(key[1]) * 0xC2B2AE3D27D4EB4Full) ^
                     (uint64_t(key[2]) * 0x165667B19E3779F9ull);
        h ^= h >> 29;
        size_t s = size_t(h) & (cap - 1);
        while (true) {
            Slot& slot = table[s];
            if (slot.id == 0) {
                std::memcpy(slot.key, key, sizeof key);
                slot.id = ++next;
                ids[c] = slot.id - 1;
                break;
            }
            if (std::memcmp(slot.key, key, sizeof key) == 0) {
                ids[c] = slot.id - 1;
                break;
            }
            s = (s + 1) & (cap - 1);
        }
    }
    return ids;
}

struct UnionFind {
    std::vector<uint32_t> parent;
    explicit UnionFind(size_t n) : parent(n) {
        for (size_t i = 0; i < n; ++i) parent[i] = uint32_t(i);
    }
    uint32_t find(uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    void join(uint32_t a, uint32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

// Shell number per listed face (0-based, in order of first face).
std::vector<uint32_t> shellsOf(const std::vector<uint32_t>& ids, size_t faces, int* shells) {
    uint32_t vertices = 0;
    for (uint32_t v : ids) vertices = std::max(vertices, v + 1);
    UnionFind uf(vertices);
    for (size_t f = 0; f < faces; ++f) {
        uf.join(ids[3 * f], ids[3 * f + 1]);
        uf.join(ids[3 * f], ids[3 * f + 2]);
    }
    std::vector<uint32_t> number(vertices, UINT32_MAX), shell(faces);
    uint32_t next = 0;
    for (size_t f = 0; f < faces; ++f) {
        const uint32_t r = uf.find(ids[3 * f]);
        if (number[r] == UINT32_MAX) number[r] = next++;
        shell[f] = number[r];
    }
    *shells = int(next);
    return shell;
}

inline double tetVolume(const float* a, const float* b, const float* c, const double o[3]) {
    const double p[3] = {a[0] - o[0], a[1] - o[1], a[2] - o[2]};
    const double q[3] = {b[0] - o[0], b[1] - o[1], b[2] - o[2]};
    const double r[3] = {c[0] - o[0], c[1] - o[1], c[2] - o[2]};
    return (p[0] * (q[1] * r[2] - q[2] * r[1]) - p[1] * (q[0] * r[2] - q[2] * r[0]) +
            p[2] * (q[0] * r[1] - q[1] * r[0])) /
           6.0;
}

const float* corner(const MeshRecord& m, size_t f, int k) { return m.vertexTable + 3 * size_t(m.faceTable[3 * f + k]); }

void meshCentre(const MeshRecord& mesh, double o[3]) {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int v = 0; v < mesh.vertexNum; ++v)
        for (int a = 0; a < 3; ++a) {
            const double x = mesh.vertexTable[3 * size_t(v) + a];
            if (std::isfinite(x)) {
                lo[a] = std::min(lo[a], x);
                hi[a] = std::max(hi[a], x);
            }
        }
    for (int a = 0; a < 3; ++a) o[a] = lo[a] <= hi[a] ? 0.5 * (lo[a] + hi[a]) : 0.0;
}

}  // namespace

double signedVolume(const MeshRecord& mesh) {
    double o[3];
    meshCentre(mesh, o);
    double v = 0;
    for (size_t f = 0; f < size_t(mesh.faceNum); ++f) v += tetVolume(corner(mesh, f, 0), corner(mesh, f, 1), corner(mesh, f, 2), o);
    return v;
}

int orientShells(const MeshRecord& mesh, MeshRecord* corrected) {
    *corrected = MeshRecord{};
    const size_t faces = size_t(mesh.faceNum);
    if (faces == 0) return 0;
    std::vector<uint32_t> all(faces);
    for (size_t f = 0; f < faces; ++f) all[f] = uint32_t(f);
    int shells = 0;
    const std::vector<uint32_t> shell = shellsOf(weldCorners(mesh, all), faces, &shells);
    double o[3];
    meshCentre(mesh, o);
    std::vector<double> volume(size_t(shells), 0.0), largest(size_t(shells), -1.0);
    std::vector<uint32_t> largestFace(size_t(shells), 0);
    double total = 0;
    for (size_t f = 0; f < faces; ++f) {
        const float *a = corner(mesh, f, 0), *b = corner(mesh, f, 1), *c = corner(mesh, f, 2);
        const double v = tetVolume(a, b, c, o);
        volume[shell[f]] += v;
        total += v;
        const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
        const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
        const double x = e1[1] * e2[2] - e1[2] * e2[1], y = e1[2] * e2[0] - e1[0] * e2[2], z = e1[0] * e2[1] - e1[1] * e2[0];
        const double area2 = x * x + y * y + z * z;
        if (area2 > largest[shell[f]]) {
            largest[shell[f]] = area2;
            largestFace[shell[f]] = uint32_t(f);
        }
    }
    // Inside out as a whole: every shell turns, then each is judged on its own.
    const double whole = total < 0.0 ? -1.0 : 1.0;
    std::vector<uint8_t> flip(size_t(shells), uint8_t(whole < 0.0));
    std::unique_ptr<WindingTree> tree;
    std::vector<std::vector<uint32_t>> members;
    for (int s = 0; s < shells; ++s) {
        if (!(whole * volume[size_t(s)] < 0.0)) continue;
        if (!tree) {
            tree.reset(new WindingTree(mesh));
            members.resize(size_t(shells));
            for (size_t f = 0; f < faces; ++f) members[shell[f]].push_back(uint32_t(f));
        }
        // Winding number of the rest of the mesh at the centre of the shell's
        // largest face: the whole mesh's minus the shell's own, exactly.
        const size_t lf = largestFace[size_t(s)];
        double q[3];
        for (int a = 0; a < 3; ++a) q[a] = (double(corner(mesh, lf, 0)[a]) + corner(mesh, lf, 1)[a] + corner(mesh, lf, 2)[a]) / 3.0;
        double own = 0;
        for (uint32_t f : members[size_t(s)]) {
            double p[3][3];
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a) p[k][a] = corner(mesh, f, k)[a] - q[a];
            const double la = std::sqrt(p[0][0] * p[0][0] + p[0][1] * p[0][1] + p[0][2] * p[0][2]);
            const double lb = std::sqrt(p[1][0] * p[1][0] + p[1][1] * p[1][1] + p[1][2] * p[1][2]);
            const double lc = std::sqrt(p[2][0] * p[2][0] + p[2][1] * p[2][1] + p[2][2] * p[2][2]);
            const double det = p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                               p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
            const double den = la * lb * lc + (p[0][0] * p[1][0] + p[0][1] * p[1][1] + p[0][2] * p[1][2]) * lc +
                               (p[1][0] * p[2][0] + p[1][1] * p[2][1] + p[1][2] * p[2][2]) * la +
                               (p[2][0] * p[0][0] + p[2][1] * p[0][1] + p[2][2] * p[0][2]) * lb;
            own += 2.0 * std::atan2(det, den) * 0.07957747154594767;
        }
        const double rest = whole * ((*tree)(q) - own);
        // Not enclosed by outward material: an inverted part, not a cavity.
        if (rest < 0.5) flip[size_t(s)] = uint8_t(!flip[size_t(s)]);
    }
    int flipped = 0;
    for (uint8_t f : flip) flipped += f;
    if (flipped == 0) return 0;

    corrected->vertexNum = mesh.vertexNum;
    corrected->faceNum = mesh.faceNum;
    corrected->vertexTable = static_cast<float*>(torv::hostAlloc(size_t(mesh.vertexNum) * 3 * sizeof(float) + 4));
    corrected->faceTable = static_cast<unsigned*>(torv::hostAlloc(faces * 3 * sizeof(unsigned)));
    if (!corrected->vertexTable || !corrected->faceTable) {
        freeCorrected(corrected);
        dev::check(dev::kErrorMemoryAllocation);
    }
    std::memcpy(corrected->vertexTable, mesh.vertexTable, size_t(mesh.vertexNum) * 3 * sizeof(float));
    for (size_t f = 0; f < faces; ++f) {
        const unsigned* c = mesh.faceTable + 3 * f;
        unsigned* out = corrected->faceTable + 3 * f;
        out[0] = c[0];
        out[1] = flip[shell[f]] ? c[2] : c[1];
        out[2] = flip[shell[f]] ? c[1] : c[2];
    }
    return flipped;
}

void freeCorrected(MeshRecord* corrected) {
    if (corrected->vertexTable) torv::hostFree(corrected->vertexTable);
    if (corrected->faceTable) torv::hostFree(corrected->faceTable);
    *corrected = MeshRecord{};
}

int countEmptyShells(const MeshRecord& mesh, const uint8_t* faceCovered) {
    const size_t faces = size_t(mesh.faceNum);
    std::vector<uint32_t> bare;
    for (size_t f = 0; f < faces; ++f)
        if (!faceCovered[f]) bare.push_back(uint32_t(f));
    if (bare.empty()) return 0;
    // Components among the faces that cover no ray. The work stays in
    // proportion to those faces: only a component that is closed by itself
    // (every edge used twice or more) can be a whole shell, and only then are
    // the covered faces searched for a vertex it shares.
    const std::vector<uint32_t> ids = weldCorners(mesh, bare);
    int parts = 0;
    const std::vector<uint32_t> part = shellsOf(ids, bare.size(), &parts);
    if (bare.size() == faces) return parts;
    std::vector<uint64_t> edges;
    edges.reserve(bare.size() * 3);
    for (size_t i = 0; i < bare.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            const uint64_t u = ids[3 * i + k], v = ids[3 * i + (k + 1) % 3];
            edges.push_back(std::min(u, v) << 32 | std::max(u, v));
        }
    std::vector<uint64_t> sorted = edges;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint8_t> candidate(size_t(parts), 1);
    for (size_t i = 0; i < bare.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            const auto r = std::equal_range(sorted.begin(), sorted.end(), edges[3 * i + k]);
            if (r.second - r.first < 2) candidate[part[i]] = 0;
        }
    bool any = false;
    for (uint8_t c : candidate) any = any || c;
    if (!any) return 0;
    std::vector<uint32_t> everything(faces);
    for (size_t f = 0; f < faces; ++f) everything[f] = uint32_t(f);
    const std::vector<uint32_t> allIds = weldCorners(mesh, everything);
    uint32_t vertices = 0;
    for (uint32_t v : allIds) vertices = std::max(vertices, v + 1);
    std::vector<int32_t> partOfVertex(vertices, -1);
    for (size_t i = 0; i < bare.size(); ++i)
        for (int k = 0; k < 3; ++k) partOfVertex[allIds[3 * size_t(bare[i]) + k]] = int32_t(part[i]);
    for (size_t f = 0; f < faces; ++f) {
        if (!faceCovered[f]) continue;
        for (int k = 0; k < 3; ++k) {
            const int32_t p = partOfVertex[allIds[3 * f + k]];
            if (p >= 0) candidate[size_t(p)] = 0;
        }
    }
    int empty = 0;
    for (uint8_t c : candidate) empty += c;
    return empty;
}

void storeSamplingReport(const TORVSamplingReport* report) {
    tHaveReport = report != nullptr;
    if (report) tReport = *report;
}

}  // namespace torv

extern "C" TORV_API int TORVGetSamplingReport(TORVSamplingReport* report) {
    return torv::guarded("TORVGetSamplingReport", 0, [&] {
        if (report == nullptr || !torv::tHaveReport) return 0;
        *report = torv::tReport;
        return 1;
    });
}
