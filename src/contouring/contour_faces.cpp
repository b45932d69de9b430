// Face stage: every crossing edge becomes the quad of the four cells around
// it, oriented out of the solid and emitted as two triangles, or as a fan of
// four around a new vertex on the edge when the quad folds over the edge.
#include "contouring/contouring.h"
#include "solid/rays.h"

namespace torv {

namespace {

// Position of key in cells[lo, hi) (ascending, distinct), or -1 when it is not there. The
// halving picks its side without a branch: which side a key falls on is as good as random.
TORV_HD inline long findCell(const uint32_t* cells, uint32_t lo, uint32_t hi, uint32_t key) {
    if (lo >= hi) return -1;
    const uint32_t* base = cells + lo;
    for (uint32_t len = hi - lo; len > 1;) {
        const uint32_t half = len >> 1;
        base = base[half] < key ? base + half : base;
        len -= half;
    }
    base += *base < key ? 1 : 0;
    return base < cells + hi && *base == key ? long(base - cells) : -1;
}

struct Vec3 {
    float x, y, z;
};
TORV_HD inline Vec3 sub(Vec3 a, Vec3 b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
TORV_HD inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
TORV_HD inline Vec3 cross(Vec3 a, Vec3 b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
TORV_HD inline bool same(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
TORV_HD inline float dist2(Vec3 a, Vec3 b) {
    Vec3 d = sub(a, b);
    return dot(d, d);
}

}  // namespace

struct krTORVContouring_constructFaceArray {
    const uint32_t* boundaryCells;
    uint32_t c;
    contouring::NodeGrid grid;
    const uint32_t* brickFirst;  // per slot, the position of its first cell in boundaryCells; then c
    int s;
    int dir;
    uint32_t* faceSlots;
    uint32_t* keptCounts;  // per cell of the launch, the triangles its slot holds
    const float* cellVertices;
    float originX, originY, originZ, gridWidth;
    float* edgeVertices;
    uint32_t* edgeVertexCount;
    bool confineToCells;
    uint32_t edgeCapacity;  // vertices edgeVertices has room for; later appends are counted, not written
    uint32_t slotBase;      // faceSlots holds the slots of cells slotBase onwards (launches by chunks)
    contouring::CellSheets sheets;  // map null: one vertex per cell
    uint32_t firstEdgeVertex;       // c + the cells' extra vertices

    TORV_HD Vec3 vertex(uint32_t w) const {
        const float* v = cellVertices + 3 * size_t(w - 1);
        return Vec3{v[0], v[1], v[2]};
    }

    TORV_HD void operator()(int p) const {
        uint32_t* slot = faceSlots + 16 * size_t(uint32_t(p) - slotBase);
        keptCounts[uint32_t(p) - slotBase] = 0;
        const uint32_t own = boundaryCells[p];
        int cell[3];
        grid.coordinates(own, cell);
        // The cell's lowest node is stored at its key.
        const uint8_t in0 = grid.pool[own], in1 = grid.stateNext(own, cell, dir);
        if (in0 == in1) return;

        // The quad q0..q3, counter-clockwise seen from the outside node.
        const int a = colAxis(dir), b = rowAxis(dir);
        int step[4][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        if (in0) {
            step[1][a] = -1;
            step[2][a] = -1;
            step[2][b] = -1;
            step[3][b] = -1;
        } else {
            step[1][b] = -1;
            step[2][a] = -1;
            step[2][b] = -1;
            step[3][a] = -1;
        }
        uint32_t q[4];
        q[0] = contouring::sheetVertex(sheets, c, uint32_t(p), dir << 2);
        for (int k = 1; k < 4; ++k) {
            const int x = cell[0] + step[k][0], y = cell[1] + step[k][1], z = cell[2] + step[k][2];
            if (x < 0 || y < 0 || z < 0) return;  // the edge lies on a low grid face: no quad
            // A boundary cell lies in a stored brick, among that brick's cells in the list.
            const uint32_t key = grid.key(x, y, z);
            if (key == contouring::kKeyMarker) return;
            const long pos = findCell(boundaryCells, brickFirst[key >> 9], brickFirst[(key >> 9) + 1], key);
            if (pos < 0) return;
            // The edge seen from that cell: offset 1 on each axis the cell was stepped back along.
            const int e = (dir << 2) | (-step[k][a]) | ((-step[k][b]) << 1);
            q[k] = contouring::sheetVertex(sheets, c, uint32_t(pos), e);
        }
        const Vec3 Q[4] = {vertex(q[0]), vertex(q[1]), vertex(q[2]), vertex(q[3])};
        // Two opposite corners at one point (two cells' fits pressed onto the edge they share):
        // the quad encloses nothing, and any split of it would be a pair of back-to-back
        // triangles. Without it the edges of the quads around it still pair up.
        if (same(Q[0], Q[2]) || same(Q[1], Q[3])) return;
        const float cellSize = float(s) * gridWidth;
        const Vec3 P0{originX + float(cell[0]) * cellSize, originY + float(cell[1]) * cellSize,
                      originZ + float(cell[2]) * cellSize};
        Vec3 P1 = P0;
        if (dir == 0) P1.x = originX + float(cell[0] + 1) * cellSize;
        if (dir == 1) P1.y = originY + float(cell[1] + 1) * cellSize;
        if (dir == 2) P1.z = originZ + float(cell[2] + 1) * cellSize;
        const Vec3 Pin = in0 ? P0 : P1, Pout = in0 ? P1 : P0;

        int failing = 0, failed = 0;
        if (confineToCells) {
            for (int i = 0; i < 4; ++i) {
                const Vec3 Qi = Q[i], Qp = Q[(i + 3) & 3], Qn = Q[(i + 1) & 3];
                const float dOut = dot(sub(Qi, Pout), cross(sub(Qp, Pout), sub(Qn, Pout)));
                const float dIn = dot(sub(Qi, Pin), cross(sub(Qp, Pin), sub(Qn, Pin)));
                if (!(dOut >= 0.0f && dIn <= 0.0f)) {
                    ++failing;
                    failed = i;
                }
            }
        }

        uint32_t tri[4][3];
        int count;
        Vec3 G = Pin;  // the fan's centre, when there is one
        if (failing == 0) {
            count = 2;
            if (dist2(Q[0], Q[2]) < dist2(Q[1], Q[3])) {
                tri[0][0] = q[0], tri[0][1] = q[1], tri[0][2] = q[2];
                tri[1][0] = q[0], tri[1][1] = q[2], tri[1][2] = q[3];
            } else {
                tri[0][0] = q[0], tri[0][1] = q[1], tri[0][2] = q[3];
                tri[1][0] = q[1], tri[1][1] = q[2], tri[1][2] = q[3];
            }
        } else if (failing == 1) {
            count = 2;
            const int i = failed;
            tri[0][0] = q[i], tri[0][1] = q[(i + 1) & 3], tri[0][2] = q[(i + 2) & 3];
            tri[1][0] = q[i], tri[1][1] = q[(i + 2) & 3], tri[1][2] = q[(i + 3) & 3];
        } else {
            // Fan around the point of the crossing edge nearest to the quad's centroid.
            count = 4;
            Vec3 M{0.0f, 0.0f, 0.0f};
            for (int k = 0; k < 4; ++k) {
                M.x += Q[k].x;
                M.y += Q[k].y;
                M.z += Q[k].z;
            }
            M.x *= 0.25f;
            M.y *= 0.25f;
            M.z *= 0.25f;
            const float sign = in0 ? 1.0f : -1.0f;  // u points from Pin toward Pout
            const float m = dir == 0 ? M.x - Pin.x : (dir == 1 ? M.y - Pin.y : M.z - Pin.z);
            float t = m * sign;
            if (t < 0.0f) t = 0.0f;
            if (t > cellSize) t = cellSize;
            G = Pin;
            if (dir == 0) G.x = Pin.x + t * sign;
            if (dir == 1) G.y = Pin.y + t * sign;
            if (dir == 2) G.z = Pin.z + t * sign;
            const uint32_t e = dev::atomicAddU32(edgeVertexCount, 1u);
            if (e < edgeCapacity) {
                edgeVertices[3 * size_t(e)] = G.x;
                edgeVertices[3 * size_t(e) + 1] = G.y;
                edgeVertices[3 * size_t(e) + 2] = G.z;
            }
            const uint32_t g = firstEdgeVertex + e + 1;
            for (int k = 0; k < 4; ++k) {
                tri[k][0] = g;
                tri[k][1] = q[k];
                tri[k][2] = q[(k + 1) & 3];
            }
        }
        // A triangle with two corners at one point (cells whose fits met exactly, as at a sharp
        // corner on a shared cell face) encloses nothing; without it the surface stays closed
        // once identical corners are merged.
        int kept = 0;
        for (int k = 0; k < count; ++k) {
            const Vec3 A = tri[k][0] > firstEdgeVertex ? G : vertex(tri[k][0]);
            const Vec3 B = tri[k][1] > firstEdgeVertex ? G : vertex(tri[k][1]);
            const Vec3 C = tri[k][2] > firstEdgeVertex ? G : vertex(tri[k][2]);
            if (same(A, B) || same(B, C) || same(C, A)) continue;
            slot[4 * kept] = tri[k][0];
            slot[4 * kept + 1] = tri[k][1];
            slot[4 * kept + 2] = tri[k][2];
            slot[4 * kept + 3] = 0;
            ++kept;
        }
        keptCounts[uint32_t(p) - slotBase] = uint32_t(kept);
    }
};

// Cell p's triangles from its slot to their place in the block (keptCounts: an exclusive sum).
struct krTORVContouring_gatherFaces {
    uint32_t* tris;
    const uint32_t* faceSlots;
    const uint32_t* keptCounts;
    uint32_t slotBase;
    TORV_HD void operator()(int p) const {
        const uint32_t i = uint32_t(p) - slotBase;
        const uint32_t at = keptCounts[i], words = 4 * (keptCounts[i + 1] - at);
        const uint32_t* slot = faceSlots + 16 * size_t(i);
        for (uint32_t k = 0; k < words; ++k) tris[4 * size_t(at) + k] = slot[k];
    }
};

// Entry k (a slot, or the count of slots) becomes the position of the slot's first cell in the list.
struct krTORVContouring_firstCellOfBricks {
    uint32_t* brickFirst;
    const uint32_t* boundaryCells;
    uint32_t c;
    uint32_t bricks;
    TORV_HD void operator()(int k) const {
        if (uint32_t(k) >= bricks) {
            brickFirst[k] = c;
            return;
        }
        const uint32_t v = uint32_t(k) << 9;
        uint32_t lo = 0, hi = c;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (boundaryCells[mid] < v)
                lo = mid + 1;
            else
                hi = mid;
        }
        brickFirst[k] = lo;
    }
};

namespace contouring {

void Faces::release() {
    for (int d = 0; d < 3; ++d) {
        for (const Block& b : blocks[d]) dev::deviceFree(b.tris);
        blocks[d].clear();
        triCount[d] = 0;
    }
    dev::deviceFree(edgeVertices);
    edgeVertices = nullptr;
    edgeCount = 0;
}

void Faces::copyTriangles(int dir, uint32_t* host) const {
    for (const Block& b : blocks[dir]) {
        dev::copyDeviceToHost(host, b.tris, 16 * size_t(b.count));
        host += 4 * size_t(b.count);
    }
}

Faces buildFaces(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const SparseNodes& nodes,
                 int s, const float* cellVertices, bool confineToCells, uint32_t initialEdgeCapacity,
                 const CellSheets* sheets) {
    Faces out;
    const CellSheets none{};
    const CellSheets& sh = sheets && sheets->map ? *sheets : none;
    if (c == 0) return out;
    uint32_t* brickFirst = dev::allocArray<uint32_t>(size_t(nodes.bricks) + 1);
    dev::launch(krTORVContouring_firstCellOfBricks{brickFirst, boundaryCells, c, nodes.bricks},
                int(nodes.bricks) + 1);
    const NodeGrid grid = nodes.grid();
    // The cells go through the kernel in chunks, so the slots need not be held for all c at once.
    const uint32_t chunk = c < kFaceChunk ? c : kFaceChunk;
    // Fans are rare: room for one in eight cells to start with, grown when a chunk needs more.
    uint32_t capacity = initialEdgeCapacity != 0xFFFFFFFFu ? initialEdgeCapacity : (c / 8 > chunk ? c / 8 : chunk);
    float* edgeVertices = dev::allocArray<float>(3 * size_t(capacity) + 1);
    uint32_t* edgeCount = dev::allocZeroed<uint32_t>(1);
    uint32_t* faceSlots = dev::allocArray<uint32_t>(16 * size_t(chunk));
    uint32_t* keptCounts = dev::allocArray<uint32_t>(size_t(chunk) + 1);
    uint32_t before = 0;
    for (int dir = 0; dir < 3; ++dir) {
        for (uint32_t first = 0; first < c; first += chunk) {
            const uint32_t end = c - first < chunk ? c : first + chunk;
            for (;;) {
                dev::launch(krTORVContouring_constructFaceArray{boundaryCells, c, grid, brickFirst, s, dir, faceSlots,
                                                                keptCounts, cellVertices, solid.origin[0], solid.origin[1],
                                                                solid.origin[2], solid.gridWidth, edgeVertices,
                                                                edgeCount, confineToCells, capacity, first, sh,
                                                                c + sh.extra},
                            int(first), int(end));
                const uint32_t after = dev::readOne(edgeCount);
                if (after <= capacity) {
                    before = after;
                    break;
                }
                // Not all edge vertices of this chunk fitted: grow, forget the chunk's, run it again.
                const uint32_t grown = after > capacity / 2 * 3 ? after : capacity / 2 * 3;
                float* bigger = dev::allocArray<float>(3 * size_t(grown) + 1);
                if (before > 0) dev::copyDeviceToDevice(bigger, edgeVertices, 3 * size_t(before) * sizeof(float));
                dev::deviceFree(edgeVertices);
                edgeVertices = bigger;
                capacity = grown;
                dev::writeOne(edgeCount, before);
            }
            // Gathered into a block of its own, exactly as large: no growing copies, and each
            // block can go as soon as the output holds its triangles. Only the slots' triangles
            // are read, not the empty rest of them.
            const size_t kept = size_t(dev::exclusiveScanWide(keptCounts, end - first));
            if (kept == 0) continue;
            out.blocks[dir].push_back(Faces::Block{nullptr, uint32_t(kept)});
            out.blocks[dir].back().tris = dev::allocArray<uint32_t>(4 * kept);
            dev::launch(krTORVContouring_gatherFaces{out.blocks[dir].back().tris, faceSlots, keptCounts, first},
                        int(first), int(end));
            out.triCount[dir] += kept;
        }
    }
    dev::deviceFree(brickFirst);
    dev::deviceFree(keptCounts);
    dev::deviceFree(faceSlots);
    dev::deviceFree(edgeCount);
    out.edgeCount = before;
    if (before > 0) {
        out.edgeVertices = edgeVertices;
    } else {
        dev::deviceFree(edgeVertices);
    }
    return out;
}

}  // namespace contouring
}  // namespace torv
