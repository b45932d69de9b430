// Sparse node states to and from dense host arrays, (n+1)^3 bytes in node order
// (z*(n+1) + y)*(n+1) + x, for tests that set or read nodes one by one.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contouring/contouring.h"

namespace torvtest {

// Every brick stored, slot = brick number, nodes as given.
torv::contouring::SparseNodes storeAllBricks(const std::vector<uint8_t>& inside, int n);

// The state of every node.
std::vector<uint8_t> denseStates(const torv::contouring::SparseNodes& nodes);

// Node or cell coordinates of a key, and the key of stored (x, y, z).
std::array<int, 3> keyCoordinates(const torv::contouring::SparseNodes& nodes, uint32_t key);
uint32_t keyOf(const torv::contouring::SparseNodes& nodes, int x, int y, int z);

// The listed cells as cell numbers (z*n + y)*n + x, in list order.
std::vector<uint32_t> cellNumbers(const torv::contouring::SparseNodes& nodes, const uint32_t* cells, size_t count);

}  // namespace torvtest
