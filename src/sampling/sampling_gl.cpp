// Sampling through OpenGL: every face is drawn as one point whose three
// coordinates are its vertex indices; the geometry shader rebuilds the
// triangle from the vertex texture and gives it its plane normal. Per
// direction d the mesh is drawn orthographically into a res x res target
// whose pixel (col, row) is ray (col, row): one count pass (stencil = number
// of fragments per pixel; colour = the first fragment, layer 1) and one pass
// per further layer i (colour = the i-th fragment in face order). Between the
// drawings the collection steps turn counts and layers into the solid.
#include <GL/glew.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/call_scope.h"
#include "device/messages.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_gl.h"
#include "sampling/sampling_winding.h"
#include "solid/rays.h"

namespace torv {

FactorPair ChooseVertexTextureSize(int x) {
    // Below 4 the search starts at a = 0 and can never reach x; one row of x
    // texels is the answer the search falls back to anyway.
    if (x < 4) return FactorPair{x, 1};
    // Products are taken in 64 bits; for the x a texture can hold they equal
    // the 32-bit ones.
    auto prod = [](int u, int v) { return static_cast<long long>(u) * v; };
    auto mult3 = [](int u) { return u % 3 == 0; };
    const float s = sqrtf(static_cast<float>(x));
    int a = static_cast<int>(floorf(s)) - 1;
    int b = static_cast<int>(ceilf(s));
    while (prod(a, b) < x) ++b;
    int p = 0, q = 0;
    auto take = [&](bool strict) {
        const bool fits = strict ? prod(a, b) > x : prod(a, b) >= x;
        if (mult3(a) && fits) {
            p = a;
            q = b;
        } else if (mult3(b) && fits) {
            p = b;
            q = a;
        }
    };
    take(false);
    --a;
    ++b;
    take(false);
    while (prod(a, b) > x) {
        --a;
        ++b;
        take(true);
    }
    if (prod(a, b) < x) {
        ++a;
        --b;
        if (mult3(a)) {
            p = a;
            q = b;
        } else if (mult3(b)) {
            p = b;
            q = a;
        }
    }
    if (p == 0 || q == 0) return FactorPair{x, 1};
    return FactorPair{p, q};
}

VertexTextureSize vertexTextureSize(int vertexNum) {
    VertexTextureSize t;
    const int p = ChooseVertexTextureSize(vertexNum).p;
    int w = 1;
    if (p > 1)
        while (w < p) w *= 2;
    t.width = w;
    const int rows = (vertexNum > 0 ? vertexNum : 0) / w + 1;
    t.height = rows > 64 ? rows : 64;
    return t;
}

namespace {

using Clock = std::chrono::steady_clock;

// Indices reach the shaders as floats, exact up to here.
constexpr long long kMaxExactIndex = 16777216;

const char* kVertexShader =
    "#extension GL_ARB_texture_rectangle : enable\n"
    "uniform sampler2DRect vertexTexture;\n"
    "uniform int sizeNx;\n"
    "uniform vec3 Cent;\n"
    "vec4 corner(float c) {\n"
    "    float iy = floor(c / float(sizeNx));\n"
    "    float ix = c - iy * float(sizeNx);\n"
    // Texel centres, so nearest filtering cannot round to a neighbour.
    "    vec3 p = texture2DRect(vertexTexture, vec2(ix + 0.5, iy + 0.5)).xyz;\n"
    "    return vec4(p - Cent, 1.0);\n"
    "}\n"
    "void main() {\n"
    "    gl_Position = corner(gl_Vertex.x);\n"
    "    gl_FrontColor = corner(gl_Vertex.y);\n"
    "    gl_BackColor = corner(gl_Vertex.z);\n"
    "    gl_PointSize = gl_Vertex.w;\n"
    "}\n";

// Layout qualifiers instead of the program parameters of the geometry-shader
// extension, which drivers such as Mesa do not offer.
const char* kGeometryShader =
    "#version 150 compatibility\n"
    "layout(points) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "out vec4 color;\n"
    "vec4 CalPlaneEq(vec4 P0, vec4 P1, vec4 P2) {\n"
    "    vec4 e;\n"
    "    e.x = P0.y * (P1.z - P2.z) + P1.y * (P2.z - P0.z) + P2.y * (P0.z - P1.z);\n"
    "    e.y = P0.z * (P1.x - P2.x) + P1.z * (P2.x - P0.x) + P2.z * (P0.x - P1.x);\n"
    "    e.z = P0.x * (P1.y - P2.y) + P1.x * (P2.y - P0.y) + P2.x * (P0.y - P1.y);\n"
    "    e.w = -P0.x * (P1.y * P2.z - P2.y * P1.z) - P1.x * (P2.y * P0.z - P0.y * P2.z)\n"
    "          - P2.x * (P0.y * P1.z - P1.y * P0.z);\n"
    "    float tt = sqrt(e.x * e.x + e.y * e.y + e.z * e.z);\n"
    "    if (tt < 0.00000001) return vec4(0.0, 0.0, 0.0, 0.0);\n"
    "    return e / tt;\n"
    "}\n"
    "void main() {\n"
    "    vec4 p0 = gl_in[0].gl_Position;\n"
    "    vec4 p1 = gl_in[0].gl_FrontColor;\n"
    "    vec4 p2 = gl_in[0].gl_BackColor;\n"
    "    vec4 plane = CalPlaneEq(p2, p0, p1);\n"
    "    color = plane;\n"
    "    gl_Position = gl_ModelViewProjectionMatrix * p0;\n"
    "    EmitVertex();\n"
    "    color = plane;\n"
    "    gl_Position = gl_ModelViewProjectionMatrix * p1;\n"
    "    EmitVertex();\n"
    "    color = plane;\n"
    "    gl_Position = gl_ModelViewProjectionMatrix * p2;\n"
    "    EmitVertex();\n"
    "    EndPrimitive();\n"
    "}\n";

const char* kFragmentShader =
    "varying vec4 color;\n"
    "void main() {\n"
    "    float z = gl_FragCoord.z;\n"
    "    if (color.z < 0.0)\n"
    "        gl_FragData[0] = vec4(color.x, color.y, -z, 0.0);\n"
    "    else\n"
    "        gl_FragData[0] = vec4(color.x, color.y, z, 0.0);\n"
    "}\n";

void clearGLErrors() {
    // Bounded: a lost context may keep reporting.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

bool glFailed() { return glGetError() != GL_NO_ERROR; }

GLuint compileShader(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    return 0;
}

struct Program {
    GLuint vertex = 0, geometry = 0, fragment = 0, program = 0;
    void release() {
        glUseProgram(0);
        if (vertex) glDeleteShader(vertex);
        if (geometry) glDeleteShader(geometry);
        if (fragment) glDeleteShader(fragment);
        if (program) glDeleteProgram(program);
        vertex = geometry = fragment = program = 0;
    }
};

// Builds the program; prints the failure and returns false on a compile or
// link error.
bool buildProgram(Program& prog) {
    char log[4096];
    prog.vertex = compileShader(GL_VERTEX_SHADER, kVertexShader);
    if (!prog.vertex) {
        torv::message(torv::kWarning, "Warning: Vertex Shader Compile Error\n\n");
        return false;
    }
    GLuint geometry = glCreateShader(GL_GEOMETRY_SHADER);
    glShaderSource(geometry, 1, &kGeometryShader, nullptr);
    glCompileShader(geometry);
    GLint ok = GL_FALSE;
    glGetShaderiv(geometry, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        log[0] = '\0';
        glGetShaderInfoLog(geometry, sizeof(log), nullptr, log);
        torv::message(torv::kWarning, "Warning: Geo Shader Compile Error\n%s\n", log);
        glDeleteShader(geometry);
        return false;
    }
    prog.geometry = geometry;
    prog.fragment = compileShader(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!prog.fragment) {
        torv::message(torv::kWarning, "Warning: Fragment Shader Compile Error\n\n");
        return false;
    }
    prog.program = glCreateProgram();
    clearGLErrors();
    glAttachShader(prog.program, prog.vertex);
    if (glFailed()) torv::message(torv::kWarning, "Error: attach Vertex Shader!\n\n");
    glAttachShader(prog.program, prog.geometry);
    if (glFailed()) torv::message(torv::kWarning, "Error: attach Geometry Shader!\n\n");
    glAttachShader(prog.program, prog.fragment);
    if (glFailed()) torv::message(torv::kWarning, "Error: attach Fragment Shader!\n\n");
    glLinkProgram(prog.program);
    glGetProgramiv(prog.program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        log[0] = '\0';
        glGetProgramInfoLog(prog.program, sizeof(log), nullptr, log);
        torv::message(torv::kError, "Linking Fail: %s\n", log);
        return false;
    }
    return true;
}

GLuint buildVertexTexture(const MeshRecord* mesh, const VertexTextureSize& size) {
    const size_t floats = size_t(size.width) * size_t(size.height) * 3;
    float* texels = static_cast<float*>(torv::hostAlloc(floats * sizeof(float)));
    if (!texels) return 0;
    memset(texels, 0, floats * sizeof(float));
    if (mesh->vertexNum > 0) memcpy(texels, mesh->vertexTable, size_t(mesh->vertexNum) * 3 * sizeof(float));
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_RECTANGLE, tex);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGB32F, size.width, size.height, 0, GL_RGB, GL_FLOAT, texels);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    torv::hostFree(texels);
    if (glFailed()) torv::message(torv::kWarning, "Error: GL_TEXTURE_RECTANGLE_ARB texture binding!\n\n");
    return tex;
}

GLuint buildFaceList(const MeshRecord* mesh) {
    GLuint list = glGenLists(1);
    glNewList(list, GL_COMPILE);
    glBegin(GL_POINTS);
    const unsigned* f = mesh->faceTable;
    for (int i = 0; i < mesh->faceNum; ++i, f += 3) glVertex4i(GLint(f[0]), GLint(f[1]), GLint(f[2]), 1);
    glEnd();
    glEndList();
    return list;
}

// Exact quarter turns (glRotate would leave cos 90 as a rounding residue):
// column-major matrices taking world (x, y, z) to eye (column, row, ray axis).
const GLfloat kDirectionRotation[3][16] = {
    // d = 0: eye (y, z, x)
    {0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
    // d = 1: eye (z, x, y)
    {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1},
    // d = 2: eye (x, y, z)
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
};

struct Timer {
    GLPathTimes* times;
    Clock::time_point t0;
    explicit Timer(GLPathTimes* t) : times(t), t0(Clock::now()) {}
    // Adds the time since the last mark to `slot`; a drawing is finished first
    // so that its cost is not billed to the collection that waits for it.
    void mark(double GLPathTimes::*slot, bool finishDrawing = false) {
        if (!times) return;
        if (finishDrawing) glFinish();
        const Clock::time_point now = Clock::now();
        times->*slot += std::chrono::duration<double>(now - t0).count();
        t0 = now;
    }
};

void drawPass(GLuint faceList, Timer& timer) {
    glCallList(faceList);
    glFlush();
    timer.mark(&GLPathTimes::drawing, true);
    if (timer.times) ++timer.times->drawings;
}

// The three directions: count pass, stencil read, collection, further layers.
void SamplingCore(TORVcudaSolid* solid, GLuint faceList, Timer& timer) {
    const int res = solid->res;
    const float h = float(res) * solid->gridWidth / 2.0f;

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_STENCIL_TEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glDisable(GL_POLYGON_OFFSET_FILL);
    glDisable(GL_POLYGON_OFFSET_LINE);
    glDisable(GL_BLEND);
    glDisable(GL_POLYGON_SMOOTH);
    glDisable(GL_POINT_SMOOTH);
    glDisable(GL_LINE_SMOOTH);
    glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
    glDisable(GL_DITHER);
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    glDisable(GL_COLOR_LOGIC_OP);
    glDisable(GL_COLOR_MATERIAL);
    glDisable(GL_ALPHA_TEST);
    glShadeModel(GL_FLAT);
    clearGLErrors();

    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    if (glFailed()) torv::message(torv::kWarning, "Error: framebuffer generation!\n");
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    if (glFailed()) torv::message(torv::kWarning, "Error: framebuffer binding!\n");

    GLuint colour = 0;
    glGenTextures(1, &colour);
    glBindTexture(GL_TEXTURE_2D, colour);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, res, res, 0, GL_RGBA, GL_FLOAT, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    if (glFailed()) torv::message(torv::kWarning, "Error: attaching texture to framebuffer generation!\n");
    dev::GLImage* image = dev::registerGLImage(colour, res, res);

    GLuint depthStencil = 0;
    glGenRenderbuffers(1, &depthStencil);
    glBindRenderbuffer(GL_RENDERBUFFER, depthStencil);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_STENCIL, res, res);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthStencil);
    if (glFailed()) torv::message(torv::kWarning, "Error: attaching renderbuffer of depth-buffer to framebuffer generation!\n");
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depthStencil);
    if (glFailed()) torv::message(torv::kWarning, "Error: attaching renderbuffer of stencil-buffer to framebuffer generation!\n");

    const size_t rays = rayCount(res);
    GLuint pack = 0;
    glGenBuffers(1, &pack);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(rays), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    dev::GLBuffer* packed = dev::registerGLBuffer(pack, rays);

    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        torv::message(torv::kWarning, "Warning: the setting for rendering on FBO is not correct!\n");

    glPushAttrib(GL_VIEWPORT_BIT);
    glViewport(0, 0, res, res);
    timer.mark(&GLPathTimes::setup);

    for (int d = 0; d < 3; ++d) {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-double(h), double(h), -double(h), double(h), double(h), -double(h));
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glMultMatrixf(kDirectionRotation[d]);

        glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
        glClearDepth(1.0);
        glClearStencil(0);
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

        // Count pass: every fragment counts, only the first one colours.
        glDepthFunc(GL_ALWAYS);
        glStencilFunc(GL_GREATER, 1, 0xFF);
        glStencilOp(GL_INCR, GL_INCR, GL_INCR);
        drawPass(faceList, timer);

        glReadBuffer(GL_COLOR_ATTACHMENT0);
        GLint packAlignment = 4;
        glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
        glReadPixels(0, 0, res, res, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, nullptr);
        glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);

        const uint8_t* stencil = static_cast<const uint8_t*>(dev::mapGLBuffer(packed));
        const DirectionCounts counts = collectCounts(stencil, solid, d);
        dev::unmapGLBuffer(packed);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        timer.mark(&GLPathTimes::collection);
        if (counts.total == 0) continue;

        for (uint32_t layer = 1; layer <= counts.nMax; ++layer) {
            const dev::Texture2DFloat4 texels = dev::mapGLImage(image);
            copyLayer(solid, d, int(layer), texels);
            dev::unmapGLImage(image);
            timer.mark(&GLPathTimes::collection);
            if (layer < counts.nMax) {
                // Fragments pass while fewer than layer+1 came before them, so
                // the (layer+1)-th one is the last to colour its pixel.
                glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
                glStencilFunc(GL_GREATER, GLint(layer + 1), 0xFF);
                glStencilOp(GL_KEEP, GL_INCR, GL_INCR);
                drawPass(faceList, timer);
            }
        }
        sortAndWind(solid, d);
        timer.mark(&GLPathTimes::collection);
    }

    glPopAttrib();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    dev::unregisterGLBuffer(packed);
    glDeleteBuffers(1, &pack);
    dev::unregisterGLImage(image);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &colour);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glDeleteRenderbuffers(1, &depthStencil);

    // The state the drawing leaves behind. The pixel-transfer colour map is
    // left off: switched on with its default one-entry maps it would turn
    // every colour uploaded afterwards to zero, the next vertex texture too.
    glEnable(GL_POLYGON_OFFSET_FILL);
    glEnable(GL_POLYGON_OFFSET_LINE);
    glEnable(GL_BLEND);
    glEnable(GL_DITHER);
    glDisable(GL_STENCIL_TEST);
    glDepthFunc(GL_LESS);
    glShadeModel(GL_SMOOTH);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_POINT_SMOOTH);
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    timer.mark(&GLPathTimes::setup);
}

// What the current context can render; refusing here beats drawing into an
// incomplete frame buffer or fetching vertices past the texture's end.
bool fitsContext(const MeshRecord* mesh, int res, const VertexTextureSize& vt) {
    GLint maxRenderbuffer = 0, maxTexture = 0, maxRectangle = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &maxRectangle);
    const GLint maxTarget = maxRenderbuffer < maxTexture ? maxRenderbuffer : maxTexture;
    if (res > maxTarget) {
        torv::message(torv::kError, "TORVSampling: res %d exceeds %d, the largest target this OpenGL context renders; nothing sampled\n",
               res, maxTarget);
        return false;
    }
    if (vt.width > maxRectangle || vt.height > maxRectangle) {
        torv::message(torv::kError, "TORVSampling: %d vertices need a %d x %d vertex texture, beyond this OpenGL context's limit of %d; "
               "nothing sampled\n",
               mesh->vertexNum, vt.width, vt.height, maxRectangle);
        return false;
    }
    if (mesh->vertexNum > kMaxExactIndex) {
        torv::message(torv::kError, "TORVSampling: %d vertices cannot be indexed exactly by the shaders (at most %lld); nothing sampled\n",
               mesh->vertexNum, kMaxExactIndex);
        return false;
    }
    return true;
}

}  // namespace

int samplingThroughOpenGL(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box,
                          GLPathTimes* times) {
    Timer timer(times);
    const GLenum glew = glewInit();
    // On an EGL context GLEW loads every entry point and then reports that it
    // found no GLX display; that is success here.
    if (glew != GLEW_OK && glew != GLEW_ERROR_NO_GLX_DISPLAY) {
        torv::message(torv::kError, "glewInit failed. Exiting...%d\n", int(glew));
        return 0;
    }
    if (!glewIsSupported("GL_VERSION_2_0")) {
        torv::message(torv::kError, "OpenGL 2.0 not supported\n");
        return 0;
    }
    torv::message(torv::kInfo, "Ready for OpenGL 2.0\n");

    const VertexTextureSize vt = vertexTextureSize(mesh->vertexNum);
    if (!fitsContext(mesh, solid->res, vt)) return 0;

    Program prog;
    if (!buildProgram(prog)) {
        prog.release();
        return 0;
    }
    const GLuint vertexTexture = buildVertexTexture(mesh, vt);
    if (!vertexTexture) {
        torv::message(torv::kError, "TORVSampling: no host memory for a %d x %d vertex texture; nothing sampled\n", vt.width, vt.height);
        prog.release();
        return 0;
    }
    const GLuint faceList = buildFaceList(mesh);

    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_RECTANGLE, vertexTexture);
    glUseProgram(prog.program);
    glUniform1i(glGetUniformLocation(prog.program, "sizeNx"), vt.width);
    glUniform3f(glGetUniformLocation(prog.program, "Cent"), (box.xmin + box.xmax) * 0.5f,
                (box.ymin + box.ymax) * 0.5f, (box.zmin + box.zmax) * 0.5f);
    if (glFailed()) torv::message(torv::kWarning, "Error: vertex texture binding!\n\n");
    timer.mark(&GLPathTimes::setup);

    SamplingCore(solid, faceList, timer);

    glDeleteLists(faceList, 1);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    glDisable(GL_TEXTURE_RECTANGLE);
    glDeleteTextures(1, &vertexTexture);
    prog.release();
    timer.mark(&GLPathTimes::setup);
    return 1;
}

int samplingThroughOpenGL(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box) {
    return samplingThroughOpenGL(mesh, solid, box, nullptr);
}

}  // namespace torv
