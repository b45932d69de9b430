// torv batch: hands the command line over to the Python package's batch
// runner (python3 -m torv batch ...), which spreads jobs over a process pool or
// a Dask cluster. The arguments go over as an argument vector, never through a
// shell; the runner's exit code is the program's.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "commands.h"

extern char** environ;

namespace torvcli {

namespace {

const char kPython[] = "python3";

bool isFile(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The python/ folder of the source tree this program was built in (build/tools/torv/torv
// lies three levels below it), so a build runs batches without installing the package;
// or the folder holding the package whose copy of the program this is.
std::string sourcePackageRoot() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    for (int up = 0; up < 5; ++up) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.erase(slash);
        if (isFile(dir + "/python/torv/batch.py")) return dir + "/python";
        // The program inside an installed package: <site-packages>/torv/bin/torv.
        if (isFile(dir + "/torv/batch.py")) return dir;
    }
    return "";
}

// Runs python3 -c "import torv.batch" and gives its exit status (-1: python3
// could not be started), with the last line it wrote to standard error.
int importCheck(std::string& why) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char a0[] = "python3", a1[] = "-c", a2[] = "import torv.batch";
    char* args[] = {a0, a1, a2, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, kPython, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) err.append(buf, size_t(got));
    close(fds[0]);
    if (spawned != 0) {
        why = strerror(spawned);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    why = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int runBatch(int argc, char** argv) {
    const std::string root = sourcePackageRoot();
    if (!root.empty()) {
        const char* old = getenv("PYTHONPATH");
        const std::string path = old && *old ? root + ":" + old : root;
        setenv("PYTHONPATH", path.c_str(), 1);
    }
    std::string why;
    const int check = importCheck(why);
    if (check == -1) {
        fprintf(stderr,
                "torv: 'torv batch' runs the Python package's batch runner, but %s cannot be started (%s); install "
                "Python 3 with numpy (Debian: python3 python3-numpy)\n",
                kPython, why.c_str());
        return kRefused;
    }
    if (check != 0) {
        fprintf(stderr,
                "torv: 'torv batch' runs the Python package's batch runner, but %s cannot import torv.batch%s%s; "
                "install the package (pip install ./python) or put its folder on PYTHONPATH\n",
                kPython, why.empty() ? "" : ": ", why.c_str());
        return kRefused;
    }
    std::vector<char*> args;
    std::string a0 = kPython, a1 = "-m", a2 = "torv", a3 = "batch";
    args.push_back(&a0[0]);
    args.push_back(&a1[0]);
    args.push_back(&a2[0]);
    args.push_back(&a3[0]);
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    execvp(kPython, args.data());
    fprintf(stderr, "torv: cannot start %s for 'torv batch': %s\n", kPython, strerror(errno));
    return kRefused;
}

}  // namespace torvcli
