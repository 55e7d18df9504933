#include "linux/socket.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "linux/platform_api.h"
#include "linux/ssl.h"
#include "tests/unit/transport_test_support.h"

using namespace transport_test;

namespace {

// Restores the default receive wait after a test shortened it.
struct ShortReceiveWait {
    explicit ShortReceiveWait(int ms) { setReceiveWaitMs(ms); }
    ~ShortReceiveWait() { setReceiveWaitMs(0); }
};

// Runs a read or write that should fail within the receive wait. If it is
// still blocked after 20 s the socket is shut down to free it and the test
// fails, instead of hanging.
ssize_t failsInTime(int fd, const std::function<ssize_t()>& op)
{
    auto result = std::async(std::launch::async, op);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "still blocked after 20 s";
        shutdownSocket(fd);
    }
    return result.get();
}

// Sends 64 KiB blocks until a send fails (far more than any socket buffer).
ssize_t writeUntilFailure(const std::function<ssize_t(const void*, size_t)>& write)
{
    const std::string block(65536, 'x');
    for (int i = 0; i < 4096; ++i)
        if (write(block.data(), block.size()) == -1) return -1;
    return 0;
}

TEST(HostText, NamesAndAddressLiteralsOnly)
{
    const struct {
        std::string host;
        HostKind kind;
    } cases[] = {
        {"example.test", HostKind::Name},
        {"sw-1_a.example", HostKind::Name},
        {"localhost", HostKind::Name},
        {"127.0.0.1", HostKind::Ipv4},
        {"[::1]", HostKind::Ipv6},
        {"[2001:db8::1]", HostKind::Ipv6},
        {"", HostKind::Invalid},
        {"[", HostKind::Invalid},
        {"::1", HostKind::Invalid},  // an IPv6 literal only in brackets
        {"[127.0.0.1]", HostKind::Invalid},
        {"[::1", HostKind::Invalid},
        {"a b", HostKind::Invalid},
        {"a\"b", HostKind::Invalid},
        {".example", HostKind::Invalid},
        {"example..test", HostKind::Invalid},
        {"127.1", HostKind::Invalid},  // digits and dots, no dotted quad
        {"1.2.3.256", HostKind::Invalid},
        {std::string(254, 'a'), HostKind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(urlHostKind(c.host), c.kind);
    }
}

TEST(HostText, PortsAreDecimal1To65535)
{
    const struct {
        const char* text;
        int port;
    } cases[] = {
        {"1", 1},    {"8765", 8765}, {"65535", 65535}, {"00080", 80}, {"0", -1},   {"65536", -1},  {"", -1},
        {"abc", -1}, {"-1", -1},     {"+80", -1},      {" 80", -1},   {"80 ", -1}, {"999999", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePortText(c.text), c.port);
    }
}

TEST(Socket, ConnectsByNameAndRefusesWhatCannotConnect)
{
    Listener listener;
    const int fd = connectSocket("localhost", listener.port());
    ASSERT_NE(fd, -1);
    const int server = listener.accept();
    EXPECT_EQ(writeSocket(fd, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(readSocket(server, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    closeSocket(server);
    closeSocket(fd);

    const int freePort = [] {
        Listener closedSoon;
        return closedSoon.port();
    }();
    EXPECT_EQ(connectSocket("127.0.0.1", freePort), -1);
    EXPECT_EQ(connectSocket("no-such-host.invalid", 80), -1);
    EXPECT_EQ(closeSocket(-1), -1);
}

TEST(Socket, ReadReturnsShortCountWhenPeerCloses)
{
    Listener listener;
    const int fd = connectSocket("127.0.0.1", listener.port());
    const int server = listener.accept();
    ASSERT_EQ(writeSocket(server, "0123456789", 10), 10);
    closeSocket(server);
    char buf[20];
    EXPECT_EQ(readSocket(fd, buf, 0), 0);
    EXPECT_EQ(readSocket(fd, buf, 20), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    closeSocket(fd);
}

TEST(Socket, ReadTimesOutAfterReceiveWaitEvenWithPartialData)
{
    ShortReceiveWait wait(300);
    Listener listener;
    const int fd = connectSocket("127.0.0.1", listener.port());
    const int server = listener.accept();
    ASSERT_EQ(writeSocket(server, "0123456789", 10), 10);
    char buf[20];
    EXPECT_EQ(readSocket(fd, buf, 20), -1);
    EXPECT_EQ(readSocket(-1, buf, 1), -1);
    closeSocket(server);
    closeSocket(fd);
}

// Reads block under the kernel's receive time-out, so an accepted socket (a
// test's or the benchmark's server side) carries the wait too: without it a
// read from a silent peer would never end.
TEST(Socket, ReadOnAcceptedSocketEndsAfterTheWait)
{
    ShortReceiveWait wait(300);
    Listener listener;
    const int fd = connectSocket("127.0.0.1", listener.port());
    const int server = listener.accept();
    char buf[4];
    EXPECT_EQ(failsInTime(server, [server, &buf] { return readSocket(server, buf, sizeof buf); }), -1);
    closeSocket(server);
    closeSocket(fd);
}

// The wait restarts before every read call: pieces arriving closer together
// than the wait complete the read however long it takes overall.
TEST(Socket, WaitRestartsForEachPiece)
{
    ShortReceiveWait wait(400);
    Listener listener;
    const int fd = connectSocket("127.0.0.1", listener.port());
    const int server = listener.accept();
    TestThread sender([server] {
        for (int i = 0; i < 4; ++i) {
            osSleepMs(250);
            writeSocket(server, "ab", 2);
        }
    });
    char buf[8];
    EXPECT_EQ(readSocket(fd, buf, 8), 8);
    sender.join();
    closeSocket(server);
    closeSocket(fd);
}

TEST(Socket, WriteToVanishedPeerFailsWithoutSignal)
{
    Listener listener;
    const int fd = connectSocket("127.0.0.1", listener.port());
    closeSocket(listener.accept());
    const std::string block(65536, 'x');
    ssize_t result = 0;
    for (int i = 0; i < 100 && result != -1; ++i)
        result = writeSocket(fd, block.data(), block.size());
    EXPECT_EQ(result, -1);
    closeSocket(fd);
}

// A service that stops reading but keeps the connection up: the writer gives
// up after the receive wait instead of holding the write lock for ever.
TEST(Socket, WriteToPeerThatStopsReadingFailsAfterTheWait)
{
    ShortReceiveWait wait(300);
    Listener listener;
    const int fd = connectSocket("127.0.0.1", listener.port());
    const int server = listener.accept();
    EXPECT_EQ(failsInTime(fd,
                          [fd] {
                              return writeUntilFailure(
                                  [fd](const void* b, size_t n) { return writeSocket(fd, b, n); });
                          }),
              -1);
    closeSocket(server);
    closeSocket(fd);
}

// ---------------------------------------------------------------- TLS

class Tls : public ::testing::Test {
   protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);  // as the agent does at start
        pki_ = new TestPki;
    }
    static void TearDownTestSuite()
    {
        delete pki_;
        pki_ = nullptr;
    }
    static TestPki* pki_;
};
TestPki* Tls::pki_ = nullptr;

TEST_F(Tls, VerifiesChainAndHostName)
{
    const struct {
        const char* host;
        CertKind kind;
        int expected;
    } cases[] = {
        {"localhost", CertKind::Good, 1},       {"127.0.0.1", CertKind::Good, 1},
        {"localhost", CertKind::SelfSigned, 0}, {"localhost", CertKind::Expired, 0},
        {"localhost", CertKind::WrongHost, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " kind " + std::to_string(int(c.kind)));
        SSL_CTX* serverCtx = pki_->serverContext(c.kind);
        Listener listener;
        std::string serverName;
        std::string received;
        TestThread server([&] {
            const int fd = listener.accept();
            PeerConn peer(fd, acceptTls(serverCtx, fd));
            if (peer.ssl() == nullptr) return;
            const char* sni = SSL_get_servername(peer.ssl(), TLSEXT_NAMETYPE_host_name);
            serverName = sni ? sni : "";
            received = peer.readExact(5);
            peer.writeAll("world");
        });
        SslSocket s;
        initSslSocket(&s);
        const int fd = connectSocket(c.host, listener.port());
        ASSERT_NE(fd, -1);
        ASSERT_EQ(connectSslSocket(&s, fd, c.host), c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(s.fd, fd);
            EXPECT_EQ(writeSslSocket(&s, "hello", 5), 5);
            char buf[5];
            EXPECT_EQ(readSslSocket(&s, buf, 5), 5);
            EXPECT_EQ(std::string(buf, 5), "world");
            EXPECT_EQ(readSslSocket(&s, buf, 0), 0);
        } else {
            EXPECT_EQ(s.fd, -1);
            EXPECT_EQ(s.ssl, nullptr);
        }
        closeSslSocket(&s);
        closeSocket(fd);
        server.join();
        if (c.expected == 1) {
            EXPECT_EQ(received, "hello");
            // A name goes out as SNI; an address does not.
            EXPECT_EQ(serverName, std::string(c.host) == "localhost" ? "localhost" : "");
        }
        deleteSslSocket(&s);
        SSL_CTX_free(serverCtx);
    }
}

// The first closed session is offered to every later connection of the record
// and is not replaced by theirs.
TEST_F(Tls, LaterConnectionsResumeTheFirstSession)
{
    SSL_CTX* serverCtx = pki_->serverContext(CertKind::Good);
    Listener listener;
    TestThread server([&] {
        for (int i = 0; i < 3; ++i) {
            const int fd = listener.accept();
            PeerConn peer(fd, acceptTls(serverCtx, fd));
            if (peer.ssl() == nullptr) continue;
            peer.writeAll("hi");
            peer.waitForEof();
        }
    });
    SslSocket s;
    initSslSocket(&s);
    SSL_SESSION* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int fd = connectSocket("localhost", listener.port());
        ASSERT_EQ(connectSslSocket(&s, fd, "localhost"), 1);
        EXPECT_EQ(SSL_session_reused(s.ssl), i == 0 ? 0 : 1);
        char buf[2];
        EXPECT_EQ(readSslSocket(&s, buf, 2), 2);  // also takes in the session tickets
        closeSslSocket(&s);
        if (i == 0) first = s.session;
        EXPECT_NE(s.session, nullptr);
        EXPECT_EQ(s.session, first);
        closeSocket(fd);
    }
    server.join();
    closeSslSocket(&s);  // closed already: nothing happens
    EXPECT_EQ(s.session, first);
    deleteSslSocket(&s);
    EXPECT_EQ(s.ctx, nullptr);
    deleteSslSocket(&s);  // deleted already: nothing happens
    SSL_CTX_free(serverCtx);
}

// After the handshake the server stops reading, or sends the start of a record
// and nothing more: the write, or the read inside the record, fails after the
// receive wait instead of waiting for ever under the TLS lock.
TEST_F(Tls, PeerThatStopsMidwayFailsTheCallAfterTheWait)
{
    ShortReceiveWait wait(300);
    SSL_CTX* serverCtx = pki_->serverContext(CertKind::Good);
    for (const bool stalledRead : {false, true}) {
        SCOPED_TRACE(stalledRead ? "read inside a record" : "write to a peer that reads nothing");
        Listener listener;
        std::promise<void> clientDone;
        TestThread server([&] {
            const int fd = listener.accept();
            PeerConn peer(fd, acceptTls(serverCtx, fd));
            if (peer.ssl() == nullptr) return;
            // An application-data record header announcing 32 bytes, then 5 of them.
            if (stalledRead)
                writeSocket(fd,
                            "\x17\x03\x03\x00\x20"
                            "abcde",
                            10);
            clientDone.get_future().wait();
        });
        SslSocket s;
        initSslSocket(&s);
        const int fd = connectSocket("localhost", listener.port());
        ASSERT_EQ(connectSslSocket(&s, fd, "localhost"), 1);
        const ssize_t result = failsInTime(fd, [&s, stalledRead] {
            if (!stalledRead)
                return writeUntilFailure([&s](const void* b, size_t n) { return writeSslSocket(&s, b, n); });
            char buf[5];
            return readSslSocket(&s, buf, sizeof buf) == 5 ? ssize_t(5) : ssize_t(-1);
        });
        EXPECT_EQ(result, -1);
        clientDone.set_value();
        closeSslSocket(&s);
        closeSocket(fd);
        server.join();
        deleteSslSocket(&s);
    }
    SSL_CTX_free(serverCtx);
}

// A reader waiting for data must not hold the TLS lock, even after it has
// taken in non-data records (TLS 1.3 session tickets): a writer has to get
// through while it waits, or the server never gets the request it answers.
class ConcurrencyTls : public Tls {};  // also run under the thread sanitizer
TEST_F(ConcurrencyTls, WriterGetsThroughWhileReaderWaits)
{
    SSL_CTX* serverCtx = pki_->serverContext(CertKind::Good);
    Listener listener;
    std::string request;
    TestThread server([&] {
        const int fd = listener.accept();
        PeerConn peer(fd, acceptTls(serverCtx, fd));
        request = peer.readExact(4);  // gives up after 10 s if the writer is stuck
        peer.writeAll("pong!");
        peer.waitForEof();
    });
    SslSocket s;
    initSslSocket(&s);
    const int fd = connectSocket("localhost", listener.port());
    ASSERT_EQ(connectSslSocket(&s, fd, "localhost"), 1);
    std::string reply;
    TestThread reader([&] {
        char buf[5];
        if (readSslSocket(&s, buf, 5) == 5) reply.assign(buf, 5);
    });
    osSleepMs(200);  // let the reader take in the tickets and wait
    EXPECT_EQ(writeSslSocket(&s, "ping", 4), 4);
    reader.join();
    EXPECT_EQ(reply, "pong!");
    closeSslSocket(&s);
    EXPECT_EQ(writeSslSocket(&s, "late", 4), -1);
    char buf[1];
    EXPECT_EQ(readSslSocket(&s, buf, 1), 0);
    closeSocket(fd);
    server.join();
    EXPECT_EQ(request, "ping");
    deleteSslSocket(&s);
    SSL_CTX_free(serverCtx);
}

}  // namespace
