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

#include <png.h>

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

    // A shell command run in the test's folder; its standard error is returned.
    Result shell(const std::string& command) const {
        const std::string err = path(".stderr");
        const std::string cmd = "cd '" + dir_ + "' && T='" + torvPath() + "' && (" + command + ") 2>'" + err + "'";
        const int status = system(cmd.c_str());
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = slurp(err);
        unlink(err.c_str());
        return r;
    }

    std::string dir_;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Picture readPNG(const std::string& file) {
    Picture p;
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return p;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) return Picture{};
    p.width = int(img.width);
    p.height = int(img.height);
    return p;
}

bool isColour(const unsigned char* p, int r, int g, int b) { return p[0] == r && p[1] == g && p[2] == b; }

// The number after "key": in a JSON text, NaN when missing.
double jsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    const size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return NAN;
    return strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// The welded mesh's connected pieces (faces sharing a vertex).
std::vector<Mesh> pieces(const Mesh& welded) {
    std::vector<int> parent(welded.v.size() / 3);
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = int(i);
    auto find = [&](int x) {
        while (parent[size_t(x)] != x) x = parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
        return x;
    };
    for (size_t t = 0; t < welded.faces(); ++t)
        for (int c = 1; c < 3; ++c) parent[size_t(find(int(welded.f[3 * t + c])))] = find(int(welded.f[3 * t]));
    std::vector<int> pieceOf(parent.size(), -1);
    std::vector<Mesh> out;
    for (size_t t = 0; t < welded.faces(); ++t) {
        const int root = find(int(welded.f[3 * t]));
        if (pieceOf[size_t(root)] < 0) {
            pieceOf[size_t(root)] = int(out.size());
            out.push_back(Mesh{});
        }
        Mesh& m = out[size_t(pieceOf[size_t(root)])];
        for (int c = 0; c < 3; ++c) {
            const float* p = &welded.v[3 * size_t(welded.f[3 * t + c])];
            m.f.push_back(unsigned(m.v.size() / 3));
            m.v.insert(m.v.end(), p, p + 3);
        }
    }
    return out;
}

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
    for (const char* method : {"auto|rays|hash|successive|field", "field from 0.5 ray spacings on"})
        EXPECT_NE(offset.out.find(method), std::string::npos) << method;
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
        {"roundtrip " + a + " " + path("out.xyz"), "unknown mesh format", "usage: torv roundtrip"},
        {"info " + path("a.ply.zip"), "unknown mesh format", "usage: torv info"},
        {"info -", "'-' (standard input or output) needs --format", "usage: torv info"},
        {"info - --format xyz", "unknown --format 'xyz'", "usage: torv info"},
        {"roundtrip " + a + " - --json --format stl", "--json prints on standard output", "usage: torv roundtrip"},
        {"boolean - - " + out + " --op union --format stl", "only one input can be '-'", "usage: torv boolean"},
        // Checked before any sampling: the contouring grid is limited to 4096 cells per side.
        {"roundtrip " + a + " " + out + " --contour-res 5000", "--contour-res needs a whole number from 1 to 4096",
         "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --simplify 0", "--simplify needs a share", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --simplify 1.5", "--simplify needs a share", "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --max-error -1", "--max-error needs a distance above 0",
         "usage: torv roundtrip"},
        {"roundtrip " + a + " " + out + " --ascii", "--ascii applies to PLY outputs only", "usage: torv roundtrip"},
        {"convert " + a + " " + path("out.ply") + " --weld --no-weld", "contradict", "usage: torv convert"},
        {"shell " + a + " " + out, "--thickness is required", "usage: torv shell"},
        {"shell " + a + " " + out + " --thickness 0", "--thickness needs a wall thickness above 0",
         "usage: torv shell"},
        {"shell " + a + " " + out + " --thickness 0.1 --inward --outward", "give one of --inward",
         "usage: torv shell"},
        {"slice " + a + " " + path("s.png") + " --axis w", "--axis needs x, y or z, not 'w'", "usage: torv slice"},
        {"slice " + a + " " + path("s.png") + " --at 1.5", "--at needs a fraction from 0 to 1", "usage: torv slice"},
        {"slice " + a + " " + out, "must end in .png", "usage: torv slice"},
        {"slice " + a + " " + path("s.png") + " --scale 0", "--scale needs a whole number from 1 to 16",
         "usage: torv slice"},
        {"render " + a + " " + path("r.png") + " --view top", "unknown --view 'top'", "usage: torv render"},
        {"render " + a + " " + path("r.png") + " --size 3", "--size needs a whole number from 16", "usage: torv render"},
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
        {"offset " + a + " " + out + " --cells 1 --method field --normals", "field always carry normals",
         "usage: torv offset"},
        {"offset " + a + " " + out + " --cells 1 --method field --no-balance", "--no-balance applies",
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
        // Refused before any work: nothing read, nothing sampled.
        EXPECT_EQ(r.err.find("] read"), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("] sample"), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(exists(out)) << c.args;
    }
    // A refused command line still answers --json with one object.
    const Result j = torv("roundtrip " + a + " " + out + " --contour-res 0 --json");
    EXPECT_EQ(j.code, 2);
    EXPECT_EQ(j.out.rfind("{", 0), 0u) << j.out;
    EXPECT_NE(j.out.find("\"exit_code\": 2"), std::string::npos) << j.out;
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
    writeText("word.obj", tri + "f 1 2 x\n");
    writeText("short.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                           "property float y\nproperty float z\nend_header\n" + std::string(20, '\0'));
    writeText("range.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                           "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                           "0 0 0\n1 0 0\n0 1 0\n3 0 1 5\n");
    writeText("counts.off", "OFF\n8 12 0\n0 0 0\n");
    writeText("notgz.stl.gz", "solid x\nendsolid x\n");
    writeText("cut.off.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xf3\x77", 12));
    writeText("bad.3mf", "PK this is no zip archive");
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
        {"word.obj", "line 4: 'x' is not a vertex number"},
        {"short.ply", "truncated"},
        {"range.ply", "faces out of range: face 0 refers to vertex 5 of 3"},
        {"counts.off", "truncated: the header announces 8 vertices and 12 faces"},
        {"notgz.stl.gz", "the name ends in .gz but the data is not gzip-compressed"},
        {"cut.off.gz", "damaged gzip data"},
        {"bad.3mf", "not a readable 3MF file"},
        {"novertex.obj", "holds no vertex"},
        {"short.obj", "line 1: a vertex needs three numbers"},
        {"folder.stl", "it is a folder"},
    };
    const std::vector<std::string> files = {"empty.stl",  "truncated.stl", "nofacets.stl", "garbage.stl",
                                            "range.obj",  "word.obj",      "novertex.obj", "short.obj",
                                            "folder.stl", "good.stl",      "short.ply",    "range.ply",
                                            "counts.off", "notgz.stl.gz",  "cut.off.gz",   "bad.3mf"};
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
    // The library refuses an offset whose grid would need more than 46340 rays per side.
    const Result r = torv("offset " + path("a.stl") + " " + path("out.stl") + " --res 8 --distance 1e9");
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("refused by the library: "), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("out.stl")), "previous result");

    // Disjoint boxes have an empty intersection: no mesh to write. A facet
    // whose corners coincide gives the sampling cube no size at all.
    writeSTL("b.stl", torvtest::box(2, 0, 0, 3, 1, 1));
    const float v[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const unsigned f[] = {0, 1, 2};
    const MeshRecord point{const_cast<unsigned*>(f), const_cast<float*>(v), nullptr, 1, 3};
    ASSERT_EQ(ExportSTLFile(path("point.stl").c_str(), &point), 1);
    const struct {
        std::string args;
        const char* said;
    } refused[] = {
        {"boolean " + path("a.stl") + " " + path("b.stl") + " " + path("none.stl") + " --op intersection --res 16",
         "the result has no triangles"},
        {"roundtrip " + path("point.stl") + " " + path("none.stl") + " --res 8", "no cube can be made"},
    };
    for (const auto& c : refused) {
        const Result e = torv(c.args);
        EXPECT_EQ(e.code, 5) << c.args << "\n" << e.err;
        EXPECT_NE(e.err.find(c.said), std::string::npos) << e.err;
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
        {"--distance 0.1 --method field", grown},
        {"--distance -0.1 --method field", shrunk},
    };
    for (const Case& c : cases) {
        const Result run = torv("offset " + path("box.stl") + " " + path("out.stl") + " --res 40 --quiet " + c.options);
        ASSERT_EQ(run.code, 0) << c.options << "\n" << run.err;
        SCOPED_TRACE(c.options);
        expectSolidMesh("out.stl", c.volume, 0.06);
    }
}

// The largest distance of the contour's vertices from the sphere of radius R about the origin.
double worstOffSphere(const Mesh& m, double R) {
    double worst = 0;
    for (size_t i = 0; i < m.v.size(); i += 3)
        worst = std::max(worst, std::fabs(std::sqrt(double(m.v[i]) * m.v[i] + double(m.v[i + 1]) * m.v[i + 1] +
                                                    double(m.v[i + 2]) * m.v[i + 2]) - R));
    return worst;
}

TEST_F(CliTest, OffsetsWithoutNormalsAreContouredOnTheOffsetSurface) {
    // Normals are fitted before contouring: the vertices lie on the grown
    // sphere, not on a staircase around it.
    const double R = 1.0;
    writeSTL("ball.stl", torvtest::sphere(0, 0, 0, float(R), 5));
    // auto takes successive below half a ray spacing.
    struct Case {
        const char* method;
        double cells;
        const char* taken;
    };
    for (const Case& c : {Case{"hash", 3, "with hash"}, Case{"successive", 3, "with successive"},
                          Case{"auto", 0.25, "with successive (auto)"}, Case{"auto", 0.45, "with successive (auto)"}}) {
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
        EXPECT_LT(worstOffSphere(m, R + d), 0.3 * w);
    }
}

TEST_F(CliTest, FieldOffsetsCarryTheirNormalsAndAreAutoFromHalfASpacing) {
    // The distance field's gradient gives the normals: nothing is fitted
    // after, and the contour still lies on the offset sphere.
    const double R = 1.0;
    writeSTL("ball.stl", torvtest::sphere(0, 0, 0, float(R), 5));
    struct Case {
        const char* method;
        double cells;
        const char* taken;
    };
    for (const Case& c : {Case{"field", 3, "with field,"}, Case{"field", -3, "with field,"},
                          Case{"auto", 0.5, "with field (auto)"}, Case{"auto", -0.5, "with field (auto)"},
                          Case{"auto", 6, "with field (auto)"}, Case{"auto", -12, "with field (auto)"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.cells));
        const Result run = torv("offset " + path("ball.stl") + " " + path("out.stl") + " --res 40 --cells " +
                                std::to_string(c.cells) + " --method " + c.method);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find(c.taken), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("normals estimated"), std::string::npos) << run.err;
        const size_t at = run.err.find(c.cells > 0 ? "grown by " : "shrunk by ");
        ASSERT_NE(at, std::string::npos) << run.err;
        const double d = atof(run.err.c_str() + at + (c.cells > 0 ? 9 : 10)), w = d / std::fabs(c.cells);
        const Mesh m = readBack("out.stl");
        ASSERT_GT(m.vertices(), 100u);
        // Half a spacing out, the input's samples lie farther apart than the
        // offset (about 1.4 spacings on the sphere's diagonals): its surface
        // dips between them and the contour's vertices there fit few samples.
        const double tolerance = std::fabs(c.cells) < 1.0 ? 0.6 : 0.3;
        EXPECT_LT(worstOffSphere(m, c.cells > 0 ? R + d : R - d), tolerance * w);
    }
    // A refusal names the method auto took (a growth whose grid would pass 46340 rays a side).
    for (const char* method : {"field", "auto"}) {
        const Result run = torv("offset " + path("ball.stl") + " " + path("out.stl") +
                                " --res 40 --cells 46000 --method " + method);
        EXPECT_NE(run.code, 0) << run.err;
        EXPECT_NE(run.err.find(std::string("the offset (field") + (method[0] == 'a' ? ", auto)" : ")")),
                  std::string::npos)
            << run.err;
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
    for (const char* name : {"demo/bracket-shell-slice.png", "demo/bracket-shell.png"})
        EXPECT_GT(readPNG(path(name)).width, 0) << name;
}

// ---- formats ------------------------------------------------------------------

TEST_F(CliTest, RoundTripsThroughEveryFormatKeepTheMeshClosedWithItsVolume) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    struct Case {
        std::string name, options;
    };
    std::vector<Case> cases = {{"out.stl", ""},    {"out.obj", ""},     {"out.ply", ""},   {"out.ply", "--ascii"},
                               {"out.ply", "--no-weld"}, {"out.off", ""}, {"out.stl.gz", ""}, {"out.obj.gz", ""},
                               {"out.PLY.GZ", ""}, {"out.off.gz", ""}};
#ifdef TORV_CLI_HAS_3MF
    cases.push_back({"out.3mf", ""});
#endif
    for (const Case& c : cases) {
        const std::string what = c.name + " " + c.options;
        const Result r = torv("roundtrip " + path("box.stl") + " " + path(c.name) + " --res 24 --quiet " + c.options);
        ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
        const Result back = torv("convert " + path(c.name) + " " + path("back.stl") + " --quiet");
        ASSERT_EQ(back.code, 0) << what << "\n" << back.err;
        expectSolidMesh("back.stl", 1.0, 0.03);
        // Indexed formats share vertices: a closed mesh of genus 0 has F/2 + 2 of them.
        if (c.name == "out.ply") {
            const std::string bytes = slurp(path(c.name));
            const long faces = long(readBack("back.stl").faces());
            const long vertices = strtol(bytes.c_str() + bytes.find("element vertex ") + 15, nullptr, 10);
            EXPECT_EQ(vertices, c.options == "--no-weld" ? 3 * faces : faces / 2 + 2) << what;
            EXPECT_EQ(bytes.find("format ascii") != std::string::npos, c.options == "--ascii") << what;
        }
        if (c.name.size() > 3 && (c.name.substr(c.name.size() - 3) == ".gz" || c.name.substr(c.name.size() - 3) == ".GZ"))
            EXPECT_EQ(slurp(path(c.name)).substr(0, 2), "\x1f\x8b") << what;
        unlink(path(c.name).c_str());
    }
    // Standard input and output, compressed on the way.
    const Result piped = shell("\"$T\" convert box.stl - --format ply.gz --quiet | \"$T\" roundtrip - piped.off "
                               "--format ply --res 24 --quiet");
    ASSERT_EQ(piped.code, 0) << piped.err;
    ASSERT_EQ(torv("convert " + path("piped.off") + " " + path("back.stl") + " --quiet").code, 0);
    expectSolidMesh("back.stl", 1.0, 0.03);
    EXPECT_TRUE(strayFiles({"box.stl", "back.stl", "piped.off"}).empty());
}

TEST_F(CliTest, PolygonsAreTriangulatedConvexOrNot) {
    // A unit cube of quads, and an L-shaped prism (area 3, height 1) whose
    // two L faces are concave hexagons.
    const std::string cubeV = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n";
    const std::string cubeF = "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";
    writeText("cube.obj", cubeV + cubeF);
    const float L[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    std::string off = "OFF\n# an L prism\n12 8 0\n";
    for (int z = 0; z < 2; ++z)
        for (const auto& p : L) off += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(z) + "\n";
    off += "6 5 4 3 2 1 0\n6 6 7 8 9 10 11\n";  // bottom facing down, top facing up
    for (int i = 0; i < 6; ++i) {
        const int j = (i + 1) % 6;
        off += "4 " + std::to_string(i) + " " + std::to_string(j) + " " + std::to_string(j + 6) + " " +
               std::to_string(i + 6) + "\n";
    }
    writeText("l.off", off);
    std::string ply = "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\n"
                      "property uchar red\nelement face 6\nproperty list uchar int vertex_indices\nend_header\n";
    for (const char* v : {"0 0 0", "1 0 0", "1 1 0", "0 1 0", "0 0 1", "1 0 1", "1 1 1", "0 1 1"})
        ply += std::string(v) + " 200\n";
    ply += "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n";
    writeText("cube.ply", ply);
    for (const auto& [name, volume, faces] :
         {std::tuple<std::string, double, int>{"cube.obj", 1.0, 12}, {"l.off", 3.0, 20}, {"cube.ply", 1.0, 12}}) {
        ASSERT_EQ(torv("convert " + path(name) + " " + path("t.stl") + " --quiet").code, 0) << name;
        const Mesh m = torvtest::weld(readBack("t.stl"));
        EXPECT_EQ(int(m.faces()), faces) << name;
        EXPECT_TRUE(torvtest::isClosedAndOriented(m)) << name;
        EXPECT_NEAR(torvtest::signedVolume(m), volume, 1e-5) << name;
    }
}

// ---- shell ----------------------------------------------------------------------

TEST_F(CliTest, ShellWallsHaveTheirThicknessBetweenInnerAndOuterSurface) {
    const double pi = 3.14159265358979;
    writeSTL("box.stl", torvtest::box(0, 0, 0, 2, 2, 2));
    writeSTL("ball.stl", torvtest::sphere(0, 0, 0, 1, 3));
    const double ball = torvtest::signedVolume(torvtest::sphere(0, 0, 0, 1, 3));
    struct Case {
        std::string input, mode;
        double t, volume;
        double innerScale;  // the inner surface's offset from the part: 0 part, -t shrunk ...
    };
    const double r = 0.3;
    // Box grown by r: faces, quarter cylinders along the 12 edges and eighth balls at the corners.
    const double grownBox = 8 + 6 * 4 * r + 12 * 2 * pi * r * r / 4 + 4.0 / 3 * pi * r * r * r;
    const Case cases[] = {
        {"box.stl", "--inward", r, 8 - std::pow(2 - 2 * r, 3), 0},
        {"box.stl", "--outward", r, grownBox - 8, 0},
        {"ball.stl", "--inward", 0.2, ball * (1 - std::pow(0.8, 3)), 0},
        {"ball.stl", "--centered", 0.2, ball * (std::pow(1.1, 3) - std::pow(0.9, 3)), 0},
        {"ball.stl", "--outward", 0.2, ball * (std::pow(1.2, 3) - 1), 0},
    };
    for (const Case& c : cases) {
        const std::string what = c.input + " " + c.mode;
        const Result run = torv("shell " + path(c.input) + " " + path("shell.ply") + " --res 40 --quiet --json " +
                                c.mode + " --thickness " + std::to_string(c.t));
        ASSERT_EQ(run.code, 0) << what << "\n" << run.err;
        const double spacing = jsonNumber(run.out, "grid_width");
        ASSERT_GT(spacing, 0) << run.out;
        ASSERT_EQ(torv("convert " + path("shell.ply") + " " + path("shell.stl") + " --quiet").code, 0);
        const Mesh m = torvtest::weld(readBack("shell.stl"));
        EXPECT_TRUE(torvtest::isClosedAndOriented(m)) << what;
        EXPECT_NEAR(torvtest::signedVolume(m), c.volume, 0.05 * c.volume) << what;
        // Two surfaces: the outer one (positive volume) and the cavity (negative).
        std::vector<Mesh> parts = pieces(m);
        ASSERT_EQ(parts.size(), 2u) << what;
        if (torvtest::signedVolume(parts[0]) < 0) std::swap(parts[0], parts[1]);
        ASSERT_LT(torvtest::signedVolume(parts[1]), 0) << what;
        // Cells of the wall's size keep the search near each point.
        const std::vector<double> d = torvtest::surfaceDistances(torvtest::weld(parts[1]), parts[0], c.t);
        EXPECT_NEAR(torvtest::percentile(d, 0.5), c.t, 0.25 * spacing) << what;
        EXPECT_GT(torvtest::percentile(d, 0.02), c.t - 0.6 * spacing) << what;
    }
}

// ---- pictures -------------------------------------------------------------------

TEST_F(CliTest, SlicesFillTheAnalyticCrossSectionAndMarkItsBoundary) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 2, 1, 1));
    writeSTL("ball.stl", torvtest::sphere(0, 0, 0, 1, 5));
    struct Case {
        std::string input, axis;
        double at, area, radius;  // radius 0: no circle to check
    };
    const double pi = 3.14159265358979;
    const Case cases[] = {
        {"box.stl", "z", 0.5, 2.0, 0},      // 2 x 1
        {"box.stl", "x", 0.3, 1.0, 0},      // 1 x 1
        {"ball.stl", "z", 0.75, pi * 0.75, std::sqrt(0.75)},  // the plane z = 0.5
        {"ball.stl", "y", 0.5, pi, 1.0},
    };
    for (const Case& c : cases) {
        const std::string what = c.input + " " + c.axis + " " + std::to_string(c.at);
        const Result r = torv("slice " + path(c.input) + " " + path("s.png") + " --res 80 --axis " + c.axis + " --at " +
                              std::to_string(c.at) + " --json --quiet");
        ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
        const double g = jsonNumber(r.out, "grid_width");
        const Picture p = readPNG(path("s.png"));
        ASSERT_EQ(p.width, 80) << what;
        long inside = 0, crossing = 0;
        double cx = 0, cy = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const bool in = isColour(p.at(x, y), 70, 130, 180), edge = isColour(p.at(x, y), 220, 20, 60);
                EXPECT_TRUE(in || edge || isColour(p.at(x, y), 255, 255, 255)) << what;
                inside += in;
                crossing += edge;
                if (in || edge) cx += x, cy += y;
            }
        const double perimeterPixels = 4 * std::sqrt(c.area) / g;
        // Each boundary pixel may fall either way.
        EXPECT_NEAR((inside + crossing) * g * g, c.area, perimeterPixels * g * g) << what;
        EXPECT_GT(crossing, 0.5 * perimeterPixels) << what;
        if (c.radius > 0) {
            cx /= inside + crossing, cy /= inside + crossing;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x)
                    if (isColour(p.at(x, y), 220, 20, 60))
                        EXPECT_NEAR(std::hypot(x - cx, y - cy) * g, c.radius, 1.5 * g) << what << " " << x << "," << y;
        }
    }
}

TEST_F(CliTest, RenderDrawsTheMeshFittedIntoThePicture) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 2, 1, 1));
    const Result r = torv("render " + path("box.stl") + " " + path("r.png") + " --view z --size 200 --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    const Picture p = readPNG(path("r.png"));
    ASSERT_EQ(p.width, 200);
    long drawn = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) drawn += !isColour(p.at(x, y), 255, 255, 255);
    // The 2 x 1 top face fills 90% of the width: 180 x 90 pixels.
    EXPECT_NEAR(drawn, 180 * 90, 0.03 * 180 * 90);
    const Result iso = torv("render " + path("box.stl") + " " + path("iso.png") + " --quiet");
    ASSERT_EQ(iso.code, 0) << iso.err;
    EXPECT_EQ(readPNG(path("iso.png")).width, 512);
}

// ---- JSON -------------------------------------------------------------------------

TEST_F(CliTest, JsonReportsTheRunOnStandardOutputAndTextStaysOnStandardError) {
    writeSTL("box.stl", torvtest::box(0, 0, 0, 1, 1, 1));
    const Result r = torv("roundtrip " + path("box.stl") + " " + path("out.ply") + " --res 32 --json");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.front(), '{');
    for (const char* key : {"\"command\": \"roundtrip\"", "\"ok\": true", "\"res\": 32", "\"name\": \"sample\"",
                            "\"name\": \"contour\"", "\"closed\": true", "\"peak_memory_bytes\": "})
        EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;
    const size_t outputs = r.out.find("\"outputs\"");
    EXPECT_NEAR(jsonNumber(r.out, "volume", outputs), 1.0, 0.03) << r.out;
    EXPECT_GT(jsonNumber(r.out, "triangles", outputs), 0);
    EXPECT_NE(r.err.find("] contour"), std::string::npos);
    // info's text goes to standard error with --json.
    const Result info = torv("info " + path("out.ply") + " --json");
    EXPECT_NE(info.err.find("closed      yes"), std::string::npos);
    EXPECT_NEAR(jsonNumber(info.out, "volume"), 1.0, 0.03) << info.out;
    // A failure is reported too.
    const Result bad = torv("info " + path("missing.ply") + " --json");
    EXPECT_EQ(bad.code, 3);
    EXPECT_NE(bad.out.find("\"ok\": false"), std::string::npos) << bad.out;
}

TEST_F(CliTest, SimplifyKeepsTheMeshClosedAndReportsItsDeviation) {
    writeSTL("ball.stl", torvtest::sphere(0, 0, 0, 1, 4));
    const Result r = torv("roundtrip " + path("ball.stl") + " " + path("small.stl") + " --res 48 --simplify 0.25 --json");
    ASSERT_EQ(r.code, 0) << r.err;
    const double before = jsonNumber(r.out, "triangles_before"), after = jsonNumber(r.out, "triangles_after");
    EXPECT_LT(after, 0.5 * before) << r.out;
    const Mesh m = torvtest::weld(readBack("small.stl"));
    EXPECT_EQ(double(m.faces()), after);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    // Every vertex within the reported deviation (plus the contour's own error) of the unit sphere.
    const double deviation = jsonNumber(r.out, "max_deviation");
    const double g = jsonNumber(r.out, "grid_width");
    for (size_t i = 0; i < m.v.size(); i += 3)
        EXPECT_NEAR(std::sqrt(m.v[i] * m.v[i] + m.v[i + 1] * m.v[i + 1] + m.v[i + 2] * m.v[i + 2]), 1.0,
                    deviation + 0.5 * g);
    const Result limited = torv("roundtrip " + path("ball.stl") + " " + path("small.stl") +
                                " --res 48 --max-error 0.01 --json --quiet");
    ASSERT_EQ(limited.code, 0) << limited.err;
    EXPECT_LE(jsonNumber(limited.out, "max_deviation"), 0.01) << limited.out;
}

}  // namespace
