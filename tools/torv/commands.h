// The subcommands and what they share: options, the device session, solids.
#pragma once

#include <string>
#include <vector>

#include "torv/torv.h"
#include "mesh_checks.h"
#include "stages.h"

namespace torvcli {

struct Options {
    std::string command;
    std::vector<std::string> positional;
    int res = 256;
    int contourRes = 0;  // 0: the solid's res, at most TORV_MAX_CONTOUR_RES
    bool confine = false, opengl = false, quiet = false;
    std::string op;  // boolean
    bool hasDistance = false, hasCells = false;
    double distance = 0, cells = 0;
    std::string method = "auto";  // offset: auto, rays, hash, successive or field
    bool normals = false, noBalance = false;
    // files
    std::string format;  // of "-" inputs and outputs
    bool ascii = false, noWeld = false, json = false;
    // compact output
    bool hasSimplify = false, hasMaxError = false;
    double simplify = 1, maxError = 0;
    // shell
    bool hasThickness = false;
    double thickness = 0;
    std::string shellMode = "inward";
    // pictures
    int axis = 2, scale = 1, size = 512;
    bool hasAt = false;
    double at = 0.5;
    std::string view = "iso";
};

// The offset method --method auto takes for an offset of `spacings` ray
// spacings (either sign) on a grid of res rays a side.
std::string autoOffsetMethod(double spacings, int res);

// A solid record released on scope exit.
struct Solid {
    TORVcudaSolid s{};
    Solid() = default;
    ~Solid() { FreeTORV(&s); }
    Solid(const Solid&) = delete;
    Solid& operator=(const Solid&) = delete;
    long long samples() const { return s.res ? (long long)s.sampleNum[0] + s.sampleNum[1] + s.sampleNum[2] : 0; }
};

// The device (and, with --opengl, a headless OpenGL context current on this
// thread) for the life of the object.
class Session {
public:
    Session(const Options& o, Stages& stages);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    bool gl_ = false;
};

void sampleInto(const MeshRecord& mesh, int res, Solid& out, Stages& stages);
OwnedMesh contourSolid(const Solid& solid, const Options& o, Stages& stages);
void writeResult(const std::string& path, const OwnedMesh& mesh, Stages& stages);
// --simplify / --max-error on a result before it is written (nothing without them).
void compactResult(OwnedMesh& mesh, const Options& o, Stages& stages);
// Adds a solid's grid and sample counts to the JSON report under `key`.
void reportSolid(const std::string& key, const Solid& solid);
// Throws unless a call the library refused: the reason from its messages.
void refusedUnless(bool ok, const std::string& what, LibraryOutput& said);
OwnedMesh readInput(const std::string& path, Stages& stages, const std::string& stage = "read");
std::string describeMesh(const MeshSummary& s);

int runInfo(const Options& o);
int runRoundtrip(const Options& o);
int runBoolean(const Options& o);
int runOffset(const Options& o);
int runDemo(const Options& o);
// Replaces the process by python3 -m torv batch ARGS (returns only when it cannot).
int runBatch(int argc, char** argv);
int runConvert(const Options& o);
int runShell(const Options& o);
int runSlice(const Options& o);
int runRender(const Options& o);

}  // namespace torvcli
