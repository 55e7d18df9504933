#include "app/agent_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstring>
#include <ctime>
#include <optional>

#include "app/connection_log.h"
#include "linux/mutex.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/sem.h"
#include "linux/ssl.h"
#include "linux/thread.h"
#include "platform/device.h"

namespace {

constexpr const char* STATE_PATH = "/tmp/state.tarq";
// Indexed by ReconnectCause, so the order must follow that enum.
constexpr std::array<const char*, RECONNECT_CAUSES> CAUSE_NAMES = {"closed by the service",
                                                                   "closed by the agent", "server change"};
// noteThreadRun compares against these two names exactly; a thread that reports under another text
// changes neither entry.
constexpr std::string_view STATUS_THREAD_NAME = "Status updates";
constexpr std::string_view EVENT_THREAD_NAME = "Event notifications";

// Appends to a buffer of fixed size, cutting what does not fit: the state
// writer formats without allocating.
class TextOut {
   public:
    TextOut(char* out, size_t size) : out_(out), size_(size) {}
    TextOut& operator<<(std::string_view text)
    {
        const size_t n = std::min(text.size(), size_ - used_);
        std::memcpy(out_ + used_, text.data(), n);
        used_ += n;
        return *this;
    }
    TextOut& operator<<(const char* text) { return *this << std::string_view(text); }
    template <std::integral Number>
    TextOut& operator<<(Number value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return *this << std::string_view(digits, size_t(end - digits));
    }
    TextOut& stamp(int64_t seconds)
    {
        char text[kTimeStampSize];
        formatTimeStampAt(seconds, text);
        return *this << text;
    }
    size_t size() const { return used_; }

   private:
    char* out_;
    size_t size_;
    size_t used_ = 0;
};

std::string_view clipped(const std::string& text)
{
    return std::string_view(text).substr(0, kStateFieldMax);
}

constexpr const char* CHANGE_NAMES[] = {"none", "pending since", "confirmed", "rolled back"};

const char* runText(ThreadRun run)
{
    switch (run) {
        case ThreadRun::NotStarted:
            return "not started";
        case ThreadRun::Running:
            return "running";
        case ThreadRun::Stopped:
            return "stopped (a platform call fails; retrying)";
    }
    return "";
}

// The value of the "name: value" line, or none.
std::string_view fieldOf(std::string_view text, std::string_view name)
{
    // The name must be followed directly by a colon, and the value starts after the colon and one
    // more character. In "pid: 412" the colon is at 3 and the value starts at 5. A bare "pid:" is
    // skipped as too short, which keeps the substr below in range. The result points into text and
    // lives no longer than it.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line[name.size()] == ':')
            return line.substr(name.size() + 2);
        at = end + 1;
    }
    return {};
}

}  // namespace

size_t formatAgentState(const AgentState& s, char (&text)[kStateTextSize])
{
    uint64_t reconnects = 0;
    for (const uint64_t n : s.reconnects)
        reconnects += n;
    TextOut out(text, sizeof text);
    out << "connected: " << (s.connected ? "yes" : "no") << "\n";
    out << "since: ";
    out.stamp(s.since) << "\n";
    out << "server: " << (s.server.empty() ? std::string_view("none yet") : clipped(s.server)) << "\n";
    out << "last failure: ";
    if (s.lastFailureAt)
        out.stamp(s.lastFailureAt) << " " << clipped(s.lastFailure);
    else
        out << "none";
    out << "\n";
    out << "reconnects: " << reconnects << " (";
    for (size_t i = 0; i < RECONNECT_CAUSES; ++i)
        out << (i ? ", " : "") << CAUSE_NAMES[i] << " " << s.reconnects[i];
    out << ")\n";
    out << "requests answered: " << s.requestsAnswered << "\n"
        << "notifications sent: " << s.notificationsSent << "\n"
        << "status updates: " << runText(s.statusThread) << "\n"
        << "event notifications: " << runText(s.eventThread) << "\n"
        << "configuration change: " << CHANGE_NAMES[static_cast<size_t>(s.change)];
    if (s.change != ChangeState::None) {
        out << " ";
        out.stamp(s.changeAt) << " " << clipped(s.changeDetail);
    }
    out << "\n"
        << "pid: " << s.pid << "\n"
        << "process start: " << s.processStart << "\n"
        << "version: " << clipped(s.version) << "\n";
    return out.size();
}

std::string formatAgentState(const AgentState& s)
{
    char text[kStateTextSize];
    return std::string(text, formatAgentState(s, text));
}

bool applyConnectionEvent(AgentState* s, const WbsLogEvent& event, int64_t now)
{
    switch (event.kind) {
        case WbsLogKind::Connecting:
            if (s->server == escapeLogText(event.url)) return false;
            s->server = escapeLogText(event.url);
            return true;
        case WbsLogKind::Connected:
            s->connected = true;
            s->since = now;
            s->server = escapeLogText(event.url);
            s->serverChanging = false;
            return true;
        case WbsLogKind::Failed:
            s->lastFailureAt = now;
            s->lastFailure = escapeLogText(connectionFailureText(event));
            return true;
        case WbsLogKind::Closed:
            if (!s->serverChanging)
                ++s->reconnects[size_t(event.byService ? ReconnectCause::ClosedByService
                                                       : ReconnectCause::ClosedByAgent)];
            if (*event.reason) {
                s->lastFailureAt = now;
                s->lastFailure = escapeLogText(connectionFailureText(event));
            }
            s->connected = false;
            s->since = now;
            return true;
        case WbsLogKind::ServerChange:
            ++s->reconnects[size_t(ReconnectCause::ServerChange)];
            // The old connection's close that follows is this change's.
            s->serverChanging = s->connected;
            s->server = escapeLogText(event.url);
            return true;
        case WbsLogKind::Stored:
            return false;
    }
    return false;
}

namespace {

StatusAnswer noAgent(std::string_view why)
{
    return {STATUS_NO_AGENT, "tarq-agent is not running (" + std::string(why) + ")\n"};
}

// A number of decimal digits only, that fits the type: "4294967297" is no
// pid, "+1", " 1" and "1x" are none either.
template <typename Number>
std::optional<Number> strictNumber(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A planted value, shown short and harmless.
std::string quoted(std::string_view text)
{
    // Appended, not joined with operator+: GCC 12 at -O3 warns (-Wrestrict)
    // of its own inlined string concatenation.
    std::string out("\"");
    out.append(escapeLogText(text.substr(0, 40)));
    out.append(text.size() > 40 ? "...\"" : "\"");
    return out;
}

}  // namespace

StateFileRead readStateFile(const std::string& path)
{
    StateFileRead file;
    // No blocking open on a FIFO, no following a link.
    const int fd = openNoFollow(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            file.problem = "no state file";
        else if (errno == ELOOP)
            file.problem = "the state file is a symbolic link";
        else
            file.problem = std::string("the state file cannot be read: ") + std::strerror(errno);
        return file;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        file.problem = "the state file is not a regular file";
    } else if (size_t(info.st_size) > kStateFileMax) {
        file.problem =
            "the state file holds " + std::to_string(info.st_size) + " bytes, more than the agent writes";
    } else {
        // Never more than a state file's size, whatever the file grows to.
        char text[kStateFileMax + 1];
        size_t used = 0;
        ssize_t n;
        while (used < sizeof text && (n = read(fd, text + used, sizeof text - used)) > 0)
            used += size_t(n);
        if (used > kStateFileMax)
            file.problem = "the state file holds more than the agent writes";
        else
            file.text.assign(text, used);
        file.owner = long(info.st_uid);
    }
    close(fd);
    return file;
}

StatusAnswer statusAnswer(const StateFileRead& file, ProcessFacts (*lookUp)(int pid))
{
    if (!file.problem.empty()) return noAgent(file.problem);
    const std::string_view text = file.text;
    const std::string_view pidText = fieldOf(text, "pid");
    const std::string_view startText = fieldOf(text, "process start");
    if (pidText.empty()) return noAgent("the state file names no pid");
    const auto pid = strictNumber<int>(pidText);
    if (!pid || *pid <= 0)
        return noAgent("the state file's pid " + quoted(pidText) + " is no process number");
    const auto start = strictNumber<uint64_t>(startText);
    if (!start || *start == 0) return noAgent("the state file names no process start");
    const ProcessFacts process = lookUp(*pid);
    const std::string who = "pid " + std::to_string(*pid) + ", which wrote the state file,";
    if (!process.exists || process.start != *start) return noAgent(who + " has ended");
    if (process.owner != file.owner)
        return noAgent("the state file belongs to user " + std::to_string(file.owner) + ", pid " +
                       std::to_string(*pid) + " to user " + std::to_string(process.owner));
    return {fieldOf(text, "connected") == "yes" ? STATUS_CONNECTED : STATUS_NOT_CONNECTED, std::string(text)};
}

// ---- The running agent ---------------------------------------------------------

namespace {

struct LiveState {
    Mutex lock;  // guards state
    AgentState state;
    Semaphore changed;  // posted once per run of changes (pending)
    std::atomic<bool> pending{false};
    std::atomic<bool> started{false};
    std::string path;
    std::string partPath;  // made once: the writer allocates nothing
};
LiveState live;

void requestWrite()
{
    // exchange returns the old value, so the first change since the writer last cleared the flag
    // is the one that posts. Fifty requests answered during the writer's sleep give one post and
    // one write.
    if (!live.pending.exchange(true)) postSemaphore(&live.changed);
}

// Allocates nothing, so that the writer thread never gets a malloc arena.
bool writeStateFile()
{
    char text[kStateTextSize];
    size_t size;
    {
        MutexGuard guard(&live.lock);
        size = formatAgentState(live.state, text);
    }
    return replaceFile(live.path, live.partPath, std::string_view(text, size));
}

// Set while writes fail, from the first failure to the next success; the
// writer's only (startAgentState sets it before the writer starts).
bool writesFailing = false;

// A write failed: says so in the log and, for --status, at the end of the
// file there is, once for each run of failures.
void noteWriteFailed(int error)
{
    if (writesFailing) return;
    writesFailing = true;
    char stamp[kTimeStampSize];
    formatTimeStamp(stamp);
    char line[kStaleLineMax];
    const int n = std::snprintf(line, sizeof line, "stale since: %s (cannot write it: %s)\n", stamp,
                                std::strerror(error));
    // Only into the agent's own regular file; never blocking, never through a link.
    const int fd = openNoFollow(live.path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        size_t(info.st_size) <= kStateTextSize && n > 0)
        writeAllTo(fd, std::string_view(line, std::min(size_t(n), sizeof line - 1)));
    if (fd >= 0) close(fd);
    logLine(LogLevel::Warn, "Cannot write the state file %s: %s", live.path.c_str(), std::strerror(error));
}

void writeOrNote()
{
    if (writeStateFile())
        writesFailing = false;
    else
        noteWriteFailed(errno);
}

void* stateWriter(void*)
{
    setThreadName("tarq-state");
    for (;;) {
        waitSemaphore(&live.changed);
        // Cleared before the write: a change made while it runs is written
        // next time.
        live.pending = false;
        writeOrNote();
        // At most one write a second, however many events come.
        osSleep(1);
    }
    return nullptr;
}

ProcessFacts lookUpProcess(int pid)
{
    return {processExists(pid), processStartTicks(pid), processOwner(pid)};
}

}  // namespace

void startAgentState(const char* version)
{
    initMutex(&live.lock);
    initSemaphore(&live.changed, 0);
    live.path = devicePath(STATE_PATH);
    live.partPath = partPath(live.path);
    live.state.pid = getpid();
    live.state.processStart = processStartTicks(live.state.pid);
    live.state.version = version;
    live.state.since = std::time(nullptr);
    // The first file replaces a dead agent's at once, before any connection.
    writeOrNote();
    ThreadHandle writer;
    live.started = initThread(stateWriter, nullptr, &writer) == 0;
    TARQ_DIAG_ASSERT(live.started);
}

// Before startAgentState (and in tests of other parts) the notes do nothing.
void noteConnectionEvent(const WbsLogEvent& event)
{
    if (!live.started) return;
    bool changed;
    {
        MutexGuard guard(&live.lock);
        changed = applyConnectionEvent(&live.state, event, std::time(nullptr));
    }
    // Asked for after the lock is released, so the woken writer need not wait for this thread.
    if (changed) requestWrite();
}

void noteRequestAnswered()
{
    if (!live.started) return;
    {
        MutexGuard guard(&live.lock);
        ++live.state.requestsAnswered;
    }
    requestWrite();
}

void noteNotificationSent()
{
    if (!live.started) return;
    {
        MutexGuard guard(&live.lock);
        ++live.state.notificationsSent;
    }
    requestWrite();
}

void noteThreadRun(std::string_view name, ThreadRun run)
{
    if (!live.started) return;
    {
        MutexGuard guard(&live.lock);
        if (name == STATUS_THREAD_NAME) live.state.statusThread = run;
        if (name == EVENT_THREAD_NAME) live.state.eventThread = run;
    }
    requestWrite();
}

int printAgentStatus()
{
    const StatusAnswer answer = statusAnswer(readStateFile(devicePath(STATE_PATH)), lookUpProcess);
    printLine("%s", answer.text.c_str());
    if (answer.exitCode != STATUS_NO_AGENT) {
        const std::string certificate = describeDeviceCertificate(devicePath(kDeviceCertificatePath),
                                                                  devicePath(kDeviceKeyPath), deviceClock());
        printLine("device certificate: %s\n", escapeLogText(certificate).c_str());
    }
    return answer.exitCode;
}

void noteConfigurationChange(ChangeState state, int64_t at, const std::string& detail)
{
    if (!live.started) return;
    {
        MutexGuard guard(&live.lock);
        live.state.change = state;
        live.state.changeAt = at;
        live.state.changeDetail = detail;
    }
    requestWrite();
}
