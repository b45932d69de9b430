/*
 * Moves node states between plain host arrays and the bricks on the device, so tests can set and
 * read nodes by coordinates. Going in, host copies of the brick arrays are filled through a
 * NodeGrid and then uploaded. Going out, HostNodes downloads the whole store and NodeGrid decodes
 * it, so each reading call pays for a full copy. The store from storeAllBricks belongs to the
 * caller, who ends it with release().
 */
#include "node_grid_support.h"

#include "device/device.h"

namespace torvtest {

namespace ct = torv::contouring;
namespace dev = torv::dev;

namespace {

struct HostNodes {
    std::vector<uint32_t> table, ids;
    std::vector<uint8_t> pool;
    ct::NodeGrid grid;
    explicit HostNodes(const ct::SparseNodes& s) {
        const size_t all = size_t(s.nb) * s.nb * s.nb;
        table.resize(all);
        ids.resize(s.bricks);
        pool.resize(size_t(s.bricks) << 9);
        if (all) dev::copyDeviceToHost(table.data(), s.table, 4 * all);
        if (s.bricks) {
            dev::copyDeviceToHost(ids.data(), s.brickIds, 4 * ids.size());
            dev::copyDeviceToHost(pool.data(), s.pool, pool.size());
        }
        // The grid holds bare pointers into the three vectors, so they must not be resized from
        // here on, and the grid is good only while this object lives.
        grid = ct::NodeGrid{table.data(), ids.data(), pool.data(), s.n, s.nb};
    }
};

}  // namespace

ct::SparseNodes storeAllBricks(const std::vector<uint8_t>& inside, int n) {
    ct::SparseNodes s;
    s.n = n;
    // Rounds the n + 1 nodes up to whole bricks: with 8 nodes to a brick side, n = 16 gives 24 / 8
    // = 3, as node 16 starts a third brick.
    s.nb = (n + ct::kBrick) / ct::kBrick;
    const uint32_t all = uint32_t(s.nb) * s.nb * s.nb;
    std::vector<uint32_t> table(all), ids(all);
    std::vector<uint8_t> pool(size_t(all) << 9, 0);
    for (uint32_t b = 0; b < all; ++b) {
        // Slot b holds brick b, so table and ids are inverses once kFirstSlot is taken off.
        table[b] = b + ct::kFirstSlot;
        ids[b] = b;
    }
    const ct::NodeGrid g{table.data(), ids.data(), pool.data(), n, s.nb};
    for (int z = 0; z <= n; ++z)
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) pool[g.key(x, y, z)] = inside[(size_t(z) * (n + 1) + y) * (n + 1) + x];
    s.table = dev::allocArray<uint32_t>(all);
    s.brickIds = dev::allocArray<uint32_t>(all);
    s.pool = dev::allocArray<uint8_t>(pool.size());
    s.bricks = all;
    dev::copyHostToDevice(s.table, table.data(), 4 * size_t(all));
    dev::copyHostToDevice(s.brickIds, ids.data(), 4 * size_t(all));
    dev::copyHostToDevice(s.pool, pool.data(), pool.size());
    return s;
}

std::vector<uint8_t> denseStates(const ct::SparseNodes& s) {
    const HostNodes h(s);
    const int n = s.n;
    std::vector<uint8_t> out(size_t(n + 1) * (n + 1) * (n + 1));
    for (int z = 0; z <= n; ++z)
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) out[(size_t(z) * (n + 1) + y) * (n + 1) + x] = h.grid.state(x, y, z);
    return out;
}

std::array<int, 3> keyCoordinates(const ct::SparseNodes& s, uint32_t key) {
    const HostNodes h(s);
    std::array<int, 3> p{};
    h.grid.coordinates(key, p.data());
    return p;
}

uint32_t keyOf(const ct::SparseNodes& s, int x, int y, int z) { return HostNodes(s).grid.key(x, y, z); }

std::vector<uint32_t> cellNumbers(const ct::SparseNodes& s, const uint32_t* cells, size_t count) {
    const HostNodes h(s);
    std::vector<uint32_t> keys(count), out;
    if (count) dev::copyDeviceToHost(keys.data(), cells, 4 * count);
    for (uint32_t k : keys) {
        int p[3];
        h.grid.coordinates(k, p);
        out.push_back(uint32_t((p[2] * s.n + p[1]) * s.n + p[0]));
    }
    return out;
}

}  // namespace torvtest
