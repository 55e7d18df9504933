// Component-test harness: a fresh simulated switch under a temporary device
// root for every test, requests dispatched as on the main thread, and the
// answers taken from the reply queue.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_parser.h"

// Creates the agent's four queues once per test process.
void ensureQueues();

class AgentTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Dispatches one request (JSON text) through genericCommandHandler and
    // returns every message it queued on the reply queue, in order. The trees
    // are re-parsed from their printed text, exactly as the service sees them.
    std::vector<JsonPtr> dispatch(const std::string& requestText);
    // dispatch() of {"jsonrpc":"2.0","id":"1","method":method,"params":params}
    // with deviceId added to params when missing; expects exactly one answer.
    JsonPtr call(const std::string& method, const std::string& params = "{}");
    // The printed text of every message queued on the reply queue so far.
    std::vector<std::string> drainReplies();
    // The same for any outbound queue: 0 replies, 1 status updates, 2 events.
    std::vector<std::string> drainQueue(int which);

    // call(method, {"settings":[items]}): the set requests of ports, PoE and
    // VLANs take a list of items under "settings".
    JsonPtr callSettings(const std::string& method, const std::string& items);
    // Item `number` (from 1) of the "settings" list a get request answers,
    // printed; expects the list to hold `count` items.
    std::string listedSetting(const std::string& method, int number, int count);

    // The "call" names journaled since the last clearJournal() (or SetUp).
    std::vector<std::string> journalCalls();
    // Those of them that are one of names, in order.
    std::vector<std::string> journalCallsAmong(const std::vector<std::string>& names);
    // Whole journal lines (JSON text) since the last clearJournal().
    std::vector<std::string> journalLines();
    void clearJournal();
    // Pins the simulated clock at utcSeconds and restarts the switch there, so
    // that boot, links, PoE draw and learning start at a known moment.
    void pinClockAndRestart(int64_t utcSeconds);
    // faults.json: make a status-returning platform function fail.
    void setFault(const std::string& function, int code);
    void clearFaults();

    std::string root;  // the device root of this test

   private:
    size_t journalStart_ = 0;
};

// Convenience accessors on answers.
int errorCode(const cJSON* answer);                         // error.code, or 0 when it is a reply
const cJSON* resultOf(const cJSON* answer);                 // result object, or null
std::string printed(const cJSON* node);                     // unformatted text
const char* text(const cJSON* object, const char* key);     // a string member, or "<not a string>"
std::vector<std::string> memberNames(const cJSON* object);  // member names in order
