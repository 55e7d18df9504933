// Test helpers for the transport tests: a thread that joins itself, a
// loopback listener, test certificates made in memory, and the server side of
// a plain or TLS connection, so tests can play the cloud service byte by byte.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "linux/thread.h"

namespace transport_test {

// Runs fn on a joinable thread; the destructor joins it.
class TestThread {
   public:
    explicit TestThread(std::function<void()> fn);
    ~TestThread();
    void join();
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

   private:
    std::function<void()> fn_;
    ThreadHandle handle_{};
    bool joined_ = false;
};

// A listening socket on 127.0.0.1 with a port of its own.
class Listener {
   public:
    Listener();
    ~Listener();
    int port() const { return port_; }
    // The next connection, or -1 when none comes within 10 s.
    int accept();

   private:
    int fd_ = -1;
    int port_ = -1;
};

// Number of descriptors the process has open, to catch leaks.
int openDescriptorCount();

// Certificates for the TLS tests, made in memory with EC keys. The CA is
// written to a PEM file and installed as SSL_CERT_FILE for the lifetime of
// the object (the previous value is restored).
enum class CertKind { Good, SelfSigned, Expired, WrongHost };

class TestPki {
   public:
    TestPki();
    ~TestPki();
    // A server context presenting a certificate of the given kind. Caller frees.
    SSL_CTX* serverContext(CertKind kind) const;

   private:
    EVP_PKEY* caKey_ = nullptr;
    X509* caCert_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* certs_[4] = {};
    std::string caFile_;
    std::string oldCertFile_;
    bool hadCertFile_ = false;
};

// The server side of one accepted connection, plain (ssl null) or TLS.
// Reads wait up to 10 s overall, whatever the client's receive wait is.
class PeerConn {
   public:
    PeerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~PeerConn();
    PeerConn(const PeerConn&) = delete;
    PeerConn& operator=(const PeerConn&) = delete;

    bool readExact(void* buf, size_t n);
    std::string readExact(size_t n);
    bool writeAll(const void* buf, size_t n);
    bool writeAll(const std::string& bytes) { return writeAll(bytes.data(), bytes.size()); }
    // Reads until the data read ends with end (or 10 s / EOF); returns it all.
    std::string readUntil(const std::string& end);
    // True when the client has closed (EOF or reset) within 10 s.
    bool waitForEof();
    SSL* ssl() const { return ssl_; }

   private:
    int readSome(unsigned char* buf, size_t n);
    int fd_;
    SSL* ssl_;
};

// TLS accept on fd with ctx; null when the handshake fails.
SSL* acceptTls(SSL_CTX* ctx, int fd);

// The accept value a server derives from the request's Sec-WebSocket-Key,
// computed with OpenSSL so it does not depend on the code under test.
std::string acceptFor(const std::string& key);

// Reads a WebSocket opening request from peer and answers 101 with the right
// accept value. Returns the request text.
std::string answerHandshake(PeerConn& peer);

// One server frame: FIN/opcode byte, payload, optional masking.
std::string serverFrame(unsigned char first, const std::string& payload, bool mask = false,
                        bool longForm64 = false);

// A frame as the client sent it, read from the peer.
struct ClientFrame {
    unsigned char first = 0;
    bool masked = false;
    size_t headerSize = 0;
    std::string payload;  // unmasked
    bool ok = false;
};
ClientFrame readClientFrame(PeerConn& peer);

}  // namespace transport_test
