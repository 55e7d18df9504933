// Starts the real agent binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

static const std::string agentPath = std::string(TARQ_BINARY_DIR) + "/tarq-agent";

// A cross-built test (MIPS under qemu-mips) cannot exec the agent directly:
// no binfmt handler knows the target's binaries. It execs the emulator, a
// host program, with the agent as its argument instead.
#ifdef TARQ_AGENT_EMULATOR
static const char kEmulator[] = TARQ_AGENT_EMULATOR;
#else
static const char kEmulator[] = "";
#endif

static std::vector<std::string> emulatorWords()
{
    std::vector<std::string> words;
    std::istringstream in(kEmulator);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

struct Started {
    pid_t pid;
    std::string outPath;
};

static Started startAgent(const std::string& root, std::vector<std::string> args)
{
    std::string outPath = root + "/stdout.txt";
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = std::fopen(outPath.c_str(), "w");
        dup2(fileno(out), 1);
        setenv("TARQ_ROOT", root.c_str(), 1);
        if (chdir(root.c_str()) != 0) _exit(111);
        std::vector<std::string> words = emulatorWords();
        words.push_back(agentPath);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(112);
    }
    return {pid, outPath};
}

static std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class StartupTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarq-start-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }
    std::string root;
};

TEST_F(StartupTest, WrongArgumentCountPrintsUsageAndExits255)
{
    for (auto args :
         {std::vector<std::string>{"ws://127.0.0.1:1"},
          std::vector<std::string>{"ws://127.0.0.1:1", "AA", "extra"}, std::vector<std::string>{}}) {
        Started s = startAgent(root, args);
        int status = 0;
        ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_EQ(readAll(s.outPath), "Usage: " + agentPath + " device_server_url mac_address\n");
    }
    // Checked before anything is written: no pid file, no device folders.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(root))
        made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"stdout.txt"});
}

TEST_F(StartupTest, PidFileHoldsTheProcessIdWithoutLineEnd)
{
    fs::create_directories(root + "/tmp");
    std::ofstream(root + "/tmp/pid.tarq") << "999999999999 stale text\n";
    // Nothing listens on port 1: the agent keeps retrying its first connection.
    Started s = startAgent(root, {"ws://127.0.0.1:1", "AA:BB:CC:DD:EE:FF"});
    std::string expected = std::to_string(s.pid);
    std::string content;
    for (int i = 0; i < 100 && content != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        content = readAll(root + "/tmp/pid.tarq");
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    EXPECT_EQ(content, expected);
}

// The agent runs as root: a link planted at the pid file's name would have it
// write its pid over any file. The link is replaced, the file behind it kept.
TEST_F(StartupTest, PidFileReplacesALinkPlantedAtItsName)
{
    fs::create_directories(root + "/tmp");
    const std::string outside = root + "-outside";
    std::ofstream(outside) << "outside";
    fs::create_symlink(outside, root + "/tmp/pid.tarq");
    Started s = startAgent(root, {"ws://127.0.0.1:1", "AA:BB:CC:DD:EE:FF"});
    const std::string expected = std::to_string(s.pid);
    for (int i = 0; i < 100 && readAll(root + "/tmp/pid.tarq") != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    EXPECT_FALSE(fs::is_symlink(root + "/tmp/pid.tarq"));
    EXPECT_EQ(readAll(root + "/tmp/pid.tarq"), expected);
    EXPECT_EQ(readAll(outside), "outside");
    fs::remove(outside);
}

// A pid file that cannot be written leaves dxSetCloudServerUrl unable to reach
// the agent; the output must say so.
TEST_F(StartupTest, APidFileThatCannotBeWrittenIsReported)
{
    fs::create_directories(root + "/tmp/pid.tarq");  // a directory in the way
    Started s = startAgent(root, {"ws://127.0.0.1:1", "AA:BB:CC:DD:EE:FF"});
    const std::string expected = "Cannot write the pid file " + root + "/tmp/pid.tarq: Is a directory\n";
    std::string out;
    for (int i = 0; i < 100 && out.find(expected) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out = readAll(s.outPath);
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}
