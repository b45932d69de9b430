// torv shell: a part hollowed (or wrapped) by a wall of even thickness from a
// single sampling: the offsets and the difference are done on solids.
//   inward   the part minus its core shrunk by T (a closed inner cavity)
//   outward  the part grown by T minus the part
//   centered the part grown by T/2 minus the part shrunk by T/2
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "json_report.h"
#include "mesh_files.h"

namespace torvcli {

namespace {

std::string num(double x) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

// destination = source offset by d through the distance field, which leaves
// the source's solid as it was (a growth may enlarge its grid in place).
void offsetOf(Solid& source, Solid& destination, float d) {
    LibraryOutput said;
    refusedUnless(TORVOffsettingByDistanceField(&source.s, &destination.s, d), "the offset was", said);
}

}  // namespace

int runShell(const Options& o) {
    const std::string &in = o.positional[0], &outPath = o.positional[1];
    checkOutputPath(outPath);
    Stages stages(o.quiet);
    OwnedMesh mesh = readInput(in, stages);
    Session session(o, stages);
    Solid part;
    sampleInto(mesh.r, o.res, part, stages);
    const float t = float(o.thickness);
    const float g = part.s.gridWidth;
    if (o.thickness < g)
        fprintf(stderr, "torv: warning: the wall (%g) is thinner than a ray spacing (%g): raise --res for a wall that holds\n",
                o.thickness, double(g));
    Solid outer, inner;
    stages.begin("offset");
    const float grow = o.shellMode == "inward" ? 0.0f : o.shellMode == "outward" ? t : 0.5f * t;
    const float shrink = o.shellMode == "outward" ? 0.0f : o.shellMode == "inward" ? t : 0.5f * t;
    if (shrink > 0) offsetOf(part, inner, -shrink);
    if (grow > 0) offsetOf(part, outer, grow);
    stages.end((grow > 0 ? "grown by " + num(grow) : std::string("")) + (grow > 0 && shrink > 0 ? " and " : "") +
                   (shrink > 0 ? "shrunk by " + num(shrink) : std::string("")) + " (" + num(t / g) +
                   " ray spacings of wall)",
               -1, outer.samples() + inner.samples());
    // The wall: what lies outside the inner solid and inside the outer one.
    Solid& wall = grow > 0 ? outer : part;
    const Solid& hole = shrink > 0 ? inner : part;
    stages.begin("boolean");
    {
        LibraryOutput said;
        refusedUnless(TORVBooleanSolids(&wall.s, const_cast<TORVcudaSolid*>(&hole.s), 2) == 1, "the difference was", said);
    }
    stages.end(std::string(grow > 0 ? "grown" : "part") + " minus " + (shrink > 0 ? "core" : "part") + ": res " +
                   std::to_string(wall.s.res) + ", " + std::to_string(wall.samples()) + " samples",
               -1, wall.samples());
    reportSolid("shell", wall);
    if (report().enabled)
        report().extra.set("wall", JsonObject()
                                       .set("thickness", Json::num(o.thickness))
                                       .set("mode", Json::str(o.shellMode))
                                       .set("ray_spacings", Json::num(t / g)));
    OwnedMesh out = contourSolid(wall, o, stages);
    compactResult(out, o, stages);
    writeResult(outPath, out, stages);
    stages.table();
    return kOk;
}

}  // namespace torvcli
