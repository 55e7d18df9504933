#include "sdk/websocket_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "linux/platform_api.h"
#include "linux/socket.h"
#include "tests/unit/transport_test_support.h"

using namespace transport_test;

namespace {

std::atomic<int> g_pings{0};
std::atomic<int> g_closes{0};
void countPing()
{
    ++g_pings;
}
void countClose()
{
    ++g_closes;
}

struct ShortReceiveWait {
    explicit ShortReceiveWait(int ms) { setReceiveWaitMs(ms); }
    ~ShortReceiveWait() { setReceiveWaitMs(0); }
};

std::string base64(const unsigned char* bytes, size_t n)
{
    unsigned char out[64];
    const int len = EVP_EncodeBlock(out, bytes, int(n));
    return std::string(reinterpret_cast<char*>(out), size_t(len));
}

// One connection of a fresh record to an in-test server that answers the
// opening handshake and then runs script. finish() closes and joins.
class Session {
   public:
    explicit Session(std::function<void(PeerConn&)> script, SSL_CTX* tls = nullptr)
    {
        g_pings = 0;
        g_closes = 0;
        server_ = std::make_unique<TestThread>([this, script, tls] {
            const int fd = listener_.accept();
            PeerConn peer(fd, tls != nullptr ? acceptTls(tls, fd) : nullptr);
            request_ = answerHandshake(peer);
            script(peer);
        });
        const std::string url = std::string(tls ? "wss" : "ws") + "://" + (tls ? "localhost" : "127.0.0.1") +
                                ":" + std::to_string(listener_.port()) + "/agent";
        conn = initWebsocketConnection(url.c_str(), "dev-1", countPing, countClose);
        connected = conn != nullptr && connectWebSocket(conn) == 1;
    }
    ~Session() { finish(); }
    // Deletes the record (closing it without onClose if still open) and waits
    // for the server; afterwards request() and what the script recorded are safe to read.
    void finish()
    {
        deleteWebsocketConnection(conn);
        conn = nullptr;
        server_->join();
    }
    const std::string& request() const { return request_; }

    WbsConnection* conn = nullptr;
    bool connected = false;

   private:
    Listener listener_;
    std::unique_ptr<TestThread> server_;
    std::string request_;
};

// ---------------------------------------------------------------- URL forms

TEST(WebsocketUrl, TheEightFormsInOrder)
{
    const struct {
        const char* url;
        const char* host;
        int port;
        const char* path;
        int secure;
    } cases[] = {
        {"ws://example.test:8080/agent/v1", "example.test", 8080, "agent/v1", 0},
        {"ws://example.test/agent", "example.test", 80, "agent", 0},
        {"ws://example.test:8080", "example.test", 8080, "", 0},
        {"ws://example.test", "example.test", 80, "", 0},
        {"wss://example.test:8443/a?b=c", "example.test", 8443, "a?b=c", 1},
        {"wss://example.test/a", "example.test", 443, "a", 1},
        {"wss://example.test:8443", "example.test", 8443, "", 1},
        {"wss://example.test", "example.test", 443, "", 1},
        // A "/" with nothing after it falls through to form 3, letters in the
        // port part to form 4; text after the last field is ignored.
        {"ws://example.test:9000/", "example.test", 9000, "", 0},
        {"ws://example.test:abc/x", "example.test", 80, "", 0},
        {"ws://10.0.0.1/path more", "10.0.0.1", 80, "path", 0},
        // IPv6 literals come in brackets and are kept bare, as the resolver
        // takes them; the lowest and highest ports.
        {"ws://[::1]:8765/", "::1", 8765, "", 0},
        {"wss://[2001:db8::1]/x", "2001:db8::1", 443, "x", 1},
        {"ws://h:1/x", "h", 1, "x", 0},
        {"ws://h:65535", "h", 65535, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        WbsConnection* conn = initWebsocketConnection(c.url, "dev-1", nullptr, nullptr);
        ASSERT_NE(conn, nullptr);
        EXPECT_STREQ(conn->host, c.host);
        EXPECT_EQ(conn->port, c.port);
        EXPECT_STREQ(conn->path, c.path);
        EXPECT_EQ(conn->isSecure, c.secure);
        EXPECT_EQ(conn->sslSocket.ctx != nullptr, c.secure == 1);
        EXPECT_STREQ(conn->origin, "dev-1");
        EXPECT_EQ(conn->fd, -1);
        EXPECT_EQ(conn->state, kWbsCreated);
        deleteWebsocketConnection(conn);
    }
}

TEST(WebsocketUrl, RefusesOtherSchemesEmptyHostsAndOverLongParts)
{
    const std::string h127(127, 'h'), p127(127, 'p');
    WbsUrl longest;
    ASSERT_TRUE(parseWebsocketUrl(("ws://" + h127 + "/" + p127).c_str(), &longest));
    EXPECT_EQ(std::string(longest.host), h127);
    EXPECT_EQ(std::string(longest.path), p127);
    const std::string refused[] = {
        "http://example.test",
        "WS://example.test",
        "WSS://example.test",
        "wss:/example.test",
        "ws://",
        "ws://:80/x",
        "",
        "ws://" + h127 + "h",
        "ws://" + h127 + "h:80/x",
        "ws://h/" + p127 + "p",
        "wss://h:1/" + p127 + "p",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(initWebsocketConnection(url.c_str(), "dev-1", nullptr, nullptr), nullptr);
    }
    EXPECT_EQ(initWebsocketConnection(nullptr, "dev-1", nullptr, nullptr), nullptr);
    EXPECT_EQ(initWebsocketConnection("ws://h", std::string(128, 'd').c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(initWebsocketConnection("ws://h", nullptr, nullptr, nullptr), nullptr);
    WbsConnection* conn = initWebsocketConnection("ws://h", std::string(127, 'd').c_str(), nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(std::string(conn->origin).size(), 127u);
    deleteWebsocketConnection(conn);
}

// A number after the host's ':' that is no port, and a host that is neither a
// name nor an address literal, match no form: before, the first four
// connected to port 80 and the rest went to the resolver ("[", "-1").
TEST(WebsocketUrl, RefusesPortsThatAreNoPortAndHostsThatAreNoHost)
{
    const std::string refused[] = {
        "ws://127.0.0.1:4294967377/",
        "ws://127.0.0.1:" + std::string(5000, '9') + "/",
        "ws://h:99999999999/x",
        "ws://h:65536",
        "ws://127.0.0.1:-1/",
        "ws://h:0/x",
        "ws://[::1",
        "ws://[::1/x",
        "ws://[]:80/",
        "ws://[not-an-address]:80/",
        "ws://[127.0.0.1]:80/",
        "ws://a b/x",
        "ws://h%00st/",
        "ws://host..test/",
        "ws://999.1.1.1/",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url.substr(0, 60));
        WbsUrl parsed;
        EXPECT_FALSE(parseWebsocketUrl(url.c_str(), &parsed));
    }
}

// What the log and the stored record carry: the port always, an IPv6 host in
// brackets; it reads back as the same parts.
TEST(WebsocketUrl, FormattedUrlReadsBackAsTheSameServer)
{
    for (const char* url : {"ws://[::1]:8765/a", "wss://example.test/", "ws://10.0.0.1:9000/x?y"}) {
        SCOPED_TRACE(url);
        WbsUrl first, again;
        ASSERT_TRUE(parseWebsocketUrl(url, &first));
        char text[kWbsUrlTextSize];
        ASSERT_TRUE(
            formatWebsocketUrl(first.isSecure, first.host, first.port, first.path, text, sizeof text));
        ASSERT_TRUE(parseWebsocketUrl(text, &again));
        EXPECT_STREQ(again.host, first.host);
        EXPECT_EQ(again.port, first.port);
        EXPECT_STREQ(again.path, first.path);
        EXPECT_EQ(again.isSecure, first.isSecure);
    }
    char text[kWbsUrlTextSize];
    formatWebsocketUrl(0, "::1", 8765, "", text, sizeof text);
    EXPECT_STREQ(text, "ws://[::1]:8765/");
}

// ---------------------------------------------------------------- opening handshake

TEST(WebsocketHandshake, RequestTextExactly)
{
    Session s([](PeerConn&) {});
    ASSERT_TRUE(s.connected);
    const std::string key = base64(s.conn->key, 16);
    const std::string host = "127.0.0.1:" + std::to_string(s.conn->port);
    EXPECT_EQ(s.conn->state, kWbsOpen);
    s.finish();
    EXPECT_EQ(s.request(), "GET /agent HTTP/1.1\r\nHost: " + host +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                               "\r\nSec-WebSocket-Protocol: tarq-protocol\r\nSec-WebSocket-Version: 13\r\n"
                               "Origin: dev-1\r\n\r\n");
}

// A record whose descriptor is one end of a loopback pair, so the halves of
// the handshake can be driven without a full connect.
struct PairedRecord {
    explicit PairedRecord(const char* url)
    {
        conn = initWebsocketConnection(url, "dev-1", countPing, countClose);
        conn->fd = connectSocket("127.0.0.1", listener.port());
        conn->state = kWbsOpen;
        peer = std::make_unique<PeerConn>(listener.accept(), nullptr);
    }
    ~PairedRecord() { deleteWebsocketConnection(conn); }
    Listener listener;
    WbsConnection* conn;
    std::unique_ptr<PeerConn> peer;
};

TEST(WebsocketHandshake, HostLineCarriesThePortUnlessItIs80)
{
    const struct {
        const char* url;
        const char* start;
    } cases[] = {
        {"ws://example.test", "GET / HTTP/1.1\r\nHost: example.test\r\n"},
        {"ws://example.test:443/x", "GET /x HTTP/1.1\r\nHost: example.test:443\r\n"},
    };
    for (const auto& c : cases) {
        PairedRecord r(c.url);
        ASSERT_EQ(sendClientHandshake(r.conn), 1);
        const std::string request = r.peer->readUntil("\r\n\r\n");
        EXPECT_EQ(request.substr(0, std::strlen(c.start)), c.start);
        EXPECT_EQ(std::string(clientHandshake), request);
    }
}

TEST(WebsocketHandshake, ServerReplies)
{
    // RFC 6455's example: this key must be answered with this accept value.
    const unsigned char nonce[] = "the sample nonce";
    const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
    const std::string longStatus = "HTTP/1.1 101 " + std::string(254 - 13 - 2, 'x') + "\r\n";  // 254 bytes
    const std::string accept = "Sec-WebSocket-Accept: " + good + "\r\n";
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    const std::string headers = upgrade + connection + accept;
    const struct {
        std::string name, reply;
        int expected;
        bool peerCloses;
    } cases[] = {
        {"good", ok + headers + "\r\n", 1, false},
        {"wrong value",
         ok + upgrade + connection + "Sec-WebSocket-Accept: " + std::string(27, 'A') + "=\r\n\r\n", 0, false},
        {"no space", ok + upgrade + connection + "Sec-WebSocket-Accept:" + good + "\r\n\r\n", 0, false},
        {"status 200", "HTTP/1.1 200 OK\r\n\r\n", 0, false},
        {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + headers + "\r\n", 0, false},
        {"254-byte status line", longStatus + headers + "\r\n", 1, false},
        {"255-byte status line", longStatus.substr(0, 252) + "x\r\n" + headers + "\r\n", 0, false},
        {"breaks off", ok + upgrade, 0, true},
        // Every part of the upgrade must be there: a bare 101 could come from
        // any server that answers 101 to everything.
        {"status line only", ok + "\r\n", 0, false},
        {"no accept header", ok + upgrade + connection + "\r\n", 0, false},
        {"no upgrade header", ok + connection + accept + "\r\n", 0, false},
        {"upgrade to another protocol", ok + "Upgrade: h2c\r\n" + connection + accept + "\r\n", 0, false},
        {"no connection header", ok + upgrade + accept + "\r\n", 0, false},
        {"connection without the upgrade token",
         ok + upgrade + "Connection: keep-alive\r\n" + accept + "\r\n", 0, false},
        {"sub-protocol not offered", ok + headers + "Sec-WebSocket-Protocol: chat\r\n\r\n", 0, false},
        {"sub-protocol offered", ok + headers + "Sec-WebSocket-Protocol: tarq-protocol\r\n\r\n", 1, false},
        // Header names and these values in any letter case; Connection is a
        // token list.
        {"names and values in other cases",
         ok + "upgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\nsec-websocket-accept: " + good +
             "\r\nsec-websocket-protocol: tarq-protocol\r\n\r\n",
         1, false},
        {"upgrade token in a second connection header",
         ok + upgrade + "Connection: keep-alive\r\nConnection: Upgrade\r\n" + accept + "\r\n", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairedRecord r("ws://example.test");
        std::memcpy(r.conn->key, nonce, 16);
        // Bytes after the empty line belong to the frame reader.
        ASSERT_TRUE(r.peer->writeAll(c.reply + "XYZ"));
        if (c.peerCloses) r.peer.reset();
        EXPECT_EQ(readServerHandshake(r.conn), c.expected);
        if (c.expected == 1) {
            char rest[3];
            EXPECT_EQ(readWebsocketBytes(r.conn, rest, 3), 3);
            EXPECT_EQ(std::string(rest, 3), "XYZ");
        }
    }
}

TEST(WebsocketHandshake, FailedAttemptsCloseWithoutCallbackAndRecordStaysUsable)
{
    g_closes = 0;
    const int freePort = [] {
        Listener closedSoon;
        return closedSoon.port();
    }();
    WbsConnection* conn = initWebsocketConnection(("ws://127.0.0.1:" + std::to_string(freePort)).c_str(),
                                                  "dev-1", countPing, countClose);
    EXPECT_EQ(connectWebSocket(conn), 0);
    EXPECT_EQ(conn->state, kWbsCreated);  // no TCP connection: nothing changes

    Listener listener;
    conn->port = listener.port();
    TestThread server([&] {
        {
            PeerConn refuse(listener.accept(), nullptr);
            refuse.readUntil("\r\n\r\n");
            refuse.writeAll("HTTP/1.1 403 Forbidden\r\n\r\n");
            refuse.waitForEof();
        }
        PeerConn accept(listener.accept(), nullptr);
        answerHandshake(accept);
        accept.waitForEof();
    });
    EXPECT_EQ(connectWebSocket(conn), 0);
    EXPECT_EQ(conn->state, kWbsClosed);
    EXPECT_EQ(conn->fd, -1);
    EXPECT_EQ(connectWebSocket(conn), 1);
    EXPECT_EQ(conn->state, kWbsOpen);
    deleteWebsocketConnection(conn);
    server.join();
    EXPECT_EQ(g_closes, 0);
}

// ---------------------------------------------------------------- frames

TEST(WebsocketFrames, WriteUsesTheShortestLengthFormAndMasksACopy)
{
    const struct {
        unsigned length;
        size_t header;
    } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    ClientFrame frames[5];
    Session s([&](PeerConn& peer) {
        for (ClientFrame& f : frames)
            f = readClientFrame(peer);
    });
    ASSERT_TRUE(s.connected);
    for (const auto& c : cases) {
        std::string payload(c.length, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char('a' + i % 26);
        const std::string before = payload;
        EXPECT_EQ(
            writeWebsocketFrame(s.conn, 1, reinterpret_cast<const unsigned char*>(payload.data()), c.length),
            int(c.length));
        EXPECT_EQ(payload, before);
    }
    s.finish();
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i].length);
        ASSERT_TRUE(frames[i].ok);
        EXPECT_EQ(frames[i].first, 0x81);
        EXPECT_TRUE(frames[i].masked);
        EXPECT_EQ(frames[i].headerSize, cases[i].header);
        EXPECT_EQ(frames[i].payload.size(), cases[i].length);
        EXPECT_EQ(frames[i].payload.substr(0, 3), std::string("abc").substr(0, cases[i].length));
    }
    EXPECT_EQ(g_closes, 0);
}

// What the reader returns for what the server sends, and what the server then
// gets back from the client.
TEST(WebsocketFrames, ReadCases)
{
    const std::string big(33792, 'm');
    const struct {
        std::string name, frames;
        int expected;
        std::string payload;
        unsigned char reply;  // first byte of the client's answer frame, 0 for none checked
        std::string replyPayload;
        int pings;
        int silenceMs;  // shortened receive wait, 0 for the default
    } cases[] = {
        {"33792 bytes at limit 33792", serverFrame(0x81, big), 33792, big, 0, "", 0, 0},
        {"33793 bytes", serverFrame(0x81, big + "m"), -1, "", 0, "", 0, 0},
        {"FIN 0", serverFrame(0x01, "part"), -1, "", 0x88, "", 0, 0},
        {"continuation, pong and opcode 3 skipped",
         serverFrame(0x80, "zzz") + serverFrame(0x8A, "pong") + serverFrame(0x83, "x") +
             serverFrame(0x81, "hello"),
         5, "hello", 0, "", 0, 0},
        {"64-bit length form", serverFrame(0x81, std::string(100, 'q'), false, true), 100,
         std::string(100, 'q'), 0, "", 0, 0},
        {"masked by the server", serverFrame(0x82, std::string("bin\0ary", 7), true), 7,
         std::string("bin\0ary", 7), 0, "", 0, 0},
        {"ping answered", serverFrame(0x89, "abc") + serverFrame(0x81, "next"), 4, "next", 0x8A, "abc", 1, 0},
        {"close with status", serverFrame(0x88, "\x03\xe8"), -1, "", 0x88, "", 0, 0},
        {"close without status", serverFrame(0x88, ""), -1, "", 0x88, "", 0, 0},
        // Control frames carry at most 125 bytes; more is a protocol error
        // (1002), refused from the header, and never answered in kind.
        {"ping of 125 bytes answered",
         serverFrame(0x89, std::string(125, 'p')) + serverFrame(0x81, std::string(125, 'n')), 125,
         std::string(125, 'n'), 0x8A, std::string(125, 'p'), 1, 0},
        {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')), -1, "", 0x88, "\x03\xea", 0, 0},
        {"close of 126 bytes", serverFrame(0x88, std::string(126, 'c')), -1, "", 0x88, "\x03\xea", 0, 0},
        {"pong of 126 bytes", serverFrame(0x8A, std::string(126, 'q')), -1, "", 0x88, "\x03\xea", 0, 0},
        {"silence", "", -1, "", 0, "", 0, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShortReceiveWait wait(c.silenceMs);
        ClientFrame reply;
        bool closed = false;
        Session s([&](PeerConn& peer) {
            peer.writeAll(c.frames);
            if (c.reply != 0) reply = readClientFrame(peer);
            closed = peer.waitForEof();
        });
        ASSERT_TRUE(s.connected);
        std::vector<unsigned char> buf(33792 + 1, 0xEE);
        const int got = readWebsocketFrame(s.conn, buf.data(), 33792);
        EXPECT_EQ(got, c.expected);
        if (got >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(got)), c.payload);
            EXPECT_EQ(buf[size_t(got)], 0xEE);  // no terminator added
            EXPECT_EQ(g_closes, 0);
        } else {
            EXPECT_EQ(g_closes, 1);
            EXPECT_EQ(s.conn->state, kWbsClosed);
            // A closed record fails at once and reports nothing more.
            EXPECT_EQ(readWebsocketFrame(s.conn, buf.data(), 33792), -1);
            EXPECT_EQ(writeWebsocketFrame(s.conn, 1, buf.data(), 1), -1);
            EXPECT_EQ(g_closes, 1);
        }
        EXPECT_EQ(g_pings, c.pings);
        s.finish();
        EXPECT_TRUE(closed);
        if (c.reply != 0) {
            ASSERT_TRUE(reply.ok);
            EXPECT_EQ(reply.first, c.reply);
            EXPECT_TRUE(reply.masked);
            EXPECT_EQ(reply.payload, c.replyPayload);
            if (c.reply == 0x88) {
                EXPECT_EQ(reply.headerSize, 6u);  // no status code
            }
        }
    }
}

// The reader takes whatever has arrived: frames that came in one piece must
// come out one at a time, and a frame that trickles in must come out whole.
TEST(WebsocketFrames, FramesArrivingTogetherOrInPiecesComeOutWhole)
{
    const std::string large(20000,
                            'L');  // longer than the read-ahead: read straight into the caller's buffer
    const std::string together =
        serverFrame(0x81, "one") + serverFrame(0x81, large) + serverFrame(0x81, std::string(300, 't'));
    const std::string trickled = serverFrame(0x81, "in pieces");
    Session s([&](PeerConn& peer) {
        peer.writeAll(together);
        for (char byte : trickled) {
            peer.writeAll(&byte, 1);
            osSleepMs(1);
        }
        peer.waitForEof();
    });
    ASSERT_TRUE(s.connected);
    std::vector<unsigned char> buf(33792);
    for (const std::string& expected :
         {std::string("one"), large, std::string(300, 't'), std::string("in pieces")}) {
        const int got = readWebsocketFrame(s.conn, buf.data(), 33792);
        ASSERT_EQ(got, int(expected.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(got)), expected);
    }
    s.finish();
}

// A thread that holds answers for a batch reads on only while the next read
// cannot wait for the service: a whole message is already in the read-ahead.
TEST(WebsocketFrames, AMessageCountsAsBufferedOnlyWhenItIsThereWhole)
{
    const std::string text = serverFrame(0x81, "request");
    const std::string longText = serverFrame(0x81, std::string(300, 'r'));
    const struct {
        const char* name;
        std::string bytes;
        bool buffered;
    } cases[] = {
        {"nothing", "", false},
        {"one byte of a header", text.substr(0, 1), false},
        {"a header without its payload", text.substr(0, 2), false},
        {"a payload cut short", text.substr(0, text.size() - 1), false},
        {"a whole text frame", text, true},
        {"a whole binary frame", serverFrame(0x82, "bin"), true},
        {"a text frame after the one read", text + text, true},
        {"a 16-bit length cut inside its header", longText.substr(0, 3), false},
        {"a whole 16-bit length frame", longText, true},
        {"a whole ping (the read would wait after it)", serverFrame(0x89, "p"), false},
        {"the first piece of a fragmented message", serverFrame(0x01, "part"), false},
    };
    WbsConnection* conn = initWebsocketConnection("ws://127.0.0.1:1/", "dev-1", nullptr, nullptr);
    ASSERT_NE(conn, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn->readAhead.assign(c.bytes.begin(), c.bytes.end());
        conn->readStart = 0;
        conn->readEnd = c.bytes.size();
        EXPECT_EQ(websocketMessageBuffered(conn), c.buffered);
    }
    conn->readStart = conn->readEnd = 0;
    deleteWebsocketConnection(conn);
}

TEST(WebsocketFrames, FailedWriteClosesOnceAndLeavesPayloadAlone)
{
    signal(SIGPIPE, SIG_IGN);
    Session s([](PeerConn&) {});  // the server hangs up right after the handshake
    ASSERT_TRUE(s.connected);
    std::string payload(4096, 'p');
    const std::string before = payload;
    int result = 0;
    for (int i = 0; i < 200 && result != -1; ++i) {
        result = writeWebsocketFrame(s.conn, 1, reinterpret_cast<const unsigned char*>(payload.data()), 4096);
        if (result != -1) osSleepMs(10);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(payload, before);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(s.conn->fd, -1);
}

TEST(WebsocketFrames, RefusesToWriteAnOverLongControlFrame)
{
    ClientFrame first;
    Session s([&](PeerConn& peer) { first = readClientFrame(peer); });
    ASSERT_TRUE(s.connected);
    const std::string payload(126, 'p');
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    EXPECT_EQ(writeWebsocketFrame(s.conn, 10, bytes, 126), -1);
    EXPECT_EQ(writeWebsocketFrame(s.conn, 9, bytes, 126), -1);
    EXPECT_EQ(s.conn->state, kWbsOpen);  // nothing was sent, so nothing broke
    EXPECT_EQ(writeWebsocketFrame(s.conn, 1, bytes, 126), 126);
    s.finish();
    EXPECT_EQ(first.first, 0x81);
    EXPECT_EQ(g_closes, 0);
}

TEST(WebsocketFrames, DeletingAnOpenRecordSendsCloseWithoutCallback)
{
    ClientFrame close;
    Session s([&](PeerConn& peer) { close = readClientFrame(peer); });
    ASSERT_TRUE(s.connected);
    s.finish();
    EXPECT_TRUE(close.ok);
    EXPECT_EQ(close.first, 0x88);
    EXPECT_EQ(close.headerSize, 6u);
    EXPECT_EQ(g_closes, 0);
}

// ---------------------------------------------------------------- close while reading, TLS

class WebsocketTls : public ::testing::Test {
   protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        pki_ = new TestPki;
        ctx_ = pki_->serverContext(CertKind::Good);
    }
    static void TearDownTestSuite()
    {
        SSL_CTX_free(ctx_);
        delete pki_;
    }
    static TestPki* pki_;
    static SSL_CTX* ctx_;
};
TestPki* WebsocketTls::pki_ = nullptr;
SSL_CTX* WebsocketTls::ctx_ = nullptr;

TEST_F(WebsocketTls, ExchangesFramesOverTls)
{
    ClientFrame reply;
    Session s(
        [&](PeerConn& peer) {
            peer.writeAll(serverFrame(0x89, "p") + serverFrame(0x81, "hello tls"));
            readClientFrame(peer);  // the pong
            reply = readClientFrame(peer);
            peer.waitForEof();
        },
        ctx_);
    ASSERT_TRUE(s.connected);
    unsigned char buf[64];
    ASSERT_EQ(readWebsocketFrame(s.conn, buf, sizeof buf), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), "hello tls");
    EXPECT_EQ(g_pings, 1);
    EXPECT_EQ(writeWebsocketFrame(s.conn, 1, reinterpret_cast<const unsigned char*>("answer"), 6), 6);
    s.finish();
    EXPECT_EQ(reply.payload, "answer");
}

// Over TLS one read takes one record: the records of requests sent together
// wait in TLS's read-ahead, and count as buffered once a whole message is
// among them; a ping there does not (the read would wait after it).
TEST_F(WebsocketTls, AMessageInTlsReadAheadCountsAsBuffered)
{
    std::promise<void> written;
    Session s(
        [&](PeerConn& peer) {
            peer.writeAll(serverFrame(0x81, "first"));
            peer.writeAll(serverFrame(0x81, "second"));
            peer.writeAll(serverFrame(0x89, "p"));
            written.set_value();
            peer.waitForEof();
        },
        ctx_);
    ASSERT_TRUE(s.connected);
    written.get_future().wait();
    osSleepMs(20);  // the three records on the client's side of loopback
    unsigned char buf[64];
    ASSERT_EQ(readWebsocketFrame(s.conn, buf, sizeof buf), 5);
    EXPECT_TRUE(websocketMessageBuffered(s.conn));
    ASSERT_EQ(readWebsocketFrame(s.conn, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "second");
    EXPECT_FALSE(websocketMessageBuffered(s.conn));
    s.finish();
}

// A reader blocked waiting for data (default 40-s wait) must fail at once when
// another thread closes the connection, and the descriptor number must be
// given back once the reader is out, not leaked and not closed under it.
void closeWakesReader(SSL_CTX* tls)
{
    const int fdsBefore = openDescriptorCount();
    {
        ClientFrame close;
        std::promise<void> readerOut;
        // The server keeps its end open until the reader is out, so only the
        // client's own close can wake the reader.
        Session s(
            [&](PeerConn& peer) {
                close = readClientFrame(peer);
                readerOut.get_future().wait_for(std::chrono::seconds(30));
            },
            tls);
        ASSERT_TRUE(s.connected);
        std::promise<int> result;
        TestThread reader([&] {
            unsigned char buf[16];
            result.set_value(readWebsocketFrame(s.conn, buf, sizeof buf));
        });
        osSleepMs(200);  // let the reader block in its wait
        closeWebsocket(s.conn);
        auto done = result.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "reader not woken";
        EXPECT_EQ(done.get(), -1);
        reader.join();
        readerOut.set_value();
        EXPECT_EQ(g_closes, 1);  // the closer's; the reader found it closed
        s.finish();
        EXPECT_EQ(close.first, 0x88);
    }
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

// Named for the suites that also run under the thread sanitizer.
class ConcurrencyWebsocket : public WebsocketTls {};
TEST_F(ConcurrencyWebsocket, CloseFromAnotherThreadWakesPlainReader)
{
    closeWakesReader(nullptr);
}
TEST_F(ConcurrencyWebsocket, CloseFromAnotherThreadWakesTlsReader)
{
    closeWakesReader(ctx_);
}

}  // namespace
