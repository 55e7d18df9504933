// The simulated switch's state: defaults, persistence, scripted changes,
// faults and the call journal.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/unit/sim_fixture.h"

namespace {

cJSON* parseLine(const std::string& line)
{
    return cJSON_Parse(line.c_str());
}

std::string member(const std::string& line, const char* key)
{
    cJSON* o = parseLine(line);
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    std::string out = cJSON_IsString(v)   ? v->valuestring
                      : cJSON_IsNumber(v) ? std::to_string(v->valueint)
                                          : "";
    cJSON_Delete(o);
    return out;
}

using JsonTree = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string readFormatFixture()
{
    std::ifstream in(TARQ_SOURCE_DIR "/tests/unit/data/sim-state-format-1.json", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The places (a/b/3/c) of the leaves of `defaults` that `other` lacks or holds
// at the same value. The numbers that name an item are not fields.
void sameLeaves(const cJSON* defaults, const cJSON* other, const std::string& at,
                std::vector<std::string>* same)
{
    static const std::set<std::string> kItemNumbers = {"format", "port", "group", "slot", "index", "id"};
    int i = 0;
    for (const cJSON* d = defaults->child; d; d = d->next, ++i) {
        const std::string name = d->string ? d->string : std::to_string(i);
        const cJSON* o = cJSON_IsArray(defaults) ? cJSON_GetArrayItem(other, i)
                                                 : cJSON_GetObjectItemCaseSensitive(other, d->string);
        if (cJSON_IsObject(d) || cJSON_IsArray(d)) {
            if (o) sameLeaves(d, o, at + "/" + name, same);
            if (!o) same->push_back(at + "/" + name);
        } else if (!kItemNumbers.count(name) && (!o || cJSON_Compare(d, o, true))) {
            same->push_back(at + "/" + name);
        }
    }
}

}  // namespace

TEST_F(SimTest, DefaultSwitchHasEveryPortAnAccessMemberOfVlanOne)
{
    EXPECT_EQ(sys_logic_port_num_ret(), 26);
    uint32_t count = 0, vid = 0;
    ASSERT_EQ(sal_vlan_operEntryNum_get(&count), 0);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(sal_vlan_defaultVid_get(&vid), 0);
    EXPECT_EQ(vid, 1u);
    unsigned char entry[VLAN_ENTRY_SIZE] = {};
    ASSERT_EQ(sal_vlan_adminEntry_get(1, entry), 0);
    for (uint32_t p = 0; p < 26; ++p) {
        uint32_t mode = 9, pvid = 0;
        EXPECT_TRUE(portSetHas(reinterpret_cast<uint32_t*>(entry + vlanentry::UNTAGGED), p)) << p;
        ASSERT_EQ(sal_vlan_portAdminMode_get(p, &mode), 0);
        ASSERT_EQ(sal_vlan_portAdminPvid_get(p, &pvid), 0);
        EXPECT_EQ(mode, MODE_ACCESS);
        EXPECT_EQ(pvid, 1u);
    }
    EXPECT_TRUE(std::filesystem::exists(root + "/sim/state.json"));
    for (const char* dir : {"tmp", "var/log", "var/config", "mnt", "etc", "sim"})
        EXPECT_TRUE(std::filesystem::is_directory(root + "/" + dir)) << dir;
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(root));
}

TEST_F(SimTest, NothingIsLoggedAtStartOrWhileNothingChanges)
{
    uint32_t enabled = 0;
    char text[128];
    for (int i = 0; i < 3; ++i) {
        sal_port_enable_get(0, &enabled);
        sal_vondo_uptimestrT2_get(text);
        advance(5);
    }
    deviceInit();
    sal_port_enable_get(0, &enabled);
    EXPECT_TRUE(systemLog().empty());
}

TEST_F(SimTest, ChangesSurviveANewProcess)
{
    ASSERT_EQ(sal_sys_systemName_set("Lab-Switch-2"), 0);
    ASSERT_EQ(sal_port_descp_set(4, "printer room"), 0);
    unsigned char entry[VLAN_ENTRY_SIZE] = {};
    std::strcpy(reinterpret_cast<char*>(entry), "voice");
    ASSERT_EQ(sal_vlan_adminEntry_create(20, entry), 0);
    std::string saved = file("sim/state.json");

    sim::rebind(root);  // what a restarted agent does: load from the file
    char name[256] = {}, desc[128] = {}, vlan[40] = {};
    ASSERT_EQ(sal_sys_systemName_get(name), 0);
    ASSERT_EQ(sal_port_descp_get(4, desc), 0);
    ASSERT_EQ(sal_vlan_name_get(20, vlan), 0);
    EXPECT_STREQ(name, "Lab-Switch-2");
    EXPECT_STREQ(desc, "printer room");
    EXPECT_STREQ(vlan, "voice");
    EXPECT_EQ(sim::stateToJson(sim::snapshot()), saved);
}

// A state file written by an earlier build, in which every field differs from
// the default switch: read and written again it comes back to the byte, so
// the format is unchanged and no field is written that is not read (it would
// come back as its default). Its board temperature is below zero.
TEST_F(SimTest, StateFileRoundTripIsExactForEveryField)
{
    const std::string text = readFormatFixture();
    ASSERT_FALSE(text.empty());
    sim::State back = sim::defaultState();
    std::string error;
    ASSERT_TRUE(sim::stateFromJson(text, &back, &error)) << error;
    EXPECT_EQ(sim::stateToJson(back), text);
}

// Keeps the fixture above whole: every value the default switch writes (each
// port's, each list item's) has a different value at the same place in it,
// numbers that only say which item it is aside.
TEST_F(SimTest, TheFormatFixtureMovesEveryFieldAwayFromTheDefault)
{
    JsonTree fixture(cJSON_Parse(readFormatFixture().c_str()), cJSON_Delete);
    JsonTree defaults(cJSON_Parse(sim::stateToJson(sim::defaultState()).c_str()), cJSON_Delete);
    ASSERT_TRUE(fixture && defaults);
    std::vector<std::string> same;
    sameLeaves(defaults.get(), fixture.get(), "", &same);
    EXPECT_TRUE(same.empty()) << "at the default or missing in the fixture: "
                              << ::testing::PrintToString(same);
}

TEST_F(SimTest, AnotherProcessReplacingTheStateIsSeenByTheNextCall)
{
    std::string text = file("sim/state.json");
    size_t at = text.find("\"Switch-7716\"");
    ASSERT_NE(at, std::string::npos);
    replaceFile("sim/state.json", text.replace(at, 13, "\"Scripted-1\""));
    char name[256] = {};
    ASSERT_EQ(sal_sys_systemName_get(name), 0);
    EXPECT_STREQ(name, "Scripted-1");
}

TEST_F(SimTest, APartialScriptedStateKeepsTheDefaultsForTheRest)
{
    replaceFile("sim/state.json",
                R"({"network": {"systemName": "Bench-7"}, "ports": [{"port": 3, "enabled": false}]})");
    char name[256] = {};
    uint32_t enabled = 1, count = 0;
    ASSERT_EQ(sal_sys_systemName_get(name), 0);
    ASSERT_EQ(sal_port_enable_get(2, &enabled), 0);
    ASSERT_EQ(sal_vlan_operEntryNum_get(&count), 0);
    EXPECT_STREQ(name, "Bench-7");
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sys_port_linkStatus_ret(2), 0);
}

// The refused hand edit survives the next change, which rewrites state.json.
TEST_F(SimTest, ABrokenStateFileIsIgnoredAndKeptBesideTheNewOne)
{
    ASSERT_EQ(sal_sys_systemName_set("Kept-Name"), 0);
    for (const char* edit : {"{ not json", "[1, 2]"}) {
        replaceFile("sim/state.json", edit);
        char name[256] = {};
        ASSERT_EQ(sal_sys_systemName_get(name), 0);
        EXPECT_STREQ(name, "Kept-Name");
        ASSERT_EQ(sal_sys_systemName_set("Kept-Name"), 0);
        EXPECT_NE(file("sim/state.json").find("Kept-Name"), std::string::npos);
    }
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/sim"))
        if (entry.path().filename().string().rfind("state.json.refused-", 0) == 0)
            kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u);
    // Sorted by name is sorted by time: the first edit comes first.
    EXPECT_EQ(file("sim/" + kept[0]), "{ not json");
    EXPECT_EQ(file("sim/" + kept[1]), "[1, 2]");
}

TEST_F(SimTest, FaultsApplyWhileTheyArePresent)
{
    replaceFile("sim/faults.json", R"({"sal_sys_ip_get": 7, "sal_vlan_name_set": 386})");
    uint32_t ip = 0, mask = 0;
    EXPECT_EQ(sal_sys_ip_get(&ip, &mask), 7);
    EXPECT_EQ(sal_sys_ip_get(&ip, &mask), 7);
    EXPECT_EQ(sal_vlan_name_set(1, "other"), 386);
    char name[40] = {};
    ASSERT_EQ(sal_vlan_name_get(1, name), 0);
    EXPECT_STREQ(name, "default");  // a failed call changes nothing
    EXPECT_EQ(member(journal().back(), "result"), "0");

    replaceFile("sim/faults.json", "{}");
    EXPECT_EQ(sal_sys_ip_get(&ip, &mask), 0);
    EXPECT_NE(ip, 0u);
}

TEST_F(SimTest, JournalHasOneLinePerCallInOrder)
{
    size_t before = journal().size();
    uint32_t vid = 0;
    sys_logic_port_num_ret();
    sal_vlan_portAdminPvid_get(3, &vid);
    sal_vlan_portAdminPvid_set(3, 4000);  // no such VLAN
    std::vector<std::string> all = journal();
    ASSERT_EQ(all.size(), before + 3);
    EXPECT_EQ(member(all[before], "call"), "sys_logic_port_num_ret");
    EXPECT_EQ(member(all[before], "result"), "");  // a value call has no status
    EXPECT_EQ(member(all[before], "value"), "26");
    EXPECT_EQ(member(all[before + 1], "call"), "sal_vlan_portAdminPvid_get");
    EXPECT_EQ(member(all[before + 1], "result"), "0");
    EXPECT_EQ(member(all[before + 2], "vid"), "4000");
    EXPECT_EQ(member(all[before + 2], "result"), std::to_string(E_NO_VLAN));
}

TEST_F(SimTest, JournalCanBeTurnedOff)
{
    setenv("TARQ_SIM_JOURNAL", "0", 1);
    deviceInit();
    size_t before = journal().size();
    sys_logic_port_num_ret();
    EXPECT_EQ(journal().size(), before);
    unsetenv("TARQ_SIM_JOURNAL");
}

TEST_F(SimTest, PasswordsAreNeverStoredOrJournaledInTheClear)
{
    const char* secret = "Wx7-unique-pass";
    sys_userInfo_t user{};
    std::strcpy(reinterpret_cast<char*>(user.bytes + localuser::NAME), "root2");
    std::strcpy(reinterpret_cast<char*>(user.bytes + localuser::PASSWORD), secret);
    recSet<uint32_t>(user.bytes, localuser::PRIVILEGE, 15);
    recSet<uint32_t>(user.bytes, localuser::KIND, 2);
    ASSERT_EQ(sal_sys_localUser_addByIndex(0, user), 0);

    char crypt[129] = {}, clear[65] = {};
    ASSERT_EQ(sal_sys_adminCryptPassWD_get(crypt), 0);
    EXPECT_EQ(std::strstr(crypt, secret), nullptr);
    ASSERT_EQ(sal_util_password_revDecrypt(crypt, clear), 0);
    EXPECT_STREQ(clear, secret);
    EXPECT_STREQ(fds_sys_adminUsername_ret(), "root2");
    ASSERT_EQ(cmd_parser_runningFile_print(40, "/var/config/running-config"), 0);
    for (const char* f :
         {"sim/state.json", "sim/calls.jsonl", "var/config/running-config", "var/log/ram.log"})
        EXPECT_EQ(file(f).find(secret), std::string::npos) << f;

    crypt[5] ^= 1;  // a tampered text does not decrypt
    EXPECT_EQ(sal_util_password_revDecrypt(crypt, clear), E_DECRYPT);
}

TEST_F(SimTest, AScriptedAdminPasswordIsEncryptedAtOnce)
{
    replaceFile("sim/state.json", R"({"security": {"newAdminPassword": "Scripted-9"}})");
    char crypt[129] = {}, clear[65] = {};
    ASSERT_EQ(sal_sys_adminCryptPassWD_get(crypt), 0);
    ASSERT_EQ(sal_util_password_revDecrypt(crypt, clear), 0);
    EXPECT_STREQ(clear, "Scripted-9");
    EXPECT_EQ(file("sim/state.json").find("Scripted-9"), std::string::npos);
}

TEST_F(SimTest, EachSwitchGetsItsOwnKeyAndPasswords)
{
    sim::State a = sim::snapshot();
    std::filesystem::remove(root + "/sim/state.json");
    deviceInit();
    sim::State b = sim::snapshot();
    EXPECT_FALSE(a.passwordKey.empty());
    EXPECT_NE(a.passwordKey, b.passwordKey);
    EXPECT_NE(a.users[0].crypt, b.users[0].crypt);
}

// Secrets cost cipher code and memory, so a new switch makes them on first use;
// until then its state file holds neither key nor encrypted password.
TEST_F(SimTest, ANewStateKeepsNoPasswordMaterialUntilAPasswordIsUsed)
{
    auto secrets = [this] {
        cJSON* state = cJSON_Parse(file("sim/state.json").c_str());
        const cJSON* sec = cJSON_GetObjectItemCaseSensitive(state, "security");
        const cJSON* key = cJSON_GetObjectItemCaseSensitive(sec, "passwordKey");
        const cJSON* admin = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(sec, "users"), 0);
        const cJSON* crypt = cJSON_GetObjectItemCaseSensitive(admin, "crypt");
        std::pair<std::string, std::string> out{cJSON_IsString(key) ? key->valuestring : "?",
                                                cJSON_IsString(crypt) ? crypt->valuestring : "?"};
        cJSON_Delete(state);
        return out;
    };
    std::filesystem::remove(root + "/sim/state.json");
    deviceInit();
    ASSERT_EQ(sal_port_descp_set(3, "desk"), 0);  // a saved change that needs no password
    EXPECT_EQ(secrets(), std::make_pair(std::string(), std::string()));

    char crypt[129] = {}, clear[65] = {};
    ASSERT_EQ(sal_sys_adminCryptPassWD_get(crypt), 0);
    ASSERT_EQ(sal_util_password_revDecrypt(crypt, clear), 0);
    EXPECT_GE(std::strlen(clear), 4u);
    auto [key, stored] = secrets();
    EXPECT_GE(key.size(), 32u);
    EXPECT_EQ(stored, crypt);  // the password just read is the one kept
}

// A change that cannot be saved (root full or read-only) would be gone after
// a restart although the call succeeded: the call fails and is undone.
TEST_F(SimTest, AChangeThatCannotBeSavedFailsAndIsUndone)
{
    const std::string blocker = root + "/sim/state.json.tmp." + std::to_string(getpid());
    std::filesystem::create_directories(blocker);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sal_sys_systemName_set("Never-Saved"), E_FILE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cannot be saved"), std::string::npos) << out;
    EXPECT_NE(journal().back().find("\"result\":13"), std::string::npos);
    char name[256] = {};
    ASSERT_EQ(sal_sys_systemName_get(name), 0);
    EXPECT_STREQ(name, "Switch-7716");

    std::filesystem::remove(blocker);
    ASSERT_EQ(sal_sys_systemName_set("Saved-1"), 0);
    sim::rebind(root);
    ASSERT_EQ(sal_sys_systemName_get(name), 0);
    EXPECT_STREQ(name, "Saved-1");
}

// A FIFO at state.json would hold start-up in open() for ever.
TEST_F(SimTest, AStateFileThatIsNoRegularFileIsRefusedWithoutBlocking)
{
    const std::string state = root + "/sim/state.json";
    ASSERT_EQ(std::remove(state.c_str()), 0);
    ASSERT_EQ(mkfifo(state.c_str(), 0644), 0);
    std::atomic<bool> done{false};
    std::string out;
    std::thread start([&] {
        testing::internal::CaptureStdout();
        sim::rebind(root);
        out = testing::internal::GetCapturedStdout();
        done = true;
    });
    for (int i = 0; i < 100 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool blocked = !done;
    if (blocked) {  // let the stuck reader go, so the test can end
        int fd = open(state.c_str(), O_WRONLY);
        if (fd >= 0) close(fd);
    }
    start.join();
    ASSERT_FALSE(blocked) << "start-up blocked on a FIFO";
    EXPECT_NE(out.find("is not a regular file"), std::string::npos) << out;
    char name[256] = {};
    EXPECT_EQ(sal_sys_systemName_get(name), 0);
}

// A sparse file of a gigabyte at state.json (or anything far larger than a
// switch state) would be read whole into memory: refused unread instead.
TEST_F(SimTest, AStateFileFarLargerThanAnyStateIsRefusedUnread)
{
    const std::string state = root + "/sim/state.json";
    ASSERT_EQ(truncate(state.c_str(), off_t(1) << 30), 0);
    testing::internal::CaptureStdout();
    sim::rebind(root);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is larger than 16 MiB; ignored"), std::string::npos) << out;
    char name[256] = {};
    ASSERT_EQ(sal_sys_systemName_get(name), 0);
    EXPECT_STREQ(name, "Switch-7716");
    EXPECT_EQ(std::filesystem::file_size(state), uintmax_t(1) << 30) << "the file is left as it was";
}

// Temporary files of a process killed while saving are removed at start;
// those of a running process are not.
TEST_F(SimTest, TemporaryStateFilesOfADeadProcessAreRemovedAtStart)
{
    const std::string dead = root + "/sim/state.json.tmp.999999999";
    const std::string living = root + "/sim/state.json.tmp." + std::to_string(getppid());
    std::ofstream(dead) << "{";
    std::ofstream(living) << "{";
    sim::rebind(root);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(living));
}
