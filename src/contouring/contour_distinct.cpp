// Distinct vertex positions: the output is a list of triangles joined only where their
// corners are the same point, so two vertices that met exactly (fits of neighbouring cells at
// a sharp tip, or pressed onto a shared cell face) would join two fans that are apart and make
// edges and vertices of more than one sheet. Each coincident vertex but the first is moved by
// as many units in the last place as there are equal vertices before it, toward its cell's
// centre (so a confined vertex stays in its cell).
#include <cmath>
#include <cstring>

#include "contouring/contouring.h"

namespace torv {

namespace {

TORV_HD inline uint32_t floatBits(float f) {
    const float g = f + 0.0f;  // -0 and +0 are one point
    uint32_t u;
    memcpy(&u, &g, 4);
    return u;
}

TORV_HD inline bool samePoint(const float* a, const float* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

TORV_HD inline uint32_t pointHash(const float* v) {
    uint32_t h = floatBits(v[0]) * 0x9E3779B1u;
    h = (h ^ (h >> 15) ^ floatBits(v[1])) * 0x85EBCA77u;
    h = (h ^ (h >> 13) ^ floatBits(v[2])) * 0xC2B2AE3Du;
    return h ^ (h >> 16);
}

// The first position of key in the ascending keys[0, n), n when it is not there.
TORV_HD inline uint32_t firstOf(const uint32_t* keys, uint32_t n, uint32_t key) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && keys[lo] == key ? lo : n;
}

}  // namespace

// Vertex i (or entry i of `vertexOf`, when given) hashed by position, in the order as its value.
struct krTORVContouring_hashVertices {
    uint32_t* keys;
    uint32_t* order;
    const float* vertices;
    const uint32_t* vertexOf;
    TORV_HD void operator()(int i) const {
        const uint32_t w = vertexOf ? vertexOf[i] : uint32_t(i);
        keys[i] = pointHash(vertices + 3 * size_t(w));
        order[i] = w;
    }
};

// Rank 0 becomes the marker, any other rank the vertex number: the vertices just moved, once compacted.
struct krTORVContouring_markMoved {
    uint32_t* rank;
    TORV_HD void operator()(int i) const { rank[i] = rank[i] == 0 ? contouring::kKeyMarker : uint32_t(i); }
};

// The ranks after a round that moved only the vertices `moved` (ascending, m of them), all others
// distinct from each other: every pair of equal vertices holds one of them. Entry t finds the
// vertices equal to moved vertex i: those not moved through the keys and order of the last full
// sort (their positions since unchanged), the moved ones through the moved list's own sorted
// hashes. It writes rank[i] and adds 1 to the rank of each unmoved equal vertex after i; rank
// starts zeroed.
struct krTORVContouring_rankAroundMoved {
    uint32_t* rank;
    const uint32_t* moved;
    uint32_t m;
    const uint32_t* movedKeys;   // the moved vertices' hashes, ascending
    const uint32_t* movedOrder;  // their vertex numbers in that order
    const uint32_t* keys;        // all vertices' hashes before the round, ascending
    const uint32_t* order;
    uint32_t count;
    const float* vertices;
    TORV_HD bool isMoved(uint32_t j) const {
        uint32_t lo = 0, hi = m;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (moved[mid] < j)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < m && moved[lo] == j;
    }
    TORV_HD void operator()(int t) const {
        const uint32_t i = moved[t];
        const float* v = vertices + 3 * size_t(i);
        const uint32_t h = pointHash(v);
        uint32_t r = 0;
        for (uint32_t k = firstOf(keys, count, h); k < count && keys[k] == h; ++k) {
            const uint32_t j = order[k];
            if (isMoved(j) || !samePoint(vertices + 3 * size_t(j), v)) continue;
            if (j < i)
                ++r;
            else
                dev::atomicAddU32(rank + j, 1u);
        }
        for (uint32_t k = firstOf(movedKeys, m, h); k < m && movedKeys[k] == h; ++k) {
            const uint32_t j = movedOrder[k];
            r += j < i && samePoint(vertices + 3 * size_t(j), v);
        }
        rank[i] = r;
    }
};

// Entry k of the sorted order: rank[vertex] becomes the number of equal vertices before it.
struct krTORVContouring_rankCoincidentVertices {
    uint32_t* rank;
    const uint32_t* keys;
    const uint32_t* order;
    const float* vertices;
    TORV_HD void operator()(int k) const {
        const uint32_t i = order[k];
        uint32_t r = 0;
        for (int j = k - 1; j >= 0 && keys[j] == keys[k]; --j)
            r += samePoint(vertices + 3 * size_t(order[j]), vertices + 3 * size_t(i));
        rank[i] = r;
    }
};

struct krTORVContouring_separateVertices {
    float* vertices;
    const uint32_t* rank;
    const uint32_t* boundaryCells;
    uint32_t c;
    contouring::CellSheets sheets;
    contouring::NodeGrid grid;
    float originX, originY, originZ, cellSize;
    TORV_HD void operator()(int i) const {
        const uint32_t r = rank[i];
        if (r == 0) return;
        // The cell: vertex i < c is cell i's; an extra vertex belongs to the multi cell whose range holds it.
        uint32_t p = uint32_t(i);
        if (p >= c) {
            const uint32_t x = p - c;
            uint32_t lo = 0, hi = sheets.multiCount;  // the last j with extraFirst[j] <= x
            while (hi - lo > 1) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (sheets.extraFirst[mid] <= x)
                    lo = mid;
                else
                    hi = mid;
            }
            p = sheets.multi[lo];
        }
        int cell[3];
        grid.coordinates(boundaryCells[p], cell);
        const float origin[3] = {originX, originY, originZ};
        float* v = vertices + 3 * size_t(i);
        for (int a = 0; a < 3; ++a) {
            const float centre = origin[a] + (float(cell[a]) + 0.5f) * cellSize;
            const float toward = v[a] < centre ? INFINITY : -INFINITY;
            for (uint32_t k = 0; k < r; ++k) v[a] = nextafterf(v[a], toward);
        }
    }
};

namespace contouring {

void separateCoincidentVertices(float* vertices, uint32_t count, const uint32_t* boundaryCells, uint32_t c,
                                const CellSheets& sheets, const NodeGrid& grid, const TORVcudaSolid& solid, int s) {
    if (count < 2) return;
    uint32_t* keys = dev::allocArray<uint32_t>(count);
    uint32_t* order = dev::allocArray<uint32_t>(count);
    uint32_t* rank = dev::allocArray<uint32_t>(count);
    const float cellSize = float(s) * solid.gridWidth;
    const krTORVContouring_separateVertices separate{vertices, rank, boundaryCells, c, sheets, grid, solid.origin[0],
                                                     solid.origin[1], solid.origin[2], cellSize};
    // A moved vertex may land on another; a few rounds settle every case seen.
    for (int round = 0; round < 4; ++round) {
        dev::launch(krTORVContouring_hashVertices{keys, order, vertices, nullptr}, int(count));
        dev::sortByKey(keys, order, count);
        dev::launch(krTORVContouring_rankCoincidentVertices{rank, keys, order, vertices}, int(count));
        const size_t moved = dev::countAtLeast(rank, count, 1u);
        if (moved == 0) break;
        dev::launch(separate, int(count));
        if (round > 0) continue;
        // The next round's ranks from the few vertices just moved, against the sort of this one:
        // the same ranks as a full round's, without hashing and sorting all vertices again.
        uint32_t* list = dev::allocArray<uint32_t>(3 * moved);
        uint32_t *movedKeys = list + moved, *movedOrder = list + 2 * moved;
        dev::launch(krTORVContouring_markMoved{rank}, int(count));
        dev::compactNotEqual(rank, count, list, kKeyMarker);
        dev::launch(krTORVContouring_hashVertices{movedKeys, movedOrder, vertices, list}, int(moved));
        dev::sortByKey(movedKeys, movedOrder, moved);
        dev::deviceZero(rank, 4 * size_t(count));
        dev::launch(krTORVContouring_rankAroundMoved{rank, list, uint32_t(moved), movedKeys, movedOrder, keys, order,
                                                     count, vertices},
                    int(moved));
        dev::deviceFree(list);
        if (dev::countAtLeast(rank, count, 1u) == 0) break;
        dev::launch(separate, int(count));
        ++round;
    }
    dev::deviceFree(rank);
    dev::deviceFree(order);
    dev::deviceFree(keys);
}

}  // namespace contouring
}  // namespace torv
