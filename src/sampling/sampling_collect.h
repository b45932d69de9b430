// Collection of one direction's samples (the steps between the drawings).
//
// Notation: d is the direction, n = res*res rays, pixel (col, row) is ray
// row*res + col. The count pass leaves a stencil byte per ray (crossings,
// saturated at 255); layer i (1-based) holds at every pixel the i-th face in
// face order that covers the pixel centre, encoded as (nx, ny, +-window depth).
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "torv/torv.h"

namespace torv {

struct DirectionCounts {
    uint32_t nMax = 0;   // largest count on any ray
    uint32_t total = 0;  // samples of the direction
};

// From the stencil bytes (device memory, n bytes): the index array of d becomes
// the exclusive prefix sum of the counts, "n_max=%d   sampleNum=%d\n" is printed,
// and when total > 0 the direction's sample arrays are created.
DirectionCounts collectCounts(const uint8_t* deviceStencil, TORVcudaSolid* solid, int d);

// Copies layer `layer` (1-based) from the colour texture into the slots
// start + layer - 1 of every ray that has at least `layer` crossings.
void copyLayer(TORVcudaSolid* solid, int d, int layer, const dev::Texture2DFloat4& colour);

// Orders one ray's m samples by |depth| where they lie (an exchange sort: its
// order among equal depths is the one every path and test relies on).
TORV_HD inline void sortRayByDepth(float* x, float* y, float* z, int m) {
    for (int i = 0; i < m - 1; ++i) {
        for (int j = i + 1; j < m; ++j) {
            if (fabsf(z[i]) > fabsf(z[j])) {
                float t = x[i];
                x[i] = x[j];
                x[j] = t;
                t = y[i];
                y[i] = y[j];
                y[j] = t;
                t = z[i];
                z[i] = z[j];
                z[j] = t;
            }
        }
    }
}

// Orders every ray's samples of direction d by |depth| (exchange sort of the
// per-ray kernel); waits until done.
void sortSamples(TORVcudaSolid* solid, int d);

// The OpenGL path, from the GLEW checks to the release of the GL objects:
// draws the three directions and collects them with the steps above.
// Returns 1 when sampled, 0 when GLEW, OpenGL 2.0 or the shaders failed.
int samplingThroughOpenGL(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box);

// True when an OpenGL context is current on the calling thread.
bool openGLContextIsCurrent();

}  // namespace torv
