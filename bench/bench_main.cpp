// Agent benchmark: round trip and throughput of dxGetAbout through the agent
// beside a bare WebSocket echo built on the same client code, with the CPU
// time each peer spends per answered request, and the agent's private memory
// and CPU use while idle and connected; over ws:// and, given a test
// certificate (--tls-dir), the same over wss:// plus the time from a dropped
// connection to an answered request. This program plays the cloud service: a
// one-thread WebSocket server on loopback that starts each peer itself (fresh
// device root, call journal off, stdout to /dev/null).
//
//   tarq-bench --agent build-bench/tarq-agent --echo build-bench/bench/ws-echo [options]
//
// Prints every figure with its target and PASS or MISS (docs/performance.md).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/proc_stats.h"
#include "bench/ws_server.h"
#include "linux/socket.h"

extern char** environ;

namespace {

constexpr const char* kDeviceId = "AA:BB:CC:00:00:01";
constexpr int kOutstanding = 8;  // the inbound queue holds 10; an 11th waiting request is dropped
constexpr int kAnswerWaitMs = 5000;

struct Options {
    std::string agent;
    std::string echo;
    // The peers' stacks, measured beside them when given: an echo and a
    // minimal agent on libwebsockets and cJSON.
    std::string peerEcho;
    std::string peerAgent;
    // Also measure round trips and throughput with every peer held on one
    // core and this program on another (a switch's CPU has one core).
    bool oneCore = true;
    int requests = 20000;      // sequential round trips per peer (after as many warm-up ones / 10)
    double seconds = 5;        // throughput window per peer
    double idleSeconds = 60;   // idle window
    double pingInterval = 20;  // the service's ping period while idle
    double settleSeconds = 3;  // after connecting, before the idle window starts
    bool masked = false;       // mask the server's frames (clients accept both)
    bool keepRoot = false;
    std::vector<std::string> agentEnv;  // extra NAME=VALUE for the agents, for diagnosis
    std::string state;                  // a sim/state.json to start each fresh root with, for diagnosis
    std::string tlsDir;                 // ca.pem, server.pem, server.key: the wss:// runs (none: skipped)
    int reconnects = 5;                 // drops per connection kind in the reconnection run
    // How long each connection stays up before it is dropped: the agent
    // reconnects at once only to a connection that lasted 10 s.
    double reconnectHold = 10.5;
    // --instructions: count instructions under callgrind instead of timing.
    bool instructions = false;
    int countedRequests = 1000;     // round trips counted per peer
    std::string recorded;           // --check FILE: the agent's recorded figure per build type
    std::vector<std::string> wrap;  // the command each peer is started under (valgrind)
};

// How long a peer may take to connect: a peer under valgrind starts slowly.
int connectWaitMs(const Options& opt)
{
    return opt.wrap.empty() ? 15000 : 120000;
}

// ---------------------------------------------------------------- peers

// A started peer; stopped (with its process group and device root) when it
// goes out of scope, on every way out of main.
struct Peer {
    pid_t pid = -1;
    std::string root;  // device root, for the agent
    bool keepRoot = false;
    WsPeer ws;

    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();
};

// How a peer reaches the server: ws://, or wss:// with the server's TLS
// context (the peer trusts ca.pem of the test certificate folder).
struct Transport {
    SSL_CTX* tls = nullptr;
    std::string caFile;
    const char* scheme() const { return tls ? "wss://" : "ws://"; }
};

// A copy of ctx's settings that demands a client certificate issued by ca.
SSL_CTX* requireClientCertificate(SSL_CTX* ctx, const std::string& ca)
{
    if (!ctx || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A verified client's session may be resumed only within a named context.
    static const unsigned char kContext[] = "tarq-bench";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    return ctx;
}

std::vector<std::string> childEnvironment(const std::string& root, const std::vector<std::string>& extra,
                                          const Transport& transport)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TARQ_ROOT=", 10) != 0 && std::strncmp(*e, "TARQ_SIM_JOURNAL=", 17) != 0 &&
            std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0)
            env.emplace_back(*e);
    }
    env.push_back("TARQ_SIM_JOURNAL=0");
    if (transport.tls) env.push_back("SSL_CERT_FILE=" + transport.caFile);
    if (!root.empty()) env.push_back("TARQ_ROOT=" + root);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts argv with stdout on /dev/null, in a process group of its own (so
// that a profiler wrapped around a peer goes with it); -1 when it cannot be
// started.
pid_t spawnQuiet(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A peer holding a copy of another's connection (or of a listening
    // socket) would keep it open after the server drops it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Accepts the peer's next connection on listenFd and answers its handshake.
bool acceptPeer(Peer* peer, int listenFd, const Transport& transport, const std::string& program,
                int waitMs = 15000)
{
    peer->ws.fd = acceptClient(listenFd, waitMs);
    if (peer->ws.fd == -1) {
        std::fprintf(stderr, "bench: %s did not connect within %d s\n", program.c_str(), waitMs / 1000);
        return false;
    }
    if (transport.tls && !acceptTls(&peer->ws, transport.tls, waitMs)) return false;
    return answerOpeningHandshake(&peer->ws, waitMs);
}

// Starts a peer that connects to port, accepts it and answers its handshake.
// deviceCertificateDir: a folder whose device.pem and device.key a fresh
// device root gets as its device certificate; empty: none.
bool startPeer(Peer* peer, int listenFd, const std::string& program, bool freshRoot, const Options& opt,
               const Transport& transport, const std::string& deviceCertificateDir = {})
{
    peer->keepRoot = opt.keepRoot;
    if (freshRoot) {
        char dir[] = "/tmp/tarq-bench-XXXXXX";
        if (!mkdtemp(dir)) return false;
        peer->root = dir;
        std::error_code ec;
        if (!opt.state.empty() &&
            (!std::filesystem::create_directory(peer->root + "/sim", ec) ||
             !std::filesystem::copy_file(opt.state, peer->root + "/sim/state.json", ec))) {
            std::fprintf(stderr, "bench: cannot copy %s into the device root\n", opt.state.c_str());
            return false;
        }
        if (!deviceCertificateDir.empty()) {
            const std::string etc = peer->root + "/etc/tarq";
            std::filesystem::create_directories(etc, ec);
            std::filesystem::copy_file(deviceCertificateDir + "/device.pem", etc + "/client.pem", ec);
            if (!ec)
                std::filesystem::copy_file(deviceCertificateDir + "/device.key", etc + "/client.key", ec);
            if (ec || chmod((etc + "/client.key").c_str(), 0600) != 0) {
                std::fprintf(stderr, "bench: cannot install the device certificate in %s\n", etc.c_str());
                return false;
            }
        }
    }
    // The certificate names localhost, which the peers resolve on loopback.
    const std::string url = std::string(transport.scheme()) + (transport.tls ? "localhost:" : "127.0.0.1:") +
                            std::to_string(socketLocalPort(listenFd)) + "/";
    std::vector<std::string> args = opt.wrap;
    args.insert(args.end(), {program, url, kDeviceId});
    peer->pid = spawnQuiet(
        args, childEnvironment(peer->root, freshRoot ? opt.agentEnv : std::vector<std::string>{}, transport));
    if (peer->pid == -1) {
        std::fprintf(stderr, "bench: cannot start %s\n", args[0].c_str());
        return false;
    }
    return acceptPeer(peer, listenFd, transport, program, connectWaitMs(opt));
}

void stopPeer(Peer* peer)
{
    if (peer->pid > 0) {
        // The agent has no shutdown path. SIGTERM first lets a profiler
        // wrapped around it (valgrind) write its output; SIGKILL to the
        // peer's own process group then leaves nothing behind.
        kill(-peer->pid, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = waitpid(peer->pid, nullptr, WNOHANG) == peer->pid;
            if (!reaped) usleep(50000);
        }
        kill(-peer->pid, SIGKILL);
        if (!reaped) waitpid(peer->pid, nullptr, 0);
    }
    // Only now: an agent that saw its connection end first would reconnect,
    // and the next peer would be handed that connection.
    dropPeer(&peer->ws);
    peer->pid = -1;
    if (!peer->root.empty() && !peer->keepRoot) {
        std::error_code ec;
        std::filesystem::remove_all(peer->root, ec);
    }
    peer->root.clear();
}

Peer::~Peer()
{
    stopPeer(this);
}

// ---------------------------------------------------------------- requests

// What a block of requests asks and of whom.
enum class Kind {
    Echo,      // the bare echo, sent the dxGetAbout request text
    About,     // the agent, dxGetAbout
    NoMethod,  // the agent, a method it does not know: answered -32601 without any platform call
};

std::string requestText(Kind kind, uint64_t id)
{
    const char* method = kind == Kind::NoMethod ? "benchNoSuchMethod" : "dxGetAbout";
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(id) + "\",\"method\":\"" + method +
           "\",\"params\":{\"deviceId\":\"" + kDeviceId + "\"}}";
}

// The string id of a reply ("id":"<digits>"), or -1 when it has none (a notification).
int64_t replyId(std::string_view text)
{
    const size_t at = text.find("\"id\":\"");
    if (at == std::string_view::npos) return -1;
    int64_t id = 0;
    size_t i = at + 6;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        id = id * 10 + (text[i] - '0');
    return i < text.size() && text[i] == '"' ? id : -1;
}

enum class Answer { Ok, Error, Lost };

struct Tally {
    uint64_t sent = 0;
    uint64_t ok = 0;
    uint64_t errors = 0;
    uint64_t other = 0;  // notifications and pongs seen on the way
    std::string firstError;
};

// Waits for the next answer to a request and says which one it was (*id).
// The echo must return the request text itself, the agent a result object
// (dxGetAbout) or the -32601 error (unknown method).
Answer nextAnswer(Peer* peer, Kind kind, int64_t* id, Tally* tally)
{
    for (;;) {
        WsFrame frame;
        if (nextFrame(&peer->ws, &frame, kAnswerWaitMs) != 1) return Answer::Lost;
        *id = frame.opcode == 1 ? replyId(frame.payload) : -1;
        if (*id < 0) {
            ++tally->other;
            continue;
        }
        const bool ok = kind == Kind::Echo ? frame.payload == requestText(kind, uint64_t(*id))
                        : kind == Kind::About
                            ? frame.payload.find("\"result\":{") != std::string_view::npos
                            : frame.payload.find("\"code\":-32601") != std::string_view::npos;
        if (ok) return Answer::Ok;
        if (tally->firstError.empty()) tally->firstError = std::string(frame.payload);
        return Answer::Error;
    }
}

bool send(Peer* peer, Kind kind, uint64_t id, bool masked)
{
    return sendFrame(&peer->ws, 1, requestText(kind, id), masked);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p / 100.0))];
}

// Figures of one peer, gathered over all its blocks of a measurement.
struct Run {
    std::vector<double> latencyUs;
    Tally tally;
    double wall = 0;          // seconds spent in this peer's blocks
    double generatorCpu = 0;  // this program's CPU seconds during them
    double peerCpu = 0;       // the peer's CPU seconds during them (schedstat: every thread, ns resolution)
    double p50() const { return percentile(latencyUs, 50); }
    double p99() const { return percentile(latencyUs, 99); }
    uint64_t answered() const { return tally.ok + tally.errors; }
    double perSecond() const { return double(answered()) / wall; }
    double cpuPerRequestUs() const { return answered() ? 1e6 * peerCpu / double(answered()) : 0; }
    double generatorPct() const { return 100 * generatorCpu / wall; }
    double peerPct() const { return 100 * peerCpu / wall; }
    uint64_t lost() const { return tally.sent - tally.ok - tally.errors; }
};

// Brackets one block of requests with wall and CPU clocks.
class Block {
   public:
    Block(const Peer& peer, Run* run)
        : peer_(peer), run_(run), t0_(nowNs()), cpu0_(selfCpuSeconds()), peer0_(processSchedSeconds(peer.pid))
    {
    }
    ~Block()
    {
        run_->wall += double(end_ - t0_) / 1e9;
        run_->generatorCpu += selfCpuSeconds() - cpu0_;
        run_->peerCpu += processSchedSeconds(peer_.pid) - peer0_;
    }
    // The block's wall time ends at the last answer, not at the drain's time-out.
    void answered() { end_ = nowNs(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

   private:
    const Peer& peer_;
    Run* run_;
    int64_t t0_, end_ = t0_;
    double cpu0_, peer0_;
};

// count requests one at a time: send, wait for the answer, send the next.
// False when an answer did not come.
bool roundTripBlock(Peer* peer, Kind kind, int count, const Options& opt, uint64_t* nextId, Run* run)
{
    Block block(*peer, run);
    for (int i = 0; i < count; ++i) {
        const uint64_t id = (*nextId)++;
        const int64_t start = nowNs();
        if (!send(peer, kind, id, opt.masked)) return false;
        ++run->tally.sent;
        int64_t got = -1;
        const Answer a = nextAnswer(peer, kind, &got, &run->tally);
        if (a == Answer::Lost) return false;
        (a == Answer::Ok ? run->tally.ok : run->tally.errors)++;
        block.answered();
        if (got == int64_t(id)) run->latencyUs.push_back(double(nowNs() - start) / 1e3);
    }
    return true;
}

// Keeps kOutstanding requests in flight for the window, then collects the
// last answers; every request sent must be answered. False when one was not.
bool throughputWindow(Peer* peer, Kind kind, double seconds, const Options& opt, uint64_t* nextId, Run* run)
{
    std::vector<int64_t> sentAt(1024);
    Block block(*peer, run);
    const int64_t stopAt = nowNs() + int64_t(seconds * 1e9);
    for (int inFlight = 0;;) {
        const bool sending = nowNs() < stopAt;
        while (sending && inFlight < kOutstanding) {
            const uint64_t id = (*nextId)++;
            sentAt[id % sentAt.size()] = nowNs();
            if (!send(peer, kind, id, opt.masked)) return false;
            ++run->tally.sent;
            ++inFlight;
        }
        if (inFlight == 0) return true;
        int64_t id = -1;
        const Answer a = nextAnswer(peer, kind, &id, &run->tally);
        if (a == Answer::Lost) return false;
        (a == Answer::Ok ? run->tally.ok : run->tally.errors)++;
        --inFlight;
        block.answered();
        run->latencyUs.push_back(double(nowNs() - sentAt[uint64_t(id) % sentAt.size()]) / 1e3);
    }
}

constexpr int kRounds = 10;

// One line of a measurement: whom it asks what, and what came back.
struct Row {
    const char* name;
    Peer* peer;
    Kind kind;
    Run run;
};

// Every row in alternating blocks, so that a change in the machine's
// background load during the run weighs on all alike. The first block of each
// is a warm-up and not counted.
bool measureRoundTrips(std::vector<Row>* rows, const Options& opt, uint64_t* nextId)
{
    const int perBlock = opt.requests / kRounds;
    for (int round = -1; round < kRounds; ++round) {
        for (Row& row : *rows) {
            Run warmUp;
            if (!roundTripBlock(row.peer, row.kind, perBlock, opt, nextId, round >= 0 ? &row.run : &warmUp))
                return false;
        }
    }
    return true;
}

bool measureThroughputs(std::vector<Row>* rows, const Options& opt, uint64_t* nextId)
{
    const double window = opt.seconds / kRounds;
    for (int round = 0; round < kRounds; ++round) {
        for (Row& row : *rows)
            if (!throughputWindow(row.peer, row.kind, window, opt, nextId, &row.run)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- idle

// One reading of the agent's private memory during the idle window.
struct MemorySample {
    PrivateMemory memory;
    std::vector<MappingUse> mappings;
};

struct Idle {
    std::vector<MemorySample> samples;  // every 5 s, the first at the start of the window
    double cpuSeconds = 0;              // utime + stime over the window
    double schedSeconds = 0;            // the same from schedstat (ns resolution)
    double wall = 0;
    int pings = 0, pongs = 0, notifications = 0, threads = 0;
    bool answersAfter = false;  // a request after the window was answered
    const MemorySample& largest() const
    {
        return *std::max_element(samples.begin(), samples.end(),
                                 [](const MemorySample& a, const MemorySample& b) {
                                     return a.memory.ussKiB() < b.memory.ussKiB();
                                 });
    }
};

void sampleMemory(pid_t pid, Idle* idle)
{
    MemorySample s;
    if (!readPrivateMemory(pid, &s.memory)) return;
    s.mappings = privateByMapping(pid);
    idle->samples.push_back(std::move(s));
}

// Reads whatever the agent sends for seconds, answering nothing.
void drain(Peer* peer, double seconds, Idle* idle)
{
    const int64_t until = nowNs() + int64_t(seconds * 1e9);
    for (int64_t now; (now = nowNs()) < until;) {
        WsFrame frame;
        const int got = nextFrame(&peer->ws, &frame, int((until - now) / 1000000) + 1);
        if (got < 0) return;
        if (got == 1 && frame.opcode == 10) ++idle->pongs;
        if (got == 1 && frame.opcode == 1) ++idle->notifications;
    }
}

// Reads whatever each peer sends for seconds, answering nothing: each in
// turn, a few tens of milliseconds at a time.
void drainAll(const std::vector<Peer*>& peers, double seconds, std::vector<Idle>* idle)
{
    const int64_t until = nowNs() + int64_t(seconds * 1e9);
    for (int64_t now; (now = nowNs()) < until;) {
        const double slice = std::min(0.05, double(until - now) / 1e9 / double(peers.size()));
        for (size_t i = 0; i < peers.size(); ++i)
            drain(peers[i], slice, &(*idle)[i]);
    }
}

// The idle peers (the agent, and the peer agent when there is one) side by
// side over one window, with the echoes (companions) kept connected beside
// them: see reportIdle for why.
std::vector<Idle> measureIdle(const std::vector<Peer*>& peers, const std::vector<Peer*>& companions,
                              const Options& opt, uint64_t* nextId)
{
    std::vector<Idle> r(peers.size());
    drainAll(peers, opt.settleSeconds, &r);
    r.assign(peers.size(), Idle{});
    std::vector<double> cpu0, sched0;
    for (size_t i = 0; i < peers.size(); ++i) {
        sampleMemory(peers[i]->pid, &r[i]);
        cpu0.push_back(processCpuSeconds(peers[i]->pid));
        sched0.push_back(processSchedSeconds(peers[i]->pid));
    }
    const int64_t t0 = nowNs();
    auto elapsed = [t0] { return double(nowNs() - t0) / 1e9; };
    // Pings in the middle of each interval, so the window ends between two
    // (the companions get them too, or they would close after 40 s of
    // silence); memory sampled every 5 s.
    double nextPing = opt.pingInterval / 2, nextSample = 5;
    for (double t; (t = elapsed()) < opt.idleSeconds;) {
        if (t >= nextPing) {
            for (size_t i = 0; i < peers.size(); ++i) {
                sendFrame(&peers[i]->ws, 9, "bench", opt.masked);
                ++r[i].pings;
            }
            for (Peer* c : companions)
                sendFrame(&c->ws, 9, "bench", opt.masked);
            nextPing += opt.pingInterval;
        }
        if (t >= nextSample) {
            for (size_t i = 0; i < peers.size(); ++i)
                sampleMemory(peers[i]->pid, &r[i]);
            nextSample += 5;
        }
        drainAll(peers, std::min({nextPing, nextSample, opt.idleSeconds}) - t, &r);
    }
    const double wall = double(nowNs() - t0) / 1e9;
    for (size_t i = 0; i < peers.size(); ++i) {
        r[i].wall = wall;
        r[i].cpuSeconds = processCpuSeconds(peers[i]->pid) - cpu0[i];
        r[i].schedSeconds = processSchedSeconds(peers[i]->pid) - sched0[i];
        sampleMemory(peers[i]->pid, &r[i]);
        r[i].threads = threadCount(peers[i]->pid);

        Tally tally;
        int64_t id = -1;
        const uint64_t probe = (*nextId)++;
        r[i].answersAfter = send(peers[i], Kind::About, probe, opt.masked) &&
                            nextAnswer(peers[i], Kind::About, &id, &tally) == Answer::Ok &&
                            id == int64_t(probe);
    }
    return r;
}

// ---------------------------------------------------------------- reconnection

// One kind of connection in the reconnection run, with a listening socket of
// its own, so that the agents of every kind stay connected side by side.
struct ReconnectKind {
    const char* name;
    Transport transport;
    int listenFd = -1;
    Peer agent;
    std::vector<double> ms;  // from the drop to the answer on the next connection, per drop
    int resumed = 0;         // handshakes that resumed the earlier TLS session
    int failed = 0;
};

// Drops the agent's connection and times until a request on its next
// connection is answered. False when it did not come back.
bool reconnectOnce(ReconnectKind* k, const Options& opt, uint64_t* nextId)
{
    const int64_t t0 = nowNs();
    dropPeer(&k->agent.ws);
    if (!acceptPeer(&k->agent, k->listenFd, k->transport, opt.agent)) return false;
    const uint64_t id = (*nextId)++;
    Tally tally;
    int64_t got = -1;
    if (!send(&k->agent, Kind::About, id, opt.masked) ||
        nextAnswer(&k->agent, Kind::About, &got, &tally) != Answer::Ok || got != int64_t(id))
        return false;
    k->ms.push_back(double(nowNs() - t0) / 1e6);
    if (tlsResumed(k->agent.ws)) ++k->resumed;
    return true;
}

void measureReconnects(std::vector<ReconnectKind>* kinds, const Options& opt, uint64_t* nextId)
{
    for (int i = 0; i < opt.reconnects; ++i) {
        // Every connection stays up for the hold (its frames read and
        // dropped), so that each drop is answered by an immediate reconnection.
        const int64_t until = nowNs() + int64_t(opt.reconnectHold * 1e9);
        while (nowNs() < until) {
            for (ReconnectKind& k : *kinds) {
                Idle ignored;
                drain(&k.agent, 0.05, &ignored);
            }
        }
        for (ReconnectKind& k : *kinds)
            if (!reconnectOnce(&k, opt, nextId)) ++k.failed;
    }
}

// ---------------------------------------------------------------- report

int g_misses = 0;

const char* verdict(bool pass)
{
    if (!pass) ++g_misses;
    return pass ? "PASS" : "MISS";
}

std::string machine()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + u.release;
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

void printTally(const char* what, const Tally& t)
{
    std::printf("    %-26s sent %llu, answered %llu (errors %llu), lost %llu\n", what,
                (unsigned long long)t.sent, (unsigned long long)(t.ok + t.errors),
                (unsigned long long)t.errors, (unsigned long long)(t.sent - t.ok - t.errors));
    if (!t.firstError.empty()) std::printf("    first error answer: %s\n", t.firstError.c_str());
}

void printRun(const char* name, const Run& run, bool rate)
{
    if (rate) {
        std::printf("  %-24s %8.1f us %9.0f/s %7.1f us %7.1f us   %5.1f / %5.1f\n", name,
                    run.cpuPerRequestUs(), run.perSecond(), run.p50(), run.p99(), run.generatorPct(),
                    run.peerPct());
    } else {
        std::printf("  %-24s %8.1f us %7.1f us %7.1f us   %5.1f / %5.1f\n", name, run.cpuPerRequestUs(),
                    run.p50(), run.p99(), run.generatorPct(), run.peerPct());
    }
}

const Run* findRun(const std::vector<Row>& rows, const char* name)
{
    for (const Row& row : rows)
        if (std::strcmp(row.name, name) == 0) return &row.run;
    return nullptr;
}

void printTallies(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        const std::string what = std::string(row.name) + ":";
        printTally(what.c_str(), row.run.tally);
    }
}

constexpr const char* kEcho = "bare echo";
constexpr const char* kAgent = "agent dxGetAbout";
constexpr const char* kAgentFloor = "agent, no platform call";
constexpr const char* kPeerEcho = "libwebsockets echo";
constexpr const char* kPeerAgent = "peer agent dxGetAbout";
constexpr const char* kPeerFloor = "peer agent, no method";

void reportRoundTrip(const char* scheme, const std::vector<Row>& rows, const char* placement, bool targets,
                     const Options& opt)
{
    std::printf(
        "\nRound trip over %s, %s, one request at a time (%d requests each, in %d alternating blocks)\n",
        scheme, placement, opt.requests, kRounds);
    std::printf("  %-24s %11s %10s %10s   %s\n", "", "CPU/answer", "p50", "p99",
                "CPU % of one core: load generator / peer");
    for (const Row& row : rows)
        printRun(row.name, row.run, false);
    const Run& echo = *findRun(rows, kEcho);
    const Run& agent = *findRun(rows, kAgent);
    const double cpu = agent.cpuPerRequestUs() / echo.cpuPerRequestUs();
    const double r50 = agent.p50() / echo.p50(), r99 = agent.p99() / echo.p99();
    std::printf("  %-24s %9.2fx %9.2fx %9.2fx\n", "ratio agent / echo", cpu, r50, r99);
    const Run* peer = findRun(rows, kPeerAgent);
    const Run* peerEcho = findRun(rows, kPeerEcho);
    if (peer) {
        std::printf("  %-24s %9.2fx %9.2fx %9.2fx\n", "ratio agent / peer agent",
                    agent.cpuPerRequestUs() / peer->cpuPerRequestUs(), agent.p50() / peer->p50(),
                    agent.p99() / peer->p99());
        std::printf("  %-24s %9.2fx %9.2fx %9.2fx\n", "ratio peer agent / lws echo",
                    peer->cpuPerRequestUs() / peerEcho->cpuPerRequestUs(), peer->p50() / peerEcho->p50(),
                    peer->p99() / peerEcho->p99());
    }
    if (targets) {
        std::printf("  round trip p50        %5.2fx echo    target <= 1.40x     %s\n", r50,
                    verdict(r50 <= 1.4));
        if (peer) {
            const double rp = agent.p50() / peer->p50();
            std::printf("  round trip p50        %5.2fx peer    target <= 1.20x     %s\n", rp,
                        verdict(rp <= 1.2));
        }
    }
    printTallies(rows);
    std::printf(
        "  (CPU/answer: the peer's CPU time, every thread, per answered request; \"no platform call\": an\n"
        "   unknown method, answered -32601 by the dispatcher: the frame threads, queues, parsing and\n"
        "   printing alone; not a target)\n");
}

void reportThroughput(const char* scheme, const std::vector<Row>& rows, const char* placement, bool targets,
                      const Options& opt)
{
    std::printf(
        "\nThroughput over %s, %s, %d requests outstanding (%.1f s each, in %d alternating windows)\n",
        scheme, placement, kOutstanding, opt.seconds, kRounds);
    std::printf("  %-24s %11s %11s %10s %10s   %s\n", "", "CPU/answer", "answers", "p50", "p99",
                "CPU % of one core: load generator / peer");
    for (const Row& row : rows)
        printRun(row.name, row.run, true);
    const Run& echo = *findRun(rows, kEcho);
    const Run& agent = *findRun(rows, kAgent);
    const double cpu = agent.cpuPerRequestUs() / echo.cpuPerRequestUs();
    const double rate = agent.perSecond() / echo.perSecond();
    std::printf("  %-24s %9.2fx %10.2fx\n", "ratio agent / echo", cpu, rate);
    const Run* peer = findRun(rows, kPeerAgent);
    if (peer)
        std::printf("  %-24s %9.2fx %10.2fx\n", "ratio agent / peer agent",
                    agent.cpuPerRequestUs() / peer->cpuPerRequestUs(), agent.perSecond() / peer->perSecond());
    if (targets) {
        std::printf("  CPU per answer       %5.2fx echo      target <= 1.50x     %s\n", cpu,
                    verdict(cpu <= 1.5));
        if (peer) {
            const double cp = agent.cpuPerRequestUs() / peer->cpuPerRequestUs();
            std::printf("  CPU per answer       %5.2fx peer      target <= 1.00x     %s\n", cp,
                        verdict(cp <= 1.0));
        }
        std::printf("  throughput           %5.2fx echo      target >= 0.50x     %s\n", rate,
                    verdict(rate >= 0.5));
        std::printf("  agent throughput     %7.0f/s        target >= 10000/s   %s\n", agent.perSecond(),
                    verdict(agent.perSecond() >= 10000));
        std::printf("  agent requests lost  %7llu          target 0            %s\n",
                    (unsigned long long)agent.lost(), verdict(agent.lost() == 0 && agent.tally.errors == 0));
    }
    printTallies(rows);
}

// One idle peer's private memory over the window; returns its maximum USS in
// KiB, and its maximum Private_Dirty in *dirtyKiB.
double printIdleMemory(const char* name, const Idle& idle, double* dirtyKiB)
{
    std::vector<double> uss, dirty;
    for (const MemorySample& s : idle.samples) {
        uss.push_back(double(s.memory.ussKiB()));
        dirty.push_back(double(s.memory.dirtyKiB));
    }
    const MemorySample& top = idle.largest();
    std::printf(
        "  %s: USS over %zu samples: min %.0f, median %.0f, max %.0f KiB (at the max: Private_Clean %llu + "
        "Private_Dirty %llu); Private_Dirty %.0f..%.0f KiB; %d threads, %d pongs, %d notifications\n",
        name, uss.size(), percentile(uss, 0), percentile(uss, 50), percentile(uss, 100),
        (unsigned long long)top.memory.cleanKiB, (unsigned long long)top.memory.dirtyKiB,
        percentile(dirty, 0), percentile(dirty, 100), idle.threads, idle.pongs, idle.notifications);
    std::printf("  %s: largest private mappings at the max (KiB: clean + dirty of size):\n", name);
    for (size_t i = 0; i < top.mappings.size() && i < 10; ++i) {
        const MappingUse& m = top.mappings[i];
        if (m.cleanKiB + m.dirtyKiB == 0) break;
        std::printf("    %6llu + %6llu of %8llu  %s\n", (unsigned long long)m.cleanKiB,
                    (unsigned long long)m.dirtyKiB, (unsigned long long)m.sizeKiB, m.name.c_str());
    }
    std::printf("  %s: idle CPU %.3f %% (schedstat: %.4f %%); still answering after the window: %s\n", name,
                100 * idle.cpuSeconds / idle.wall, 100 * idle.schedSeconds / idle.wall,
                idle.answersAfter ? "yes" : "NO");
    *dirtyKiB = percentile(dirty, 100);
    return percentile(uss, 100);
}

// USS with the pages of the libraries that only this one of the two agents
// maps counted as its own even where its echo shares them: the peer agent's
// libwebsockets (and what it loads) and the agent's libstdc++ (and libm,
// libgcc_s), each of which on a switch may be the only program to use them.
// Libraries both map (libc, OpenSSL, cJSON) stay counted by their private
// pages alone, as USS counts them: other daemons of the firmware use them too.
double ownLibrariesKiB(const MemorySample& s, const MemorySample& other)
{
    double kib = double(s.memory.ussKiB());
    for (const MappingUse& m : s.mappings) {
        if (m.name == "anon" || m.name.front() == '[') continue;
        const bool shared = std::any_of(other.mappings.begin(), other.mappings.end(),
                                        [&m](const MappingUse& o) { return o.name == m.name; });
        if (!shared) kib += double(m.rssKiB - m.cleanKiB - m.dirtyKiB);
    }
    return kib;
}

// idle[0]: the agent; idle[1]: the peer agent, when it ran.
void reportIdle(const char* scheme, const std::vector<Idle>& idle, const PrivateMemory& afterLoad,
                const Options& opt)
{
    const Idle& agent = idle[0];
    const double cpuPct = 100 * agent.cpuSeconds / agent.wall;
    std::printf("\nIdle and connected over %s (%.0f s window after %.0f s settling; %d pings)\n", scheme,
                agent.wall, opt.settleSeconds, agent.pings);
    double agentDirty = 0, peerDirty = 0;
    const double agentKiB = printIdleMemory("agent", agent, &agentDirty);
    const double peerKiB = idle.size() > 1 ? printIdleMemory("peer agent", idle[1], &peerDirty) : 0;
    std::printf(
        "  (a library page counts as private while no other process maps it, so USS rises and falls\n"
        "   as other programs load and unload the same libraries; the echoes stay connected through\n"
        "   the window, so pages that any client of these libraries uses count as shared, and pages\n"
        "   only the agent touches count as its own)\n");
    const double mib = agentKiB / 1024;
    // The TLS library's own state weighs on a wss:// agent alone.
    const double limit = std::strcmp(scheme, "ws://") == 0 ? 1.2 : 1.5;
    std::printf("  idle private memory  %5.2f MiB      target <= %.2f MiB  %s   (max over the window)\n", mib,
                limit, verdict(mib <= limit));
    if (idle.size() > 1)
        std::printf("  idle private memory  %5.2fx peer     target <= 1.00x     %s   (%.0f / %.0f KiB)\n",
                    agentKiB / peerKiB, verdict(agentKiB <= peerKiB), agentKiB, peerKiB);
    // Clean pages count as private while no other process maps them: the
    // agent's own code (the simulated switch's with it) always does, the peer
    // agent's library code does not while the libwebsockets echo maps it.
    // Dirty pages are each process's own whatever else runs.
    if (idle.size() > 1)
        std::printf("  idle Private_Dirty   %5.2fx peer     (%.0f / %.0f KiB; not a target)\n",
                    agentDirty / peerDirty, agentDirty, peerDirty);
    if (idle.size() > 1) {
        const double a = ownLibrariesKiB(agent.largest(), idle[1].largest());
        const double p = ownLibrariesKiB(idle[1].largest(), agent.largest());
        std::printf(
            "  idle USS + own libs  %5.2fx peer     (%.0f / %.0f KiB; not a target: the libraries only one "
            "of\n"
            "                                        the two maps counted whole, as if alone on a switch)\n",
            a / p, a, p);
    }
    std::printf("  idle CPU             %6.3f %%        target < 0.100 %%    %s\n", cpuPct,
                verdict(cpuPct < 0.1));
    std::printf("  still answering after the window: %s\n", agent.answersAfter ? "yes" : "NO");
    std::printf("  agent USS after the throughput run (not a target): %.0f KiB\n",
                double(afterLoad.ussKiB()));
}

void reportReconnects(const std::vector<ReconnectKind>& kinds, const Options& opt)
{
    std::printf(
        "\nFrom a dropped connection to an answered request, the server back at once (%d drops each, every\n"
        "connection up %.1f s first; the agent's first reconnection after a close comes at once)\n",
        opt.reconnects, opt.reconnectHold);
    std::printf("  %-36s %10s %10s %10s   %s\n", "", "min", "median", "max", "sessions resumed");
    for (const ReconnectKind& k : kinds) {
        std::printf("  %-36s %7.2f ms %7.2f ms %7.2f ms   %d of %zu", k.name, percentile(k.ms, 0),
                    percentile(k.ms, 50), percentile(k.ms, 100), k.resumed, k.ms.size());
        if (k.failed) std::printf(" (%d drops not answered within 15 s)", k.failed);
        std::printf("\n");
    }
}

// ---------------------------------------------------------------- instruction counts

#ifndef TARQ_BENCH_BUILD_TYPE
#define TARQ_BENCH_BUILD_TYPE "unknown"
#endif

constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kCallgrindControl = "/usr/bin/callgrind_control";
constexpr int kWarmUpRequests = 100;

// One peer under callgrind: where its dumps go and how many it has made.
struct Counted {
    std::string outFile;  // callgrind's output; the n-th dump is outFile.n
    int dumps = 0;
};

// Runs callgrind_control with one action ("-z": zero the counts, "-d": dump
// them) on pid and waits for it; true when it succeeded.
bool callgrindControl(pid_t pid, const char* action)
{
    const pid_t control = spawnQuiet({kCallgrindControl, action, std::to_string(pid)}, {});
    int status = 0;
    return control != -1 && waitpid(control, &status, 0) == control && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Zeroes the peer's counts; asked again when callgrind_control gave up (it
// can, on a heavily loaded machine).
bool zeroCount(const Peer& peer)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (callgrindControl(peer.pid, "-z")) return true;
    return false;
}

// The total instruction count in a callgrind dump ("totals: N"); -1 while the
// file is missing or not complete.
double dumpTotal(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("totals:", 0) == 0) return std::atof(line.c_str() + 7);
    return -1;
}

// Instructions the peer ran since the last zeroing; -1 when callgrind did not
// answer. A dump that callgrind_control reported as failed may still come.
double dumpCount(const Peer& peer, Counted* c)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool asked = callgrindControl(peer.pid, "-d");
        const std::string file = c->outFile + "." + std::to_string(c->dumps + 1);
        for (int i = 0; i < (asked ? 100 : 20); ++i) {
            const double total = dumpTotal(file);
            if (total >= 0) {
                ++c->dumps;
                return total;
            }
            usleep(100000);
        }
    }
    return -1;
}

// count round trips, none lost; false when an answer did not come or was wrong.
bool countedRoundTrips(Peer* peer, Kind kind, int count, const Options& opt, uint64_t* nextId)
{
    Run run;
    return roundTripBlock(peer, kind, count, opt, nextId, &run) && run.tally.ok == uint64_t(count);
}

// The agent's recorded count per request for this build type in file
// ("<build type> <count>" lines, # comments); -1 when it has none.
double recordedCount(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.compare(0, space, TARQ_BENCH_BUILD_TYPE) == 0)
            return std::atof(line.c_str() + space + 1);
    }
    return -1;
}

// The echo and the agent under callgrind over ws://: instructions (every
// thread, user space) per answered request over a fixed run of sequential
// dxGetAbout round trips, and per minute of the idle window. The machine's
// load changes how long they take, not these counts. Returns the exit status:
// 1 when --check finds the agent's count more than 10% above the recorded one.
int countInstructions(int listenFd, Options opt)
{
    char dir[] = "/tmp/tarq-bench-callgrind-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    const Transport plain;
    struct Subject {
        const char* name;
        std::string program;
        bool freshRoot;
        Kind kind;
        Peer peer;
        Counted count;
        double perRequest = -1, perMinute = -1;
    };
    std::vector<Subject> subjects(opt.peerAgent.empty() ? 2 : 4);
    subjects[0].name = "bare echo", subjects[0].program = opt.echo, subjects[0].kind = Kind::Echo;
    subjects[1].name = "agent dxGetAbout", subjects[1].program = opt.agent, subjects[1].kind = Kind::About;
    subjects[1].freshRoot = true;
    if (subjects.size() > 2) {
        subjects[2].name = kPeerEcho, subjects[2].program = opt.peerEcho, subjects[2].kind = Kind::Echo;
        subjects[3].name = kPeerAgent, subjects[3].program = opt.peerAgent, subjects[3].kind = Kind::About;
    }
    uint64_t nextId = 1;
    auto cleanUp = [&] {
        for (Subject& s : subjects)
            stopPeer(&s.peer);
        std::error_code ec;
        if (!opt.keepRoot) std::filesystem::remove_all(dir, ec);
    };
    for (size_t i = 0; i < subjects.size(); ++i) {
        Subject& s = subjects[i];
        s.count.outFile = std::string(dir) + "/peer" + std::to_string(i) + ".out";
        opt.wrap = {kValgrind, "--tool=callgrind", "--quiet", "--callgrind-out-file=" + s.count.outFile};
        if (!startPeer(&s.peer, listenFd, s.program, s.freshRoot, opt, plain)) {
            cleanUp();
            return 2;
        }
    }

    bool ok = true;
    for (size_t i = 0; i < subjects.size() && ok; ++i) {
        Subject& s = subjects[i];
        ok = countedRoundTrips(&s.peer, s.kind, kWarmUpRequests, opt, &nextId) && zeroCount(s.peer) &&
             countedRoundTrips(&s.peer, s.kind, opt.countedRequests, opt, &nextId);
        const double total = ok ? dumpCount(s.peer, &s.count) : -1;
        ok = total >= 0;
        s.perRequest = total / opt.countedRequests;
    }
    if (ok && opt.idleSeconds > 0) {
        // All idle at once, pinged as in the idle window of the timed run.
        for (Subject& s : subjects)
            ok = ok && zeroCount(s.peer);
        std::vector<Peer*> peers;
        for (Subject& s : subjects)
            peers.push_back(&s.peer);
        std::vector<Idle> idle(peers.size());
        const int64_t t0 = nowNs();
        auto elapsed = [t0] { return double(nowNs() - t0) / 1e9; };
        double nextPing = opt.pingInterval / 2;
        for (double t; ok && (t = elapsed()) < opt.idleSeconds;) {
            if (t >= nextPing) {
                for (Peer* p : peers)
                    sendFrame(&p->ws, 9, "bench", opt.masked);
                nextPing += opt.pingInterval;
            }
            drainAll(peers, std::min(nextPing, opt.idleSeconds) - t, &idle);
        }
        const double window = elapsed();
        for (size_t i = 0; i < subjects.size() && ok; ++i) {
            const double total = dumpCount(subjects[i].peer, &subjects[i].count);
            ok = total >= 0;
            subjects[i].perMinute = total * 60 / window;
        }
    }
    std::vector<double> perRequest, perMinute;
    for (Subject& s : subjects) {
        perRequest.push_back(s.perRequest);
        perMinute.push_back(s.perMinute);
    }
    cleanUp();
    if (!ok) {
        std::fprintf(stderr, "bench: a peer under callgrind did not answer, or callgrind_control failed\n");
        return 2;
    }

    std::printf(
        "\nInstructions over ws:// (callgrind, every thread, user space; %s build): %d dxGetAbout round "
        "trips\n"
        "after %d warm-up ones, then %.0f s idle with a ping every %.0f s\n",
        TARQ_BENCH_BUILD_TYPE, opt.countedRequests, kWarmUpRequests, opt.idleSeconds, opt.pingInterval);
    std::printf("  %-26s %22s %18s\n", "", "per answered request", "per idle minute");
    for (size_t i = 0; i < subjects.size(); ++i) {
        std::printf("  %-26s %22.0f", subjects[i].name, perRequest[i]);
        if (perMinute[i] >= 0)
            std::printf(" %18.0f\n", perMinute[i]);
        else
            std::printf(" %18s\n", "-");
    }
    std::printf("  %-26s %21.2fx\n", "ratio agent / echo", perRequest[1] / perRequest[0]);
    if (subjects.size() > 2) {
        std::printf("  %-26s %21.2fx\n", "ratio peer agent / lws echo", perRequest[3] / perRequest[2]);
        // Above each one's own echo: the work of the agent proper.
        std::printf("  %-26s %22.0f / %.0f (%.2fx)\n", "above the echo: agent / peer",
                    perRequest[1] - perRequest[0], perRequest[3] - perRequest[2],
                    (perRequest[1] - perRequest[0]) / (perRequest[3] - perRequest[2]));
        std::printf("  %-26s %21.2fx\n", "ratio agent / peer agent", perRequest[1] / perRequest[3]);
    }
    if (opt.keepRoot) std::printf("  callgrind's dumps kept in %s (callgrind_annotate FILE)\n", dir);
    if (opt.recorded.empty()) return 0;
    const double recorded = recordedCount(opt.recorded);
    if (recorded <= 0) {
        std::printf("  no figure for a %s build in %s\n", TARQ_BENCH_BUILD_TYPE, opt.recorded.c_str());
        return 1;
    }
    const double change = 100 * (perRequest[1] / recorded - 1);
    const bool pass = perRequest[1] <= recorded * 1.10;
    std::printf("  agent per request against %.0f recorded in %s: %+.1f%% (limit +10%%)  %s\n", recorded,
                opt.recorded.c_str(), change, pass ? "PASS" : "FAIL");
    if (change < -10)
        std::printf("  (more than 10%% below the recorded figure: record the new one, with the reason)\n");
    return pass ? 0 : 1;
}

// ---------------------------------------------------------------- main

// The CPUs this program may run on, in order.
std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

void pinSelf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Where the peers and this program run during one measurement.
struct Placement {
    std::string name;
    std::vector<std::string>
        wrap;               // the peers' command prefix (taskset), empty: wherever this program may run
    std::vector<int> self;  // this program's CPUs, empty: unchanged
};

// Round trips and throughput of every peer over one transport at one
// placement, reported as they finish; with idle, then the idle agent and
// idle peer agent.
bool measureTransport(int listenFd, Options opt, const Transport& t, const Placement& placement, bool idle,
                      uint64_t* nextId)
{
    const std::vector<int> before = allowedCpus();
    if (!placement.self.empty()) pinSelf(placement.self);
    opt.wrap = placement.wrap;
    Peer echo, agent, peerEcho, peerAgent;
    if (!startPeer(&echo, listenFd, opt.echo, false, opt, t) ||
        !startPeer(&agent, listenFd, opt.agent, true, opt, t))
        return false;
    const bool peers = !opt.peerAgent.empty();
    if (peers && (!startPeer(&peerEcho, listenFd, opt.peerEcho, false, opt, t) ||
                  !startPeer(&peerAgent, listenFd, opt.peerAgent, false, opt, t)))
        return false;
    std::vector<Row> rtt = {{kEcho, &echo, Kind::Echo, {}},
                            {kAgent, &agent, Kind::About, {}},
                            {kAgentFloor, &agent, Kind::NoMethod, {}}};
    std::vector<Row> tput = {{kEcho, &echo, Kind::Echo, {}}, {kAgent, &agent, Kind::About, {}}};
    if (peers) {
        rtt.push_back({kPeerEcho, &peerEcho, Kind::Echo, {}});
        rtt.push_back({kPeerAgent, &peerAgent, Kind::About, {}});
        rtt.push_back({kPeerFloor, &peerAgent, Kind::NoMethod, {}});
        tput.push_back({kPeerEcho, &peerEcho, Kind::Echo, {}});
        tput.push_back({kPeerAgent, &peerAgent, Kind::About, {}});
    }
    const bool complete = measureRoundTrips(&rtt, opt, nextId) && measureThroughputs(&tput, opt, nextId);
    if (!complete)
        std::printf("\nA peer stopped answering (within %d ms); the figures cover what came back.\n",
                    kAnswerWaitMs);
    PrivateMemory afterLoad;
    readPrivateMemory(agent.pid, &afterLoad);
    stopPeer(&agent);
    stopPeer(&peerAgent);

    const char* where = placement.name.c_str();
    const bool targets = placement.self.empty();
    reportRoundTrip(t.scheme(), rtt, where, targets, opt);
    reportThroughput(t.scheme(), tput, where, targets, opt);
    std::fflush(stdout);
    if (!placement.self.empty()) pinSelf(before);
    if (!idle) return true;

    Peer idleAgent, idlePeer;
    if (!startPeer(&idleAgent, listenFd, opt.agent, true, opt, t)) return false;
    std::vector<Peer*> measured = {&idleAgent}, companions = {&echo};
    if (peers) {
        if (!startPeer(&idlePeer, listenFd, opt.peerAgent, false, opt, t)) return false;
        measured.push_back(&idlePeer);
        companions.push_back(&peerEcho);
    }
    const std::vector<Idle> idleRuns = measureIdle(measured, companions, opt, nextId);
    stopPeer(&idleAgent);
    stopPeer(&idlePeer);
    stopPeer(&echo);
    stopPeer(&peerEcho);
    reportIdle(t.scheme(), idleRuns, afterLoad, opt);
    std::fflush(stdout);
    return true;
}

bool parseOptions(int argc, char** argv, Options* opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--agent" && hasValue) {
            opt->agent = argv[++i];
        } else if (a == "--echo" && hasValue) {
            opt->echo = argv[++i];
        } else if (a == "--peer-agent" && hasValue) {
            opt->peerAgent = argv[++i];
        } else if (a == "--peer-echo" && hasValue) {
            opt->peerEcho = argv[++i];
        } else if (a == "--no-one-core") {
            opt->oneCore = false;
        } else if (a == "--requests" && hasValue) {
            opt->requests = opt->countedRequests = std::max(100, std::atoi(argv[++i]));
        } else if (a == "--seconds" && hasValue) {
            opt->seconds = std::max(0.5, std::atof(argv[++i]));
        } else if (a == "--idle-seconds" && hasValue) {
            // 0: no idle window (the instruction count's check needs none)
            opt->idleSeconds = std::max(0.0, std::atof(argv[++i]));
        } else if (a == "--ping-interval" && hasValue) {
            opt->pingInterval = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--agent-env" && hasValue && std::strchr(argv[i + 1], '=')) {
            opt->agentEnv.push_back(argv[++i]);
        } else if (a == "--state" && hasValue) {
            opt->state = argv[++i];
        } else if (a == "--tls-dir" && hasValue) {
            opt->tlsDir = argv[++i];
        } else if (a == "--reconnects" && hasValue) {
            opt->reconnects = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--reconnect-hold" && hasValue) {
            opt->reconnectHold = std::max(0.0, std::atof(argv[++i]));
        } else if (a == "--instructions") {
            opt->instructions = true;
        } else if (a == "--check" && hasValue) {
            opt->recorded = argv[++i];
        } else if (a == "--masked") {
            opt->masked = true;
        } else if (a == "--keep-root") {
            opt->keepRoot = true;
        } else {
            return false;
        }
    }
    // The peer agent is measured beside its own library's echo, or not at all.
    return !opt->agent.empty() && !opt->echo.empty() && opt->peerAgent.empty() == opt->peerEcho.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parseOptions(argc, argv, &opt)) {
        std::fprintf(
            stderr,
            "usage: %s --agent PATH --echo PATH [--peer-agent PATH --peer-echo PATH] [--no-one-core]\n"
            "          [--requests N] [--seconds S] [--idle-seconds S]\n"
            "          [--ping-interval S] [--masked] [--keep-root] [--agent-env NAME=VALUE]...\n"
            "          [--state STATE_JSON] [--tls-dir DIR] [--reconnects N] [--reconnect-hold S]\n"
            "       %s --instructions --agent PATH --echo PATH [--requests N] [--idle-seconds S] [--check "
            "FILE]\n"
            "  --tls-dir: ca.pem, server.pem and server.key for the wss:// runs (bench/run.sh makes them)\n",
            argv[0], argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int listenFd = listenSocket("127.0.0.1", 0);
    if (listenFd == -1) return 2;
    if (opt.instructions) {
        std::printf("Load average before the run: %s", loadAverage().c_str());
        return countInstructions(listenFd, opt);
    }
    opt.idleSeconds = std::max(1.0, opt.idleSeconds);
    std::printf("Machine: %s\n", machine().c_str());
    std::printf(
        "Server frames %s; agents run with TARQ_SIM_JOURNAL=0, stdout to /dev/null, a fresh TARQ_ROOT\n",
        opt.masked ? "masked" : "unmasked");
    for (const auto& e : opt.agentEnv)
        std::printf("Extra agent environment: %s\n", e.c_str());
    if (!opt.state.empty())
        std::printf("Each device root starts with the switch state %s\n", opt.state.c_str());
    std::printf("Load average before the run: %s", loadAverage().c_str());
    std::fflush(stdout);

    Transport plain, tls, tlsFull;
    if (!opt.tlsDir.empty()) {
        const std::string cert = opt.tlsDir + "/server.pem", key = opt.tlsDir + "/server.key";
        tls = {serverTlsContext(cert, key, true), opt.tlsDir + "/ca.pem"};
        tlsFull = {serverTlsContext(cert, key, false), tls.caFile};
        if (!tls.tls || !tlsFull.tls) return 2;
    }
    // Two placements: every process free to run on any CPU this program may
    // use (two, as bench/run.sh is meant to be started under taskset), and a
    // switch's: each peer held on the first of them, this program on the last.
    const std::vector<int> cpus = allowedCpus();
    std::string cpuList;
    for (int c : cpus)
        cpuList += (cpuList.empty() ? "" : ",") + std::to_string(c);
    const Placement shared{"peers and load generator on CPUs " + cpuList, {}, {}};
    const bool oneCore = opt.oneCore && cpus.size() >= 2;
    const Placement single{"each peer on CPU " + std::to_string(cpus.front()) + ", load generator on CPU " +
                               std::to_string(cpus.back()),
                           {"/usr/bin/taskset", "-c", std::to_string(cpus.front())},
                           {cpus.back()}};
    if (!oneCore)
        std::printf("One-core placement skipped (%s).\n", opt.oneCore ? "one CPU allowed" : "--no-one-core");
    if (!opt.peerAgent.empty())
        std::printf("Peer stacks beside them: %s and %s\n", opt.peerEcho.c_str(), opt.peerAgent.c_str());
    std::fflush(stdout);
    uint64_t nextId = 1;
    if (!measureTransport(listenFd, opt, plain, shared, true, &nextId)) return 2;
    if (tls.tls && !measureTransport(listenFd, opt, tls, shared, true, &nextId)) return 2;
    if (oneCore && !measureTransport(listenFd, opt, plain, single, false, &nextId)) return 2;
    if (oneCore && tls.tls && !measureTransport(listenFd, opt, tls, single, false, &nextId)) return 2;
    if (tls.tls) {
        // With device.pem and device.key beside the CA: two more, with a
        // device certificate that the server demands.
        const bool deviceCertificate = std::filesystem::exists(opt.tlsDir + "/device.pem");
        std::vector<ReconnectKind> kinds(deviceCertificate ? 5 : 3);
        kinds[0].name = "ws://";
        kinds[1].name = "wss://, session resumed";
        kinds[1].transport = tls;
        kinds[2].name = "wss://, full handshake (no resumption)";
        kinds[2].transport = tlsFull;
        if (deviceCertificate) {
            const std::string cert = opt.tlsDir + "/server.pem", key = opt.tlsDir + "/server.key";
            kinds[3].name = "wss://, resumed, device certificate";
            kinds[3].transport.tls = requireClientCertificate(serverTlsContext(cert, key, true), tls.caFile);
            kinds[4].name = "wss://, full, device certificate";
            kinds[4].transport.tls = requireClientCertificate(serverTlsContext(cert, key, false), tls.caFile);
            for (int i : {3, 4}) {
                if (!kinds[i].transport.tls) return 2;
                kinds[i].transport.caFile = tls.caFile;
            }
        }
        for (ReconnectKind& k : kinds) {
            k.listenFd = listenSocket("127.0.0.1", 0);
            const bool withCertificate = &k - kinds.data() >= 3;
            if (k.listenFd == -1 || !startPeer(&k.agent, k.listenFd, opt.agent, true, opt, k.transport,
                                               withCertificate ? opt.tlsDir : std::string()))
                return 2;
        }
        measureReconnects(&kinds, opt, &nextId);
        for (ReconnectKind& k : kinds) {
            stopPeer(&k.agent);
            closeSocket(k.listenFd);
        }
        reportReconnects(kinds, opt);
    } else {
        std::printf("\nNo --tls-dir: the wss:// runs were skipped.\n");
    }

    std::printf("\nLoad average after the run: %s", loadAverage().c_str());
    std::printf("%s\n", g_misses == 0 ? "All targets met."
                                      : (std::to_string(g_misses) + " target(s) missed.").c_str());
    return 0;
}
