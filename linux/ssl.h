// TLS client socket over a connected TCP descriptor (linux/socket.h), with
// server verification, session resumption across reconnections, and one lock
// that lets a reader thread and writer threads share the connection.
//
// Verification: the context trusts OpenSSL's default locations (so
// SSL_CERT_FILE / SSL_CERT_DIR name the trusted authorities), the chain must
// verify, and the certificate must be issued for the host name (or IP address)
// the caller connects to; the name is also sent as SNI.
//
// Threads: `lock` is held around every use of `ssl` (pending-data query, each
// read call, each write call, the shutdown and free in closeSslSocket) but not
// while a reader waits for the socket to become readable, so writers can send
// while the reader waits. A read or write that finds `fd` == -1 under the lock
// ends as failed and never touches a freed `ssl`. closeSslSocket leaves the TCP
// descriptor open: its owner wakes a waiting reader (stopSocketReads) and
// closes the descriptor only once no reader can still poll it.
//
// Device certificate (mutual TLS): when the switch holds a certificate chain
// and its key at the device paths kDeviceCertificatePath and kDeviceKeyPath,
// every handshake presents them; without either file it connects as before.
// They are read afresh for every attempt, so a renewed pair is taken without
// a restart. A pair that does not load, does not match, is not valid on the
// switch's clock, or a key file that others than its owner may read makes
// the attempt fail with a reason that names the file (the connection log and
// --status show it). A renewed certificate drops the saved session.
//
// initSslSocket, connectSslSocket and deleteSslSocket run only while no other
// thread uses the record.
#pragma once
#include <openssl/ssl.h>
#include <sys/types.h>
#include <ctime>

#include <cstddef>
#include <string>

#include "linux/mutex.h"

struct SslSocket {
    int fd;                // descriptor of the open TLS connection; -1 exactly when ssl is null
    SSL_CTX* ctx;          // from initSslSocket until deleteSslSocket; null when deleted
    SSL* ssl;              // the current connection, null between connections
    SSL_SESSION* session;  // saved session offered to every later connection (see closeSslSocket)
    Mutex lock;            // recursive; guards ssl, fd and session against the frame threads
    // The SHA-256 of the device certificate the saved session was made with
    // (all zeros: none).
    unsigned char certificateDigest[32];
    // Why the service ended the connection with a TLS alert after the
    // handshake (TLS 1.3 refuses a client certificate only then); empty when
    // it did not. Reset by connectSslSocket.
    char refusal[160];
    bool certificateRequested;  // the service asked for a client certificate
    bool certificatePresented;  // and the switch gave its own
};

// The fixed device paths of the certificate chain (leaf first) and its key.
constexpr const char* kDeviceCertificatePath = "/etc/tarq/client.pem";
constexpr const char* kDeviceKeyPath = "/etc/tarq/client.key";

// Where this build finds them (devicePath of the two paths), set once at
// start-up before any connection; unset, no certificate is presented.
void setDeviceCertificateFiles(const std::string& chainPath, const std::string& keyPath);

// What --status says of a device certificate at these paths on the switch's
// clock now: "none", "CN=..., 29 days left (until 2027-02-03T10:00:00Z)", or
// why it cannot be used.
std::string describeDeviceCertificate(const std::string& chainPath, const std::string& keyPath, time_t now);

// Creates the client context (highest protocol version both sides support,
// verification on, default trusted authorities) and the lock; no connection.
// Ends the process if the context cannot be created.
void initSslSocket(SslSocket* s);

// The clock certificates are checked against: the switch's own (a seam of
// the build, set once at start-up before any connection). Without one the
// host's clock is used.
void setCertificateClock(time_t (*now)());

// Frees the saved session, the context and the lock. Does nothing when the
// record is already deleted (ctx null).
void deleteSslSocket(SslSocket* s);

// Runs the TLS client handshake on the connected descriptor fd, offering the
// saved session, verifying the chain and that the certificate names host.
// The handshake is bounded by the receive wait (linux/socket.h) per step.
// Returns 1 with s->fd = fd; 0 on any failure, leaving ssl null and fd -1
// (the TCP socket stays open for the caller to close).
int connectSslSocket(SslSocket* s, int fd, const char* host);

// Sends the TLS close notification (without waiting for the peer's) and frees
// the connection. The first resumable session is kept and offered to every
// later connection; it is replaced only once it is no longer resumable. Does
// nothing when no connection is open.
void closeSslSocket(SslSocket* s);

// As readSocket / writeSocket on the TLS connection: n bytes; fewer when the
// connection ends (peer's close notification, EOF, TLS or system error, or
// closed by another thread); -1 on receive time-out or a failed wait.
ssize_t readSslSocket(SslSocket* s, void* buf, size_t n);
// 1 to n bytes as soon as some came; 0 when the connection ended; -1 on
// receive time-out or failure.
ssize_t readSslSocketSome(SslSocket* s, void* buf, size_t n);
// Up to n bytes of what TLS already holds (a record's rest, records read
// ahead whole), without waiting for the socket: the count, 0 when nothing can
// be had without waiting (or the connection is closed; the next blocking read
// says why).
ssize_t readSslSocketHeld(SslSocket* s, void* buf, size_t n);
// n, or -1 on error or when the connection is closed.
ssize_t writeSslSocket(SslSocket* s, const void* buf, size_t n);
