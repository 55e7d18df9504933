// The bounded HTTP exchange with a UPnP gateway, against a loopback server
// that answers as a test script says: a whole answer in its usual forms, and
// the peers that must not hold the agent (too much, too slowly).
#include "sdk/upnp_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "linux/platform_api.h"
#include "linux/socket.h"

namespace {

// Serves one connection: reads the request head, then sends the pieces with
// a pause after each, until they end or the client goes.
class ScriptedServer {
   public:
    ScriptedServer(std::vector<std::string> pieces, unsigned pauseMs)
        : listenFd_(listenSocket("127.0.0.1", 0)), pieces_(std::move(pieces)), pauseMs_(pauseMs)
    {
        thread_ = std::thread([this] {
            const int fd = acceptSocket(listenFd_);
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = readSocketSome(fd, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            request_ = request;
            for (const std::string& piece : pieces_) {
                if (writeSocket(fd, piece.data(), piece.size()) < 0 || stop_) break;
                if (pauseMs_) osSleepMs(pauseMs_);
            }
            shutdownSocket(fd);
            closeSocket(fd);
        });
    }
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        closeSocket(listenFd_);
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(socketLocalPort(listenFd_)) + "/d.xml";
    }
    std::string request_;

   private:
    int listenFd_;
    std::vector<std::string> pieces_;
    unsigned pauseMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int64_t secondsFromNow(int s)
{
    return monotonicNs() + int64_t(s) * 1000000000;
}

}  // namespace

TEST(UpnpExchange, ReadsWholeAnswersInTheirUsualForms)
{
    struct {
        const char* name;
        std::vector<std::string> pieces;
        bool ok;
        int status;
        const char* body;
    } cases[] = {
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true, 200, "hello"},
        {"length, then more", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello"}, true, 200, "he"},
        {"in pieces", {"HTTP/1.1 500 Err", "or\r\nContent-Length: 3\r\n", "\r\nab", "c"}, true, 500, "abc"},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
         true,
         200,
         "abcde"},
        {"until closed", {"HTTP/1.0 200 OK\r\n\r\nxyz"}, true, 200, "xyz"},
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, false, 0, ""},
        {"bad chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, false, 0, ""},
        {"not HTTP", {"SSH-2.0-x\r\n\r\n"}, false, 0, ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.pieces, 0);
        UpnpResponse answer;
        EXPECT_EQ(upnpExchange(server.url(), "", "", secondsFromNow(10), &answer), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_STREQ(answer.localAddress, "127.0.0.1") << c.name;
    }
}

TEST(UpnpExchange, PostsASoapAction)
{
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0);
    UpnpResponse answer;
    ASSERT_TRUE(upnpExchange(server.url(), "urn:x:service:1#Act", "<b/>", secondsFromNow(10), &answer));
    EXPECT_EQ(server.request_.rfind("POST /d.xml HTTP/1.1\r\n", 0), 0u) << server.request_;
    EXPECT_NE(server.request_.find("SOAPAction: \"urn:x:service:1#Act\"\r\n"), std::string::npos);
    EXPECT_NE(server.request_.find("Content-Length: 4\r\n\r\n<b/>"), std::string::npos);
}

// Any LAN host can answer discovery: neither an endless answer nor a slow
// one may hold the agent's memory or its command thread.
TEST(UpnpExchange, GivesUpAtTheSizeBoundAndAtTheDeadline)
{
    {
        std::vector<std::string> flood{"HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n"};
        flood.resize(40, std::string(65536, ' '));  // 2.5 MiB of the promised 100
        ScriptedServer server(flood, 0);
        UpnpResponse answer;
        EXPECT_FALSE(upnpExchange(server.url(), "", "", secondsFromNow(10), &answer));
        EXPECT_TRUE(answer.body.empty());
    }
    {
        std::vector<std::string> trickle{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
        trickle.resize(100, "x");
        ScriptedServer server(trickle, 200);  // 20 s for the whole answer
        UpnpResponse answer;
        const int64_t start = monotonicNs();
        EXPECT_FALSE(upnpExchange(server.url(), "", "", secondsFromNow(1), &answer));
        EXPECT_LT(monotonicNs() - start, int64_t(10) * 1000000000);  // not the 20 s the peer wanted
    }
}

TEST(UpnpExchange, TakesOnlyNumericHttpUrls)
{
    UpnpResponse answer;
    for (const char* url : {"https://127.0.0.1/d.xml", "http://localhost:1/d.xml", "http://127.0.0.1:0/x",
                            "http://127.0.0.1:99999/x", "http:///x", "ftp://1.2.3.4/"})
        EXPECT_FALSE(upnpExchange(url, "", "", secondsFromNow(2), &answer)) << url;
}
