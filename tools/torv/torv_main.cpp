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
#include "json_report.h"
#include "torv/torv.h"
#include "mesh_files.h"
#include "pictures.h"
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
    "  demo [OUTDIR]              build a bracket in code, subtract its holes, shell it, write STL\n"
    "                             files and pictures of the shell\n"
    "  batch MANIFEST [--results FILE] [--scheduler ADDRESS] [--per-worker N]\n"
    "                             run a manifest of jobs on this machine or a Dask cluster\n"
    "                             (python3 -m torv batch; 'torv batch --help' for its options)\n"
    "  help [COMMAND]             this text, or a command's\n"
    "  --version                  the program's and the library's version\n"
    "\n"
    "Meshes are STL (binary or text), OBJ, PLY (binary or text), OFF or 3MF files, told apart by\n"
    "the name's extension, each also gzip-compressed (NAME.ply.gz ...); '-' reads standard input or\n"
    "writes standard output in the format given by --format.\n"
    "Run 'torv COMMAND --help' for a command's options.\n"
    "\n"
    "exit codes: 0 done; 2 wrong command line; 3 a file cannot be read, is malformed, or the output\n"
    "cannot be written; 4 no OpenGL context; 5 the library refused the job or gave no result.\n";

// The value of a numeric macro as a string literal.
#define TORV_TEXT_OF(x) #x
#define TORV_TEXT(x) TORV_TEXT_OF(x)

const char kProcessingOptions[] =
    "  --res N          rays per side of the sampling grid (default 256)\n"
    "  --contour-res M  cells per side of the contouring grid, 1 to " TORV_TEXT(TORV_MAX_CONTOUR_RES) " (default: the\n"
    "                   solid's grid, at most " TORV_TEXT(TORV_MAX_CONTOUR_RES) ")\n"
    "  --confine        keep every contour vertex inside its cell\n"
    "  --opengl         sample through a headless OpenGL context (default: the native sampler)\n"
    "  --quiet          nothing on standard error but the reason of a failure: no messages of the\n"
    "                   library, no progress and no table of stage times\n"
    "  --help           this text\n"
    "\n"
    "The library's messages, progress (a bar on a terminal, a line per stage otherwise) and a\n"
    "final table of stage times, triangle counts and peak memory go to standard error. OUT is written under a\n"
    "temporary name in its folder and renamed when complete, so it never holds a partial mesh.\n";

const char kFileOptions[] =
    "\nfile options:\n"
    "  --format F       the format of '-' (standard input or output): stl, obj, ply, off, 3mf, with\n"
    "                   .gz for gzip-compressed (stl.gz ...)\n"
    "  --weld           write shared vertices (the default for PLY, OBJ, OFF and 3MF; STL has none)\n"
    "  --no-weld        write every triangle's own corners in indexed formats\n"
    "  --ascii          PLY as text (default: binary little-endian)\n"
    "  --simplify R     decimate the result to about R (0 to 1] of its triangles, keeping it closed\n"
    "  --max-error E    decimate while no vertex moves more than E (model units); with --simplify,\n"
    "                   whichever limit comes first\n";

struct CommandSpec {
    const char* synopsis;
    const char* about;
    size_t minPositional, maxPositional;
    std::set<std::string> options;
};

const std::set<std::string> kCommon = {"--res",  "--contour-res", "--confine", "--opengl",   "--quiet",    "--json",
                                       "--format", "--weld",      "--no-weld", "--ascii", "--simplify", "--max-error"};
const std::set<std::string> kFiles = {"--format", "--weld", "--no-weld", "--ascii", "--simplify", "--max-error", "--quiet", "--json"};

std::set<std::string> with(std::set<std::string> s, std::initializer_list<std::string> more) {
    s.insert(more);
    return s;
}

const std::map<std::string, CommandSpec>& commands() {
    static const std::map<std::string, CommandSpec> c = {
        {"info",
         {"torv info MESH [--res N] [--format F] [--json]",
          "Prints the number of faces and vertices, the bounding box, whether the mesh is closed and\n"
          "consistently oriented once identical vertices are welded, its signed volume, its shells\n"
          "(inward-facing ones), open and non-manifold edges, and what sampling it at res N (default\n"
          "256) does: crossings dropped, shells turned, rays decided by the winding number.\n",
          1, 1, {"--res", "--format", "--json"}}},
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
         {"torv offset IN OUT (--distance D | --cells K) [--res N] [--method auto|rays|hash|successive|field]\n"
          "                    [--normals] [--no-balance] ...",
          "Samples IN, grows it (positive) or shrinks it (negative) and contours the result into OUT.\n"
          "  --distance D   the offset in the mesh's own units\n"
          "  --cells K      the offset in ray spacings of the sampling grid\n"
          "  --method auto        (default) field from 0.5 ray spacings on (either sign), successive\n"
          "                       below (normals fitted after)\n"
          "           rays        ray tests with normals\n"
          "           hash        perpendicular samples found through a spatial hash, without normals\n"
          "                       (normals are then fitted to the samples before contouring)\n"
          "           successive  steps of at most five ray spacings through the spatial hash\n"
          "           field       through a distance field of the solid, normals from its gradient\n"
          "  --normals      successive only: carry the offset balls' normals through every step\n"
          "                 (without it, normals are fitted to the samples before contouring)\n"
          "  --no-balance   hash only: skip the workload estimate and hash the rays in index order\n",
          2, 2, with(kCommon, {"--distance", "--cells", "--method", "--normals", "--no-balance"})}},
        {"demo",
         {"torv demo [OUTDIR] [--res N] [--contour-res M] [--confine] [--opengl] [--quiet]",
          "Builds a 60 x 40 x 10 mm plate and five cylindrical holes from primitive meshes in code,\n"
          "subtracts the holes, shrinks the bracket by 1.5 mm to find its core, subtracts the core to\n"
          "leave a hollow shell, and writes plate.stl, holes.stl, bracket.stl, bracket-core.stl and\n"
          "bracket-shell.stl into OUTDIR (default ./torv-demo), with a cross-section of the shell\n"
          "(bracket-shell-slice.png) and a shaded view of it (bracket-shell.png), and a one-line\n"
          "summary per step.\n",
          0, 1, kCommon}},
        {"shell",
         {"torv shell IN OUT --thickness T [--inward|--outward|--centered] [--res N] ...",
          "Samples IN once and makes a wall of thickness T from its solid with offsets and a\n"
          "difference of solids, then contours the wall into OUT:\n"
          "  --inward    the part minus its core shrunk by T: a hollow part with a closed inner\n"
          "              cavity, its outside unchanged (default)\n"
          "  --outward   the part grown by T minus the part: a skin around it\n"
          "  --centered  the part grown by T/2 minus the part shrunk by T/2\n"
          "The wall holds when T spans a few ray spacings (the spacing is about 1.1 x the part's\n"
          "largest side / res).\n",
          2, 2, with(kCommon, {"--thickness", "--inward", "--outward", "--centered"})}},
        {"convert",
         {"torv convert IN OUT [--weld|--no-weld] [--ascii] [--simplify R] [--max-error E] [--format F] ...",
          "Reads IN and writes it as OUT in the format of OUT's name, welded (indexed formats) or\n"
          "decimated, without sampling it.\n",
          2, 2, kFiles}},
        {"slice",
         {"torv slice IN OUT.png --axis x|y|z --at F [--res N] [--scale K] ...",
          "Samples IN and draws the solid's cross-section straight from its samples: the plane\n"
          "across --axis at the fraction F of the mesh's extent along it (0 its lowest point, 1 its\n"
          "highest; default 0.5), through the nearest layer of rays. One pixel per ray times K\n"
          "(default 1); inside blue, the surface crossings of the rays in the plane red.\n",
          2, 2, {"--axis", "--at", "--res", "--scale", "--opengl", "--quiet", "--json", "--format"}}},
        {"render",
         {"torv render IN OUT.png [--size N] [--view iso|x|-x|y|-y|z|-z] ...",
          "Draws a shaded orthographic view of the mesh IN into a square picture of N pixels\n"
          "(default 512), seen from the front, right and above (iso, default) or from one side.\n",
          2, 2, {"--size", "--view", "--quiet", "--json", "--format"}}},
    };
    return c;
}

const std::set<std::string> kValued = {"--res",    "--contour-res", "--op",       "--distance",  "--cells",
                                       "--method", "--format",      "--simplify", "--max-error", "--thickness",
                                       "--axis",   "--at",          "--scale",    "--size",      "--view"};

std::string commandUsage(const std::string& name) {
    const CommandSpec& c = commands().at(name);
    std::string t = "usage: " + std::string(c.synopsis) + "\n\n" + c.about;
    if (c.options.count("--res")) t += std::string("\noptions:\n") + kProcessingOptions;
    if (c.options.count("--weld")) t += kFileOptions;
    if (!c.options.count("--res") && !c.options.empty())
        t += "\noptions:\n  --format F  the format of '-' (standard input): stl, obj, ply, off, 3mf (.gz for compressed)\n"
             "  --json      one JSON object on standard output when done\n  --quiet     no progress on standard error\n";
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

std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

JsonObject parameters(const Options& o) {
    JsonObject p;
    const auto& opts = commands().at(o.command).options;
    if (opts.count("--res")) p.set("res", Json::integer(o.res));
    if (opts.count("--contour-res")) p.set("contour_res", o.contourRes ? Json::integer(o.contourRes) : Json::null());
    if (opts.count("--confine")) p.set("confine", Json::boolean(o.confine));
    if (opts.count("--opengl")) p.set("opengl", Json::boolean(o.opengl));
    if (o.command == "boolean") p.set("op", Json::str(o.op));
    if (o.command == "offset") {
        p.set(o.hasCells ? "cells" : "distance", Json::num(o.hasCells ? o.cells : o.distance));
        p.set("method", Json::str(o.method));
    }
    if (o.command == "shell") p.set("thickness", Json::num(o.thickness)).set("mode", Json::str(o.shellMode));
    if (o.command == "slice") p.set("axis", Json::str(std::string(1, char('x' + o.axis)))).set("at", Json::num(o.at)).set("scale", Json::integer(o.scale));
    if (o.command == "render") p.set("size", Json::integer(o.size)).set("view", Json::str(o.view));
    if (opts.count("--weld")) p.set("weld", Json::boolean(!o.noWeld));
    if (o.hasSimplify) p.set("simplify", Json::num(o.simplify));
    if (o.hasMaxError) p.set("max_error", Json::num(o.maxError));
    if (!o.format.empty()) p.set("format", Json::str(o.format));
    return p;
}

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
    bool weld = false;
    std::vector<std::string> modes;
    std::string axis = "z";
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
        else if (a == "--contour-res") o.contourRes = parseInt(o.command, a, value, 1, TORV_MAX_CONTOUR_RES);
        else if (a == "--confine") o.confine = true;
        else if (a == "--opengl") o.opengl = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--op") o.op = value;
        else if (a == "--distance") o.hasDistance = true, o.distance = parseNumber(o.command, a, value);
        else if (a == "--cells") o.hasCells = true, o.cells = parseNumber(o.command, a, value);
        else if (a == "--method") o.method = value;
        else if (a == "--normals") o.normals = true;
        else if (a == "--no-balance") o.noBalance = true;
        else if (a == "--format") o.format = value;
        else if (a == "--ascii") o.ascii = true;
        else if (a == "--weld") weld = true;
        else if (a == "--no-weld") o.noWeld = true;
        else if (a == "--json") o.json = true;
        else if (a == "--simplify") o.hasSimplify = true, o.simplify = parseNumber(o.command, a, value);
        else if (a == "--max-error") o.hasMaxError = true, o.maxError = parseNumber(o.command, a, value);
        else if (a == "--thickness") o.hasThickness = true, o.thickness = parseNumber(o.command, a, value);
        else if (a == "--inward" || a == "--outward" || a == "--centered") modes.push_back(a.substr(2));
        else if (a == "--axis") axis = value;
        else if (a == "--at") o.hasAt = true, o.at = parseNumber(o.command, a, value);
        else if (a == "--scale") o.scale = parseInt(o.command, a, value, 1, 16);
        else if (a == "--size") o.size = parseInt(o.command, a, value, 16, 8192);
        else if (a == "--view") o.view = value;
    }
    if (o.positional.size() < spec.minPositional || o.positional.size() > spec.maxPositional)
        usageError(o.command, o.positional.size() < spec.minPositional ? "missing arguments" : "too many arguments");
    // Every argument is checked here, before any file is read or any work starts.
    if (!o.format.empty()) {
        FileKind k;
        if (!parseFormatOption(o.format, k))
            usageError(o.command, "unknown --format '" + o.format + "': stl, obj, ply, off or 3mf, each also with .gz");
    }
    MeshFileSettings files;
    files.format = o.format;
    files.ascii = o.ascii;
    files.weld = !o.noWeld;
    setMeshFileSettings(files);
    if (weld && o.noWeld) usageError(o.command, "--weld and --no-weld contradict each other");
    const bool pictures = o.command == "slice" || o.command == "render";
    // Mesh files are told apart by extension: an unknown one is a usage error.
    if (o.command != "demo")
        for (size_t k = 0; k < o.positional.size(); ++k) {
            const std::string& p = o.positional[k];
            if (pictures && k == 1) {
                if (p != "-" && (p.size() < 5 || lower(p.substr(p.size() - 4)) != ".png"))
                    usageError(o.command, "'" + p + "': the picture's name must end in .png (or be '-')");
                continue;
            }
            try {
                formatOf(p);
            } catch (const Failure& f) {
                usageError(o.command, f.message);
            }
        }
    size_t stdinCount = 0;
    for (size_t k = 0; k < o.positional.size(); ++k)
        if (o.positional[k] == "-" && k + 1 < o.positional.size()) ++stdinCount;
    if (stdinCount > 1) usageError(o.command, "only one input can be '-' (standard input)");
    const bool stdoutOut = o.command != "info" && o.command != "demo" && !o.positional.empty() && o.positional.back() == "-";
    if (stdoutOut && o.json) usageError(o.command, "--json prints on standard output, which the output '-' takes: write the output to a file");
    if (o.ascii && !o.positional.empty() && o.positional.back() != "-" && formatOf(o.positional.back()) != MeshFormat::PLY)
        usageError(o.command, "--ascii applies to PLY outputs only");
    if (o.hasSimplify && !(o.simplify > 0 && o.simplify <= 1))
        usageError(o.command, "--simplify needs a share of the triangles above 0 and at most 1, not " + std::to_string(o.simplify));
    if (o.hasMaxError && !(o.maxError > 0)) usageError(o.command, "--max-error needs a distance above 0");
    if (o.command == "shell") {
        if (!o.hasThickness) usageError(o.command, "--thickness is required");
        if (!(o.thickness > 0)) usageError(o.command, "--thickness needs a wall thickness above 0");
        if (modes.size() > 1) usageError(o.command, "give one of --inward, --outward and --centered");
        if (!modes.empty()) o.shellMode = modes[0];
    }
    if (o.command == "slice") {
        if (axis != "x" && axis != "y" && axis != "z") usageError(o.command, "--axis needs x, y or z, not '" + axis + "'");
        o.axis = axis[0] - 'x';
        if (!(o.at >= 0 && o.at <= 1)) usageError(o.command, "--at needs a fraction from 0 to 1 of the mesh's extent");
    }
    if (o.command == "render" && !knownView(o.view))
        usageError(o.command, "unknown --view '" + o.view + "': iso, x, -x, y, -y, z or -z");
    if (o.command == "boolean") {
        if (o.op.empty()) usageError(o.command, "--op is required");
        if (o.op != "union" && o.op != "intersection" && o.op != "difference" && o.op != "reverse-difference")
            usageError(o.command, "unknown --op '" + o.op + "'");
    }
    if (o.command == "offset") {
        if (o.hasDistance == o.hasCells) usageError(o.command, "give exactly one of --distance and --cells");
        if (o.method != "auto" && o.method != "rays" && o.method != "hash" && o.method != "successive" &&
            o.method != "field")
            usageError(o.command, "unknown --method '" + o.method + "': auto, rays, hash, successive or field");
        if (o.normals && o.method != "successive")
            usageError(o.command, "--normals applies to --method successive only (rays and field always carry "
                                  "normals, hash never does)");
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
    if (o.command == "shell") return runShell(o);
    if (o.command == "convert") return runConvert(o);
    if (o.command == "slice") return runSlice(o);
    if (o.command == "render") return runRender(o);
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
        if (o.json) {
            report().enabled = true;
            report().top.set("command", Json::str(o.command)).set("parameters", parameters(o));
        }
        // Standard output carries the report, or a mesh written to '-'.
        sendHumanTextToStderr(o.json || (!o.positional.empty() && o.positional.back() == "-"));
        routeLibraryMessages(o.quiet);
        const int code = run(o);
        printReport(code, "");
        return code;
    } catch (const Failure& f) {
        fflush(stdout);
        fprintf(stderr, "torv: %s\n", f.message.c_str());
        // A command line refused before it was understood still answers --json.
        for (int i = 2; i < argc && !report().enabled; ++i)
            if (std::string(argv[i]) == "--json") {
                report().enabled = true;
                report().top.set("command", Json::str(gCommand));
            }
        printReport(f.code, f.message);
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
        printReport(kRefused, "out of memory");
        return kRefused;
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "torv: the library failed: %s\n", e.what());
        printReport(kRefused, e.what());
        return kRefused;
    }
}
