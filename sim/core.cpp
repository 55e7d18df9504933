// The simulator's runtime: the model lock, the device root, the state file and
// its re-reading, faults.json, the call journal and the system log.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "linux/mutex.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/site_link.h"
#include "sim/sim.h"

namespace sim {
namespace {

// Identity of a file as stat() sees it: a replaced or edited file differs.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    off_t size = -1;
    bool operator==(const FileId&) const = default;
};

FileId fileId(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FileId{};
    return FileId{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  st.st_size};
}

int64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Everything below is guarded by mu (recursive, from linux/mutex): the model,
// the file identities, the fault table and the journal descriptor.
struct Runtime {
    Mutex mu;
    std::string root;
    bool loaded = false;
    State state;
    FileId stateId, faultsId, journalId;
    std::map<std::string, int> faults;
    int64_t lastCheckMs = -1000;
    int64_t recheckMs = 0;
    int64_t lastJournalCheckMs = 0;
    int journalFd = -1;
    bool journalOn = true;
    bool inMemory = false;  // keepInMemory: no state file written or re-read
    // Links are a function of the model and the base clock's second, so they
    // are settled once per second and per change of the model, not at every
    // call: generation counts the changes (each save, load and undo).
    uint64_t generation = 0;
    uint64_t siteCheckedGeneration = ~uint64_t(0);  // the generation whose site was last checked
    uint64_t settledGeneration = UINT64_MAX;
    int64_t settledAt = INT64_MIN;
    Runtime() { initMutex(&mu); }
};

Runtime& rt()
{
    static Runtime runtime;
    return runtime;
}

std::string simDir()
{
    return rt().root + "/sim";
}
std::string statePath()
{
    return simDir() + "/state.json";
}
std::string faultsPath()
{
    return simDir() + "/faults.json";
}
std::string journalPath()
{
    return simDir() + "/calls.jsonl";
}

enum class FileRead { Ok, Missing, Refused };

// Reads a scripted file whole. Opened without blocking and only when it is a
// regular file: a FIFO (or a device) put there would otherwise hold start-up
// in open() or read() for ever. A file far larger than any switch state (a
// stray image, a sparse file) is refused before it is read: reading it whole
// would take the host's memory, then the agent.
constexpr size_t kScriptedFileMax = size_t(16) << 20;

FileRead readFile(const std::string& path, std::string* text)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::Missing;
        logLine(LogLevel::Warn, "sim: %s cannot be read (%s); ignored", path.c_str(), std::strerror(errno));
        return FileRead::Refused;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        logLine(LogLevel::Warn, "sim: %s is not a regular file; ignored", path.c_str());
        return FileRead::Refused;
    }
    // Straight into the string, sized by the file: a 64 KiB buffer on the
    // stack left a page that far down resident in the main stack after the
    // start-up's state load (and in any thread that reloads an edited state).
    constexpr size_t kReadStep = 4096;  // past the size fstat gave: a file that grew meanwhile
    const size_t expected = st.st_size > 0 ? size_t(st.st_size) : 0;
    text->clear();
    bool tooLarge = expected > kScriptedFileMax;
    ssize_t n = -1;
    if (!tooLarge) {
        text->reserve(expected + kReadStep);
        size_t room = expected > 0 ? expected : kReadStep;
        do {
            const size_t used = text->size();
            text->resize(used + room);
            n = read(fd, text->data() + used, room);
            text->resize(used + (n > 0 ? size_t(n) : 0));
            room = kReadStep;
            tooLarge = text->size() > kScriptedFileMax;
        } while (!tooLarge && (n > 0 || (n < 0 && errno == EINTR)));
    }
    close(fd);
    if (tooLarge) {
        text->clear();
        logLine(LogLevel::Warn, "sim: %s is larger than %zu MiB; ignored", path.c_str(),
                kScriptedFileMax >> 20);
        return FileRead::Refused;
    }
    return n == 0 ? FileRead::Ok : FileRead::Refused;
}

void chooseRoot()
{
    if (!rt().root.empty()) return;
    const char* env = std::getenv("TARQ_ROOT");
    std::string root;
    if (env && *env) {
        root = env;
    } else {
        char cwd[PATH_MAX];
        root = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/") root.clear();  // devicePath("/x") must stay "/x"
    rt().root = root;
}

const char kTempMark[] = "state.json.tmp.";

// Writes the model through a temporary file and rename(), so that a reader
// never sees half a state. False, after a diagnostic line, when the state
// could not be saved (root full or read-only): on a switch that is a failed
// flash write, and the caller decides what fails with it.
bool saveState()
{
    Runtime& r = rt();
    ++r.generation;
    if (r.inMemory) return true;
    mkdir(simDir().c_str(), 0755);
    std::string text = stateToJson(r.state);
    std::string tmp = simDir() + "/" + kTempMark + std::to_string(getpid());
    int fd = createFresh(tmp);
    bool ok = fd >= 0 && writeAllTo(fd, text);
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(tmp.c_str(), statePath().c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (fd >= 0) unlink(tmp.c_str());
        logLine(LogLevel::Warn, "sim: %s cannot be saved (%s); the change is undone", statePath().c_str(),
                std::strerror(error ? error : EIO));
        return false;
    }
    r.stateId = fileId(statePath());
    return true;
}

// Temporary state files of a process that was killed while saving: nobody
// will rename them any more. Those of a running process are left alone.
void removeStaleTempFiles()
{
    DIR* dir = opendir(simDir().c_str());
    if (!dir) return;
    const size_t markLength = sizeof kTempMark - 1;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, kTempMark, markLength) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(name + markLength, &end, 10);
        if (end == name + markLength || *end != '\0') continue;
        // Our own pid can only be a killed predecessor's: we save nothing yet.
        bool alive = pid > 0 && pid != long(getpid()) && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
        if (!alive) unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

// A new state gets no secrets here: the key and the accounts' first passwords
// are made by the first call that needs them (fillSecrets through
// SimCall::needSecrets, snapshot, updateModel), so that an agent that never
// touches a password never runs the cipher code. A scripted new administrator
// password is the exception: it is encrypted at once, before any save could
// drop it.
void encryptScriptedPassword()
{
    State& s = rt().state;
    if (!s.pendingPassword.empty() && fillSecrets(s)) saveState();
}

// Writes a refused state text to sim/state.json.refused-<UTC time>[.N], a
// name that sorts by time; returns its path, or "" when it cannot be written.
std::string keepRefusedState(const std::string& text)
{
    const time_t now = time(nullptr);
    tm parts{};
    char stamp[32] = "unknown-time";
    if (gmtime_r(&now, &parts)) strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    const std::string base = statePath() + ".refused-" + stamp;
    for (int n = 0; n < 100; ++n) {
        const std::string path = n == 0 ? base : base + "." + std::to_string(n);
        const int fd = openNoFollow(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return "";
        }
        const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (close(fd) != 0 || !ok) {
            unlink(path.c_str());
            return "";
        }
        return path;
    }
    return "";
}

void loadState()
{
    Runtime& r = rt();
    ++r.generation;
    std::string text, error;
    r.stateId = fileId(statePath());
    FileRead read = readFile(statePath(), &text);
    if (read == FileRead::Missing) {
        r.state = defaultState();
        saveState();
        return;
    }
    State s = defaultState();
    if (read == FileRead::Refused) {
        if (!r.loaded) r.state = s;
        return;
    }
    if (!stateFromJson(text, &s, &error)) {
        // The next change rewrites state.json from the model: a hand edit
        // with one typo in it would be lost, so it is kept beside it first.
        const std::string kept = keepRefusedState(text);
        if (kept.empty())
            logLine(LogLevel::Warn,
                    "sim: %s ignored: %s; it could not be kept and the next change replaces it",
                    statePath().c_str(), error.c_str());
        else
            logLine(LogLevel::Warn, "sim: %s ignored: %s; kept as %s", statePath().c_str(), error.c_str(),
                    kept.c_str());
        if (!r.loaded) r.state = s;
        return;
    }
    r.state = std::move(s);
    encryptScriptedPassword();
}

void loadFaults()
{
    Runtime& r = rt();
    r.faultsId = fileId(faultsPath());
    r.faults.clear();
    std::string text;
    if (readFile(faultsPath(), &text) != FileRead::Ok) return;
    cJSON* root = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(root)) {
        logLine(LogLevel::Warn, "sim: %s is not a JSON object; no faults apply", faultsPath().c_str());
    } else {
        for (cJSON* item = root->child; item; item = item->next) {
            if (cJSON_IsNumber(item) && item->string && item->valueint != 0)
                r.faults[item->string] = item->valueint;
        }
    }
    cJSON_Delete(root);
}

void openJournal()
{
    Runtime& r = rt();
    if (r.journalFd >= 0) close(r.journalFd);
    r.journalFd = -1;
    const char* env = std::getenv("TARQ_SIM_JOURNAL");
    r.journalOn = !(env && std::strcmp(env, "0") == 0);
    if (!r.journalOn) return;
    // Non-blocking, so that a FIFO put there cannot hold start-up.
    r.journalFd = openNoFollow(journalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK);
    r.journalId = fileId(journalPath());
}

void ensureLoaded()
{
    Runtime& r = rt();
    if (r.loaded) return;
    chooseRoot();
    mkdir((r.root + "/sim").c_str(), 0755);
    removeStaleTempFiles();
    loadState();
    loadFaults();
    openJournal();
    const char* recheck = std::getenv("TARQ_SIM_RECHECK_MS");
    r.recheckMs = recheck ? std::atoll(recheck) : r.journalOn ? 0 : 100;
    r.loaded = true;
    r.lastCheckMs = monotonicMs();
}

// Picks up files another process (or a test) replaced: two stat() calls per
// platform call make a scripted change visible to the very next call. With
// the journal off (benchmarks, fleets) the check runs at most every 100 ms;
// TARQ_SIM_RECHECK_MS sets the spacing either way. A replaced journal is
// noticed within 100 ms.
void refresh()
{
    Runtime& r = rt();
    if (r.inMemory) return;
    int64_t nowMs = monotonicMs();
    if (nowMs - r.lastCheckMs < r.recheckMs) return;
    if (!(fileId(statePath()) == r.stateId)) loadState();
    if (!(fileId(faultsPath()) == r.faultsId)) loadFaults();
    if (r.journalOn && nowMs - r.lastJournalCheckMs >= 100) {
        r.lastJournalCheckMs = nowMs;
        FileId now = fileId(journalPath());
        if (now.dev != r.journalId.dev || now.ino != r.journalId.ino) openJournal();
    }
    r.lastCheckMs = nowMs;
}

void prepare()
{
    ensureLoaded();
    refresh();
    Runtime& r = rt();
    const int64_t now = baseNow(r.state);
    if (now == r.settledAt && r.generation == r.settledGeneration) return;
    if (settleLinks(r.state, now)) saveState();
    r.settledAt = now;
    r.settledGeneration = r.generation;
}

// Benchmarks, fleets and fuzzers run with the journal off; they should not
// pay for lines nobody writes.
bool journalOpen()
{
    return rt().journalOn && rt().journalFd >= 0;
}

void writeJournal(const std::string& line)
{
    Runtime& r = rt();
    if (!journalOpen()) return;
    ssize_t ignored = write(r.journalFd, line.data(), line.size());
    (void)ignored;
}

}  // namespace

// ---- Text helpers ----------------------------------------------------------------
std::string jsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);  // UTF-8 passes through; invalid bytes are the caller's text
                }
        }
    }
    return out;
}

// ---- Clock -----------------------------------------------------------------------
int64_t baseNow(const State& s)
{
    return s.clockPinned ? s.clockPinned : int64_t(time(nullptr));
}
int64_t wallNow(const State& s)
{
    return baseNow(s) + s.clockOffset;
}

// ---- SimCall -----------------------------------------------------------------------
SimCall::SimCall(const char* name, bool statusCall) : status_(statusCall)
{
    lockMutex(&rt().mu);
    prepare();
    journal_ = journalOpen();
    if (journal_) line_ = "{\"call\":\"" + jsonEscape(name) + "\"";
    if (statusCall && !rt().faults.empty()) {
        const auto& faults = rt().faults;
        auto it = faults.find(name);
        if (it != faults.end()) fault_ = it->second;
        lost_ = faults.count(std::string("lost:") + name) != 0;
        it = faults.find(std::string("size:") + name);
        if (it != faults.end() && it->second > 0) extraBytes_ = size_t(it->second);
    }
}

// A change that cannot be saved would be lost at the next start although the
// call reported success: the call fails as on a failed flash write, and the
// model goes back to what was saved.
int SimCall::persist(int result)
{
    if (!changed_) return result;
    changed_ = false;
    if (lost_ && before_) {  // a planted lost setting: reported done, not kept
        rt().state = std::move(*before_);
        ++rt().generation;
        before_.reset();
        return result;
    }
    if (saveState() || !before_) {
        before_.reset();
        return result;
    }
    rt().state = std::move(*before_);
    ++rt().generation;
    before_.reset();
    return result == 0 ? E_FILE : result;
}

SimCall::~SimCall()
{
    persist(0);
    // A configuration (or a scripted site) that cuts the switch off drops
    // its open cloud connections as a cut link would.
    // Checked once per change of the model.
    Runtime& r = rt();
    if (r.generation != r.siteCheckedGeneration) {
        r.siteCheckedGeneration = r.generation;
        if (!siteCutOffReason(r.state).empty()) dropSiteConnections();
    }
    if (journal_) {
        if (status_ && hasResult_) line_ += ",\"result\":" + std::to_string(result_);
        line_ += "}\n";
        writeJournal(line_);
    }
    unlockMutex(&rt().mu);
}

const State& SimCall::st() const
{
    return rt().state;
}

void SimCall::needSecrets()
{
    if (fillSecrets(rt().state)) changed_ = true;
}

State& SimCall::mut()
{
    if (!before_) before_ = std::make_unique<State>(rt().state);
    changed_ = true;
    return rt().state;
}

SimCall& SimCall::arg(const char* key, int64_t value)
{
    if (!journal_) return *this;
    line_ += ",\"" + jsonEscape(key) + "\":" + std::to_string(value);
    return *this;
}

SimCall& SimCall::arg(const char* key, const char* text)
{
    if (!journal_) return *this;
    line_ += ",\"" + jsonEscape(key) + "\":";
    line_ += text ? "\"" + jsonEscape(text) + "\"" : std::string("null");
    return *this;
}

SimCall& SimCall::argSecret(const char* key)
{
    return arg(key, "***");
}

SimCall& SimCall::argRaw(const char* key, const std::string& json)
{
    if (!journal_) return *this;
    line_ += ",\"" + jsonEscape(key) + "\":" + json;
    return *this;
}

int SimCall::finish(int result)
{
    result = persist(result);
    hasResult_ = true;
    result_ = result;
    return result;
}

void SimCall::filled(void* record, size_t size) const
{
    if (extraBytes_ && record) std::memset(static_cast<unsigned char*>(record) + size, 0xA5, extraBytes_);
}

void SimCall::value(int64_t value)
{
    arg("value", value);
}

// ---- Access without journaling ---------------------------------------------------------
State snapshot()
{
    MutexGuard guard(&rt().mu);
    prepare();
    if (fillSecrets(rt().state)) saveState();
    return rt().state;
}

void readModel(const std::function<void(const State&)>& body)
{
    MutexGuard guard(&rt().mu);
    prepare();
    body(rt().state);
}

void updateModel(const std::function<void(State&)>& body)
{
    MutexGuard guard(&rt().mu);
    prepare();
    fillSecrets(rt().state);
    body(rt().state);
    saveState();
}

void keepInMemory()
{
    MutexGuard guard(&rt().mu);
    prepare();
    rt().inMemory = true;
}

void resetModel(const State& state)
{
    MutexGuard guard(&rt().mu);
    ensureLoaded();
    rt().state = state;
    ++rt().generation;
}

void rebind(const std::string& root)
{
    MutexGuard guard(&rt().mu);
    Runtime& r = rt();
    if (r.journalFd >= 0) close(r.journalFd);
    r.journalFd = -1;
    r.loaded = false;
    r.root = root;
    if (!root.empty()) {
        while (r.root.size() > 1 && r.root.back() == '/')
            r.root.pop_back();
        if (r.root == "/") r.root.clear();
    } else {
        chooseRoot();
    }
    r.faults.clear();
    r.stateId = r.faultsId = r.journalId = FileId{};
    ++r.generation;
    ensureLoaded();
}

std::string rootDir()
{
    MutexGuard guard(&rt().mu);
    chooseRoot();
    return rt().root;
}

// A firmware command is a journaled call of its own; the seams use this.
int commandFault(const char* program)
{
    MutexGuard guard(&rt().mu);
    prepare();
    auto it = rt().faults.find(program);
    return it == rt().faults.end() ? 0 : it->second;
}

bool journaling()
{
    MutexGuard guard(&rt().mu);
    prepare();
    return journalOpen();
}

void journalLine(const std::string& line)
{
    MutexGuard guard(&rt().mu);
    prepare();
    writeJournal(line);
}

// ---- System log ----------------------------------------------------------------------
namespace {
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Day of the month of the last Sunday of month mon (0-based) in year.
int lastSunday(int year, int mon)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon + 1;
    t.tm_mday = 0;  // the last day of mon
    time_t when = timegm(&t);
    gmtime_r(&when, &t);
    return t.tm_mday - t.tm_wday;
}

struct tm localParts(const State& s, int64_t wall)
{
    int64_t local = wall + int64_t(s.tzOffset) * 60;
    time_t t = time_t(local);
    struct tm parts {};
    gmtime_r(&t, &parts);
    if (s.dlsEnabled && inDaylightSaving(parts)) {
        t += time_t(s.dlsShift) * 60;
        gmtime_r(&t, &parts);
    }
    return parts;
}
}  // namespace

// Daylight saving runs from the last Sunday of March, 02:00, to the last Sunday
// of October, 03:00, local standard time.
bool inDaylightSaving(const struct tm& local)
{
    int mon = local.tm_mon, year = local.tm_year + 1900;
    if (mon < 2 || mon > 9) return false;
    if (mon > 2 && mon < 9) return true;
    int day = lastSunday(year, mon);
    if (mon == 2) return local.tm_mday > day || (local.tm_mday == day && local.tm_hour >= 2);
    return local.tm_mday < day || (local.tm_mday == day && local.tm_hour < 3);
}

std::string localTimeText(const State& s)
{
    struct tm p = localParts(s, wallNow(s));
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1,
                  p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
    return text;
}

namespace {

// The log's size limit: TARQ_SIM_LOG_BYTES, else 1 MiB.
uint64_t systemLogLimit()
{
    const char* env = std::getenv("TARQ_SIM_LOG_BYTES");
    const unsigned long long bytes = env && *env ? std::strtoull(env, nullptr, 10) : 0;
    return bytes > 0 ? bytes : 1u << 20;
}

// Drops the oldest lines, keeping the newest half of the limit in whole lines,
// as a switch's log does: the newest lines stay, in place at the end of a
// now smaller file, so a reader that remembers its last line finds it again
// by searching backwards from the end. The kept lines go to a new file that
// is renamed over the log, so a reader never sees a half-written one.
void rotateSystemLog(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t keep = size_t(systemLogLimit() / 2);
    if (all.size() <= keep) return;
    size_t from = all.find('\n', all.size() - keep);
    from = from == std::string::npos ? all.size() : from + 1;
    replaceFile(path, std::string_view(all).substr(from));
}

}  // namespace

void appendSystemLog(const State& s, int64_t wallTime, int severity, const char* tag,
                     const std::string& message)
{
    struct tm p = localParts(s, wallTime);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%s %02d %04d %02d:%02d:%02d", kMonths[p.tm_mon % 12], p.tm_mday,
                  p.tm_year + 1900, p.tm_hour, p.tm_min, p.tm_sec);
    std::string line = std::to_string(severity) + ";" + stamp + ";" + tag + ":" + message + "\n";
    std::string dir = rootDir() + "/var/log";
    mkdir((rootDir() + "/var").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string path = confinedTarget("/var/log/ram.log");
    if (path.empty()) return;
    // Rotation reads the log and renames a shorter copy over it: a line that
    // another writer (a script) appended in between would go with the old
    // file. The lock file, which is never renamed, keeps such writers out for
    // that time; scripts that append take it too (docs/simulator.md).
    const int lockFd = openNoFollow((path + ".lock").c_str(), O_RDONLY | O_CREAT);
    if (lockFd >= 0) {
        while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    int fd = openNoFollow(path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        struct stat st {};
        const bool full = fstat(fd, &st) == 0 && uint64_t(st.st_size) > systemLogLimit();
        close(fd);
        if (full) rotateSystemLog(path);
    }
    if (lockFd >= 0) close(lockFd);  // and with it the lock
}

}  // namespace sim
