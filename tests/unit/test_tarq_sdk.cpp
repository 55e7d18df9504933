// The connection manager's lock and the printed copies of frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/frame_print.h"
#include "json/json_parser.h"
#include "sdk/tarq_sdk.h"

using namespace std::chrono_literals;

TEST(RWLockTest, SharedHoldersTogetherExclusiveAlone)
{
    RWLock lock;
    initRWLock(&lock);
    acquireSharedLock(&lock);
    acquireSharedLock(&lock);  // a second shared holder gets in at once
    std::atomic<bool> exclusive{false};
    std::thread writer([&] {
        acquireExclusiveLock(&lock);
        exclusive = true;
        releaseExclusiveLock(&lock);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(exclusive.load());
    releaseSharedLock(&lock);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(exclusive.load());
    releaseSharedLock(&lock);
    writer.join();
    EXPECT_TRUE(exclusive.load());
}

TEST(RWLockTest, WaitingWriterKeepsNewReadersOut)
{
    RWLock lock;
    initRWLock(&lock);
    acquireSharedLock(&lock);
    std::atomic<int> order{0}, writerAt{0}, readerAt{0};
    std::thread writer([&] {
        acquireExclusiveLock(&lock);
        writerAt = ++order;
        releaseExclusiveLock(&lock);
    });
    std::this_thread::sleep_for(50ms);  // the writer now waits
    std::thread reader([&] {
        acquireSharedLock(&lock);
        readerAt = ++order;
        releaseSharedLock(&lock);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readerAt.load(), 0);  // held at the gate behind the writer
    releaseSharedLock(&lock);
    writer.join();
    reader.join();
    EXPECT_EQ(writerAt.load(), 1);
    EXPECT_EQ(readerAt.load(), 2);
}

TEST(RWLockTest, AnotherThreadMayReleaseAnExclusiveHold)
{
    // Left to a reader that never gets in, so that a failure stays a failure
    // rather than a hang or a use after the test.
    RWLock* lock = new RWLock;
    initRWLock(lock);
    std::thread holder([lock] { acquireExclusiveLock(lock); });
    holder.join();  // ended while holding, as a cancelled server change does
    releaseExclusiveLock(lock);
    std::promise<void> through;
    std::future<void> done = through.get_future();
    std::thread next([lock, through = std::move(through)]() mutable {
        acquireSharedLock(lock);
        releaseSharedLock(lock);
        acquireExclusiveLock(lock);
        releaseExclusiveLock(lock);
        through.set_value();
    });
    const bool released = done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(released) << "the lock stayed held after another thread released it";
    if (!released) {
        next.detach();
        return;
    }
    next.join();
    delete lock;
}

// The printout must hide a value exactly when the request reader would take
// it for the password, however the name is spelt.
TEST(MaskAdminPassword, HidesExactlyWhatTheReaderFindsByTheName)
{
    const char* names[] = {
        "adminPassword",        "ADMINpassword",         "admin\\u0050assword",  "\\u0061dminPassword",
        "adminPassword\\u0000", "adminPassword\\u0000x", "adminPass\\u0000word", "admin\\u0150assword",
        "admi\\nPassword",      "adminPasswordX",        "admin Password",
    };
    for (const char* name : names) {
        std::string frame = std::string(R"({"params":{")") + name + R"(":"s3cr3t"}})";
        JsonPtr root(parseJsonString(frame.c_str()));
        ASSERT_NE(root, nullptr) << frame;
        const bool read = getJsonObjectForKey(getJsonObjectForKey(root.get(), "params"), "adminPassword");
        const bool masked = maskAdminPassword(frame).find("s3cr3t") == std::string::npos;
        EXPECT_EQ(masked, read) << frame;
    }
}

// A firmware URL may carry user:password@; the printed frame keeps where it
// points and hides the password, however the JSON text spells the URL.
TEST(MaskAdminPassword, HidesThePasswordOfEveryUrl)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"url":"http://admin:pw@host/fw.bin"})", R"({"url":"http://admin:********@host/fw.bin"})"},
        {R"({"url":"https://u:p:q@h:8443/x?y=1","n":"a@b"})",
         R"({"url":"https://u:********@h:8443/x?y=1","n":"a@b"})"},
        {R"({"url":"http:\/\/admin:pw@host\/fw.bin"})", R"({"url":"http://admin:********@host/fw.bin"})"},
        {R"({"url":"http://admin:pw@host/fw.bin"})", R"({"url":"http://admin:********@host/fw.bin"})"},
        {R"({"url":"http://token@host/fw.bin"})", R"({"url":"http://token@host/fw.bin"})"},  // no password
        {R"({"url":"http://host/a:b@c"})", R"({"url":"http://host/a:b@c"})"},                // in the path
        {R"({"url":"tftp://1.2.3.4/fw.bin","mail":"a:b@c"})",
         R"({"url":"tftp://1.2.3.4/fw.bin","mail":"a:b@c"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskAdminPassword(c.in), c.out) << c.in;
}

TEST(MaskAdminPassword, HidesEveryPasswordValueOnly)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {R"({"adminPassword":"secret1"})", R"({"adminPassword":"********"})"},
        {R"({"params":{"AdminPassword" : "x\"y","adminUsername":"admin"}})",
         R"({"params":{"AdminPassword" : "********","adminUsername":"admin"}})"},
        {R"({"adminPassword":12345,"b":"adminPassword"})",
         R"({"adminPassword":********,"b":"adminPassword"})"},
        {R"({"admin\u0050assword":"p"})", R"({"admin\u0050assword":"********"})"},
        {R"([{"adminPassword":"a"},{"adminPassword":"b"}])",
         R"([{"adminPassword":"********"},{"adminPassword":"********"}])"},
        {R"({"ADMINPASSWORD":"x"})", R"({"ADMINPASSWORD":"********"})"},
        {R"({"password":"keep"})", R"({"password":"keep"})"},
        {R"({"adminPassword":)", R"({"adminPassword":********)"},  // cut frame: no crash
        {R"({"adminPassword":"unterminated)", R"({"adminPassword":"********")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskAdminPassword(c.in), c.out) << c.in;
}
