// Closed, outward-oriented primitive meshes for the demo.
#pragma once

#include <vector>

namespace torvcli {

struct Tables {
    std::vector<float> v;     // x, y, z per vertex
    std::vector<unsigned> f;  // three vertex numbers per face, counter-clockwise seen from outside
    void append(const Tables& o);
};

Tables boxMesh(float x0, float y0, float z0, float x1, float y1, float z1);
// A prism of n sides around the z axis through (cx, cy), from z0 to z1, its
// corners on the circle of radius r.
Tables cylinderMesh(float cx, float cy, float z0, float z1, float r, int n);
// The same along x, through (y, z) = (cy, cz), from x0 to x1.
Tables cylinderMeshX(float cy, float cz, float x0, float x1, float r, int n);
// Area of the n-sided polygon inscribed in the circle of radius r.
double prismSectionArea(float r, int n);

}  // namespace torvcli
