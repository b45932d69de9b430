// Meshes built in code for the tests, and checks computed from meshes alone.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "torv/torv.h"

namespace torvtest {

// An indexed triangle mesh in plain vectors; corner order gives the outward side.
struct Mesh {
    std::vector<float> v;         // x, y, z per vertex
    std::vector<unsigned> f;      // three indices per face
    size_t faces() const { return f.size() / 3; }
    size_t vertices() const { return v.size() / 3; }
    void append(const Mesh& other);
    void translate(float dx, float dy, float dz);
};

Mesh box(float x0, float y0, float z0, float x1, float y1, float z1);
Mesh sphere(float cx, float cy, float cz, float r, int subdivisions = 4);  // icosphere
Mesh torus(float R, float r, int nu = 64, int nv = 32);                   // about z, centred at 0
Mesh cylinder(float cx, float cy, float z0, float z1, float r, int n = 48);  // along z

// A MeshRecord over malloc'd copies of the tables; release with freeRecord.
MeshRecord toRecord(const Mesh& m);
Mesh fromRecord(const MeshRecord& r);
void freeRecord(MeshRecord& r);

// Welds vertices with identical coordinates.
Mesh weld(const Mesh& m);
// Every undirected edge used exactly twice, once in each direction (after welding).
bool isClosedAndOriented(const Mesh& m);
double signedVolume(const Mesh& m);

// Faults of a surface welded by position: edges used by more than two faces, and
// vertices whose faces do not form one fan (one ring, or one strip at a border).
// Sorting-based, so it copes with meshes of millions of faces.
struct NonManifold {
    size_t edges = 0, vertices = 0;
};
NonManifold nonManifold(const Mesh& m);
double area(const Mesh& m);

// Distances from points sampled on surface a (about `samplesPerUnitArea` * area
// points, plus every vertex) to surface b, by brute force over a grid of faces.
std::vector<double> surfaceDistances(const Mesh& a, const Mesh& b, double spacing);
double percentile(std::vector<double> values, double p);  // p in [0, 1]

std::string meshDir();                        // the shared real meshes
std::string tempPath(const std::string& name);  // a fresh file path for one test

// Solid arrays copied to host vectors, per direction.
struct HostSolid {
    int res = 0;
    float origin[3] = {0, 0, 0};
    float gridWidth = 0;
    std::array<std::vector<unsigned>, 3> index;
    std::array<std::vector<float>, 3> nx, ny, depth;
};
HostSolid download(const TORVcudaSolid& s);
// Uploads a host solid into a zero-filled record (mallocTORV, mallocTORVSamples).
void upload(const HostSolid& h, TORVcudaSolid& s);

// The mesh sampled at res in box into a fresh solid; the call must succeed.
// What the library prints is kept off the test log.
TORVcudaSolid sampledSolid(const Mesh& m, BoundingBox box, int res);
// The solid contoured at its own res; the call must succeed. What the
// library prints is kept off the test log.
Mesh contouredMesh(const TORVcudaSolid& s, int confineToCells);

// One sample of a hand-built ray.
struct RaySample {
    float nx, ny, depth;
};
// A host solid of res x res rays per direction laid out from per-ray lists:
// samplesOf(d, ray) is that ray's list, or null when it has none.
HostSolid hostFromRays(int res, float gridWidth,
                       const std::function<const std::vector<RaySample>*(int d, size_t ray)>& samplesOf);

}  // namespace torvtest
