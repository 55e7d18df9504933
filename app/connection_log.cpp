#include "app/connection_log.h"

#include "app/agent_state.h"
#include "app/pending_change.h"
#include "linux/mutex.h"
#include "linux/platform_api.h"

std::string connectionLogLine(FailureStreak* streak, const WbsLogEvent& event, int64_t nowNs)
{
    const std::string url = event.url;
    switch (event.kind) {
        case WbsLogKind::Connecting:
            // While attempts keep failing, only their failures speak.
            return streak->failing ? "" : "Connecting to " + url;
        case WbsLogKind::Connected:
            *streak = FailureStreak{};
            return "Connected to " + url;
        case WbsLogKind::Failed: {
            const bool same = streak->failing && streak->url == url && streak->reason == event.reason;
            if (same && nowNs - streak->printedAtNs < FAILURE_REPEAT_NS) {
                ++streak->unprinted;
                return "";
            }
            std::string line = connectionFailureText(event);
            if (same && streak->unprinted > 0)
                line +=
                    " (again; " + std::to_string(streak->unprinted) + " more attempts failed the same way)";
            *streak = FailureStreak{true, url, event.reason, nowNs, 0};
            return line;
        }
        case WbsLogKind::Closed:
            *streak = FailureStreak{};
            return connectionFailureText(event);
        case WbsLogKind::ServerChange:
            // The new server's failures are news, even if the old one's were
            // the same.
            *streak = FailureStreak{};
            return std::string("Server change (") + event.reason + "): moving to " + url;
        case WbsLogKind::Stored:
            return *event.reason
                       ? "Cannot store " + url + " in the cloud configuration record: " + event.reason
                       : "Stored " + url + " in the cloud configuration record";
    }
    return "";
}

std::string connectionFailureText(const WbsLogEvent& event)
{
    const std::string url = event.url;
    if (event.kind == WbsLogKind::Failed) return "Cannot connect to " + url + ": " + event.reason;
    std::string line = "Connection to " + url + " closed by the " + (event.byService ? "service" : "agent");
    if (*event.reason) line += std::string(": ") + event.reason;
    line += event.closeCode ? " (code " + std::to_string(event.closeCode) + ")" : " (no close code)";
    return line;
}

LogLevel connectionLogLevel(const WbsLogEvent& event)
{
    const bool failure =
        event.kind == WbsLogKind::Failed || (event.kind == WbsLogKind::Stored && *event.reason);
    return failure ? LogLevel::Warn : LogLevel::Info;
}

void logConnectionEvent(const WbsLogEvent* event)
{
    // Closes come from the frame threads, attempts from whichever thread
    // connects.
    static struct Log {
        Mutex lock;
        FailureStreak streak;
        Log() { initMutex(&lock); }
    } log;
    MutexGuard guard(&log.lock);
    // The state file counts every attempt, also those the log leaves out.
    noteConnectionEvent(*event);
    notePendingConnectionEvent(*event);
    const std::string line = connectionLogLine(&log.streak, *event, monotonicNs());
    if (line.empty()) return;
    logLine(connectionLogLevel(*event), "%s", line.c_str());
}
