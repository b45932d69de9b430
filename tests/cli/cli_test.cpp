// Runs the built torv program as a user would and checks its files, exit
// codes and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/meshes.h"
#include "torv/torv.h"

namespace {

using torvtest::Mesh;

std::string torvPath() {
    if (const char* p = getenv("TORV_CLI")) return p;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "torv";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));            // build/tests
    return dir.substr(0, dir.rfind('/')) + "/tools/torv/torv";  // build/tools/torv/torv
}

std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Result {
    int code = -1;
    std::string out, err;
};

// A fresh folder per test, removed afterwards.
class CliTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = torvtest::tempPath(std::string("cli_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    }
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    Result torv(const std::string& args, const std::string& env = "") const {
        const std::string out = path(".stdout"), err = path(".stderr");
        const std::string cmd = env + (env.empty() ? "" : " ") + "'" + torvPath() + "' " + args + " >'" + out +
                                "' 2>'" + err + "' </dev/null";
        const int status = system(cmd.c_str());
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }

    void writeSTL(const std::string& name, const Mesh& m) const {
        MeshRecord r = torvtest::toRecord(m);
        ASSERT_EQ(ExportSTLFile(path(name).c_str(), &r), 1);
        torvtest::freeRecord(r);
    }

    void writeText(const std::string& name, const std::string& text) const {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    Mesh readBack(const std::string& name) const {
        MeshRecord r{};
        const std::string p = path(name);
        const bool obj = p.size() > 4 && p.substr(p.size() - 4) == ".obj";
        EXPECT_TRUE(obj ? ImportOBJFile(p.c_str(), &r) == 1 : ImportSTLFile(p.c_str(), &r) > 0) << p;
        Mesh m = torvtest::fromRecord(r);
        torvtest::freeRecord(r);
        return m;
    }

    // Files in the folder other than the given ones and the capture files.
    std::vector<std::string> strayFiles(const std::vector<std::string>& expected) const {
        std::vector<std::string> stray;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n == "." || n == ".." || n == ".stdout" || n == ".stderr") continue;
                bool known = false;
                for (const auto& x : expected) known = known || x == n;
                if (!known) stray.push_back(n);
            }
            closedir(d);
        }
        return stray;
    }

    // The output is a closed, outward mesh whose volume is within tol (relative) of want.
    void expectSolidMesh(const std::string& name, double want, double tol) const {
        const Mesh m = torvtest::weld(readBack(name));
        EXPECT_GT(m.faces(), 0u) << name;
        EXPECT_TRUE(torvtest::isClosedAndOriented(m)) << name;
        const double v = torvtest::signedVolume(m);
        EXPECT_GT(v, 0) << name;
        if (want > 0) EXPECT_NEAR(v, want, tol * want) << name;
    }

    std::string dir_;
};

// ---- help and usage ----------------------------------------------------------

TEST_F(CliTest, HelpTextsExistForTheProgramAndEveryCommand) {
    for (const std::string args : {"--help", "help", "-h"}) {
        const Result r = torv(args);
        EXPECT_EQ(r.code, 0) << args;
        EXPECT_NE(r.out.find("usage: torv COMMAND"), std::string::npos) << args;
        EXPECT_NE(r.out.find("exit codes"), std::string::npos);
    }
    for (const std::string c : {"info", "roundtrip", "boolean", "offset", "demo"}) {
        for (const std::string args : {c + " --help", "help " + c}) {
            const Result r = torv(args);
            EXPECT_EQ(r.code, 0) << args;
            EXPECT_NE(r.out.find("usage: torv " + c), std::string::npos) << args << "\n" << r.out;
            EXPECT_EQ(r.err, "") << args;
        }
    }
    const Result offset = torv("offset --help");
    for (const char* opt : {"--distance", "--cells", "--method", "--normals", "--no-balance", "--res", "--quiet"})
        EXPECT_NE(offset.out.find(opt), std::string::npos) << opt;
}

TEST_F(CliTest, UsageErrorsExitWithTwoAndShowTheUsage) {
    writeSTL("a.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    struct Case {
        std::string args, message, usage;
    };
    const std::string a = path("a.stl"), out = path("out.stl");
    const Case cases[] = {
        {"", "no command given", "usage: torv COMMAND"},
        {"frobnicate", "unknown command 'frobnicate'", "usage: torv COMMAND"},
        {"info", "missing arguments", "usage: torv info"},
        {"info " + a + " " + a, "too many arguments", "usage: torv info"},
        {"roundtrip " + a + " " + out + " --res 1", "--res needs a whole number from 2", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --res abc", "not 'abc'", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --res", "--res needs a value", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --res 8 --res 9", "--res is given twice", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --colour red", "unknown option '--colour'", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --confine=yes", "--confine takes no value", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + path("out.ply"), "unknown mesh format", "usage: torv roundtrip"},
        {"info " + path("a.off"), "unknown mesh format", "usage: torv info"},
        {"boolean " + a + " " + a + " " + out, "--op is required", "usage: torv boolean"},
        {"boolean " + a + " " + a + " " + out + " --op xor", "unknown --op 'xor'", "usage: torv boolean"},
        {"offset " + a + " " + out, "exactly one of --distance and --cells", "usage: torv offset"},
        {"offset " + a + " " + out + " --distance 1 --cells 2", "exactly one of", "usage: torv offset"},
        {"offset " + a + " " + out + " --distance x1", "--distance needs a number", "usage: torv offset"},
        {"offset " + a + " " + out + " --cells 1 --method magic", "unknown --method 'magic'", "usage: torv offset"},
        {"offset " + a + " " + out + " --cells 1 --normals", "--normals applies to --method successive",
         "usage: torv offset"},
        {"offset " + a + " " + out + " --cells 1 --method successive --no-balance", "--no-balance applies",
         "usage: torv offset"},
        {"info " + a + " --confine", "unknown option '--confine'", "usage: torv info"},
        {"demo a b", "too many arguments", "usage: torv demo"},
    };
    for (const Case& c : cases) {
        const Result r = torv(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("torv: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.usage), std::string::npos) << c.args;
        EXPECT_FALSE(exists(out)) << c.args;
    }
    EXPECT_TRUE(strayFiles({"a.stl"}).empty());
}

// ---- unreadable and malformed input -------------------------------------------

TEST_F(CliTest, BadInputExitsWithThreeNamesTheFileAndWhyAndWritesNothing) {
    writeText("empty.stl", "");
    std::string truncated(84 + 50 * 2, '\0');
    const int32_t four = 4;
    memcpy(&truncated[80], &four, 4);
    writeText("truncated.stl", truncated);
    std::string noFacets(84, '\0');
    writeText("nofacets.stl", noFacets);
    writeText("garbage.stl", "solid junk\nthis is not a facet\nendsolid junk\n");
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    writeText("range.obj", tri + "f 1 2 7\n");
    writeText("quads.obj", tri + "v 1 1 0\nf 1 2 4 3\n");
    writeText("novertex.obj", "f 1 2 3\n");
    writeText("short.obj", "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    mkdir(path("folder.stl").c_str(), 0755);
    writeSTL("good.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    struct Case {
        std::string input, why;
    };
    const Case cases[] = {
        {"missing.stl", "the file is missing"},
        {"empty.stl", "the file is empty"},
        {"truncated.stl", "truncated: the header announces 4 facets"},
        {"nofacets.stl", "holds no facets"},
        {"garbage.stl", "malformed text STL"},
        {"range.obj", "faces out of range: line 4 refers to vertex 7 of 3 vertices"},
        {"quads.obj", "line 5: a face of 4 corners"},
        {"novertex.obj", "holds no vertex"},
        {"short.obj", "line 1: a vertex needs three numbers"},
        {"folder.stl", "it is a folder"},
    };
    const std::vector<std::string> files = {"empty.stl", "truncated.stl", "nofacets.stl", "garbage.stl", "range.obj",
                                            "quads.obj", "novertex.obj",  "short.obj",    "folder.stl",  "good.stl"};
    for (const Case& c : cases) {
        const std::string in = path(c.input);
        for (const std::string& args : {"info " + in, "roundtrip " + in + " " + path("out.stl") + " --res 8",
                                        "boolean " + path("good.stl") + " " + in + " " + path("out.stl") +
                                            " --op union --res 8"}) {
            const Result r = torv(args);
            EXPECT_EQ(r.code, 3) << args << "\n" << r.err;
            EXPECT_NE(r.err.find("cannot read '" + in + "': " + c.why), std::string::npos) << args << "\n" << r.err;
        }
    }
    // An output folder that does not exist is refused before any work.
    const Result r = torv("roundtrip " + path("good.stl") + " " + path("nowhere/out.stl"));
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("the folder '" + path("nowhere") + "' does not exist"), std::string::npos) << r.err;
    EXPECT_TRUE(strayFiles(files).empty());
}

TEST_F(CliTest, NoOpenGLContextExitsWithFourSayingWhatWasTried) {
    writeSTL("a.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    // With no EGL vendor to load, no headless context can be opened.
    const Result r = torv("roundtrip " + path("a.stl") + " " + path("out.stl") + " --res 8 --opengl",
                       "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/egl_vendor.json");
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("no OpenGL context"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tried"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("out.stl")));
}

TEST_F(CliTest, OpenGLSamplingAgreesWithTheNativeSampler) {
    writeSTL("torus.stl", torvtest::torus(1.0f, 0.35f, 32, 16));
    const Result gl = torv("roundtrip " + path("torus.stl") + " " + path("gl.stl") + " --res 24 --opengl");
    if (gl.code == 4) GTEST_SKIP() << "no headless OpenGL context here: " << gl.err;
    ASSERT_EQ(gl.code, 0) << gl.err;
    // The library's messages go to standard error.
    EXPECT_NE(gl.err.find("Ready for OpenGL 2.0"), std::string::npos) << gl.err;
    const Result native = torv("roundtrip " + path("torus.stl") + " " + path("native.stl") + " --res 24");
    ASSERT_EQ(native.code, 0) << native.err;
    EXPECT_EQ(native.err.find("Ready for OpenGL"), std::string::npos) << native.err;
    // The two samplers agree up to depth rounding, so the meshes agree closely but not bit for bit.
    const double native_volume = torvtest::signedVolume(torvtest::weld(readBack("native.stl")));
    expectSolidMesh("gl.stl", native_volume, 0.005);
}

TEST_F(CliTest, VersionNamesTheProgramAndTheLibrary) {
    const Result r = torv("--version");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("torv ") + TORV_VERSION_STRING + " (TORVDLL " + TORVVersion() + ")\n");
}

TEST_F(CliTest, RefusalsByTheLibraryExitWithFiveAndKeepAnOldOutput) {
    writeSTL("a.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    writeText("out.stl", "previous result");
    // The contouring grid is limited to 4096 cells per side.
    const Result r = torv("roundtrip " + path("a.stl") + " " + path("out.stl") + " --res 8 --contour-res 5000");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("contouring refused by the library: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("5000"), std::string::npos) << r.err;  // the library's own message
    EXPECT_EQ(slurp(path("out.stl")), "previous result");

    // Disjoint boxes have an empty intersection, and a facet whose corners
    // coincide bounds no volume: no mesh to write.
    writeSTL("b.stl", torvtest::box(2, 0, 0, 3, 1, 1));
    const float v[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const unsigned f[] = {0, 1, 2};
    const MeshRecord point{const_cast<unsigned*>(f), const_cast<float*>(v), nullptr, 1, 3};
    ASSERT_EQ(ExportSTLFile(path("point.stl").c_str(), &point), 1);
    for (const std::string& args :
         {"boolean " + path("a.stl") + " " + path("b.stl") + " " + path("none.stl") + " --op intersection --res 16",
          "roundtrip " + path("point.stl") + " " + path("none.stl") + " --res 8"}) {
        const Result e = torv(args);
        EXPECT_EQ(e.code, 5) << args << "\n" << e.err;
        EXPECT_NE(e.err.find("the result has no triangles"), std::string::npos) << e.err;
        EXPECT_FALSE(exists(path("none.stl")));
    }
    EXPECT_TRUE(strayFiles({"point.stl", "out.stl", "a.stl", "b.stl"}).empty());
}

TEST_F(CliTest, AFileSizeLimitEndsTheWriteLeavingTheOldOutputAndNoTemporary) {
    writeSTL("a.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    for (const std::string out : {"out.stl", "out.obj"}) {
        writeText(out, "previous result");
        // 16 blocks (8 or 16 kB): room for the progress lines, not for the mesh.
        const Result r = torv("roundtrip " + path("a.stl") + " " + path(out) + " --res 24", "ulimit -c 0; ulimit -f 16;");
        EXPECT_EQ(r.code, 128 + SIGXFSZ) << r.err;
        EXPECT_EQ(slurp(path(out)), "previous result");
    }
    EXPECT_TRUE(strayFiles({"a.stl", "out.stl", "out.obj"}).empty());
}

TEST_F(CliTest, InputsThatWereMisreadAreReadWhole) {
    // Upper-case keywords with tabs and CR line ends; a binary count smaller than the facets.
    std::string text = "SOLID BOX\r";
    const Mesh box = torvtest::box(0, 0, 0, 1, 1, 1);
    for (size_t f = 0; f < box.faces(); ++f) {
        text += "FACET\tNORMAL 0 0 0\rOUTER LOOP\r";
        for (int c = 0; c < 3; ++c) {
            const float* p = &box.v[3 * box.f[3 * f + c]];
            text += "VERTEX\t" + std::to_string(p[0]) + "\t" + std::to_string(p[1]) + "\t" + std::to_string(p[2]) + "\r";
        }
        text += "ENDLOOP\rENDFACET\r";
    }
    writeText("upper.stl", text + "ENDSOLID BOX\r");
    writeSTL("counted.stl", box);
    std::string bytes = slurp(path("counted.stl"));
    const int32_t one = 1;
    memcpy(&bytes[80], &one, 4);
    writeText("counted.stl", bytes);
    writeText("tabs.obj", "v\t0\t0\t0\rv\t1\t0\t0\rv\t0\t1\t0\rv\t0\t0\t1\r"
                          "f\t1\t3\t2\rf\t1\t2\t4\rf\t1\t4\t3\rf\t2\t3\t4\r");
    for (const std::string in : {"upper.stl", "counted.stl", "tabs.obj"}) {
        const Result r = torv("info " + path(in));
        ASSERT_EQ(r.code, 0) << in << "\n" << r.err;
        EXPECT_NE(r.out.find(in == "tabs.obj" ? "faces       4\n" : "faces       12\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("closed      yes, consistently oriented"), std::string::npos) << in << "\n" << r.out;
    }
    // The library's warning, on standard error with its other messages.
    EXPECT_NE(torv("info " + path("counted.stl")).err.find("the header announces 1 facets but the file holds 12"),
              std::string::npos);
}

// ---- the jobs -----------------------------------------------------------------

TEST_F(CliTest, InfoReportsCountsBoundsClosednessAndVolume) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 2, 1, 0.5f));
    const Result r = torv("info " + path("box.stl"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("faces       12\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vertices    36 (8 after welding identical vertices)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x 0 .. 2   y 0 .. 1   z 0 .. 0.5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("closed      yes, consistently oriented"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("volume      1 "), std::string::npos) << r.out;

    // One face turned over, and one face missing.
    Mesh flipped = torvtest::box(0, 0, 0, 1, 1, 1);
    std::swap(flipped.f[0], flipped.f[1]);
    writeSTL("flipped.stl", flipped);
    EXPECT_NE(torv("info " + path("flipped.stl")).out.find("closed      yes, but not consistently oriented"),
              std::string::npos);
    Mesh open = torvtest::box(0, 0, 0, 1, 1, 1);
    open.f.resize(open.f.size() - 3);
    writeSTL("open.stl", open);
    EXPECT_NE(torv("info " + path("open.stl")).out.find("closed      no (3 boundary edges"), std::string::npos);
}

TEST_F(CliTest, RoundtripGivesAClosedMeshOfTheSameVolumeInEitherFormat) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    const Result r = torv("roundtrip " + path("box.stl") + " " + path("out.obj") + " --res 32");
    ASSERT_EQ(r.code, 0) << r.err;
    expectSolidMesh("out.obj", 1.0, 0.03);
    // Progress lines per stage and the final table, on standard error only.
    for (const char* s : {"] read", "] sample", "] contour", "] write", "peak memory", "total"})
        EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_EQ(r.out.find("peak memory"), std::string::npos);
    // The library's messages too: standard output stays free for the program's own results.
    EXPECT_NE(r.err.find("sampleNum="), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    const Result back = torv("roundtrip " + path("out.obj") + " " + path("again.stl") + " --res 24 --contour-res 12 "
                          "--confine --quiet");
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.err, "");
    expectSolidMesh("again.stl", 1.0, 0.08);
    EXPECT_TRUE(strayFiles({"box.stl", "out.obj", "again.stl"}).empty());
}

TEST_F(CliTest, BooleanOfTwoOverlappingBoxes) {
    writeSTL("a.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    writeSTL("b.stl", torvtest::box(0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f));
    struct Case {
        const char* op;
        double volume;
    };
    for (const Case c : {Case{"union", 1.875}, Case{"intersection", 0.125}, Case{"difference", 0.875},
                         Case{"reverse-difference", 0.875}}) {
        const std::string out = std::string(c.op) + ".stl";
        const Result r = torv("boolean " + path("a.stl") + " " + path("b.stl") + " " + path(out) + " --op " + c.op +
                           " --res 48 --quiet");
        ASSERT_EQ(r.code, 0) << c.op << "\n" << r.err;
        expectSolidMesh(out, c.volume, 0.06);
    }
    // The two differences are mirror images through the centre (0.75, 0.75, 0.75).
    const Mesh d = readBack("difference.stl"), rd = readBack("reverse-difference.stl");
    double cd = 0, crd = 0;
    for (size_t i = 0; i < d.v.size(); i += 3) cd += d.v[i];
    for (size_t i = 0; i < rd.v.size(); i += 3) crd += rd.v[i];
    EXPECT_LT(cd / d.vertices(), 0.75);
    EXPECT_GT(crd / rd.vertices(), 0.75);
}

TEST_F(CliTest, OffsetGrowsAndShrinksABoxWithEveryMethod) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    const double pi = 3.14159265358979;
    const double r = 0.1;
    const double grown = 1 + 6 * r + 3 * pi * r * r + 4.0 / 3 * pi * r * r * r;  // cube plus ball
    const double shrunk = std::pow(1 - 2 * r, 3);
    struct Case {
        std::string options;
        double volume;
    };
    const Case cases[] = {
        {"--distance 0.1", grown},
        {"--distance -0.1", shrunk},
        {"--distance 0.1 --method rays", grown},
        {"--distance -0.1 --method rays", shrunk},
        {"--distance 0.1 --method hash", grown},
        {"--distance -0.1 --method hash --no-balance", shrunk},
        {"--distance 0.1 --method successive", grown},
        {"--distance -0.1 --method successive --normals", shrunk},
    };
    for (const Case& c : cases) {
        const Result run = torv("offset " + path("box.stl") + " " + path("out.stl") + " --res 40 --quiet " + c.options);
        ASSERT_EQ(run.code, 0) << c.options << "\n" << run.err;
        SCOPED_TRACE(c.options);
        expectSolidMesh("out.stl", c.volume, 0.06);
    }
}

TEST_F(CliTest, OffsetsWithoutNormalsAreContouredOnTheOffsetSurface) {
    // Normals are fitted before contouring: the vertices lie on the grown
    // sphere, not on a staircase around it.
    const double R = 1.0;
    writeSTL("ball.stl", torvtest::sphere(0, 0, 0, float(R), 5));
    // auto takes successive up to four ray spacings, hash beyond.
    struct Case {
        const char* method;
        int cells;
        const char* taken;
    };
    for (const Case& c : {Case{"hash", 3, "with hash"}, Case{"successive", 3, "with successive"},
                          Case{"auto", 3, "with successive (auto)"}, Case{"auto", 6, "with hash (auto)"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.cells));
        const Result run = torv("offset " + path("ball.stl") + " " + path("out.stl") + " --res 40 --cells " +
                                std::to_string(c.cells) + " --method " + c.method);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find("normals estimated"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.taken), std::string::npos) << run.err;
        const size_t at = run.err.find("grown by ");
        ASSERT_NE(at, std::string::npos) << run.err;
        const double d = atof(run.err.c_str() + at + 9), w = d / c.cells;
        const Mesh m = readBack("out.stl");
        ASSERT_GT(m.vertices(), 100u);
        double worst = 0;
        for (size_t i = 0; i < m.v.size(); i += 3)
            worst = std::max(worst, std::fabs(std::sqrt(double(m.v[i]) * m.v[i] + double(m.v[i + 1]) * m.v[i + 1] +
                                                        double(m.v[i + 2]) * m.v[i + 2]) - (R + d)));
        EXPECT_LT(worst, 0.3 * w);
    }
}

TEST_F(CliTest, OffsetInCellsUsesTheRaySpacing) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    const Result run = torv("offset " + path("box.stl") + " " + path("out.stl") + " --res 40 --cells -2 --method hash");
    ASSERT_EQ(run.code, 0) << run.err;
    // The line names the distance in both units; the shrunk cube loses two spacings on each side.
    const size_t at = run.err.find("shrunk by ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const double d = atof(run.err.c_str() + at + 10);
    EXPECT_NE(run.err.find("(2 ray spacings)"), std::string::npos) << run.err;
    expectSolidMesh("out.stl", std::pow(1 - 2 * d, 3), 0.06);
}

TEST_F(CliTest, DemoWritesClosedMeshesWithPositiveVolume) {
    const Result r = torv("demo " + path("demo") + " --res 64");
    ASSERT_EQ(r.code, 0) << r.err;
    for (int step = 1; step <= 6; ++step)
        EXPECT_NE(r.out.find("demo " + std::to_string(step) + "/6"), std::string::npos) << r.out;
    for (const char* name : {"demo/plate.stl", "demo/holes.stl", "demo/bracket.stl", "demo/bracket-core.stl",
                             "demo/bracket-shell.stl"})
        expectSolidMesh(name, 0, 0);
    // The bracket against the plate minus the prisms of its holes (60 x 40 x 10 mm, radii 4 and 8, 64 sides).
    const double section = 0.5 * 64 * std::sin(2 * 3.14159265358979 / 64);
    const double exact = 60.0 * 40 * 10 - 10 * section * (4 * 16 + 64);
    expectSolidMesh("demo/bracket.stl", exact, 0.03);
    const double bracket = torvtest::signedVolume(torvtest::weld(readBack("demo/bracket.stl")));
    const double core = torvtest::signedVolume(torvtest::weld(readBack("demo/bracket-core.stl")));
    const double shell = torvtest::signedVolume(torvtest::weld(readBack("demo/bracket-shell.stl")));
    EXPECT_LT(core, bracket);
    EXPECT_NEAR(shell, bracket - core, 0.05 * bracket);
}

}  // namespace
