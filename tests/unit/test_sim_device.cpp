// The seams of the simulated build (device paths, emulated firmware commands)
// and the platform's text rules and firmware calls.
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "linux/socket.h"
#include "linux/thread.h"
#include "sim/md5.h"
#include "tests/unit/sim_fixture.h"

namespace {

// Takes the vector by value, so the terminating null that an argv array needs goes onto a copy.
// The result is the command's own status, such as 0 or 1, or -1 for a program that is not
// emulated, as with /bin/sh below.
int run(std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    return runFirmwareCommand(argv.data(), false);
}

// Serves one HTTP request on loopback with a fixed answer.
struct OneShotHttp {
    // Port 0 lets the system pick a free port, which url() asks for later. The socket already
    // listens before the thread exists, so a client may connect at once.
    int listenFd = listenSocket("127.0.0.1", 0);
    std::string answer;
    bool readRequest = true;
    ThreadHandle thread{};

    static void* serve(void* arg)
    {
        auto* self = static_cast<OneShotHttp*>(arg);
        int fd = acceptSocket(self->listenFd);
        std::string request;
        char ch;
        // Reads byte by byte up to the blank line that ends the request head, or until the peer
        // closes. Closing a socket with unread input can reset the connection and lose the answer,
        // so a plain HTTP request is read first.
        while (self->readRequest && request.find("\r\n\r\n") == std::string::npos &&
               readSocket(fd, &ch, 1) == 1)
            request += ch;
        writeSocket(fd, self->answer.data(), self->answer.size());
        shutdownSocket(fd);
        closeSocket(fd);
        return nullptr;
    }
    explicit OneShotHttp(std::string reply, bool read = true) : answer(std::move(reply)), readRequest(read)
    {
        // The thread keeps a pointer to this object, so it starts after the members are set, and
        // the object must stay at its address until the destructor has run.
        initThread(serve, this, &thread);
    }
    ~OneShotHttp()
    {
        // The thread still uses listenFd in accept, so the socket is closed after the wait. A
        // client has to connect once, or this wait does not end.
        waitForThreadExit(thread);
        closeSocket(listenFd);
    }
    std::string url(const char* path) const
    {
        return "http://127.0.0.1:" + std::to_string(socketLocalPort(listenFd)) + path;
    }
};

}  // namespace

TEST_F(SimTest, DevicePathsLiveUnderTheRoot)
{
    // An absolute device path gets the root put in front. A relative one comes back unchanged and
    // works because the tests run with the root as working directory.
    EXPECT_EQ(devicePath("/tmp/pid.tarq"), root + "/tmp/pid.tarq");
    EXPECT_EQ(devicePath("tmp/test.bix"), "tmp/test.bix");
}

TEST_F(SimTest, HandlerKeepsTheLastLineExactly)
{
    // The text holds $(reboot) and backquotes, which a shell would run. Finding it unchanged in
    // the file shows that it was handled as plain data.
    const char* line = "5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 3 link down; $(reboot) `x`";
    EXPECT_EQ(run({"handler", "-o", line}), 0);
    EXPECT_EQ(file("tmp/last_log"), line);
    EXPECT_EQ(run({"handler", "-r", "application"}), 0);
    EXPECT_EQ(run({"handler", "-x"}), 1);
    EXPECT_EQ(run({"/bin/sh", "-c", "true"}), -1);
    std::vector<std::string> j = journal();
    ASSERT_GE(j.size(), 4u);
    // The four runs above are the last four journal lines, so size - 4 is the "-o" call and size -
    // 1 the shell. Even a command that is not emulated is journaled, under its name without the
    // directory.
    EXPECT_NE(j[j.size() - 4].find("\"call\":\"handler\""), std::string::npos);
    EXPECT_NE(j[j.size() - 1].find("\"call\":\"sh\""), std::string::npos);
}

TEST_F(SimTest, CopyAndRemoveStayInsideTheRoot)
{
    std::ofstream(root + "/tmp/a.bin") << "image";
    EXPECT_EQ(run({"cp", "/tmp/a.bin", "tmp/b.bin"}), 0);
    EXPECT_EQ(file("tmp/b.bin"), "image");
    EXPECT_EQ(run({"rm", "tmp/b.bin"}), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/b.bin"));
    EXPECT_EQ(run({"rm", "tmp/b.bin"}), 1);

    std::string outside = root + "-outside";
    std::ofstream(outside) << "keep";
    std::filesystem::create_symlink(outside, root + "/tmp/link");
    // Both forms end at the same sibling of the root. The relative one climbs one level from the
    // working directory; the absolute one enters tmp, climbs to the root and then to its parent.
    const std::string escapes[] = {"../" + std::filesystem::path(outside).filename().string(),
                                   "/tmp/../../" + std::filesystem::path(outside).filename().string()};
    for (const std::string& path : escapes) {
        EXPECT_EQ(run({"rm", path.c_str()}), 1) << path;
        // The source a.bin exists, so a result of 1 here comes from the destination; in the next
        // call it comes from the source.
        EXPECT_EQ(run({"cp", "/tmp/a.bin", path.c_str()}), 1) << path;
        EXPECT_EQ(run({"cp", path.c_str(), "/tmp/c.bin"}), 1) << path;
    }
    // A link that leads out is neither read nor removed through; a copy onto
    // it replaces the link itself.
    EXPECT_EQ(run({"rm", "/tmp/link"}), 1);
    EXPECT_EQ(run({"cp", "/tmp/link", "/tmp/c.bin"}), 1);
    EXPECT_EQ(run({"cp", "/tmp/a.bin", "/tmp/link"}), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/tmp/link"));
    EXPECT_EQ(file("tmp/link"), "image");
    std::string kept;
    std::ifstream(outside) >> kept;
    EXPECT_EQ(kept, "keep");  // a sibling whose name starts like the root is outside it too
    std::filesystem::remove(outside);
}

// A folder link is followed, but only while it leads to a folder under the
// root: checked for the file read and for the folder written into.
TEST_F(SimTest, ALinkedFolderCountsWhereItLeads)
{
    const std::string outsideDir = root + "-outside-dir";
    std::filesystem::create_directories(outsideDir);
    std::ofstream(outsideDir + "/file") << "outside";
    std::ofstream(root + "/var/file") << "inside";
    std::filesystem::create_symlink(outsideDir, root + "/tmp/out");
    std::filesystem::create_symlink(root + "/var", root + "/tmp/in");
    const struct {
        std::vector<const char*> argv;
        int status;
    } cases[] = {
        {{"cp", "/tmp/out/file", "/tmp/copy"}, 1},
        {{"cp", "/tmp/in/file", "/tmp/copy"}, 0},
        {{"cp", "/tmp/copy", "/tmp/out/new"}, 1},
        {{"cp", "/tmp/copy", "/tmp/in/new"}, 0},
        {{"rm", "/tmp/out/file"}, 1},
        {{"rm", "/tmp/in/new"}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.argv), c.status) << c.argv[0] << " " << c.argv[1];
    EXPECT_EQ(file("tmp/copy"), "inside");
    EXPECT_FALSE(std::filesystem::exists(outsideDir + "/new"));
    EXPECT_TRUE(std::filesystem::exists(outsideDir + "/file"));
    std::filesystem::remove_all(outsideDir);
}

TEST_F(SimTest, AFaultMakesAFirmwareCommandFail)
{
    // The key is the bare command name and the number is the result to return. The command gives 9
    // without doing its work, so no b.bin appears.
    replaceFile("sim/faults.json", R"({"cp": 9})");
    std::ofstream(root + "/tmp/a.bin") << "image";
    EXPECT_EQ(run({"cp", "/tmp/a.bin", "/tmp/b.bin"}), 9);
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/b.bin"));
}

TEST_F(SimTest, TextRules)
{
    struct IpCase {
        const char* text;
        bool ok;
    } ips[] = {{"192.168.1.10", true}, {"0.0.0.0", true},    {"255.255.255.255", true},
               {"1.2.3", false},       {"1.2.3.4.5", false}, {"256.1.1.1", false},
               {" 1.2.3.4", false},    {"1.2.3.4 ", false},  {"01.2.3.4", true},
               {"1..3.4", false},      {"", false},          {"1.2.3.-4", false}};
    for (const IpCase& c : ips) {
        uint32_t ip = 0;
        EXPECT_EQ(sys_util_str2Ip(c.text, &ip) == 0, c.ok) << c.text;
    }
    struct ValidCase {
        const char* text;
        // These texts all parse; the second check is about use as a host address. It refuses zero,
        // loopback, multicast (224 to 239) and 240 upwards, and returns 1 for valid, unlike the
        // status calls where 0 is success.
        int valid;
    } hosts[] = {{"192.168.1.10", 1}, {"0.0.0.0", 0},         {"127.0.0.1", 0}, {"224.0.0.1", 0},
                 {"239.1.1.1", 0},    {"255.255.255.255", 0}, {"240.0.0.1", 0}, {"10.0.0.1", 1}};
    for (const ValidCase& c : hosts) {
        uint32_t ip = 0;
        ASSERT_EQ(sys_util_str2Ip(c.text, &ip), 0);
        EXPECT_EQ(sal_util_ipv4addrValid_ret(ip, 1), c.valid) << c.text;
    }
    // This check looks at the form alone: loopback passes here although the host check above
    // refuses it.
    EXPECT_EQ(sal_util_ipv4StrValidate_ret("127.0.0.1", 1), 1);
    EXPECT_EQ(sal_util_ipv4StrValidate_ret("127.0.0.1:69", 1), 0);
    EXPECT_EQ(sal_util_ipv6StrValidate_ret("::1", 1), 1);
    EXPECT_EQ(sal_util_ipv6StrValidate_ret("10.0.0.1", 1), 0);

    // The size includes the terminating null, so three characters fit and "1234" is too long. The
    // step counts the delimiter too: "12." gives 3, the offset where "34" begins.
    char token[4];
    uint32_t step = 0;
    EXPECT_EQ(sys_util_getnext("12.34", '.', token, sizeof token, &step), 0);
    EXPECT_STREQ(token, "12");
    EXPECT_EQ(step, 3u);
    EXPECT_EQ(sys_util_getnext("1234.5", '.', token, sizeof token, &step), E_TOO_LONG);
    EXPECT_EQ(sys_util_getnext("12", '.', token, sizeof token, &step), E_DELIMITER);
    // Leading blanks are skipped and reading stops at the first non-digit. Text without digits
    // gives 0, the same as a real zero. "-1" wraps to 4294967295, and a number too large stops at
    // that same value.
    EXPECT_EQ(sys_util_str2ul_ret("  42abc"), 42u);
    EXPECT_EQ(sys_util_str2ul_ret("abc"), 0u);
    EXPECT_EQ(int32_t(sys_util_str2ul_ret("-1")), -1);
    EXPECT_EQ(sys_util_str2ul_ret("99999999999"), UINT32_MAX);

    char name[40];
    EXPECT_EQ(sys_util_namestrcpy(name, "voice"), 0);
    EXPECT_EQ(sys_util_namestrcpy(name, nullptr), E_EMPTY);
    // The call is not told the buffer size. 33 characters are refused although 40 bytes are there,
    // so the limit belongs to the name.
    EXPECT_EQ(sys_util_namestrcpy(name, std::string(33, 'a').c_str()), E_TOO_LONG);
    EXPECT_EQ(sys_util_namestrcpy(name, "bad\"name"), E_VLAN_NAME);
    // The sense is inverted: 0 means the description is acceptable. Blanks may occur in it, but a
    // tab, a null pointer or 128 characters are refused.
    EXPECT_EQ(sal_util_isInValid_PortDes_ret("uplink to core"), 0);
    EXPECT_NE(sal_util_isInValid_PortDes_ret(std::string(128, 'a').c_str()), 0);
    EXPECT_NE(sal_util_isInValid_PortDes_ret("tab\there"), 0);
    EXPECT_NE(sal_util_isInValid_PortDes_ret(nullptr), 0);

    const uint8_t mac[6] = {0x02, 0x1a, 0x7e, 0x00, 0x16, 0x01};
    char text[128];
    ASSERT_EQ(sys_util_mac2Str(mac, text), 0);
    EXPECT_STREQ(text, "02:1A:7E:00:16:01");
    char digest[64] = {};
    ASSERT_EQ(sal_util_md5_hash("abc", 3, digest), 0);
    EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
}

// The simulated platform's own MD5 against the crypto library's, at every
// length around the one- and two-block padding of the tail.
TEST(SimMd5, AgreesWithTheCryptoLibraryAtEveryTailLength)
{
    std::string text;
    for (size_t n = 0; n <= 200; ++n) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        ASSERT_EQ(EVP_Digest(text.data(), text.size(), expected, &size, EVP_md5(), nullptr), 1);
        const auto got = sim::md5Digest(text.data(), text.size());
        ASSERT_EQ(size, got.size());
        EXPECT_EQ(std::memcmp(got.data(), expected, size), 0) << "length " << n;
        text += char(n * 131 + 7);
    }
}

// Writes of checked images are covered with the update requests (test_firmware).
TEST_F(SimTest, ImageWriteRefusesWhatIsNoImage)
{
    std::ofstream(root + "/tmp/tmp_vmlinux.bix") << "abc";
    // A copy taken before the call, so the size and hash can show that the refused write left the
    // partition as it was.
    const sim::Partition before = sim::snapshot().partitions[1];
    EXPECT_EQ(sal_sys_fwImage_write("/tmp/tmp_vmlinux.bix", 1), E_IMAGE);
    sim::Partition p = sim::snapshot().partitions[1];
    EXPECT_EQ(p.size, before.size);
    EXPECT_EQ(p.sha256, before.sha256);
    EXPECT_EQ(sal_sys_fwImage_write("/tmp/missing.bix", 0), E_FILE);
    // The file is the same bad image as above, yet the answer is E_PARTITION: the partition number
    // is judged before the contents.
    EXPECT_EQ(sal_sys_fwImage_write("/tmp/tmp_vmlinux.bix", 2), E_PARTITION);
    EXPECT_EQ(sal_sys_fwImage_write("/../etc/passwd", 0), E_PATH);
}

TEST_F(SimTest, DownloadFetchesOverHttp)
{
    // Content-Length must match the body: "fw-data" has 7 bytes.
    OneShotHttp server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nfw-data");
    ASSERT_EQ(sal_wget_fwImage_download("/tmp/tmp_vmlinux.bix", server.url("/fw.bin").c_str()), 0);
    EXPECT_EQ(file("tmp/tmp_vmlinux.bix"), "fw-data");
}

TEST_F(SimTest, FailedDownloadsLeaveNoImage)
{
    {
        // The braces end the server's life, and so its thread, before the next server starts.
        OneShotHttp server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(sal_wget_fwImage_download("/tmp/tmp_vmlinux.bix", server.url("/none").c_str()), E_DOWNLOAD);
    }
    {
        // A TLS greeting need not contain a blank line, so waiting for one could leave both sides
        // waiting. The server answers at once instead.
        OneShotHttp plain("HTTP/1.1 200 OK\r\n\r\nnot tls", false);  // https:// needs a TLS peer
        // Dropping the first 4 characters removes "http" and leaves "://" and the rest, to which
        // "https" is joined.
        std::string url = "https" + plain.url("/fw.bin").substr(4);
        EXPECT_EQ(sal_wget_fwImage_download("/tmp/tmp_vmlinux.bix", url.c_str()), E_DOWNLOAD);
    }
    EXPECT_EQ(sal_wget_fwImage_download("/tmp/tmp_vmlinux.bix", "file:///etc/passwd"), E_INVALID);
    EXPECT_EQ(sal_wget_fwImage_download("/../x.bix", "http://127.0.0.1:1/x"), E_PATH);
    // Checked after all four attempts, so neither the image nor its partial file may be left by
    // one of them.
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/tmp_vmlinux.bix"));
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/tmp_vmlinux.bix.part"));
}

// A link planted at any name the simulated switch writes must not carry the
// write out of the device root: the outside file keeps its contents, whether
// the link is at the file itself or at the temporary name beside it.
TEST_F(SimTest, WritesNeverFollowALinkPlantedAtTheirName)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char outsideDir[] = "/tmp/tarq-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outsideDir), nullptr);
    const std::string outside = std::string(outsideDir) + "/victim";
    auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::ofstream(root + "/tmp/source.bix") << "image";
    // The name carries this process's id. The string has to outlive the table below, which keeps a
    // pointer into it.
    const std::string state = "sim/state.json.tmp." + std::to_string(getpid());
    struct {
        const char* link;
        std::function<void()> write;
    } cases[] = {
        {"tmp/tmp_vmlinux.bix.part",
         [] {
             OneShotHttp server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nfw-data");
             EXPECT_EQ(sal_wget_fwImage_download("/tmp/tmp_vmlinux.bix", server.url("/fw.bin").c_str()), 0);
         }},
        {"var/config/running-config", [] { cmd_parser_runningFile_print(40, "/var/config/running-config"); }},
        {"mnt/startup-config.part",
         [] {
             // The loop removed running-config after the previous row, so it is written again
             // here. The next row copies this same file, so the order of the rows matters.
             cmd_parser_runningFile_print(40, "/var/config/running-config");
             EXPECT_EQ(sal_util_file_copy("/var/config/running-config", "/mnt/startup-config"), 0);
         }},
        {"mnt/startup-config",
         [this] {
             EXPECT_EQ(sal_util_file_copy("/var/config/running-config", "/mnt/startup-config"), 0);
             EXPECT_FALSE(std::filesystem::is_symlink(root + "/mnt/startup-config"));
             EXPECT_EQ(file("mnt/startup-config"), file("var/config/running-config"));
         }},
        {"tmp/test.bix",
         [] {
             // The result is ignored in this row: the copy may be refused or may replace the link,
             // as long as the outside file is unchanged.
             run({"cp", "/tmp/source.bix", "tmp/test.bix"});
         }},
        {"tmp/test.bix.part",
         [] {
             EXPECT_EQ(run({"cp", "/tmp/source.bix", "tmp/test.bix"}), 0);
         }},
        {"tmp/last_log",
         [] {
             run({"handler", "-o", "a log line"});
         }},
        {"var/log/ram.log", [] { sal_sys_backupConfig_sync(0); }},
        {"etc/resolv.conf", [] { sim::syncResolvConf(sim::snapshot()); }},
        {state.c_str(), [] { sim::updateModel([](sim::State& s) { s.clockPinned += 1; }); }},
    };
    for (const auto& c : cases) {
        // Restores the outside file, so damage done by one row is not blamed on the next.
        std::ofstream(outside, std::ios::trunc) << "outside";
        const std::string link = root + "/" + c.link;
        // create_symlink fails if the name is taken. Removing a link removes the link itself and
        // not its target.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(outside, link);
        c.write();
        EXPECT_EQ(contents(outside), "outside") << c.link;
        std::filesystem::remove(link);
    }
    std::filesystem::remove_all(outsideDir);
}
