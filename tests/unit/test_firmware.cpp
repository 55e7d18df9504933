// dxResetDevice and dxUpdateFirmware against the simulated switch: URL
// classification, the download, both partition writes and the image checks.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/rpc_errors.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"
#include "tests/unit/transport_test_support.h"

namespace {

// Signs simulated images (layout in docs/simulator.md) with a key of its own.
class ImageMaker {
   public:
    // Each object makes its own Ed25519 key pair, so a second ImageMaker yields images that are
    // well formed yet fail the check against the first one's public key.
    ImageMaker()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    // The object owns key_, so it must not be copied: both destructors would free the same key.
    ~ImageMaker() { EVP_PKEY_free(key_); }

    // Gives the public key as 64 lowercase hex digits, two for each of its 32 bytes, which is the
    // form SetUp stores as the simulated switch's trusted key.
    std::string publicHex() const
    {
        unsigned char raw[32];
        // Goes in as the room in raw and comes out as the number of bytes written, which then
        // bounds the hex loop.
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        std::string hex;
        char two[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", raw[i]);
            hex += two;
        }
        return hex;
    }

    // Builds header, signature and payload in that order. The header is 48 bytes: the four-letter
    // mark, three 4-byte numbers (1, payload size, payload CRC) and a 32-byte version. The
    // signature takes bytes 48 to 111 and the payload starts at 112, so a default image is 48 + 64
    // + 4096 = 4208 bytes long. The tests that damage single bytes rely on these offsets.
    std::string image(const std::string& version, size_t size = 4096) const
    {
        std::string payload(size, '\0');
        // A fixed pattern (7, 138, 13 and so on) makes the payload depend on its size alone. As
        // 131 is odd, each run of 256 bytes holds every byte value once, zeros included.
        for (size_t i = 0; i < size; ++i)
            payload[i] = char((i * 131 + 7) & 0xFF);
        std::string head = "TQFW";
        putBig(&head, 1);
        putBig(&head, uint32_t(size));
        putBig(&head, crc32(payload));
        std::string v = version;
        v.resize(32, '\0');
        head += v;
        // The signature covers the header as well as the payload, so a changed version or size
        // breaks it too. The CRC covers the payload alone.
        std::string signedPart = head + payload;
        unsigned char sig[64];
        size_t sigLen = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument must stay null, and the message has
        // to be signed in one EVP_DigestSign call rather than fed in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size());
        EVP_MD_CTX_free(ctx);
        return head + std::string(reinterpret_cast<char*>(sig), sigLen) + payload;
    }

   private:
    // Appends four bytes, highest first, whatever the byte order of the host: 4096 goes out as 00
    // 00 10 00.
    static void putBig(std::string* out, uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out->push_back(char((v >> shift) & 0xFF));
    }
    // The common reflected CRC-32, worked bit by bit without a table: start from all ones, shift
    // right, and invert at the end. The text "123456789" gives CBF43926.
    static uint32_t crc32(const std::string& data)
    {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char ch : data) {
            crc ^= ch;
            for (int k = 0; k < 8; ++k)
                crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return crc ^ 0xFFFFFFFFu;
    }
    // Has to be null before the constructor runs, because EVP_PKEY_keygen allocates a new key only
    // when it is handed a null pointer.
    EVP_PKEY* key_ = nullptr;
};

// Serves one body over HTTP to each of up to `count` connections.
class OneShotHttp {
   public:
    explicit OneShotHttp(std::string body, int count = 1)
        : body_(std::move(body)), thread_([this, count] {
              for (int i = 0; i < count; ++i)
                  serveOne();
          })
    {
    }
    int port() const { return listener_.port(); }

   private:
    // Reads up to the blank line that ends the request headers, then sends the same reply whatever
    // path was asked for. The request is not parsed, so a URL may carry any file name or query.
    void serveOne()
    {
        int fd = listener_.accept();
        if (fd < 0) return;
        std::string request;
        char buf[1024];
        ssize_t n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
            request.append(buf, size_t(n));
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        size_t off = 0;
        // A write may take just part of a large reply, so the loop goes on from off until all is
        // sent or the client has gone.
        while (off < reply.size() && (n = ::write(fd, reply.data() + off, reply.size() - off)) > 0)
            off += size_t(n);
        ::close(fd);
    }
    std::string body_;
    transport_test::Listener listener_;
    // Must stay the last member: the thread starts as soon as it is constructed and uses body_ and
    // listener_, so both have to exist before it and outlive it.
    transport_test::TestThread thread_;
};

class FirmwareTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        sim::updateModel([this](sim::State& s) {
            s.trustedKey = maker.publicHex();
            s.currentPartition = 1;
            s.partitions[0].version = "1.0.3.12";
            s.partitions[1].version = "1.0.3.12";
        });
        // Drops what the set-up itself journaled, so that the tests see the calls of their own
        // requests alone.
        clearJournal();
    }

    // Runs one update of an image served over HTTP; expects the plain reply.
    void updateFrom(const std::string& image, const std::string& extra = "")
    {
        OneShotHttp server(image);
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/fw.bin" + extra;
        JsonPtr answer = call("dxUpdateFirmware", R"({"url":")" + url + R"("})");
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        EXPECT_EQ(memberNames(resultOf(answer.get())), std::vector<std::string>{"deviceId"});
    }

    // "call" names, keeping only the firmware steps.
    std::vector<std::string> steps()
    {
        // Other platform calls are filtered out, so a test can compare the exact order of these
        // steps without depending on unrelated calls. Repeated steps are kept.
        static const std::vector<std::string> kept = {"rm",
                                                      "sal_tftp_fwImage_download",
                                                      "sal_wget_fwImage_download",
                                                      "sal_sys_fwImageSaveMem_gen",
                                                      "handler",
                                                      "sal_sys_fwImageLock_give",
                                                      "cp",
                                                      "sal_sys_fwImage_write",
                                                      "sal_sys_sysinfoVar_set",
                                                      "reboot"};
        std::vector<std::string> out;
        for (const std::string& c : journalCalls())
            if (std::find(kept.begin(), kept.end(), c) != kept.end()) out.push_back(c);
        return out;
    }

    // Searches the raw JSON text of each line, so a needle with its quotes, such as "application",
    // matches a whole string and not part of a longer one.
    std::vector<std::string> linesWith(const std::string& needle)
    {
        std::vector<std::string> out;
        for (const std::string& line : journalLines())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    // Returns the whole log so far. Unlike the journal it is not emptied by clearJournal, and a
    // file that can't be opened reads as empty text.
    std::string systemLog()
    {
        std::ifstream in(root + "/var/log/ram.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    ImageMaker maker;
};

// The steps after a failed TFTP download. There is no cp, image write or reboot among them, while
// sal_sys_fwImageSaveMem_gen and handler appear here but not in a successful update.
const std::vector<std::string> kFailedDownload = {
    "rm", "sal_tftp_fwImage_download", "sal_sys_fwImageSaveMem_gen", "handler", "sal_sys_fwImageLock_give"};

}  // namespace

TEST_F(FirmwareTest, UrlsTheSwitchCannotFetchAnswerInvalidParamsAndTouchNothing)
{
    // The last groups also try ports outside 1 to 65535 (0 and 99999) and an IPv4 address in
    // brackets, which are meant for IPv6 alone.
    const char* const cases[] = {
        R"({})",                                            // no url
        R"({"url":7})",                                     // not a string
        R"({"url":"ftp://10.0.0.1/fw.bin"})",               // unsupported scheme
        R"({"url":"tftp://10.0.0.1/images/fw.bin"})",       // a directory below the host
        R"({"url":"tftp://fw.example.com/fw.bin"})",        // a name, not an address
        R"({"url":"tftp://10.0.0.1"})",                     // no file
        R"({"url":"tftp://10.0.0.1/"})",                    // empty file name
        R"({"url":"file:///etc/passwd?x=http://a/b"})",     // the scheme must come first
        R"({"url":"x;reboot;http://10.0.0.1/fw.bin"})",     // nor after shell text
        R"({"url":"http://10.0.0.1/fw.bin","version":1})",  // common check
        // The host must be a name or an address literal, IPv6 in brackets.
        R"({"url":"http:///fw.bin"})",
        R"({"url":"http://a b/fw.bin"})",
        R"({"url":"https://[::1/fw.bin"})",
        R"({"url":"https://[not-an-address]/fw.bin"})",
        R"({"url":"http://10.0.0.1:0/fw.bin"})",
        R"({"url":"http://10.0.0.1:99999/fw.bin"})",
        R"({"url":"tftp://[10.0.0.1]/fw.bin"})",
    };
    for (const char* params : cases) {
        clearJournal();
        JsonPtr answer = call("dxUpdateFirmware", params);
        EXPECT_EQ(errorCode(answer.get()), RPC_INVALID_PARAMS) << params;
        // Even the first rm must be missing: the parameters are judged before any firmware step
        // begins.
        EXPECT_TRUE(steps().empty()) << params;
    }
}

TEST_F(FirmwareTest, TftpUrlFetchesTheFileFromTheHostAndAFailedDownloadWritesNothing)
{
    setFault("sal_tftp_fwImage_download", 46);
    const sim::State before = sim::snapshot();
    // The second URL checks two things at once: the scheme is matched without regard to case, and
    // a bare IPv6 address is taken whole as the host, its colons not read as a port.
    for (const char* url : {"tftp://192.0.2.7/fw.bin", "TFTP://fe80::1/fw.bin"}) {
        clearJournal();
        JsonPtr answer =
            call("dxUpdateFirmware", std::string(R"({"url":")") + url + R"(","saveAndRestore":true})");
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        EXPECT_EQ(steps(), kFailedDownload) << url;
    }
    // The journal was cleared at the start of each round, so it holds just the second URL's
    // download, now with brackets and the TFTP port 69 added.
    std::vector<std::string> fetches = linesWith("sal_tftp_fwImage_download");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_NE(fetches[0].find("tftp://[fe80::1]:69/fw.bin"), std::string::npos) << fetches[0];
    EXPECT_EQ(linesWith("\"application\"").size(), 1u);
    sim::State after = sim::snapshot();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(after.partitions[i].writtenAt, before.partitions[i].writtenAt);
    EXPECT_NE(systemLog().find("Firmware download failed: fault 46"), std::string::npos) << systemLog();
}

// Management networks are often IPv6: a bracketed literal is a host in every
// scheme (before, TFTP refused it and nothing checked the web hosts).
TEST_F(FirmwareTest, BracketedIPv6HostsAreAccepted)
{
    // With both downloads failing on purpose no host needs to be reachable, and each case ends
    // once the journal has recorded what would have been fetched.
    setFault("sal_tftp_fwImage_download", 46);
    setFault("sal_wget_fwImage_download", 46);
    // Web URLs must reach the download unchanged, with their user part, port and query. The TFTP
    // one gains its port.
    const struct {
        const char* url;
        const char* fetched;  // what the journal shows of the download
    } cases[] = {
        {"tftp://[fe80::1]/fw.bin", "tftp://[fe80::1]:69/fw.bin"},
        {"http://[::1]:8080/fw.bin", "http://[::1]:8080/fw.bin"},
        {"https://user@[2001:db8::1]/fw.bin", "https://user@[2001:db8::1]/fw.bin"},
        {"http://fw.example.test/fw.bin?x=1", "http://fw.example.test/fw.bin?x=1"},
    };
    for (const auto& c : cases) {
        clearJournal();
        JsonPtr answer = call("dxUpdateFirmware", std::string(R"({"url":")") + c.url + R"("})");
        EXPECT_EQ(errorCode(answer.get()), 0) << c.url << " " << printed(answer.get());
        EXPECT_EQ(linesWith(c.fetched).size(), 1u) << c.url;
    }
}

TEST_F(FirmwareTest, SuccessfulUpdateWritesTheOtherPartitionFirstThenRestarts)
{
    const uint32_t bootsBefore = sim::snapshot().bootCount;
    updateFrom(maker.image("1.0.4.2"));
    // The order matters: the second copy is made before the first write, each timestamp follows
    // its own write, and the current partition 1 is written only after partition 0 has taken the
    // image.
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"rm", "sal_wget_fwImage_download", "sal_sys_fwImageLock_give", "cp",
                                        "sal_sys_fwImage_write", "sal_sys_sysinfoVar_set",
                                        "sal_sys_fwImage_write", "rm", "sal_sys_sysinfoVar_set", "reboot"}));
    std::vector<std::string> writes = linesWith("sal_sys_fwImage_write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("\"partition\":0"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("\"image\":\"tmp/test.bix\",\"partition\":1"), std::string::npos) << writes[1];
    std::vector<std::string> stamps = linesWith("sal_sys_sysinfoVar_set");
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_NE(stamps[0].find("part0timestamp"), std::string::npos);
    EXPECT_NE(stamps[1].find("part1timestamp"), std::string::npos);

    sim::State s = sim::snapshot();
    EXPECT_EQ(s.partitions[0].version, "1.0.4.2");
    EXPECT_EQ(s.partitions[1].version, "1.0.4.2");
    EXPECT_EQ(s.partitions[0].sha256, s.partitions[1].sha256);
    EXPECT_EQ(s.bootCount, bootsBefore + 1);
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/test.bix"));

    // The cloud follows the update through the log: each step, in order.
    std::string log = systemLog();
    size_t at = 0;
    for (const char* step : {"Firmware download started from http://127.0.0.1:", "Firmware download finished",
                             "checked: CRC32 and signature valid", "written to partition 0",
                             "written to partition 1", "System restarted"}) {
        // The search goes on from the last match, so a step logged too early is not found. When a
        // step is missing, at stays put and the remaining ones are still checked.
        size_t found = log.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << log;
        if (found != std::string::npos) at = found;
    }
}

TEST_F(FirmwareTest, AnImageThatFailsItsCheckLeavesBothPartitionsAsTheyWere)
{
    std::string good = maker.image("1.0.4.2");
    std::string badCrc = good;
    // Byte 200 is payload byte 88, as the payload starts at 112. The change breaks the signature
    // as well, so expecting the CRC error also fixes that the CRC is checked first.
    badCrc[200] ^= 0x5A;
    std::string badSignature = good;
    // Byte 60 is the 13th byte of the signature. The CRC does not cover it, so that check still
    // passes and the signature check has to catch it.
    badSignature[60] ^= 0x01;
    std::string badFormat = good;
    badFormat[0] = 'X';
    // Same version and payload as the good image and a matching CRC; only the signing key differs
    // from the trusted one.
    ImageMaker stranger;
    struct {
        const char* name;
        std::string image;
        int code;
    } cases[] = {
        {"payload changed", badCrc, E_IMAGE_CRC32},
        {"signature changed", badSignature, E_IMAGE_SIGNATURE},
        {"signed by another key", stranger.image("1.0.4.2"), E_IMAGE_SIGNATURE},
        {"not an image", badFormat, E_IMAGE},
    };
    // Taken once for all cases, since none of them may change anything.
    const sim::State before = sim::snapshot();
    for (const auto& c : cases) {
        clearJournal();
        updateFrom(c.image);
        std::vector<std::string> writes = linesWith("sal_sys_fwImage_write");
        // Exactly one write: after partition 0 refuses the image, partition 1 must not be tried.
        ASSERT_EQ(writes.size(), 1u) << c.name;
        EXPECT_NE(writes[0].find("\"result\":" + std::to_string(c.code)), std::string::npos) << writes[0];
        EXPECT_EQ(linesWith("\"application\"").size(), 1u) << c.name;
        EXPECT_TRUE(linesWith("reboot").empty()) << c.name;
        sim::State after = sim::snapshot();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(after.partitions[i].sha256, before.partitions[i].sha256) << c.name;
            EXPECT_EQ(after.partitions[i].version, before.partitions[i].version) << c.name;
        }
        // No timestamp may be set for a write that was refused.
        EXPECT_EQ(after.sysinfo, before.sysinfo) << c.name;
        // The second copy of a refused image would sit in the switch's RAM.
        EXPECT_FALSE(std::filesystem::exists(root + "/tmp/test.bix")) << c.name;
    }
    EXPECT_NE(systemLog().find("rejected for partition 0: CRC32 error"), std::string::npos) << systemLog();
}

TEST_F(FirmwareTest, AFailedSecondWriteLeavesTheNewImageInTheOtherPartitionOnly)
{
    // cp runs before the first write, but its failure does not stop that write. It shows only when
    // partition 1 is to be written from the absent copy.
    setFault("cp", 1);  // the second copy is missing, so the second write fails
    const sim::State before = sim::snapshot();
    updateFrom(maker.image("1.0.4.2"));
    sim::State after = sim::snapshot();
    EXPECT_EQ(after.partitions[0].version, "1.0.4.2");
    EXPECT_EQ(after.partitions[1].sha256, before.partitions[1].sha256);
    EXPECT_EQ(after.bootCount, before.bootCount);
    EXPECT_EQ(linesWith("\"application\"").size(), 1u);
    EXPECT_TRUE(after.sysinfo.count("part0timestamp"));
    // Compared with the earlier count rather than with zero, so the test holds whether or not the
    // model starts with this entry.
    EXPECT_EQ(after.sysinfo.count("part1timestamp"), before.sysinfo.count("part1timestamp"));
}

TEST_F(FirmwareTest, ShellTextInTheUrlOnlyReachesTheDownload)
{
    std::filesystem::path cwd = std::filesystem::current_path();
    // Three forms a shell would act on: $( ), backquotes and a semicolon. ${IFS} stands for a
    // space, which the URL could not hold as such. If a shell ever saw the text, touch would leave
    // a file behind.
    updateFrom(maker.image("1.0.4.2"), "?a=$(touch${IFS}pwned)`touch${IFS}pwned2`;touch%20pwned3");
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(cwd / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(root + "/" + name)) << name;
    }
    // The commands' words are fixed; the URL appears only in the download call.
    for (const std::string& line : journalLines()) {
        // Lines with argv are commands that were started. The download's own line rightly holds
        // the URL and is passed over.
        if (line.find("\"argv\"") != std::string::npos) {
            EXPECT_EQ(line.find("pwned"), std::string::npos) << line;
        }
    }
    // The query of a URL (a token, perhaps) stays out of the log.
    EXPECT_EQ(systemLog().find("pwned"), std::string::npos);
    // Shows that the update ran to its end, so the checks above were not met merely because it
    // stopped early.
    EXPECT_EQ(sim::snapshot().partitions[1].version, "1.0.4.2");
}

TEST_F(FirmwareTest, ResetAnswersThenRestartsInTheBackground)
{
    const uint32_t bootsBefore = sim::snapshot().bootCount;
    JsonPtr answer = call("dxResetDevice", R"({"saveAndRestore":false})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(memberNames(resultOf(answer.get())), std::vector<std::string>{"deviceId"});
    // The restart is handed to a background command, so the reply need not wait for it. There must
    // be exactly one such command.
    std::vector<std::string> handler = linesWith("\"call\":\"handler\"");
    ASSERT_EQ(handler.size(), 1u);
    EXPECT_NE(handler[0].find(R"("argv":["handler","-f","reboot"],"background":true)"), std::string::npos)
        << handler[0];
    EXPECT_EQ(sim::snapshot().bootCount, bootsBefore + 1);

    // Without this the handler line of the accepted reset would still be there, and the check that
    // a refused one starts nothing would fail.
    clearJournal();
    EXPECT_EQ(errorCode(call("dxResetDevice", R"({"version":2})").get()), RPC_INVALID_PARAMS);
    EXPECT_TRUE(linesWith("handler").empty());
}
