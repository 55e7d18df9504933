// The event thread: log lines to events, the pass over the working copy,
// resuming after the last handled line, and the silence rule.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/events.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

TEST(Month2Int, FirstLettersDecide)
{
    const std::pair<const char*, int> cases[] = {
        {"Jan", 0},  {"Feb", 1},  {"Mar", 2}, {"Apr", 3}, {"May", 4},  {"Jun", 5},
        {"Jul", 6},  {"Aug", 7},  {"Sep", 8}, {"Oct", 9}, {"Nov", 10}, {"Dec", 11},
        {"Xyz", -1}, {"jan", -1}, {"", -1},   {"J", 6},   {"M", 4},
    };
    for (const auto& [month, number] : cases)
        EXPECT_EQ(month2int(month), number) << month;
}

// The printed event of a line, or "null".
std::string eventOf(const std::string& line, uint32_t* counter)
{
    cJSON* event = parseEventLine(line.data(), line.size(), counter);
    if (!event) return "null";
    char* text = printJsonUnformatted(event);
    std::string out = text;
    freeJsonText(text);
    deleteJsonObject(event);
    return out;
}

// Severity names come from the platform: a simulated switch of its own.
class EventLine : public AgentTest {};

TEST_F(EventLine, FieldsTagsAndOddInput)
{
    const std::pair<std::string, std::string> cases[] = {
        {"4;Jan 05 2024 13:45:10;SYSTEM:Port 3 link up",
         R"({"id":1,"dateTime":"2024-01-05T13:45:10","level":"Warning","message":"Port 3 link up"})"},
        {"6;Dec 31 2023 23:59:59;%LINK-3-UPDOWN:Port 3 down",
         R"({"id":2,"dateTime":"2023-12-31T23:59:59","level":"Error","message":"UPDOWN:Port 3 down"})"},
        // The next plain line keeps its own severity and message.
        {"6;Jun 01 2024 00:00:00;SYSTEM:after", R"({"id":3,"dateTime":"2024-06-01T00:00:00",)"
                                                R"("level":"Informational","message":"after"})"},
        {"5;Jan 05 2024 13:45:10;dont remove:marker", "null"},
        {"5;Jan 05 2024 13:45:10 no tag", "null"},
        {"no fields at all", "null"},
        {"5;Jan 05 2024 13:45:10;TAG:", R"({"id":4,"dateTime":"2024-01-05T13:45:10","level":"Notice",)"
                                        R"("message":""})"},
        {"5;Jan 05 2024 13:45:10;TAG:a:b", R"({"id":5,"dateTime":"2024-01-05T13:45:10","level":"Notice",)"
                                           R"("message":"a:b"})"},
        // Unknown month: month "00".
        {"5;Xyz 05 2024 13:45:10;TAG:m", R"({"id":6,"dateTime":"2024-00-05T13:45:10","level":"Notice",)"
                                         R"("message":"m"})"},
        // A date of another form is passed on as it stands.
        {"5;2024-01-05 13:45;TAG:m",
         R"({"id":7,"dateTime":"2024-01-05 13:45","level":"Notice","message":"m"})"},
        {"5;Jan 05 2024 13:45:10.123456;TAG:m",
         R"({"id":8,"dateTime":"Jan 05 2024 13:45:10.123456","level":"Notice","message":"m"})"},
        // Severities the platform has no name for are passed on as written.
        {"9;Jan 05 2024 13:45:10;TAG:m",
         R"({"id":9,"dateTime":"2024-01-05T13:45:10","level":"9","message":"m"})"},
        {"x;Jan 05 2024 13:45:10;%SYS-12-BAD:m",
         R"({"id":10,"dateTime":"2024-01-05T13:45:10","level":"12","message":"BAD:m"})"},
        // A '%' tag without a mnemonic keeps the message; without parts, the line's severity.
        {"2;Jan 05 2024 13:45:10;%SYS-1:m",
         R"({"id":11,"dateTime":"2024-01-05T13:45:10","level":"Alert","message":"m"})"},
        {"2;Jan 05 2024 13:45:10;%SYS:m",
         R"({"id":12,"dateTime":"2024-01-05T13:45:10","level":"Critical","message":"m"})"},
    };
    uint32_t counter = 0;
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(eventOf(line, &counter), expected) << line;
    EXPECT_EQ(counter, 12u);
}

TEST_F(EventLine, LongLineIsCutNotOverrun)
{
    std::string line = "5;Jan 05 2024 13:45:10;TAG:" + std::string(5000, 'x');
    uint32_t counter = 0;
    std::string event = eventOf(line, &counter);
    EXPECT_NE(event, "null");
    EXPECT_NE(event.find(std::string(990, 'x')), std::string::npos);
    EXPECT_EQ(event.find(std::string(1100, 'x')), std::string::npos);
}

std::string line(int n)
{
    return "5;Jan 05 2024 13:45:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) +
           ";%SYS-5-TEST:event " + std::to_string(n);
}

class EventPassTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        sim::setLastContactAgo(0);
    }
    void TearDown() override
    {
        pendingClear(&state.pending);
        AgentTest::TearDown();
    }
    void appendLog(const std::string& text)
    {
        std::ofstream(root + "/var/log/ram.log", std::ios::binary | std::ios::app) << text;
    }
    void replaceLog(const std::string& text)
    {
        std::ofstream(root + "/var/log/ram.log", std::ios::binary | std::ios::trunc) << text;
    }
    std::string lines(int from, int to)
    {
        std::string out;
        for (int n = from; n <= to; ++n)
            out += line(n) + "\n";
        return out;
    }
    std::string file(const std::string& relative)
    {
        std::ifstream in(root + "/" + relative, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // One pass; the working copy is rewritten within the same second in a
    // test, so the unchanged-file shortcut is taken off first.
    int pass()
    {
        state.lastModified = 0;
        return eventThreadPass(&state);
    }
    // The messages of the events sent so far, one entry per notification.
    std::vector<std::vector<std::string>> sent()
    {
        std::vector<std::vector<std::string>> out;
        for (const std::string& t : drainQueue(2)) {
            JsonPtr n(parseJsonString(t.c_str()));
            EXPECT_STREQ(text(n.get(), "method"), "dsEventNotifications");
            const cJSON* events = getJsonObjectForKey(getJsonObjectForKey(n.get(), "params"), "events");
            std::vector<std::string> messages;
            for (int i = 0; i < getJsonArraySize(events); ++i) {
                const cJSON* e = getJsonArrayItem(events, i);
                messages.push_back(std::to_string(getJsonIntValueForKey(e, "id")) + " " + text(e, "message"));
            }
            out.push_back(messages);
        }
        return out;
    }
    using Sent = std::vector<std::vector<std::string>>;
    static Sent each(int firstId, int firstLine, int lastLine)
    {
        Sent out;
        for (int n = firstLine; n <= lastLine; ++n)
            out.push_back({std::to_string(firstId++) + " TEST:event " + std::to_string(n)});
        return out;
    }

    EventThreadState state;
};

TEST_F(EventPassTest, WithoutLastLogTheWholeLogIsReportedOneNotificationPerLine)
{
    appendLog(lines(1, 3) + "5;Jan 05 2024 13:45:1");  // the last line is not complete yet
    eventThreadStart(&state);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(1, 1, 3));
    EXPECT_EQ(file("tmp/last_log"), line(3));

    appendLog("0;%SYS-5-TEST:event 4\n");
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(4, 4, 4));
    ASSERT_EQ(pass(), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(EventPassTest, ResumesAfterTheLineOfLastLog)
{
    appendLog(lines(1, 5));
    for (const std::string& kept : {line(2), line(2) + "\n"}) {
        SCOPED_TRACE(kept);
        std::ofstream(root + "/tmp/last_log", std::ios::binary | std::ios::trunc) << kept;
        state = EventThreadState{};
        eventThreadStart(&state);
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(sent(), each(1, 3, 5));
    }
}

TEST_F(EventPassTest, RotatedLogResumesAfterTheLineWhereverItNowStands)
{
    eventThreadStart(&state);
    appendLog(lines(1, 5));
    ASSERT_EQ(pass(), 0);
    sent();
    replaceLog(lines(4, 8));  // the oldest lines dropped, newer ones added
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(6, 6, 8));
    // A log that no longer holds the line is new from its start.
    replaceLog(lines(20, 21));
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(9, 20, 21));
}

// After a rotation the last handled line's text may stand in the log more
// than once: only the copy that rotation kept is followed by nothing but new
// lines. Each case: the log the first pass reports, the log the second pass
// finds, and the messages that pass must report.
TEST_F(EventPassTest, RotationAmongLinesOfTheSameTextResumesAfterTheHandledOne)
{
    const std::string saved = "5;Jan 05 2024 13:45:10;%SYS-5-CONFIG:saved\n";
    const std::string filler = "5;Jan 05 2024 13:45:10;dont remove:" + std::string(400, 'x') + "\n";
    auto times = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += text;
        return out;
    };
    const struct {
        const char* name;
        std::string before, after;
        std::vector<std::string> reported;
    } cases[] = {
        {"a newer copy after other lines",
         lines(1, 20) + saved,
         lines(10, 20) + saved + lines(21, 21) + saved,
         {"TEST:event 21", "CONFIG:saved"}},
        {"a run that grew",
         lines(1, 20) + times(saved, 3),
         lines(10, 20) + times(saved, 5),
         {"CONFIG:saved", "CONFIG:saved"}},
        {"a run that grew, then other lines",
         lines(1, 20) + times(saved, 2),
         lines(12, 20) + times(saved, 3) + lines(21, 22) + times(saved, 2),
         {"CONFIG:saved", "TEST:event 21", "TEST:event 22", "CONFIG:saved", "CONFIG:saved"}},
        // The newer copy ends before the old size, where the search after a
        // log that only grew would start.
        {"rotated and grown past the old size",
         lines(1, 20) + saved,
         lines(12, 20) + saved + lines(21, 23) + saved + filler,
         {"TEST:event 21", "TEST:event 22", "TEST:event 23", "CONFIG:saved"}},
        {"the handled line rotated away",
         lines(1, 20) + saved,
         lines(21, 21) + saved + lines(22, 22),
         {"TEST:event 21", "CONFIG:saved", "TEST:event 22"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pendingClear(&state.pending);
        state = EventThreadState{};
        replaceLog(c.before);
        sim::setLastContactAgo(25);  // kept, not queued: the queue holds ten
        ASSERT_EQ(pass(), 0);
        pendingClear(&state.pending);
        sim::setLastContactAgo(0);
        replaceLog(c.after);
        ASSERT_EQ(pass(), 0);
        std::vector<std::string> reported;
        for (const std::vector<std::string>& n : sent())
            for (const std::string& e : n)
                reported.push_back(e.substr(e.find(' ') + 1));
        EXPECT_EQ(reported, c.reported);
    }
}

TEST_F(EventPassTest, EmptyLineIsSkippedAndTheLinesAfterItReported)
{
    eventThreadStart(&state);
    appendLog(lines(1, 2) + "\n" + lines(3, 4));
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(1, 1, 4));
    // Appended, not prefixed: GCC 12 at -O3 misreads the prefixing insert
    // as an overlapping copy (-Wrestrict) and a Release build would stop.
    appendLog(std::string("\n").append(lines(5, 5)));
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(5, 5, 5));
}

TEST_F(EventPassTest, RepeatedLineTextIsReportedEachTime)
{
    eventThreadStart(&state);
    appendLog(lines(1, 1));
    ASSERT_EQ(pass(), 0);
    appendLog(lines(1, 1) + lines(1, 1));
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), (Sent{{"1 TEST:event 1"}, {"2 TEST:event 1"}, {"3 TEST:event 1"}}));
}

TEST_F(EventPassTest, DontRemoveLineIsNoEventButTheResumePoint)
{
    eventThreadStart(&state);
    appendLog(lines(1, 1) + "5;Jan 05 2024 13:45:10;dont remove:mark\n");
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(1, 1, 1));
    EXPECT_EQ(file("tmp/last_log"), "5;Jan 05 2024 13:45:10;dont remove:mark");
    appendLog(lines(2, 2));
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(2, 2, 2));
}

TEST_F(EventPassTest, ShellMetacharactersStayPlainData)
{
    const std::string hostile =
        "5;Jan 05 2024 13:45:10;TAG:x'; touch pwned; $(touch pwned2) `touch pwned3` \"|&>";
    eventThreadStart(&state);
    appendLog(hostile + "\n");
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(file("tmp/last_log"), hostile);
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(root + "/" + name));
        EXPECT_FALSE(std::filesystem::exists(std::string("/tmp/") + name));
    }
    std::vector<std::vector<std::string>> events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][0], "1 x'; touch pwned; $(touch pwned2) `touch pwned3` \"|&>");
}

// The handled line is remembered (and given to `handler -o`) by the text the
// search finds it by, in this run and after a restart: a long line by its
// end; a line holding a NUL with a space in its place, since a command
// argument cannot carry a NUL.
TEST_F(EventPassTest, HandledLineIsFoundAgainAfterARestart)
{
    const std::string longLine = "5;Jan 05 2024 13:45:10;TAG:" + std::string(3000, 'y') + "end";
    const std::string nulLine = "5;Jan 05 2024 13:45:10;TAG:before" + std::string(1, '\0') + "after";
    const struct {
        std::string line, remembered;
    } cases[] = {
        {longLine, longLine.substr(longLine.size() - 1023)},
        {nulLine, "5;Jan 05 2024 13:45:10;TAG:before after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remembered.substr(0, 40));
        replaceLog("");
        std::remove((root + "/tmp/last_log").c_str());
        state = EventThreadState{};
        eventThreadStart(&state);
        appendLog(c.line + "\n");
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(sent().size(), 1u);
        EXPECT_EQ(file("tmp/last_log"), c.remembered);
        state = EventThreadState{};
        eventThreadStart(&state);
        appendLog(lines(1, 1));
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(sent(), each(1, 1, 1));
    }
}

// A log cut to nothing no longer holds the handled line: a line of the same
// text written after is new, whether a pass saw the log empty or not.
TEST_F(EventPassTest, EmptiedLogReportsALineEqualToTheHandledOne)
{
    for (const bool passSeesItEmpty : {true, false}) {
        SCOPED_TRACE(passSeesItEmpty);
        replaceLog("");
        std::remove((root + "/tmp/last_log").c_str());
        state = EventThreadState{};
        eventThreadStart(&state);
        appendLog(lines(1, 2));
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(sent(), each(1, 1, 2));
        replaceLog("");
        if (passSeesItEmpty) {
            ASSERT_EQ(pass(), 0);
        }
        appendLog(lines(2, 2));
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(sent(), each(3, 2, 2));
    }
}

TEST_F(EventPassTest, SilentServiceKeepsTheNewestTen)
{
    eventThreadStart(&state);
    sim::setLastContactAgo(25);
    appendLog(lines(1, 15));
    ASSERT_EQ(pass(), 0);
    EXPECT_TRUE(sent().empty());
    sim::setLastContactAgo(0);
    appendLog(lines(16, 16));
    ASSERT_EQ(pass(), 0);
    Sent all = sent();
    ASSERT_EQ(all.size(), 1u);
    std::vector<std::string> expected;
    for (int n = 7; n <= 16; ++n)
        expected.push_back(std::to_string(n) + " TEST:event " + std::to_string(n));
    EXPECT_EQ(all[0], expected);
}

// A passing fault of the activity query: one error object and a line, then
// quiet while it fails; the events of the lines logged meanwhile go out, each
// once, when it works again, and a new fault after that is reported again.
TEST_F(EventPassTest, APassingActivityFaultCostsOneErrorObjectAndLosesNoEvent)
{
    eventThreadStart(&state);
    testing::internal::CaptureStdout();
    appendLog(lines(1, 2));
    setFault("sal_tarq_LastActive_timediff_get", 6);
    EXPECT_EQ(pass(), 6);
    appendLog(lines(3, 3));
    EXPECT_EQ(pass(), 6);
    std::vector<std::string> errors = drainReplies();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("\"code\":6"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("\"id\""), std::string::npos) << errors[0];
    EXPECT_TRUE(sent().empty());

    clearFaults();
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), (Sent{{"1 TEST:event 1", "2 TEST:event 2", "3 TEST:event 3"}}));
    setFault("sal_tarq_LastActive_timediff_get", 6);
    appendLog(lines(4, 4));
    EXPECT_EQ(pass(), 6);
    EXPECT_EQ(drainReplies().size(), 1u);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Event notifications stopped: a platform call failed (6); trying again."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Event notifications resumed."), std::string::npos) << log;
}

// The simulator's rotation keeps the newest lines at the end of a smaller
// log; every line it writes is still reported once, in order.
TEST_F(EventPassTest, SimulatorRotationLosesAndRepeatsNothing)
{
    setenv("TARQ_SIM_LOG_BYTES", "600", 1);
    // A second between saves: in a log of nothing but one line, no reader
    // could tell which of its copies rotation kept.
    sim::updateModel([](sim::State& s) { s.clockPinned = 1704462310; });
    eventThreadStart(&state);
    int saves = 0;
    size_t reported = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 3; ++i, ++saves) {
            sim::updateModel([](sim::State& s) { s.clockPinned += 1; });
            ASSERT_EQ(sal_sys_backupConfig_sync(0), 0);
        }
        ASSERT_EQ(pass(), 0);
        for (const std::vector<std::string>& n : sent()) {
            ASSERT_EQ(n.size(), 1u);
            EXPECT_EQ(n[0], std::to_string(++reported) +
                                " CONFIG:Running configuration saved to startup configuration");
        }
    }
    unsetenv("TARQ_SIM_LOG_BYTES");
    EXPECT_EQ(reported, size_t(saves));
    EXPECT_LT(file("var/log/ram.log").size(), 600u);
}

// A script that appends to the log takes var/log/ram.log.lock, as the
// simulator does for its own lines and its rotation: a rotation would
// otherwise rename a shorter copy over a line appended after its read.
TEST_F(EventPassTest, RotationWaitsForAScriptThatHoldsTheLogLock)
{
    setenv("TARQ_SIM_LOG_BYTES", "600", 1);
    appendLog(lines(1, 20));  // past the limit: the simulator's next line rotates
    const int lockFd = open((root + "/var/log/ram.log.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
    std::atomic<bool> saved{false};
    std::thread saver([&] {
        EXPECT_EQ(sal_sys_backupConfig_sync(0), 0);
        saved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(saved);
    appendLog("5;Jan 05 2024 13:45:10;%SYS-5-SCRIPT:appended under the lock\n");
    close(lockFd);
    saver.join();
    unsetenv("TARQ_SIM_LOG_BYTES");
    const std::string log = file("var/log/ram.log");
    EXPECT_LT(log.size(), 600u);  // rotated after all
    const size_t script = log.find("appended under the lock");
    ASSERT_NE(script, std::string::npos) << log;
    EXPECT_LT(script, log.find("Running configuration saved"));
}

TEST_F(EventPassTest, FailedCopySkipsTheCycle)
{
    eventThreadStart(&state);
    appendLog(lines(1, 1));
    setFault("cp", 1);
    ASSERT_EQ(pass(), 0);
    EXPECT_TRUE(sent().empty());
    clearFaults();
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(sent(), each(1, 1, 1));
}

}  // namespace
