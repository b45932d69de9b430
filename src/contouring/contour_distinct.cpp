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

}  // namespace

// Entry i of the flagged list: its vertex hashed by position, in order as its value.
struct krTORVContouring_hashVertices {
    uint32_t* keys;
    uint32_t* order;
    const float* vertices;
    const uint32_t* flagged;
    TORV_HD void operator()(int i) const {
        const uint32_t w = flagged[i];
        keys[i] = pointHash(vertices + 3 * size_t(w));
        order[i] = w;
    }
};

// Vertex i into the open-addressed table (size mask + 1, empty slots the marker): it takes the
// first empty slot of its chain unless a vertex at its point holds one, and then both are
// flagged. Every vertex that shares its point with another ends flagged, whichever took the
// slot, and no other; each flagged vertex is listed once, in no particular order.
struct krTORVContouring_flagCoincidentVertices {
    uint32_t* table;
    uint32_t mask;
    uint32_t* flag;  // zeroed
    uint32_t* list;
    uint32_t* listed;  // zeroed
    const float* vertices;
    TORV_HD void flagOnce(uint32_t j) const {
        if (dev::atomicCasU32(flag + j, 0u, 1u) == 0u) list[dev::atomicAddU32(listed, 1u)] = j;
    }
    TORV_HD void operator()(int i) const {
        const float* v = vertices + 3 * size_t(i);
        for (uint32_t slot = pointHash(v) & mask;; slot = (slot + 1) & mask) {
            const uint32_t held = dev::atomicCasU32(table + slot, contouring::kKeyMarker, uint32_t(i));
            if (held == contouring::kKeyMarker) return;
            if (samePoint(vertices + 3 * size_t(held), v)) {
                flagOnce(uint32_t(i));
                flagOnce(held);
                return;
            }
        }
    }
};

// Entry k of the sorted order (the flagged vertices by hash, ascending numbers within one):
// rank[vertex] becomes the number of equal vertices before it.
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

// Entry t of the flagged list: that vertex moved by its rank.
struct krTORVContouring_separateVertices {
    float* vertices;
    const uint32_t* flagged;
    const uint32_t* rank;
    const uint32_t* boundaryCells;
    uint32_t c;
    contouring::CellSheets sheets;
    contouring::NodeGrid grid;
    float originX, originY, originZ, cellSize;
    TORV_HD void operator()(int t) const {
        const uint32_t i = flagged[t];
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
    // A table at most half full, so that chains stay short (slots numbered in 32 bits: count is below 2^32 - 1).
    size_t slots = 1024;
    while (slots < 2 * size_t(count) && slots < (size_t(1) << 32)) slots *= 2;
    uint32_t* table = dev::allocArray<uint32_t>(slots);
    uint32_t* rank = dev::allocArray<uint32_t>(count);
    uint32_t* list = dev::allocArray<uint32_t>(count);
    uint32_t* listed = dev::allocArray<uint32_t>(1);
    const float cellSize = float(s) * solid.gridWidth;
    // A moved vertex may land on another; a few rounds settle every case seen. Each finds the
    // vertices that share a point through the hash table, then ranks and moves those few alone.
    for (int round = 0; round < 4; ++round) {
        dev::fillU32(table, slots, kKeyMarker);
        dev::deviceZero(rank, 4 * size_t(count));
        dev::writeOne(listed, 0u);
        dev::launch(krTORVContouring_flagCoincidentVertices{table, uint32_t(slots - 1), rank, list, listed, vertices},
                    int(count));
        const uint32_t flagged = dev::readOne(listed);
        if (flagged == 0) break;
        uint32_t* keys = dev::allocArray<uint32_t>(2 * size_t(flagged));
        uint32_t* order = keys + flagged;
        // The flagged vertices ascending, so that equal ones come in their order after the sort by hash.
        dev::copyDeviceToDevice(keys, list, 4 * size_t(flagged));
        dev::sortByKey(list, keys, flagged);
        dev::launch(krTORVContouring_hashVertices{keys, order, vertices, list}, int(flagged));
        dev::sortByKey(keys, order, flagged);
        dev::launch(krTORVContouring_rankCoincidentVertices{rank, keys, order, vertices}, int(flagged));
        dev::deviceFree(keys);
        // No other vertex has a rank.
        dev::launch(krTORVContouring_separateVertices{vertices, list, rank, boundaryCells, c, sheets, grid,
                                                      solid.origin[0], solid.origin[1], solid.origin[2], cellSize},
                    int(flagged));
    }
    dev::deviceFree(listed);
    dev::deviceFree(list);
    dev::deviceFree(rank);
    dev::deviceFree(table);
}

}  // namespace contouring
}  // namespace torv
