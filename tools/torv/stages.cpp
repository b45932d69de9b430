#include "stages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "torv/torv.h"

namespace torvcli {

namespace {
std::string gStagesJson;  // the objects of every ended stage, comma-separated
bool gHumanToStderr = false;

std::string jsonString(const std::string& s) {
    std::string t = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') t += '\\';
        if (c >= 0x20) t += char(c);
    }
    return t + "\"";
}
}  // namespace

std::string stagesJson() { return "[" + gStagesJson + "]"; }
void sendHumanTextToStderr(bool yes) { gHumanToStderr = yes; }
FILE* humanOut() { return gHumanToStderr ? stderr : stdout; }

Stages::Stages(bool quiet) : quiet_(quiet), start_(std::chrono::steady_clock::now()), stageStart_(start_) {}

double Stages::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Stages::begin(const std::string& name) {
    current_ = name;
    stageStart_ = std::chrono::steady_clock::now();
}

void Stages::end(const std::string& detail, long long triangles, long long samples) {
    clearProgressLine();
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - stageStart_).count();
    rows_.push_back(Row{current_, s, triangles, samples});
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.6f", s);
    gStagesJson += (gStagesJson.empty() ? "" : ", ") + std::string("{\"name\": ") + jsonString(current_) +
                   ", \"seconds\": " + seconds + (triangles >= 0 ? ", \"triangles\": " + std::to_string(triangles) : "") +
                   (samples >= 0 ? ", \"samples\": " + std::to_string(samples) : "") + "}";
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

// ---- the library's messages and progress -----------------------------------
namespace {
bool gQuiet = false;
bool gBar = false;          // a progress bar on a terminal
bool gBarShown = false;     // the bar's line is on the screen now
std::string* gCollected = nullptr;  // the running call's messages, for a refusal's reason

void clearBar() {
    if (!gBarShown) return;
    fputs("\r\033[K", stderr);
    gBarShown = false;
}

void onMessage(int level, const char* text, void*) {
    if (gCollected) gCollected->append(text);
    if (gQuiet) return;
    (void)level;
    clearBar();
    fputs(text, stderr);
    fflush(stderr);
}

int onProgress(const char* stage, double fraction, void*) {
    if (!gBar) return 0;
    const int width = 30;
    const int filled = int(fraction * width + 0.5);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    fprintf(stderr, "\rtorv: %-10s [%s] %3d%%", stage, bar, int(fraction * 100 + 0.5));
    gBarShown = true;
    fflush(stderr);
    return 0;
}

// One output is written at a time; a plain buffer and a flag set only once the
// name is complete keep the signal handler safe.
char gTemporary[4096] = {0};
volatile sig_atomic_t gHaveTemporary = 0;

void removeTemporaries() {
    if (gHaveTemporary) unlink(gTemporary);
}

void atExit() { removeTemporaries(); }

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

void routeLibraryMessages(bool quiet) {
    gQuiet = quiet;
    gBar = !quiet && isatty(2);
    TORVSetMessageHandler(&onMessage, nullptr);
    TORVSetProgressHandler(&onProgress, nullptr);
}

void clearProgressLine() { clearBar(); }

LibraryOutput::LibraryOutput() {
    installHandlers();
    previous_ = gCollected;
    gCollected = &text_;
    active_ = true;
}

void LibraryOutput::finish() {
    if (!active_) return;
    gCollected = previous_;
    if (gCollected) gCollected->append(text_);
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
