// torv: the command-line program over TORVDLL's exported C interface.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "torv/torv.h"
#include "mesh_files.h"
#include "stages.h"

using namespace torvcli;

namespace {

const char kProgramUsage[] =
    "torv: solid modelling on three families of axis-aligned rays (TORVDLL)\n"
    "\n"
    "usage: torv COMMAND ARGUMENTS [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  info MESH                  faces, vertices, bounds, closedness and volume of a mesh\n"
    "  roundtrip IN OUT           sample a mesh into a solid and contour it back into a mesh\n"
    "  boolean A B OUT --op OP    union, intersection, difference or reverse-difference of two meshes\n"
    "  offset IN OUT --distance D | --cells K\n"
    "                             grow (positive) or shrink (negative) a mesh\n"
    "  demo [OUTDIR]              build a bracket in code, subtract its holes, shell it, write STL files\n"
    "  batch MANIFEST [--results FILE] [--scheduler ADDRESS] [--per-worker N]\n"
    "                             run a manifest of jobs on this machine or a Dask cluster\n"
    "                             (python3 -m torv batch; 'torv batch --help' for its options)\n"
    "  help [COMMAND]             this text, or a command's\n"
    "  --version                  the program's and the library's version\n"
    "\n"
    "Meshes are STL (binary or text) or OBJ files, told apart by the name's extension.\n"
    "Run 'torv COMMAND --help' for a command's options.\n"
    "\n"
    "exit codes: 0 done; 2 wrong command line; 3 a file cannot be read, is malformed, or the output\n"
    "cannot be written; 4 no OpenGL context; 5 the library refused the job or gave no result.\n";

const char kProcessingOptions[] =
    "  --res N          rays per side of the sampling grid (default 256)\n"
    "  --contour-res M  cells per side of the contouring grid, 1 to 4096 (default: the solid's\n"
    "                   grid, at most 4096)\n"
    "  --confine        keep every contour vertex inside its cell\n"
    "  --opengl         sample through a headless OpenGL context (default: the native sampler)\n"
    "  --quiet          nothing on standard error but the reason of a failure: no messages of the\n"
    "                   library, no progress and no table of stage times\n"
    "  --help           this text\n"
    "\n"
    "The library's messages, progress (a bar on a terminal, a line per stage otherwise) and a\n"
    "final table of stage times, triangle counts and peak memory go to standard error. OUT is written under a\n"
    "temporary name in its folder and renamed when complete, so it never holds a partial mesh.\n";

struct CommandSpec {
    const char* synopsis;
    const char* about;
    size_t minPositional, maxPositional;
    std::set<std::string> options;
};

const std::set<std::string> kCommon = {"--res", "--contour-res", "--confine", "--opengl", "--quiet"};

std::set<std::string> with(std::set<std::string> s, std::initializer_list<std::string> more) {
    s.insert(more);
    return s;
}

const std::map<std::string, CommandSpec>& commands() {
    static const std::map<std::string, CommandSpec> c = {
        {"info",
         {"torv info MESH [--res N]",
          "Prints the number of faces and vertices, the bounding box, whether the mesh is closed and\n"
          "consistently oriented once identical vertices are welded, its signed volume, its shells\n"
          "(inward-facing ones), open and non-manifold edges, and what sampling it at res N (default\n"
          "256) does: crossings dropped, shells turned, rays decided by the winding number.\n",
          1, 1, {"--res"}}},
        {"roundtrip",
         {"torv roundtrip IN OUT [--res N] [--contour-res M] [--confine] [--opengl] [--quiet]",
          "Samples IN into a TORV solid and contours the solid back into the closed mesh OUT.\n", 2, 2, kCommon}},
        {"boolean",
         {"torv boolean A B OUT --op union|intersection|difference|reverse-difference [--res N] ...",
          "Samples A and B on one common grid, combines them and contours the result into OUT:\n"
          "  union               A or B\n"
          "  intersection        A and B\n"
          "  difference          A minus B\n"
          "  reverse-difference  B minus A\n",
          3, 3, with(kCommon, {"--op"})}},
        {"offset",
         {"torv offset IN OUT (--distance D | --cells K) [--res N] [--method auto|rays|hash|successive]\n"
          "                    [--normals] [--no-balance] ...",
          "Samples IN, grows it (positive) or shrinks it (negative) and contours the result into OUT.\n"
          "  --distance D   the offset in the mesh's own units\n"
          "  --cells K      the offset in ray spacings of the sampling grid\n"
          "  --method auto        (default) successive up to 4 ray spacings, hash beyond: the fastest\n"
          "                       for the distance in the offset benchmark, normals fitted after\n"
          "           rays        ray tests with normals\n"
          "           hash        perpendicular samples found through a spatial hash, without normals\n"
          "                       (normals are then fitted to the samples before contouring)\n"
          "           successive  steps of at most five ray spacings through the spatial hash\n"
          "  --normals      successive only: carry the offset balls' normals through every step\n"
          "                 (without it, normals are fitted to the samples before contouring)\n"
          "  --no-balance   hash only: skip the workload estimate and hash the rays in index order\n",
          2, 2, with(kCommon, {"--distance", "--cells", "--method", "--normals", "--no-balance"})}},
        {"demo",
         {"torv demo [OUTDIR] [--res N] [--contour-res M] [--confine] [--opengl] [--quiet]",
          "Builds a 60 x 40 x 10 mm plate and five cylindrical holes from primitive meshes in code,\n"
          "subtracts the holes, shrinks the bracket by 1.5 mm to find its core, subtracts the core to\n"
          "leave a hollow shell, and writes plate.stl, holes.stl, bracket.stl, bracket-core.stl and\n"
          "bracket-shell.stl into OUTDIR (default ./torv-demo), with a one-line summary per step.\n",
          0, 1, kCommon}},
    };
    return c;
}

const std::set<std::string> kValued = {"--res", "--contour-res", "--op", "--distance", "--cells", "--method"};

std::string commandUsage(const std::string& name) {
    const CommandSpec& c = commands().at(name);
    std::string t = "usage: " + std::string(c.synopsis) + "\n\n" + c.about;
    if (!c.options.empty()) t += std::string("\noptions:\n") + kProcessingOptions;
    return t;
}

[[noreturn]] void usageError(const std::string& command, const std::string& message) {
    throw Failure{kUsage, message, command.empty() ? "-" : command};
}

int parseInt(const std::string& command, const std::string& opt, const std::string& v, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long x = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || x < lo || x > hi)
        usageError(command, opt + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                                ", not '" + v + "'");
    return int(x);
}

double parseNumber(const std::string& command, const std::string& opt, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    const double x = strtod(v.c_str(), &end);
    if (v.empty() || *end || errno || !std::isfinite(x)) usageError(command, opt + " needs a number, not '" + v + "'");
    return x;
}

std::string gCommand;  // the command being run, for the usage after a late usage error

Options parse(int argc, char** argv, bool& help) {
    Options o;
    help = false;
    if (argc < 2) usageError("", "no command given");
    o.command = argv[1];
    if (o.command == "--version" || o.command == "version") {
        o.command = "version";
        return o;
    }
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        help = true;
        if (argc > 2) {
            o.command = argv[2];
            if (!commands().count(o.command)) usageError("", "unknown command '" + o.command + "'");
        } else {
            o.command.clear();
        }
        return o;
    }
    if (!commands().count(o.command)) usageError("", "unknown command '" + o.command + "'");
    const CommandSpec& spec = commands().at(o.command);
    gCommand = o.command;
    std::set<std::string> seen;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            help = true;
            return o;
        }
        if (a.size() < 2 || a.compare(0, 2, "--") != 0 || a == "--") {
            if (a == "--") {
                for (++i; i < argc; ++i) o.positional.push_back(argv[i]);
                break;
            }
            o.positional.push_back(a);
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            hasValue = true;
        }
        if (!spec.options.count(a)) usageError(o.command, "unknown option '" + a + "' for 'torv " + o.command + "'");
        if (!seen.insert(a).second) usageError(o.command, a + " is given twice");
        if (kValued.count(a)) {
            if (!hasValue) {
                if (i + 1 >= argc) usageError(o.command, a + " needs a value");
                value = argv[++i];
            }
        } else if (hasValue) {
            usageError(o.command, a + " takes no value");
        }
        if (a == "--res") o.res = parseInt(o.command, a, value, 2, 46340);
        else if (a == "--contour-res") o.contourRes = parseInt(o.command, a, value, 1, 1000000);
        else if (a == "--confine") o.confine = true;
        else if (a == "--opengl") o.opengl = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--op") o.op = value;
        else if (a == "--distance") o.hasDistance = true, o.distance = parseNumber(o.command, a, value);
        else if (a == "--cells") o.hasCells = true, o.cells = parseNumber(o.command, a, value);
        else if (a == "--method") o.method = value;
        else if (a == "--normals") o.normals = true;
        else if (a == "--no-balance") o.noBalance = true;
    }
    if (o.positional.size() < spec.minPositional || o.positional.size() > spec.maxPositional)
        usageError(o.command, o.positional.size() < spec.minPositional ? "missing arguments" : "too many arguments");
    // Mesh files are told apart by extension: an unknown one is a usage error, found before any work.
    if (o.command != "demo")
        for (const std::string& p : o.positional) formatOf(p);
    if (o.command == "boolean") {
        if (o.op.empty()) usageError(o.command, "--op is required");
        if (o.op != "union" && o.op != "intersection" && o.op != "difference" && o.op != "reverse-difference")
            usageError(o.command, "unknown --op '" + o.op + "'");
    }
    if (o.command == "offset") {
        if (o.hasDistance == o.hasCells) usageError(o.command, "give exactly one of --distance and --cells");
        if (o.method != "auto" && o.method != "rays" && o.method != "hash" && o.method != "successive")
            usageError(o.command, "unknown --method '" + o.method + "'");
        if (o.normals && o.method != "successive")
            usageError(o.command, "--normals applies to --method successive only (rays always carries normals, "
                                  "hash never does)");
        if (o.noBalance && o.method != "hash")
            usageError(o.command, "--no-balance applies to --method hash only (successive always balances)");
    }
    return o;
}

int run(const Options& o) {
    if (o.command == "info") return runInfo(o);
    if (o.command == "roundtrip") return runRoundtrip(o);
    if (o.command == "boolean") return runBoolean(o);
    if (o.command == "offset") return runOffset(o);
    return runDemo(o);
}

}  // namespace

int main(int argc, char** argv) {
    // The batch runner is the Python package's; its options are its own.
    if (argc >= 2 && strcmp(argv[1], "batch") == 0) return runBatch(argc, argv);
    if (argc >= 3 && strcmp(argv[1], "help") == 0 && strcmp(argv[2], "batch") == 0) {
        char help[] = "--help";
        char* args[] = {argv[0], argv[2], help, nullptr};
        return runBatch(3, args);
    }
    try {
        bool help = false;
        const Options o = parse(argc, argv, help);
        if (help) {
            fputs(o.command.empty() ? kProgramUsage : commandUsage(o.command).c_str(), stdout);
            return kOk;
        }
        if (o.command == "version") {
            printf("torv %s (TORVDLL %s)\n", TORV_VERSION_STRING, TORVVersion());
            return kOk;
        }
        routeLibraryMessages(o.quiet);
        return run(o);
    } catch (const Failure& f) {
        fflush(stdout);
        fprintf(stderr, "torv: %s\n", f.message.c_str());
        if (f.code == kUsage) {
            fputc('\n', stderr);
            const std::string of = f.usageOf.empty() ? gCommand : f.usageOf;
            if (of == "-" || of.empty())
                fputs(kProgramUsage, stderr);
            else
                fputs(commandUsage(of).c_str(), stderr);
        }
        return f.code;
    } catch (const std::bad_alloc&) {
        fflush(stdout);
        fprintf(stderr, "torv: out of memory\n");
        return kRefused;
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "torv: the library failed: %s\n", e.what());
        return kRefused;
    }
}
