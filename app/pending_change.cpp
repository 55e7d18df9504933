/*
 * Runs one thread that holds a configuration change until the service confirms it, or puts the old
 * settings back. watchChange and finishWatchedChange bracket a set request and compare the area's
 * JSON text before and after. A difference is posted to the mailbox, as are connection events and
 * service activity. The thread feeds these to the change policy with a tick on each pass, and acts
 * on the verdict by confirming or rolling back. The pending state is also kept in a file, which
 * startPendingChanges reads back before it starts the thread. An atomic hand-off, configUse, keeps
 * a request and a rollback apart.
 */
#include "app/pending_change.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/agent_state.h"
#include "app/change_policy.h"
#include "app/config_areas.h"
#include "app/config_save.h"
#include "json/json_parser.h"
#include "linux/mutex.h"
#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/sem.h"
#include "linux/thread.h"
#include "platform/device.h"

namespace {

constexpr const char* PENDING_PATH = "/mnt/pending-change.tarq";
constexpr int64_t NS_PER_SECOND = 1'000'000'000;

struct AreaInfo {
    const char* method;
    ChangeArea area;
};
// Two methods share the Management area, so changes made through either are undone from the same
// captured text.
constexpr AreaInfo WATCHED_METHODS[] = {
    {"dxSetNetworkSettings", ChangeArea::Management}, {"swxSetSystemSettings", ChangeArea::Management},
    {"swxSetVlanSettings", ChangeArea::Vlans},        {"swxSetLinkAggregationSettings", ChangeArea::Groups},
    {"swxSetCurrentPortSettings", ChangeArea::Ports},
};
// Both tables are indexed by the ChangeArea value and must keep its order. The keys are also the
// member names in the pending file: after a rename, an area saved under the old key is skipped
// when the file is read.
constexpr const char* AREA_KEYS[CHANGE_AREAS] = {"ports", "groups", "vlans", "management"};
constexpr const char* AREA_TEXTS[CHANGE_AREAS] = {"port settings", "link aggregation", "VLANs",
                                                  "management address and VLAN"};

int captureArea(ChangeArea area, cJSON* into)
{
    switch (area) {
        case ChangeArea::Ports:
            return capturePorts(into);
        case ChangeArea::Groups:
            return captureGroups(into);
        case ChangeArea::Vlans:
            return captureVlans(into);
        case ChangeArea::Management:
            return captureManagement(into);
    }
    // Reached only for a value outside the enum, which then counts as a success with nothing
    // captured.
    return 0;
}

int restoreArea(ChangeArea area, const cJSON* from)
{
    switch (area) {
        case ChangeArea::Ports:
            return restorePorts(from);
        case ChangeArea::Groups:
            return restoreGroups(from);
        case ChangeArea::Vlans:
            return restoreVlans(from);
        case ChangeArea::Management:
            return restoreManagement(from);
    }
    return 0;
}

// The area as JSON text; empty when it could not be read.
std::string captureText(ChangeArea area)
{
    // The root has to match what the area's capture function fills: an object for the management
    // settings, a list for the other three.
    JsonPtr tree(area == ChangeArea::Management ? createJsonObject() : createJsonArray());
    if (captureArea(area, tree.get()) != 0) return "";
    char* text = printJsonUnformatted(tree.get());
    std::string out = text ? text : "";
    freeJsonText(text);
    return out;
}

// What the other threads hand over. atNs is the monotonic time of posting, so a delay before the
// thread takes the event does not shift the policy's times. The area means something for a Change
// only; other events carry Ports as a filler.
struct Posted {
    ChangeEvent event;
    int64_t atNs;
    ChangeArea area = ChangeArea::Ports;
    std::string before;  // Change only
};

// A set request applying (APPLYING) and a rollback (ROLLING_BACK) never run
// at once; whoever finds the other waits without holding anything.
enum ConfigUse : int { CONFIG_FREE = 0, CONFIG_APPLYING = 1, CONFIG_ROLLING_BACK = 2 };

// The state of the one pending change. The members down to requestWaits are shared between
// threads, through the lock, the atomics and the semaphores. The rest is filled in by
// startPendingChanges before the thread exists and is used by that thread alone afterwards, so it
// needs no lock.
struct Owner {
    Mutex lock;  // guards mailbox, nothing else
    std::vector<Posted> mailbox;
    Semaphore wake;
    std::atomic<bool> started{false};
    std::atomic<bool> listening{false};  // a change is pending: the service's activity counts
    std::atomic<int> configUse{CONFIG_FREE};
    Semaphore rollbackEnded;  // posted when a rollback ends while a request waits for it
    std::atomic<bool> requestWaits{false};

    // The pending-change thread's own.
    ChangeTimes times{};
    ChangePolicy policy;
    std::array<std::string, CHANGE_AREAS> before;  // empty: the area is not part of the change
    int64_t firstAt = 0;                           // wall clock (s) of the first change
    int64_t lastAt = 0;
    // Counts the set requests that changed something, not the areas: two VLAN requests make 2
    // changes in one area.
    unsigned changes = 0;
    std::string path;
};
Owner owner;

void post(Posted posted)
{
    // Until startPendingChanges has finished, events are dropped here; the mutex and the semaphore
    // are initialised only there.
    if (!owner.started) return;
    {
        // The inner block releases the lock before the semaphore is posted, so the woken thread
        // does not run straight into a held mutex.
        MutexGuard guard(&owner.lock);
        owner.mailbox.push_back(std::move(posted));
    }
    postSemaphore(&owner.wake);
}

std::string areaList()
{
    std::string list;
    for (size_t i = 0; i < CHANGE_AREAS; ++i)
        if (!owner.before[i].empty()) list += (list.empty() ? "" : ", ") + std::string(AREA_TEXTS[i]);
    return list;
}

// The time is UTC, hence the Z: 0 gives "1970-01-01T00:00:00Z", 20 characters, well within the
// buffer.
std::string wallText(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The file: when, how many, and each area's "before" as it was captured.
bool writePendingFile()
{
    // The captured texts are parsed again so that they sit in the file as JSON trees, not as
    // quoted strings. A failed write is logged, and the change stays pending in memory.
    JsonPtr tree(createJsonObject());
    addJsonObjectDoubleItem(tree.get(), "since", static_cast<double>(owner.firstAt));
    addJsonObjectDoubleItem(tree.get(), "last", static_cast<double>(owner.lastAt));
    addJsonObjectDoubleItem(tree.get(), "changes", owner.changes);
    cJSON* areas = createJsonObject();
    addJsonObject(tree.get(), "before", areas);
    for (size_t i = 0; i < CHANGE_AREAS; ++i)
        if (!owner.before[i].empty())
            addJsonObject(areas, AREA_KEYS[i], parseJsonString(owner.before[i].c_str()));
    char* text = printJsonUnformatted(tree.get());
    const bool ok = text && replaceFile(owner.path, std::string_view(text));
    freeJsonText(text);
    if (!ok)
        logLine(LogLevel::Warn, "Cannot write the pending change to %s: %s", owner.path.c_str(),
                std::strerror(errno));
    return ok;
}

// A file of the last run: its areas become this run's pending change.
bool readPendingFile()
{
    std::ifstream in(owner.path);
    // No file is the normal case, with nothing pending from the last run, so it is not logged.
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    JsonPtr tree(parseJsonString(text.str().c_str()));
    const cJSON* areas = getJsonObjectForKey(tree.get(), "before");
    if (!areas) {
        logLine(LogLevel::Warn, "Ignoring %s: not a pending change this agent can read", owner.path.c_str());
        return false;
    }
    for (size_t i = 0; i < CHANGE_AREAS; ++i) {
        const cJSON* area = getJsonObjectForKey(areas, AREA_KEYS[i]);
        if (!area) continue;
        char* printed = printJsonUnformatted(area);
        owner.before[i] = printed ? printed : "";
        freeJsonText(printed);
    }
    const cJSON* since = getJsonObjectForKey(tree.get(), "since");
    const cJSON* last = getJsonObjectForKey(tree.get(), "last");
    const cJSON* changes = getJsonObjectForKey(tree.get(), "changes");
    owner.firstAt = cJSON_IsNumber(since) ? static_cast<int64_t>(since->valuedouble) : 0;
    owner.lastAt = cJSON_IsNumber(last) ? static_cast<int64_t>(last->valuedouble) : owner.firstAt;
    owner.changes = cJSON_IsNumber(changes) ? static_cast<unsigned>(changes->valuedouble) : 1;
    // A file whose "before" names none of the known areas leaves nothing to restore and does not
    // count as a pending change.
    return !areaList().empty();
}

// Forgets the change in memory and on disk, but leaves the policy alone. The two times keep their
// old values until the next change sets them.
void endPendingChange()
{
    std::remove(owner.path.c_str());
    for (std::string& area : owner.before)
        area.clear();
    owner.changes = 0;
}

void notePending()
{
    noteConfigurationChange(ChangeState::Pending, owner.firstAt,
                            std::to_string(owner.changes) + (owner.changes == 1 ? " change" : " changes") +
                                ", last " + wallText(owner.lastAt) + ": " + areaList());
}

// Restores every area of the pending change; a failing area does not stop
// the others (each may be what the uplink needs). Then saves.
void rollBack()
{
    // A failed exchange writes the value it found into expected. Without the reset in the loop,
    // the next try would expect CONFIG_APPLYING and take the configuration away from the running
    // request.
    int expected = CONFIG_FREE;
    while (!owner.configUse.compare_exchange_weak(expected, CONFIG_ROLLING_BACK)) {
        // A set request is being applied: it ends soon, and is undone too.
        expected = CONFIG_FREE;
        osSleepMs(100);
    }
    const std::string areas = areaList();
    std::string failures;
    for (size_t i = 0; i < CHANGE_AREAS; ++i) {
        if (owner.before[i].empty()) continue;
        // Text that does not parse is reported as code -1 for its area, and the loop goes on with
        // the next one.
        JsonPtr before(parseJsonString(owner.before[i].c_str()));
        const int ret = before ? restoreArea(static_cast<ChangeArea>(i), before.get()) : -1;
        if (ret != 0)
            failures += std::string(failures.empty() ? "" : ", ") + AREA_TEXTS[i] + " (code " +
                        std::to_string(ret) + ")";
    }
    // Saved while the rollback still holds configUse, so that a waiting request cannot mix its own
    // changes into what is saved.
    vdTarqSave();
    // Freed before the semaphore is posted: a request woken earlier would find the rollback still
    // marked as running and wait again. The exchange clears the flag, so one flagged wait gets one
    // post.
    owner.configUse = CONFIG_FREE;
    if (owner.requestWaits.exchange(false)) postSemaphore(&owner.rollbackEnded);

    const std::string why = "the connection was lost after it and not back to confirm it within " +
                            std::to_string(owner.times.rollbackNs / NS_PER_SECOND) + " s";
    std::string line = "Rolled back " + std::to_string(owner.changes) +
                       (owner.changes == 1 ? " configuration change" : " configuration changes") + " of " +
                       wallText(owner.firstAt) + " (" + areas + "): " + why;
    if (!failures.empty()) line += "; could not restore " + failures;
    logLine(failures.empty() ? LogLevel::Warn : LogLevel::Error, "%s", line.c_str());
    writeSystemLog(4, "%TARQ-4-ROLLBACK", line.c_str());
    noteConfigurationChange(ChangeState::RolledBack, std::time(nullptr), line);
    // Comes last, because the message is built from the count and the areas that this clears.
    endPendingChange();
}

void confirm()
{
    const std::string line = "Confirmed " + std::to_string(owner.changes) +
                             (owner.changes == 1 ? " configuration change" : " configuration changes") +
                             " of " + wallText(owner.firstAt) + " (" + areaList() +
                             "): the service was heard from " +
                             std::to_string(owner.times.confirmNs / NS_PER_SECOND) + " s after it";
    logLine(LogLevel::Info, "%s", line.c_str());
    writeSystemLog(5, "%TARQ-5-CONFIRMED", line.c_str());
    noteConfigurationChange(ChangeState::Confirmed, std::time(nullptr), line);
    endPendingChange();
}

// A verdict other than these two needs no action. After a rollback the policy is told with a
// RolledBack event, since it cannot see by itself that the restore has ended.
void act(ChangeVerdict verdict)
{
    if (verdict == ChangeVerdict::Confirm) confirm();
    if (verdict == ChangeVerdict::RollBack) {
        rollBack();
        stepChangePolicy(&owner.policy, ChangeEvent::RolledBack, monotonicNs(), owner.times);
    }
}

void handle(Posted& posted)
{
    if (posted.event == ChangeEvent::Change && !owner.policy.rollingBack) {
        if (!owner.policy.pending) {
            // The first change of a new series starts from a clean record, without areas or a file
            // left from an earlier one.
            endPendingChange();
            owner.firstAt = std::time(nullptr);
        }
        const size_t area = static_cast<size_t>(posted.area);
        // Only the first text of an area is kept. If one request takes a VLAN from 10 to 20 and a
        // second from 20 to 30, a rollback returns to 10, the state before the series.
        if (owner.before[area].empty()) owner.before[area] = std::move(posted.before);
        ++owner.changes;
        owner.lastAt = std::time(nullptr);
        // Rewritten at each change, so that a restart finds every area changed so far.
        writePendingFile();
        const std::string line =
            std::string("Configuration change pending (") + AREA_TEXTS[area] +
            "): confirmed once the service is heard from " +
            std::to_string(owner.times.confirmNs / NS_PER_SECOND) + " s after it, rolled back " +
            std::to_string(owner.times.rollbackNs / NS_PER_SECOND) + " s after a lost connection";
        logLine(LogLevel::Info, "%s", line.c_str());
        // The service hears of it as an event notification, as of the end.
        writeSystemLog(5, "%TARQ-5-PENDING", line.c_str());
        stepChangePolicy(&owner.policy, ChangeEvent::Change, posted.atNs, owner.times);
        notePending();
        return;
    }
    // Takes the other events, and also a Change that arrives while the policy is rolling back;
    // such a change is not recorded as pending.
    act(stepChangePolicy(&owner.policy, posted.event, posted.atNs, owner.times));
}

void* pendingChangeThread(void*)
{
    setThreadName("tarq-pending");
    for (;;) {
        const int64_t deadline = nextChangeDeadline(owner.policy, owner.times);
        // A negative deadline means that the policy waits for no point in time, so only a posted
        // event wakes the thread.
        if (deadline < 0) {
            waitSemaphore(&owner.wake);
        } else {
            const int64_t left = deadline - monotonicNs();
            // Rounded up to the next millisecond so that the thread does not wake just short of
            // the deadline: 1,500,000 ns left gives 1 + 1 = 2 ms. A deadline already past skips
            // the wait.
            if (left > 0) timedwaitSemaphore(&owner.wake, static_cast<unsigned>(left / 1'000'000 + 1));
        }
        std::vector<Posted> events;
        {
            MutexGuard guard(&owner.lock);
            // The swap empties the mailbox in one step and the events are handled without the
            // lock, because a rollback sleeps and calls the platform. A pass that finds no events
            // is harmless and just ticks.
            events.swap(owner.mailbox);
        }
        for (Posted& posted : events)
            handle(posted);
        // Ticks after the events, so that activity already in the mailbox reaches the policy
        // before the passing of time is judged.
        act(stepChangePolicy(&owner.policy, ChangeEvent::Tick, monotonicNs(), owner.times));
        // A copy for the connection threads, which must not read the policy itself.
        owner.listening = owner.policy.pending;
    }
    return nullptr;
}

}  // namespace

const char* changeAreaKey(ChangeArea area)
{
    return AREA_KEYS[static_cast<size_t>(area)];
}

const char* changeAreaText(ChangeArea area)
{
    return AREA_TEXTS[static_cast<size_t>(area)];
}

bool changeAreaOf(const char* method, ChangeArea* area)
{
    // The match is exact, including case. Without one, *area stays as it was.
    for (const AreaInfo& info : WATCHED_METHODS)
        if (std::strcmp(info.method, method) == 0) {
            *area = info.area;
            return true;
        }
    return false;
}

// When this returns watched as true, the configuration is held as CONFIG_APPLYING.
// finishWatchedChange must follow on every path, or a later rollback would wait for ever.
WatchedChange watchChange(const char* method)
{
    WatchedChange watched;
    if (!owner.started || !changeAreaOf(method, &watched.area)) return watched;
    int expected = CONFIG_FREE;
    while (!owner.configUse.compare_exchange_strong(expected, CONFIG_APPLYING)) {
        // A rollback runs: this request applies to what it restores.
        owner.requestWaits = true;
        // The state is checked again because the rollback may have ended since the exchange
        // failed. The limit of 1000 ms covers a post that was missed; the loop then simply tries
        // again.
        if (owner.configUse == CONFIG_ROLLING_BACK) timedwaitSemaphore(&owner.rollbackEnded, 1000);
        expected = CONFIG_FREE;
    }
    watched.watched = true;
    // Captured only once the hand-off is won, so the text cannot show settings halfway through a
    // rollback.
    watched.before = captureText(watched.area);
    return watched;
}

void finishWatchedChange(const WatchedChange& watched)
{
    if (!watched.watched) return;
    // Read before configUse is freed, so that a rollback cannot alter the area between the request
    // and this capture. If this read fails, the empty text differs from the earlier one and the
    // request counts as a change.
    const std::string after = captureText(watched.area);
    owner.configUse = CONFIG_FREE;
    // A before that could not be read cannot be restored; the change stays.
    if (watched.before.empty() || after == watched.before) return;
    // Listening from now: the activity that confirms the change may come
    // before the thread has taken the change.
    owner.listening = true;
    post({ChangeEvent::Change, monotonicNs(), watched.area, watched.before});
}

void notePendingConnectionEvent(const WbsLogEvent& event)
{
    switch (event.kind) {
        case WbsLogKind::Connected:
            post({ChangeEvent::Connected, monotonicNs(), ChangeArea::Ports, {}});
            return;
        case WbsLogKind::Closed:
        case WbsLogKind::Failed:
            // A closed connection and a failed attempt look the same to the policy: the service is
            // not reachable.
            post({ChangeEvent::Lost, monotonicNs(), ChangeArea::Ports, {}});
            return;
        default:
            return;
    }
}

void notePendingActivity()
{
    // With nothing pending, activity is not posted, which spares the mailbox and the thread a
    // wake-up for each sign of life.
    if (owner.listening) post({ChangeEvent::Heard, monotonicNs(), ChangeArea::Ports, {}});
}

// The order matters: the lock and semaphores, the times and the path must be ready before the file
// is read and the thread starts. Call it once, before requests and connection events arrive.
void startPendingChanges()
{
    initMutex(&owner.lock);
    initSemaphore(&owner.wake, 0);
    initSemaphore(&owner.rollbackEnded, 0);
    owner.times = {int64_t(changeConfirmSeconds()) * NS_PER_SECOND,
                   int64_t(changeRollbackSeconds()) * NS_PER_SECOND};
    owner.path = devicePath(PENDING_PATH);
    if (readPendingFile()) {
        // The policy learns of the change through Restarted rather than Change, because its
        // monotonic times do not carry over from the last run.
        stepChangePolicy(&owner.policy, ChangeEvent::Restarted, monotonicNs(), owner.times);
        owner.listening = true;
        logLine(LogLevel::Warn, "A configuration change of %s (%s) is still pending from the last run",
                wallText(owner.firstAt).c_str(), areaList().c_str());
        notePending();
    }
    ThreadHandle thread;
    owner.started = initThread(pendingChangeThread, nullptr, &thread) == 0;
    TARQ_DIAG_ASSERT(owner.started);
}
