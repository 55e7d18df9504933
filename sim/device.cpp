// The seams of the simulated build: the device root, device paths, emulated
// firmware commands and the simulated clock. Nothing here runs a host program
// or touches the host's clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/site_link.h"
#include "platform/device.h"
#include "sim/sim.h"

namespace sim {
namespace {

bool hasDotDot(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

std::string realOrEmpty(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool under(const std::string& path, const std::string& root)
{
    if (root == "/") return true;
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The path under the root as written, or empty for one with "..".
std::string joinedPath(const char* path, const std::string& root)
{
    if (!path || !*path || hasDotDot(path)) return "";
    return path[0] == '/' ? root + path : (root.empty() ? std::string(".") : root) + "/" + path;
}

std::string folderOf(const std::string& full)
{
    const size_t slash = full.rfind('/');
    return slash == 0 ? "/" : full.substr(0, slash);
}

bool folderUnder(const std::string& full, const std::string& realRoot)
{
    const std::string folder = realOrEmpty(folderOf(full));
    return !folder.empty() && under(folder, realRoot);
}

// How the part of a path below the root reads entry by entry (lstat): every
// entry there and none a link, so the path stays under the root as written;
// one missing; or anything else, which realpath then decides. realpath reads
// every entry from "/" down, the root's own ones again for each, and the
// event thread has a file written here for every log line it handles.
enum class Below { Plain, Missing, Unsure };

Below walkBelow(const std::string& root, const std::string& path)
{
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return Below::Unsure;
    for (size_t end = path.find('/', root.size() + 1);; end = path.find('/', end + 1)) {
        struct stat st {};
        if (lstat(path.substr(0, end).c_str(), &st) != 0)
            return errno == ENOENT ? Below::Missing : Below::Unsure;
        if (S_ISLNK(st.st_mode)) return Below::Unsure;
        if (end == std::string::npos) return Below::Plain;
    }
}

}  // namespace

std::string confinedPath(const char* path)
{
    const std::string root = rootDir();
    const std::string full = joinedPath(path, root);
    if (full.empty()) return "";
    const Below below = walkBelow(root, full);
    if (below == Below::Plain) return full;
    if (below == Below::Missing && walkBelow(root, folderOf(full)) == Below::Plain) return full;
    const std::string realRoot = realOrEmpty(root.empty() ? "/" : root);
    if (realRoot.empty()) return "";
    // A symbolic link inside the root must not lead out of it either.
    const std::string existing = realOrEmpty(full);
    if (existing.empty()) return folderUnder(full, realRoot) ? full : "";
    return under(existing, realRoot) ? full : "";
}

std::string confinedTarget(const char* path)
{
    const std::string root = rootDir();
    const std::string full = joinedPath(path, root);
    if (full.empty()) return "";
    if (walkBelow(root, folderOf(full)) == Below::Plain) return full;
    const std::string realRoot = realOrEmpty(root.empty() ? "/" : root);
    return !realRoot.empty() && folderUnder(full, realRoot) ? full : "";
}

bool copyFileOver(const std::string& src, const std::string& dst)
{
    const int in = openNoFollow(src.c_str(), O_RDONLY);
    struct stat st {};
    const bool regular = in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    const bool ok = regular && replaceFile(dst, [in](int out) {
                        char buf[65536];
                        for (;;) {
                            const ssize_t n = read(in, buf, sizeof buf);
                            if (n < 0 && errno == EINTR) continue;
                            if (n <= 0) return n == 0;
                            if (!writeAllTo(out, std::string_view(buf, size_t(n)))) return false;
                        }
                    });
    if (in >= 0) close(in);
    return ok;
}

}  // namespace sim

using namespace sim;

namespace {

void makeDirs(const std::string& root)
{
    static const char* const dirs[] = {"tmp", "var", "var/log", "var/config", "mnt", "etc", "sim"};
    mkdir(root.empty() ? "/" : root.c_str(), 0755);
    for (const char* d : dirs)
        mkdir((root + "/" + d).c_str(), 0755);
}

const char* programName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string argvJson(const char* const argv[])
{
    std::string out = "[";
    for (int i = 0; argv[i]; ++i) {
        if (i) out += ',';
        out += '"';
        out += jsonEscape(argv[i]);
        out += '"';
    }
    return out + "]";
}

int journaled(const char* const argv[], bool background, int status, const char* note = nullptr)
{
    if (!journaling()) return status;
    std::string line = "{\"call\":\"" + jsonEscape(programName(argv[0])) + "\",\"argv\":" + argvJson(argv);
    if (background) line += ",\"background\":true";
    if (note) line += ",\"note\":\"" + jsonEscape(note) + "\"";
    line += ",\"result\":" + std::to_string(status) + "}\n";
    journalLine(line);
    return status;
}

// A restart of the switch: the host and the agent process keep running.
void simulateRestart()
{
    updateModel([](State& s) {
        restartDevice(s);
        appendSystemLog(s, wallNow(s), 5, "%SYS-5-RESTART",
                        "System restarted (boot " + std::to_string(s.bootCount) + ")");
    });
}

// Replaces the file's contents with text. Written over in place and then
// cut to length: truncating to nothing and writing again makes ext4 flush the
// file at every close (its guard against lost replace-via-truncate writes),
// which for one handled log line after another cost half a millisecond each.
bool overwriteFile(const std::string& path, std::string_view text)
{
    const int fd = openNoFollow(path.c_str(), O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    bool ok = pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()) &&
              ftruncate(fd, off_t(text.size())) == 0;
    ok = close(fd) == 0 && ok;
    return ok;
}

// handler -o LINE keeps the last handled log line exactly, without a newline,
// so that the next start reads back the same text.
int handlerCommand(const char* const argv[], bool background)
{
    const char* option = argv[1];
    if (option && std::strcmp(option, "-o") == 0 && argv[2] && !argv[3]) {
        const std::string path = confinedTarget("/tmp/last_log");
        const bool ok = !path.empty() && overwriteFile(path, argv[2]);
        return journaled(argv, background, ok ? 0 : 1);
    }
    if (option && argv[2] && !argv[3] && std::strcmp(option, "-f") == 0 &&
        std::strcmp(argv[2], "reboot") == 0) {
        simulateRestart();
        return journaled(argv, background, 0);
    }
    if (option && argv[2] && !argv[3] && std::strcmp(option, "-r") == 0 &&
        std::strcmp(argv[2], "application") == 0)
        return journaled(argv, background, 0);
    return journaled(argv, background, 1, "unknown handler option");
}

int copyCommand(const char* const argv[], bool background)
{
    if (!argv[1] || !argv[2] || argv[3]) return journaled(argv, background, 1, "usage: cp SOURCE TARGET");
    std::string from = confinedPath(argv[1]), to = confinedTarget(argv[2]);
    if (from.empty() || to.empty()) return journaled(argv, background, 1, "path outside the device root");
    struct stat st {};
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return journaled(argv, background, 1, "no such file");
    return journaled(argv, background, copyFileOver(from, to) ? 0 : 1);
}

int removeCommand(const char* const argv[], bool background)
{
    int first = argv[1] && std::strcmp(argv[1], "-f") == 0 ? 2 : 1;
    bool force = first == 2;
    if (!argv[first]) return journaled(argv, background, 1, "usage: rm [-f] FILE...");
    int status = 0;
    for (int i = first; argv[i]; ++i) {
        std::string path = confinedPath(argv[i]);
        if (path.empty()) return journaled(argv, background, 1, "path outside the device root");
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (!force) status = 1;
            continue;
        }
        if (S_ISDIR(st.st_mode) || unlink(path.c_str()) != 0) status = 1;
    }
    return journaled(argv, background, status);
}

}  // namespace

namespace {

// TARQ_ROOT, or the working directory, without trailing slashes.
std::string chosenRoot()
{
    const char* env = std::getenv("TARQ_ROOT");
    char cwd[PATH_MAX];
    std::string root = env && *env ? env : (getcwd(cwd, sizeof cwd) ? cwd : ".");
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// What is wrong with dir as a folder the simulator writes into, or "".
std::string folderProblem(const std::string& dir, const char* what)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return std::string(what) + " " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return std::string(what) + " " + dir + " is not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return std::string(what) + " " + dir + " cannot be written: " + std::strerror(errno);
    return "";
}

}  // namespace

// Without this check an agent on a missing or read-only root would connect
// and answer every set request with success while nothing is saved.
std::string checkDeviceRoot()
{
    const std::string root = chosenRoot();
    const char* what = std::getenv("TARQ_ROOT") && *std::getenv("TARQ_ROOT")
                           ? "the device root (TARQ_ROOT)"
                           : "the device root (working directory)";
    std::string problem = folderProblem(root, what);
    if (!problem.empty()) return problem;
    const std::string simFolder = (root == "/" ? "" : root) + "/sim";
    struct stat st {};
    if (lstat(simFolder.c_str(), &st) == 0) return folderProblem(simFolder, "the simulator's folder");
    return "";
}

void deviceInit()
{
    const std::string root = chosenRoot();
    makeDirs(root == "/" ? "" : root);
    if (chdir(root.c_str()) != 0) logLine(LogLevel::Error, "deviceInit: cannot enter %s", root.c_str());
    rebind(root);
    readModel([](const State& s) { syncResolvConf(s); });
    // The simulated site decides whether the cloud can be reached.
    setSiteGate([] {
        std::string reason;
        readModel([&reason](const State& s) { reason = siteCutOffReason(s); });
        return reason;
    });
}

std::string devicePath(const char* path)
{
    if (!path) return "";
    return path[0] == '/' ? rootDir() + path : std::string(path);
}

namespace {

int carryOut(const char* const argv[], bool background)
{
    const char* program = programName(argv[0]);
    if (int fault = commandFault(program)) return journaled(argv, background, fault, "fault");
    if (std::strcmp(program, "handler") == 0) return handlerCommand(argv, background);
    if (std::strcmp(program, "cp") == 0) return copyCommand(argv, background);
    if (std::strcmp(program, "rm") == 0) return removeCommand(argv, background);
    if (std::strcmp(program, "reboot") == 0 && !argv[1]) {
        simulateRestart();
        return journaled(argv, background, 0);
    }
    return journaled(argv, background, -1, "not a firmware command");
}

}  // namespace

// A background command is done at once too; like a started job it reports 0.
int runFirmwareCommand(const char* const argv[], bool background)
{
    if (!argv || !argv[0]) return -1;
    int status = carryOut(argv, background);
    return background && status != -1 ? 0 : status;
}

namespace {

// A test's shorter period from the environment, or the switch's own.
unsigned secondsFromEnvironment(const char* name, unsigned longest)
{
    const char* env = std::getenv(name);
    char* end = nullptr;
    long value = env ? std::strtol(env, &end, 10) : 0;
    return env && *env && *end == '\0' && value >= 1 && value <= long(longest) ? unsigned(value) : longest;
}

}  // namespace

unsigned forwardingCheckPeriod()
{
    return secondsFromEnvironment("TARQ_SIM_LEASE_CHECK_SECONDS", kForwardingCheckSeconds);
}

unsigned serverFallbackWindow()
{
    return secondsFromEnvironment("TARQ_SIM_FALLBACK_SECONDS", kServerFallbackSeconds);
}

// Moves the simulated switch's clock only; uptime and everything that runs on
// the base clock are unaffected, as on a switch whose clock is set.
int setSystemClock(time_t when)
{
    SimCall c("setSystemClock");
    c.arg("when", int64_t(when));
    if (c.fault()) return c.finish(c.fault());
    State& s = c.mut();
    s.clockOffset = int64_t(when) - baseNow(s);
    return c.finish(0);
}

time_t deviceClock()
{
    int64_t now = 0;
    readModel([&now](const State& s) { now = wallNow(s); });
    return time_t(now);
}

unsigned changeConfirmSeconds()
{
    return secondsFromEnvironment("TARQ_SIM_CONFIRM_SECONDS", kChangeConfirmSeconds);
}

unsigned changeRollbackSeconds()
{
    return secondsFromEnvironment("TARQ_SIM_ROLLBACK_SECONDS", kChangeRollbackSeconds);
}

void writeSystemLog(int severity, const char* tag, const char* message)
{
    readModel([&](const State& s) { appendSystemLog(s, wallNow(s), severity, tag, message); });
}
