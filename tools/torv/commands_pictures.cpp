// torv slice and torv render: PNG pictures of a solid's cross-section and of
// a mesh, written completely or not at all.
#include <cstdio>
#include <stdexcept>

#include "byte_files.h"
#include "commands.h"
#include "json_report.h"
#include "mesh_files.h"
#include "pictures.h"

namespace torvcli {

namespace {

// Encoding comes before writing, so a picture that cannot be encoded throws before writeBytes is
// reached and the output path is left alone. A path of "-" stands for standard output.
void writePicture(const std::string& path, const Image& image, Stages& stages) {
    stages.begin("write");
    std::string bytes;
    // The try covers the encoding alone: its runtime_error becomes a bad-input Failure naming the
    // path, while errors from writeBytes pass through unchanged.
    try {
        bytes = pngBytes(image);
    } catch (const std::runtime_error& e) {
        throw Failure{kBadInput, "cannot write '" + path + "': " + e.what(), ""};
    }
    writeBytes(path, bytes);
    stages.end((path == "-" ? std::string("standard output") : path) + ": " + std::to_string(image.width) + " x " +
               std::to_string(image.height) + " pixels");
    // The report keeps the path as given, so "-" stays "-" here although the stage line spells it
    // out.
    if (report().enabled)
        report().outputs.push_back(Json{JsonObject()
                                            .set("path", Json::str(path))
                                            .set("format", Json::str("PNG"))
                                            .set("width", Json::integer(image.width))
                                            .set("height", Json::integer(image.height))
                                            .text()});
}

// Any value other than 0 or 1 gives "z".
const char* axisName(int a) { return a == 0 ? "x" : a == 1 ? "y" : "z"; }

}  // namespace

// The name was checked with the other arguments; this checks its folder.
void checkPictureOutput(const std::string& path) { checkOutputFolder(path); }

int runSlice(const Options& o) {
    const std::string &in = o.positional[0], &outPath = o.positional[1];
    checkPictureOutput(outPath);
    // Tested before the mesh is read and the device session opened, so a build that cannot slice
    // refuses without that work.
    if (!canReadSamples())
        throw Failure{kRefused, "slice reads the samples in host memory, and this build keeps solids on the GPU", ""};
    Stages stages(o.quiet);
    OwnedMesh mesh = readInput(in, stages);
    const MeshSummary ms = summarize(mesh.r);
    const double lo = ms.lo[o.axis], hi = ms.hi[o.axis];
    // o.at is a fraction of the part's extent along the axis, not a coordinate: with lo = 10, hi =
    // 30 and at = 0.25 the cut is asked for at 15. A part flat along the axis gives lo whatever
    // the fraction.
    const double coordinate = lo + o.at * (hi - lo);
    // Must be declared before the solid: locals are destroyed in reverse order, so FreeTORV runs
    // while the session still exists.
    Session session(o, stages);
    Solid solid;
    sampleInto(mesh.r, o.res, solid, stages);
    stages.begin("slice");
    SliceInfo info;
    // The cut is made on a ray layer, so info.coordinate can differ from the coordinate asked for;
    // the report gives both.
    const Image image = sliceImage(solid.s, o.axis, coordinate, o.scale, info);
    char detail[256];
    snprintf(detail, sizeof detail, "%s = %g (ray layer %d): %lld inside and %lld crossing pixels, area %g",
             axisName(o.axis), info.coordinate, info.layer, info.insidePixels, info.crossingPixels, info.insideArea);
    stages.end(detail);
    // The pixel size is the ray spacing divided by the scale: a spacing of 0.5 at scale 2 gives
    // 0.25.
    if (report().enabled)
        report().extra.set("slice", JsonObject()
                                        .set("axis", Json::str(axisName(o.axis)))
                                        .set("asked", Json::num(coordinate))
                                        .set("coordinate", Json::num(info.coordinate))
                                        .set("layer", Json::integer(info.layer))
                                        .set("inside_pixels", Json::integer(info.insidePixels))
                                        .set("crossing_pixels", Json::integer(info.crossingPixels))
                                        .set("area", Json::num(info.insideArea))
                                        .set("pixel_size", Json::num(double(solid.s.gridWidth) / o.scale)));
    writePicture(outPath, image, stages);
    stages.table();
    return kOk;
}

// Draws the triangles of the input mesh directly, with no Session and no sampling, so o.res has no
// effect on the picture.
int runRender(const Options& o) {
    const std::string &in = o.positional[0], &outPath = o.positional[1];
    checkPictureOutput(outPath);
    Stages stages(o.quiet);
    OwnedMesh mesh = readInput(in, stages);
    stages.begin("render");
    const Image image = renderMesh(mesh.r, o.size, o.view);
    stages.end("view " + o.view + ", " + std::to_string(mesh.r.faceNum) + " triangles");
    writePicture(outPath, image, stages);
    stages.table();
    return kOk;
}

}  // namespace torvcli
