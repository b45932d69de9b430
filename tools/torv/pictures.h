// Pictures: a solid's cross-section drawn straight from its samples, a shaded
// view of a mesh from a small software rasteriser, and PNG files of them.
#pragma once

#include <string>
#include <vector>

#include "torv/torv.h"

namespace torvcli {

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // rows from the top, 3 bytes a pixel
    Image(int w, int h, unsigned char fill = 255) : width(w), height(h), rgb(size_t(w) * h * 3, fill) {}
    unsigned char* at(int x, int y) { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Colours of a slice: outside, inside, and the pixels of surface crossings.
constexpr unsigned char kSliceOutside[3] = {255, 255, 255};
constexpr unsigned char kSliceInside[3] = {70, 130, 180};
constexpr unsigned char kSliceCrossing[3] = {220, 20, 60};

struct SliceInfo {
    int layer = 0;          // the rays' index along the axis
    double coordinate = 0;  // where those rays lie
    long long insidePixels = 0, crossingPixels = 0;
    double insideArea = 0;  // inside and crossing pixels times the pixel's area
};

// Whether this build can read a solid's samples (they are in host memory on the CPU backend).
bool canReadSamples();

// The plane through the rays nearest to `coordinate` on `axis` (0 x, 1 y, 2 z),
// one pixel per ray times `scale`: column axis (axis+1)%3 to the right, row
// axis (axis+2)%3 upwards. Inside spans come from the rays along the column
// axis; crossings of both ray families in the plane are marked.
Image sliceImage(const TORVcudaSolid& s, int axis, double coordinate, int scale, SliceInfo& info);

// A shaded orthographic view of a mesh, fitted into size x size pixels.
// view: "iso" (from the front, right and above), or "x", "-x", "y", "-y", "z",
// "-z" (looking from that side towards the mesh).
Image renderMesh(const MeshRecord& m, int size, const std::string& view);
bool knownView(const std::string& view);

// PNG bytes of an image (libpng); throws std::runtime_error when libpng refuses.
std::string pngBytes(const Image& image);

}  // namespace torvcli
