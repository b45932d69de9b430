// The OpenGL drawing of the sampling passes: vertex texture layout and the
// timing seam the benchmarks use.
#pragma once

#include "torv/torv.h"

namespace torv {

// A near-square factor pair (p, q), p*q >= x, with the multiple of 3 first;
// (x, 1) when there is none. Only p sizes the vertex texture.
struct FactorPair {
    int p = 0;
    int q = 0;
};
FactorPair ChooseVertexTextureSize(int x);

// The rectangle texture that holds vertexNum vertices, one texel each:
// W a power of two, H = max(64, vertexNum / W + 1), so W*H > vertexNum.
struct VertexTextureSize {
    int width = 1;
    int height = 64;
};
VertexTextureSize vertexTextureSize(int vertexNum);

// Wall seconds of one call of the OpenGL path, split between drawing (the
// passes, finished before the clock stops) and collection (stencil and layer
// reads, prefix sum, copies, sort). Gathering them adds a glFinish per pass.
struct GLPathTimes {
    double setup = 0;       // GLEW, shaders, vertex texture, face list, frame buffer
    double drawing = 0;
    double collection = 0;
    int drawings = 0;       // passes drawn over the three directions
};
int samplingThroughOpenGL(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box,
                          GLPathTimes* times);

}  // namespace torv
