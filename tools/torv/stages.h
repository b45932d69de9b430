// What every subcommand shares: the failure type and its exit codes, the
// stage clock with its progress lines and final table, and the library's
// messages and progress on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace torvcli {

// Exit codes.
enum Exit {
    kOk = 0,
    kUsage = 2,       // bad command line
    kBadInput = 3,    // a file cannot be read, is malformed, or the output cannot be written
    kNoOpenGL = 4,    // no OpenGL context could be opened
    kRefused = 5,     // the library refused the job or gave no result
};

struct Failure {
    int code;
    std::string message;
    std::string usageOf;  // subcommand whose usage follows the message ("" for none)
};

// Stage clock: one progress line per finished stage on standard error, and a
// table of all stages at the end; quiet suppresses both.
class Stages {
public:
    explicit Stages(bool quiet);
    void begin(const std::string& name);
    // Ends the running stage; triangles and samples are shown when not negative.
    void end(const std::string& detail, long long triangles = -1, long long samples = -1);
    void table() const;
    bool quiet() const { return quiet_; }
    double elapsed() const;

private:
    struct Row {
        std::string name;
        double seconds;
        long long triangles, samples;
    };
    bool quiet_;
    std::chrono::steady_clock::time_point start_, stageStart_;
    std::string current_;
    std::vector<Row> rows_;
};

// Every stage ended so far in this process, as a JSON array of objects
// (name, seconds, triangles and samples where known).
std::string stagesJson();

// Where human-readable results go: standard output, or standard error when
// standard output carries the JSON report (or a mesh, for an output of "-").
void sendHumanTextToStderr(bool yes);
FILE* humanOut();

// Peak resident memory of the process so far, in bytes (0 when unknown).
long long peakMemoryBytes();

// Sends the library's messages to standard error (none with quiet) and draws
// a progress bar there when it is a terminal.
void routeLibraryMessages(bool quiet);
void clearProgressLine();

// While alive, the library's messages are also kept, to name the reason of a
// refusal.
class LibraryOutput {
public:
    LibraryOutput();
    ~LibraryOutput();
    std::string text();  // what the library said so far; ends the collection
    LibraryOutput(const LibraryOutput&) = delete;
    LibraryOutput& operator=(const LibraryOutput&) = delete;

private:
    void finish();
    bool active_ = false;
    std::string text_;
    std::string* previous_ = nullptr;
};

std::string lastLines(const std::string& text, int lines);

// Output files are written under a temporary name in the same folder and
// renamed when complete; the temporary is removed when the process ends early
// (at exit, on SIGINT, SIGTERM, SIGHUP and SIGXFSZ).
void registerTemporary(const std::string& path);
void forgetTemporary(const std::string& path);

}  // namespace torvcli
