#include "commands.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "json_report.h"
#include "mesh_compact.h"
#include "mesh_files.h"
#ifdef TORV_HAVE_GLCONTEXT
#include "glcontext/glcontext.h"
#endif

namespace torvcli {

namespace {

std::string fmt(const char* f, double x) {
    char buf[64];
    snprintf(buf, sizeof buf, f, x);
    return buf;
}

std::string plural(long long n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

Session::Session(const Options& o, Stages& stages) {
    stages.begin("device");
    std::string how = "native sampling";
    if (o.opengl) {
#ifdef TORV_HAVE_GLCONTEXT
        char error[512] = {0};
        if (!torvglOpen(error, sizeof error))
            throw Failure{kNoOpenGL,
                          std::string("no OpenGL context: tried a headless EGL context (device platform, then "
                                      "surfaceless platform; compatibility profile): ") +
                              (error[0] ? error : "no reason given"),
                          ""};
        gl_ = true;
        how = "OpenGL sampling through a headless context";
#else
        throw Failure{kNoOpenGL,
                      "no OpenGL context: this torv was built without tools/glcontext, so --opengl cannot open one "
                      "(nothing was tried)",
                      ""};
#endif
    }
    LibraryOutput out;
    if (!initCUDA(2, 0)) {
        const std::string said = out.text();
        throw Failure{kRefused, "initCUDA found no device of compute capability 2.0 or higher" +
                                    (said.empty() ? std::string() : ": " + lastLines(said, 2)),
                      ""};
    }
    out.text();
    stages.end(how);
}

Session::~Session() {
#ifdef TORV_HAVE_GLCONTEXT
    if (gl_) torvglClose();
#endif
}

// A mesh file as --json describes it, input or output.
static Json meshJson(const std::string& path, const MeshRecord& mesh) {
    const MeshSummary s = summarize(mesh);
    return Json{JsonObject()
                    .set("path", Json::str(path))
                    .set("format", Json::str(formatName(formatOf(path))))
                    .set("triangles", Json::integer(s.faces))
                    .set("vertices_welded", Json::integer(s.weldedVertices))
                    .set("closed", Json::boolean(s.closed()))
                    .set("oriented", Json::boolean(s.oriented()))
                    .set("volume", Json::num(s.volume))
                    .text()};
}

OwnedMesh readInput(const std::string& path, Stages& stages, const std::string& stage) {
    stages.begin(stage);
    OwnedMesh m = readMesh(path);
    const std::string shownPath = path == "-" ? "standard input" : path;
    stages.end(shownPath + ": " + plural(m.r.faceNum, "triangle"), m.r.faceNum);
    if (report().enabled) report().inputs.push_back(meshJson(path, m.r));
    return m;
}

// What the last sampling did to make the mesh a solid, for the stage table ("" when nothing).
std::string windingSummary() {
    TORVSamplingReport r{};
    if (!TORVGetSamplingReport(&r)) return "";
    std::string t;
    auto add = [&t](long long n, const char* what) {
        if (n > 0) t += (t.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(r.internalCrossingsDropped, "internal crossings dropped");
    add(r.invertedShellsFlipped, "inside-out shells turned");
    add(r.suspectRays, "suspect rays");
    add(r.windingNumberRays, "decided by winding number");
    add(r.closingCrossings, "closing crossings");
    add(r.emptyShells, "shells without samples");
    return t.empty() ? t : " (" + t + ")";
}

void reportSolid(const std::string& key, const Solid& solid) {
    if (!report().enabled) return;
    const TORVcudaSolid& r = solid.s;
    JsonObject o;
    o.set("res", Json::integer(r.res)).set("grid_width", Json::num(r.gridWidth));
    o.set("origin", jsonArray({Json::num(r.origin[0]), Json::num(r.origin[1]), Json::num(r.origin[2])}));
    o.set("samples", jsonArray({Json::integer(r.res ? r.sampleNum[0] : 0), Json::integer(r.res ? r.sampleNum[1] : 0),
                                Json::integer(r.res ? r.sampleNum[2] : 0)}));
    TORVSamplingReport w{};
    if (TORVGetSamplingReport(&w))
        o.set("sampling_report", JsonObject()
                                     .set("internal_crossings_dropped", Json::integer(w.internalCrossingsDropped))
                                     .set("inside_out_shells_turned", Json::integer(w.invertedShellsFlipped))
                                     .set("suspect_rays", Json::integer(w.suspectRays))
                                     .set("decided_by_winding_number", Json::integer(w.windingNumberRays))
                                     .set("closing_crossings", Json::integer(w.closingCrossings))
                                     .set("shells_without_samples", Json::integer(w.emptyShells)));
    report().extra.set(key, o);
}

void refusedUnless(bool ok, const std::string& what, LibraryOutput& said) {
    const std::string text = said.text();
    if (!ok) throw Failure{kRefused, what + " refused by the library" + (text.empty() ? std::string() : ": " + lastLines(text, 2)), ""};
}

void compactResult(OwnedMesh& mesh, const Options& o, Stages& stages) {
    if (!o.hasSimplify && !o.hasMaxError) return;
    stages.begin("simplify");
    const double ratio = o.hasSimplify ? o.simplify : 0.0;
    const SimplifyResult r = simplifyMesh(mesh, ratio, o.hasMaxError ? o.maxError : 0.0);
    if (!r.available)
        throw Failure{kUsage, "this torv was built without meshoptimizer, so it cannot --simplify", ""};
    std::string detail = plural(r.trianglesBefore, "triangle") + " -> " + plural(r.trianglesAfter, "triangle");
    if (r.keptClosed)
        detail += ", largest deviation " + fmt("%.4g", r.error) + (r.attempts > 1 ? " (reduction halved " + std::to_string(r.attempts - 1) + " times to stay closed)" : "");
    else
        detail += " (every decimation opened the mesh: left as it was)";
    stages.end(detail, r.trianglesAfter);
    if (report().enabled)
        report().extra.set("simplify", JsonObject()
                                           .set("triangles_before", Json::integer(r.trianglesBefore))
                                           .set("triangles_after", Json::integer(r.trianglesAfter))
                                           .set("max_deviation", Json::num(r.error))
                                           .set("kept_closed", Json::boolean(r.keptClosed))
                                           .set("attempts", Json::integer(r.attempts)));
}

void sampleInto(const MeshRecord& mesh, int res, Solid& out, Stages& stages) {
    stages.begin("sample");
    BoundingBox box{};  // degenerate: the library pads a cube around the mesh
    LibraryOutput said;
    const int ok = TORVSampling(&mesh, &out.s, &box, res);
    const std::string text = said.text();
    if (!ok) throw Failure{kRefused, "sampling refused by the library: " + lastLines(text, 2), ""};
    stages.end("res " + std::to_string(res) + ", grid width " + fmt("%g", out.s.gridWidth) + ": " +
                   plural(out.samples(), "sample") + windingSummary(),
               -1, out.samples());
    reportSolid("sampled", out);
}

OwnedMesh contourSolid(const Solid& solid, const Options& o, Stages& stages) {
    const int n = o.contourRes > 0 ? o.contourRes : std::min(solid.s.res, TORV_MAX_CONTOUR_RES);
    stages.begin("contour");
    OwnedMesh m;
    LibraryOutput said;
    const int result = TORVContouring(&solid.s, &m.r, n, o.confine ? 1 : 0);
    const std::string text = said.text();
    if (result != 0)
        throw Failure{kRefused,
                      "contouring refused by the library" + (text.empty() ? std::string() : ": " + lastLines(text, 2)),
                      ""};
    stages.end("contour res " + std::to_string(n) + (o.confine ? ", confined" : "") + ": " +
                   plural(m.r.faceNum, "triangle"),
               m.r.faceNum);
    return m;
}

void writeResult(const std::string& path, const OwnedMesh& mesh, Stages& stages) {
    stages.begin("write");
    writeMesh(path, mesh.r);
    const std::string shownPath = path == "-" ? "standard output" : path;
    stages.end(shownPath + ": " + plural(mesh.r.faceNum, "triangle"), mesh.r.faceNum);
    if (report().enabled) report().outputs.push_back(meshJson(path, mesh.r));
}

std::string describeMesh(const MeshSummary& s) {
    std::string t = plural(s.faces, "triangle") + ", ";
    if (s.oriented())
        t += "closed and consistently oriented";
    else if (s.closed())
        t += "closed but not consistently oriented";
    else
        t += "not closed";
    return t + ", volume " + fmt("%.6g", s.volume);
}

// ---- info ---------------------------------------------------------------------
int runInfo(const Options& o) {
    const std::string& path = o.positional[0];
    Stages stages(true);
    OwnedMesh m = readInput(path, stages);
    const MeshSummary s = summarize(m.r);
    FILE* out = humanOut();
    fprintf(out, "file        %s (%s)\n", path == "-" ? "standard input" : path.c_str(), formatName(formatOf(path)));
    fprintf(out, "faces       %lld\n", s.faces);
    fprintf(out, "vertices    %lld (%lld after welding identical vertices)\n", s.vertices, s.weldedVertices);
    fprintf(out, "bounds      x %g .. %g   y %g .. %g   z %g .. %g\n", s.lo[0], s.hi[0], s.lo[1], s.hi[1], s.lo[2], s.hi[2]);
    fprintf(out, "size        %g x %g x %g\n", double(s.hi[0]) - s.lo[0], double(s.hi[1]) - s.lo[1],
           double(s.hi[2]) - s.lo[2]);
    if (s.oriented()) {
        fprintf(out, "closed      yes, consistently oriented (%lld edges, each used once in each direction)\n", s.edges);
    } else if (s.closed()) {
        fprintf(out, "closed      yes, but not consistently oriented (%lld edges used twice in one direction)\n",
               s.misorientedEdges);
    } else {
        fprintf(out, "closed      no (%lld boundary edges, %lld edges of more than two faces)\n", s.boundaryEdges,
               s.overusedEdges);
    }
    if (s.degenerateFaces) fprintf(out, "degenerate  %lld faces with coinciding corners\n", s.degenerateFaces);
    fprintf(out, "volume      %.9g (signed: positive when the faces point outwards)\n", s.volume);
    fprintf(out, "shells      %lld (%lld inward-facing)\n", s.shells, s.inwardShells);
    fprintf(out, "edges       %lld open, %lld non-manifold\n", s.boundaryEdges, s.overusedEdges);
    // What sampling at res makes of it (the winding rule's report).
    Solid solid;
    BoundingBox box{};
    int sampled;
    {
        LibraryOutput said;
        sampled = TORVSampling(&m.r, &solid.s, &box, o.res);
        said.text();
    }
    TORVSamplingReport r{};
    if (sampled && TORVGetSamplingReport(&r)) {
        fprintf(out, "sampling    res %d: %lld internal crossings dropped, %d inside-out shells turned, %lld suspect rays "
                "(%lld decided by winding number, %lld closing crossings), %d shells without samples\n",
                o.res, r.internalCrossingsDropped, r.invertedShellsFlipped, r.suspectRays, r.windingNumberRays,
                r.closingCrossings, r.emptyShells);
        reportSolid("solid", solid);
    }
    return kOk;
}

// ---- roundtrip ----------------------------------------------------------------
int runRoundtrip(const Options& o) {
    const std::string &in = o.positional[0], &outPath = o.positional[1];
    checkOutputPath(outPath);
    Stages stages(o.quiet);
    OwnedMesh mesh = readInput(in, stages);
    Session session(o, stages);
    Solid solid;
    sampleInto(mesh.r, o.res, solid, stages);
    OwnedMesh result = contourSolid(solid, o, stages);
    compactResult(result, o, stages);
    writeResult(outPath, result, stages);
    stages.table();
    return kOk;
}

// ---- boolean ------------------------------------------------------------------
int runBoolean(const Options& o) {
    const std::string &a = o.positional[0], &b = o.positional[1], &outPath = o.positional[2];
    checkOutputPath(outPath);
    short code = -1;
    const char* names[] = {"union", "intersection", "difference", "reverse-difference"};
    for (short c = 0; c < 4; ++c)
        if (o.op == names[c]) code = c;
    Stages stages(o.quiet);
    OwnedMesh ma = readInput(a, stages, "read A");
    OwnedMesh mb = readInput(b, stages, "read B");
    Session session(o, stages);
    Solid result;
    stages.begin("boolean");
    {
        LibraryOutput said;
        const int ok = TORVBoolean2(&ma.r, &mb.r, &result.s, o.res, code);
        const std::string text = said.text();
        if (ok != 1) throw Failure{kRefused, "the Boolean was refused by the library: " + lastLines(text, 2), ""};
    }
    const char* what[] = {"A union B", "A intersect B", "A minus B", "B minus A"};
    stages.end(std::string(what[code]) + " at res " + std::to_string(o.res) + ": " +
                   plural(result.samples(), "sample"),
               -1, result.samples());
    reportSolid("boolean", result);
    OwnedMesh out = contourSolid(result, o, stages);
    compactResult(out, o, stages);
    writeResult(outPath, out, stages);
    stages.table();
    return kOk;
}

// ---- offset -------------------------------------------------------------------

// The rule of --method auto. From half a ray spacing on (either sign) the
// distance-field offset: it writes its own normals (nothing to fit after) and
// leaves the source solid as it was. Below, the offset bench's rule (whole
// job on the shared meshes at res 256 and 512), which there always takes
// successive offsetting: one step of the spatial-hash offset, the fastest of
// the ball calls, its normals fitted before contouring.
std::string autoOffsetMethod(double spacings, int res) {
    const double cells = std::fabs(spacings);
    if (cells >= 0.5) return "field";
    if (cells <= 4.0 || (res >= 512 && cells > 10.0)) return "successive";
    return "hash";
}

int runOffset(const Options& o) {
    const std::string &in = o.positional[0], &outPath = o.positional[1];
    checkOutputPath(outPath);
    Stages stages(o.quiet);
    OwnedMesh mesh = readInput(in, stages);
    Session session(o, stages);
    Solid source, offset;
    sampleInto(mesh.r, o.res, source, stages);
    const double distance = o.hasCells ? o.cells * source.s.gridWidth : o.distance;
    const float d = float(distance);
    if (!std::isfinite(d)) throw Failure{kUsage, "the offset distance is too large", "offset"};
    const std::string method =
        o.method == "auto" ? autoOffsetMethod(source.s.gridWidth > 0 ? distance / source.s.gridWidth : 0.0, source.s.res)
                           : o.method;
    stages.begin("offset");
    {
        LibraryOutput said;
        bool ok = false;
        if (method == "rays") {
            ok = TORVOffsetting(&source.s, &offset.s, d);
        } else if (method == "hash") {
            ok = TORVOffsettingWithoutNormal(&source.s, &offset.s, d, o.noBalance ? 0 : 1);
        } else if (method == "field") {
            // Writes its own normals and leaves the source as it was, after a shrink too.
            ok = TORVOffsettingByDistanceField(&source.s, &offset.s, d);
        } else {
            ok = TORVSuccessiveOffsettingBySpatialHashing(&source.s, &offset.s, d, o.normals ? 1 : 0);
        }
        const std::string text = said.text();
        // An offset that hands back the source's own arrays as its result: release them once.
        if (offset.s.res != 0 && source.s.res != 0 && offset.s.indexArray[0] == source.s.indexArray[0])
            source.s = TORVcudaSolid{};
        // Name the method: with auto the caller did not choose it.
        if (!ok)
            throw Failure{kRefused,
                          "the offset (" + method + (o.method == "auto" ? ", auto" : "") +
                              ") was refused by the library: " + lastLines(text, 2),
                          ""};
    }
    // Offsets without normals leave every sample its ray direction as normal;
    // fitted normals keep the contour's vertices off a staircase.
    const bool fitNormals = method == "hash" || (method == "successive" && !o.normals);
    if (fitNormals) {
        LibraryOutput said;
        if (TORVEstimateNormals(&offset.s) != 0)
            throw Failure{kRefused, "the normals could not be estimated: " + lastLines(said.text(), 2), ""};
    }
    std::string detail = (d >= 0 ? "grown by " : "shrunk by ") + fmt("%g", std::fabs(d)) + " (" +
                         fmt("%g", offset.s.gridWidth > 0 ? std::fabs(d) / offset.s.gridWidth : 0) +
                         " ray spacings) with " + method + (o.method == "auto" ? " (auto)" : "");
    if (method == "successive") detail += o.normals ? ", normals" : ", no normals";
    if (method == "hash") detail += o.noBalance ? ", unbalanced" : ", balanced";
    if (method == "field") detail += ", normals from the distance field";
    if (fitNormals) detail += ", normals estimated";
    stages.end(detail + ": res " + std::to_string(offset.s.res) + ", " + plural(offset.samples(), "sample"), -1,
               offset.samples());
    reportSolid("offset", offset);
    OwnedMesh out = contourSolid(offset, o, stages);
    compactResult(out, o, stages);
    writeResult(outPath, out, stages);
    stages.table();
    return kOk;
}

// ---- convert ------------------------------------------------------------------
int runConvert(const Options& o) {
    const std::string &in = o.positional[0], &outPath = o.positional[1];
    checkOutputPath(outPath);
    Stages stages(o.quiet);
    OwnedMesh mesh = readInput(in, stages);
    compactResult(mesh, o, stages);
    writeResult(outPath, mesh, stages);
    stages.table();
    return kOk;
}

}  // namespace torvcli
