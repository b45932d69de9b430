// torv demo: the library's main job on a part built in code. A plate with
// five holes is made from primitive meshes; the holes are subtracted, the
// bracket is shrunk by a negative offset to find its core, and the core is
// subtracted from the bracket to leave a hollow shell of even wall thickness.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "commands.h"
#include "byte_files.h"
#include "mesh_files.h"
#include "pictures.h"
#include "primitive_meshes.h"

namespace torvcli {

namespace {

// The part, in millimetres.
constexpr float kLength = 60, kWidth = 40, kHeight = 10;
constexpr float kBoltRadius = 4, kBoreRadius = 8, kWall = 1.5f;
constexpr int kSides = 64;

struct Part {
    Tables plate, holes;
    double exactVolume;  // plate minus the prisms, computed from the primitives
};

Part buildPart() {
    Part p;
    p.plate = boxMesh(0, 0, 0, kLength, kWidth, kHeight);
    const float bolts[4][2] = {{8, 8}, {kLength - 8, 8}, {8, kWidth - 8}, {kLength - 8, kWidth - 8}};
    for (const auto& c : bolts) p.holes.append(cylinderMesh(c[0], c[1], -2, kHeight + 2, kBoltRadius, kSides));
    p.holes.append(cylinderMesh(kLength / 2, kWidth / 2, -2, kHeight + 2, kBoreRadius, kSides));
    p.exactVolume = double(kLength) * kWidth * kHeight -
                    kHeight * (4 * prismSectionArea(kBoltRadius, kSides) + prismSectionArea(kBoreRadius, kSides));
    return p;
}

void say(int step, const std::string& text) {
    fprintf(humanOut(), "demo %d/6  %s\n", step, text.c_str());
    fflush(humanOut());
}

std::string fmt(const char* f, double x) {
    char buf[64];
    snprintf(buf, sizeof buf, f, x);
    return buf;
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

void booleanOfMeshes(const OwnedMesh& a, const OwnedMesh& b, short code, int res, Solid& out, Stages& stages,
                     const std::string& what) {
    stages.begin("boolean");
    LibraryOutput said;
    const int ok = TORVBoolean2(&a.r, &b.r, &out.s, res, code);
    const std::string text = said.text();
    if (ok != 1) throw Failure{kRefused, "the Boolean was refused by the library: " + lastLines(text, 2), ""};
    stages.end(what + ": " + std::to_string(out.samples()) + " samples", -1, out.samples());
}

}  // namespace

int runDemo(const Options& o) {
    const std::string dir = o.positional.empty() ? std::string("torv-demo") : o.positional[0];
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure{kBadInput, "cannot create the folder '" + dir + "': " + strerror(errno), ""};
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure{kBadInput, "cannot write into '" + dir + "': it is not a folder", ""};
    checkOutputPath(join(dir, "plate.stl"));

    Stages stages(o.quiet);
    stages.begin("build");
    const Part part = buildPart();
    OwnedMesh plate(part.plate.v, part.plate.f), holes(part.holes.v, part.holes.f);
    stages.end("plate and five holes built in code", plate.r.faceNum + holes.r.faceNum);
    writeResult(join(dir, "plate.stl"), plate, stages);
    writeResult(join(dir, "holes.stl"), holes, stages);
    say(1, "inputs: plate " + fmt("%g", kLength) + " x " + fmt("%g", kWidth) + " x " + fmt("%g", kHeight) +
               " mm -> plate.stl (" + std::to_string(plate.r.faceNum) + " triangles); four bolt holes of radius " +
               fmt("%g", kBoltRadius) + " and a bore of radius " + fmt("%g", kBoreRadius) + " -> holes.stl (" +
               std::to_string(holes.r.faceNum) + " triangles)");

    Session session(o, stages);
    const int res = o.res;

    // 2-3: the bracket, plate minus holes.
    Solid bracket;
    booleanOfMeshes(plate, holes, 2, res, bracket, stages, "plate minus holes at res " + std::to_string(res));
    const float gridWidth = bracket.s.gridWidth;
    OwnedMesh bracketMesh = contourSolid(bracket, o, stages);
    writeResult(join(dir, "bracket.stl"), bracketMesh, stages);
    stages.begin("check");
    const MeshSummary bs = summarize(bracketMesh.r);
    stages.end("bracket.stl: " + describeMesh(bs));
    say(2, "subtract: plate minus holes at res " + std::to_string(res) + " (ray spacing " + fmt("%.3g", gridWidth) +
               " mm) -> bracket.stl: " + describeMesh(bs) + " (exact " + fmt("%.6g", part.exactVolume) + ")");

    // 4-5: its core, the bracket shrunk by the wall thickness. The shrinking
    // offset consumes its source, so it works on a copy: an empty solid on the
    // bracket's grid united with it.
    Solid work, core;
    stages.begin("offset");
    {
        LibraryOutput said;
        bool ok = mallocTORV(&work.s, bracket.s.res) == 0 && work.s.res == bracket.s.res;
        if (ok) {
            for (int k = 0; k < 3; ++k) work.s.origin[k] = bracket.s.origin[k];
            work.s.gridWidth = bracket.s.gridWidth;
            ok = TORVBooleanSolids(&work.s, &bracket.s, 0) == 1 && TORVOffsetting(&work.s, &core.s, -kWall);
        }
        refusedUnless(ok, "the offset was", said);
    }
    stages.end("shrunk by " + fmt("%g", kWall) + " mm (" + fmt("%.3g", kWall / gridWidth) +
                   " ray spacings): " + std::to_string(core.samples()) + " samples",
               -1, core.samples());
    OwnedMesh coreMesh = contourSolid(core, o, stages);
    writeResult(join(dir, "bracket-core.stl"), coreMesh, stages);
    stages.begin("check");
    const MeshSummary cs = summarize(coreMesh.r);
    stages.end("bracket-core.stl: " + describeMesh(cs));
    say(3, "offset: bracket shrunk by " + fmt("%g", kWall) + " mm -> bracket-core.stl: " + describeMesh(cs));

    // 6: the shell, the bracket solid minus the core solid: no second sampling.
    stages.begin("boolean");
    {
        LibraryOutput said;
        refusedUnless(TORVBooleanSolids(&bracket.s, &core.s, 2) == 1, "the Boolean was", said);
    }
    Solid& shell = bracket;
    stages.end("bracket minus core: " + std::to_string(shell.samples()) + " samples", -1, shell.samples());
    OwnedMesh shellMesh = contourSolid(shell, o, stages);
    writeResult(join(dir, "bracket-shell.stl"), shellMesh, stages);
    stages.begin("check");
    const MeshSummary ss = summarize(shellMesh.r);
    stages.end("bracket-shell.stl: " + describeMesh(ss));
    // Pictures of the shell: a cross-section at mid-height straight from its
    // samples, and a shaded view of its mesh.
    std::string pictures;
    if (canReadSamples()) {
        stages.begin("slice");
        SliceInfo info;
        const Image slice = sliceImage(shell.s, 2, 0.5 * kHeight, 2, info);
        writeBytes(join(dir, "bracket-shell-slice.png"), pngBytes(slice));
        stages.end("bracket-shell-slice.png: z = " + fmt("%g", info.coordinate));
        pictures = "bracket-shell-slice.png and ";
    }
    stages.begin("render");
    writeBytes(join(dir, "bracket-shell.png"), pngBytes(renderMesh(shellMesh.r, 640, "iso")));
    stages.end("bracket-shell.png");
    pictures += "bracket-shell.png";
    say(4, "shell: bracket minus its core -> bracket-shell.stl: " + describeMesh(ss) + ", walls " +
               fmt("%g", kWall) + " mm; pictures " + pictures);
    say(5, "check: bracket volume " + fmt("%.6g", bs.volume) + " vs exact " + fmt("%.6g", part.exactVolume) + " (" +
               fmt("%+.2f", 100.0 * (bs.volume - part.exactVolume) / part.exactVolume) + " %)");
    say(6, "done in " + fmt("%.2f", stages.elapsed()) + " s; files in " + dir + "/");
    stages.table();
    return kOk;
}

}  // namespace torvcli
