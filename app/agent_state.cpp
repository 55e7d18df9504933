#include "app/agent_state.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/connection_log.h"
#include "linux/mutex.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/sem.h"
#include "linux/thread.h"
#include "platform/device.h"

namespace {

constexpr const char* STATE_PATH = "/tmp/state.tarq";
constexpr std::array<const char*, RECONNECT_CAUSES> CAUSE_NAMES = {"closed by the service",
                                                                   "closed by the agent", "server change"};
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
            if (s->server == event.url) return false;
            s->server = event.url;
            return true;
        case WbsLogKind::Connected:
            s->connected = true;
            s->since = now;
            s->server = event.url;
            s->serverChanging = false;
            return true;
        case WbsLogKind::Failed:
            s->lastFailureAt = now;
            s->lastFailure = connectionFailureText(event);
            return true;
        case WbsLogKind::Closed:
            if (!s->serverChanging)
                ++s->reconnects[size_t(event.byService ? ReconnectCause::ClosedByService
                                                       : ReconnectCause::ClosedByAgent)];
            if (*event.reason) {
                s->lastFailureAt = now;
                s->lastFailure = connectionFailureText(event);
            }
            s->connected = false;
            s->since = now;
            return true;
        case WbsLogKind::ServerChange:
            ++s->reconnects[size_t(ReconnectCause::ServerChange)];
            // The old connection's close that follows is this change's.
            s->serverChanging = s->connected;
            s->server = event.url;
            return true;
        case WbsLogKind::Stored:
            return false;
    }
    return false;
}

StatusAnswer statusAnswer(std::string_view fileText, bool (*isRunning)(int pid, uint64_t processStart))
{
    if (fileText.empty()) return {STATUS_NO_AGENT, "tarq-agent is not running (no state file)\n"};
    const std::string pidText(fieldOf(fileText, "pid"));
    const int pid = std::atoi(pidText.c_str());
    const uint64_t start =
        std::strtoull(std::string(fieldOf(fileText, "process start")).c_str(), nullptr, 10);
    if (pid <= 0) return {STATUS_NO_AGENT, "tarq-agent is not running (the state file names no pid)\n"};
    if (!isRunning(pid, start))
        return {STATUS_NO_AGENT,
                "tarq-agent is not running (pid " + pidText + ", which wrote the state file, has ended)\n"};
    return {fieldOf(fileText, "connected") == "yes" ? STATUS_CONNECTED : STATUS_NOT_CONNECTED,
            std::string(fileText)};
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

void* stateWriter(void*)
{
    setThreadName("tarq-state");
    bool reported = false;
    for (;;) {
        waitSemaphore(&live.changed);
        // Cleared before the write: a change made while it runs is written
        // next time.
        live.pending = false;
        if (!writeStateFile() && !reported) {
            reported = true;
            logLine(LogLevel::Warn, "Cannot write the state file %s: %s", live.path.c_str(),
                    std::strerror(errno));
        }
        // At most one write a second, however many events come.
        osSleep(1);
    }
    return nullptr;
}

bool isThatAgent(int pid, uint64_t processStart)
{
    return processExists(pid) && (processStart == 0 || processStartTicks(pid) == processStart);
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
    if (!writeStateFile())
        logLine(LogLevel::Warn, "Cannot write the state file %s: %s", live.path.c_str(),
                std::strerror(errno));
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
    std::ifstream in(devicePath(STATE_PATH));
    std::stringstream text;
    if (in) text << in.rdbuf();
    const StatusAnswer answer = statusAnswer(text.str(), isThatAgent);
    printLine("%s", answer.text.c_str());
    return answer.exitCode;
}
