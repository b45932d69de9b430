#include "stages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace torvcli {

Stages::Stages(bool quiet) : quiet_(quiet), start_(std::chrono::steady_clock::now()), stageStart_(start_) {}

double Stages::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Stages::begin(const std::string& name) {
    current_ = name;
    stageStart_ = std::chrono::steady_clock::now();
}

void Stages::end(const std::string& detail, long long triangles, long long samples) {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - stageStart_).count();
    rows_.push_back(Row{current_, s, triangles, samples});
    if (!quiet_) {
        fprintf(stderr, "torv: [%8.3f s] %-9s %8.3f s  %s\n", elapsed(), current_.c_str(), s, detail.c_str());
        fflush(stderr);
    }
}

void Stages::table() const {
    if (quiet_) return;
    fprintf(stderr, "\n%-12s %10s %12s %12s\n", "stage", "time (s)", "triangles", "samples");
    for (const Row& r : rows_) {
        char tri[32] = "", smp[32] = "";
        if (r.triangles >= 0) snprintf(tri, sizeof tri, "%lld", r.triangles);
        if (r.samples >= 0) snprintf(smp, sizeof smp, "%lld", r.samples);
        char line[160];
        snprintf(line, sizeof line, "%-12s %10.3f %12s %12s", r.name.c_str(), r.seconds, tri, smp);
        std::string l = line;
        while (!l.empty() && l.back() == ' ') l.pop_back();
        fprintf(stderr, "%s\n", l.c_str());
    }
    fprintf(stderr, "%-12s %10.3f\n", "total", elapsed());
    const long long peak = peakMemoryBytes();
    if (peak > 0) fprintf(stderr, "%-12s %10.1f MB (maximum resident set)\n", "peak memory", peak / 1048576.0);
    fflush(stderr);
}

long long peakMemoryBytes() {
    struct rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    return (long long)u.ru_maxrss * 1024;  // kilobytes on Linux
}

// ---- capture of the library's standard output -----------------------------
namespace {
FILE* gCaptureFile = nullptr;
int gSavedStdout = -1;

// Puts standard output back and replays what was captured; returns it.
std::string endCapture() {
    std::string text;
    if (!gCaptureFile) return text;
    fflush(stdout);
    dup2(gSavedStdout, 1);
    close(gSavedStdout);
    gSavedStdout = -1;
    rewind(gCaptureFile);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, gCaptureFile)) > 0) text.append(buf, n);
    fclose(gCaptureFile);
    gCaptureFile = nullptr;
    if (!text.empty()) {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
    return text;
}

// One output is written at a time; a plain buffer and a flag set only once the
// name is complete keep the signal handler safe.
char gTemporary[4096] = {0};
volatile sig_atomic_t gHaveTemporary = 0;

void removeTemporaries() {
    if (gHaveTemporary) unlink(gTemporary);
}

void atExit() {
    removeTemporaries();
    if (!gCaptureFile) return;
    // The library ended the process inside a call (its device-error convention):
    // pass its message on, name it, and report a refusal rather than its status.
    const std::string said = endCapture();
    fprintf(stderr, "torv: the library ended the process: %s\n", lastLines(said, 1).c_str());
    fflush(stderr);
    _exit(kRefused);
}

void onSignal(int sig) {
    removeTemporaries();
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Handlers {
    Handlers() {
        atexit(atExit);
        // SIGXFSZ: a write past the file-size limit (ulimit -f) ends the process as the others do.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) signal(sig, onSignal);
    }
};
void installHandlers() { static Handlers h; }
}  // namespace

LibraryOutput::LibraryOutput() {
    installHandlers();
    fflush(stdout);
    FILE* f = tmpfile();
    if (!f) return;  // then the library's lines simply go straight through
    const int saved = dup(1);
    if (saved < 0) {
        fclose(f);
        return;
    }
    gCaptureFile = f;
    gSavedStdout = saved;
    dup2(fileno(f), 1);
    active_ = true;
}

void LibraryOutput::finish() {
    if (!active_) return;
    text_ = endCapture();
    active_ = false;
}

LibraryOutput::~LibraryOutput() { finish(); }

std::string LibraryOutput::text() {
    finish();
    return text_;
}

std::string lastLines(const std::string& text, int lines) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    size_t pos = t.size();
    for (int i = 0; i < lines && pos != std::string::npos && pos > 0; ++i) pos = t.rfind('\n', pos - 1);
    std::string out = (pos == std::string::npos) ? t : t.substr(pos + 1);
    for (char& c : out)
        if (c == '\n') c = ';';
    return out;
}

void registerTemporary(const std::string& path) {
    installHandlers();
    gHaveTemporary = 0;
    snprintf(gTemporary, sizeof gTemporary, "%s", path.c_str());
    gHaveTemporary = path.size() < sizeof gTemporary;
}

void forgetTemporary(const std::string& path) {
    if (path == gTemporary) gHaveTemporary = 0;
}

}  // namespace torvcli
