#include "linux/ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "linux/platform_api.h"
#include "linux/socket.h"

namespace {

// Largest piece handed to one SSL_read / SSL_write (they take an int).
int chunkOf(size_t remaining)
{
    return remaining > size_t(INT_MAX) ? INT_MAX : int(remaining);
}

bool isIpLiteral(const char* host)
{
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Keeps the first resumable session for every later connection. A saved
// session that can no longer be resumed (OpenSSL marks one after a fatal
// error on a connection that used it) would make every later handshake a full
// one, so it gives way to the current connection's session.
void keepSession(SslSocket* s)
{
    SSL_SESSION* current = SSL_get0_session(s->ssl);
    if (current == nullptr || !SSL_SESSION_is_resumable(current)) return;
    if (s->session != nullptr && SSL_SESSION_is_resumable(s->session)) return;
    SSL_SESSION_free(s->session);
    s->session = SSL_get1_session(s->ssl);
}

void reportHandshakeFailure(SSL* ssl, const char* host)
{
    const long verify = SSL_get_verify_result(ssl);
    const unsigned long err = ERR_peek_last_error();
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    logLine(LogLevel::Frames, "TLS handshake with %s failed: %s (verify %ld: %s)", host,
            err != 0 ? text : "connection ended", verify, X509_verify_cert_error_string(verify));
    if (verify != X509_V_OK)
        setConnectFailure("TLS certificate verification failed: %s", X509_verify_cert_error_string(verify));
    else if (err != 0)
        setConnectFailure("TLS handshake failed: %s",
                          ERR_reason_error_string(err) ? ERR_reason_error_string(err) : text);
    else
        setConnectFailure("TLS handshake failed: connection ended");
}

// Name checks and SNI. An IP literal is checked against the certificate's IP
// addresses and is not sent as SNI, which carries host names only.
bool expectHost(SSL* ssl, const char* host)
{
    if (host == nullptr || *host == '\0') return false;
    if (!isIpLiteral(host) && SSL_set_tlsext_host_name(ssl, host) != 1) return false;
    return SSL_set1_host(ssl, host) == 1;
}

time_t (*certificateClock)() = nullptr;

}  // namespace

void setCertificateClock(time_t (*now)())
{
    certificateClock = now;
}

void initSslSocket(SslSocket* s)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
    s->ctx = SSL_CTX_new(TLS_client_method());
    TARQ_FATAL_ASSERT(s->ctx != nullptr);
    SSL_CTX_set_mode(s->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With automatic retry, an SSL_read that meets a non-data record (a TLS 1.3
    // session ticket, a key update) blocks on the socket for the next record
    // while holding `lock`, which stalls every writer and escapes the receive
    // wait. Without it the read returns WANT_READ and the reader waits on the
    // socket outside the lock.
    SSL_CTX_clear_mode(s->ctx, SSL_MODE_AUTO_RETRY);
    // A closer on another thread wakes the reader with end-of-file before it
    // sends its close frame and close notification. Taken as a TLS error, that
    // end-of-file would poison the connection and both would be lost (the
    // server sees an abnormal closure). Treated as the end of the stream it
    // loses nothing: frames carry their own lengths, so a cut-off frame is
    // still a short read and a failed connection.
    SSL_CTX_set_options(s->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(s->ctx);
    initMutex(&s->lock);
    s->ssl = nullptr;
    s->session = nullptr;
    s->fd = -1;
}

void deleteSslSocket(SslSocket* s)
{
    if (s->ctx == nullptr) return;
    if (s->ssl != nullptr) SSL_free(s->ssl);  // never closed: drop without a close notification
    s->ssl = nullptr;
    s->fd = -1;
    deleteMutex(&s->lock);
    SSL_SESSION_free(s->session);
    s->session = nullptr;
    SSL_CTX_free(s->ctx);
    s->ctx = nullptr;
}

int connectSslSocket(SslSocket* s, int fd, const char* host)
{
    MutexGuard guard(&s->lock);
    SSL* ssl = SSL_new(s->ctx);
    TARQ_FATAL_ASSERT(ssl != nullptr);
    TARQ_FATAL_ASSERT(SSL_set_fd(ssl, fd) == 1);
    // A record's header and body in one read instead of two.
    SSL_set_read_ahead(ssl, 1);
    if (s->session != nullptr) TARQ_FATAL_ASSERT(SSL_set_session(ssl, s->session) == 1);
    if (certificateClock) X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), certificateClock());

    ERR_clear_error();
    bool ok = expectHost(ssl, host);
    if (!ok) setConnectFailure("TLS set-up failed for host %s", host ? host : "");
    if (ok) {
        // A server that accepts TCP and then says nothing must not hold the
        // connect loop (and the exclusive connection lock) for ever; the
        // time-outs stay for the connection's reads and writes.
        setSocketTimeouts(fd, receiveWaitMs());
        ok = SSL_connect(ssl) == 1;
        if (!ok) reportHandshakeFailure(ssl, host ? host : "");
    }
    if (!ok) {
        SSL_free(ssl);
        return 0;
    }
    s->ssl = ssl;
    s->fd = fd;
    return 1;
}

void closeSslSocket(SslSocket* s)
{
    if (s->ctx == nullptr) return;
    MutexGuard guard(&s->lock);
    if (s->fd == -1) return;
    keepSession(s);
    ERR_clear_error();
    SSL_shutdown(s->ssl);  // sends our close notification once; the peer's is not awaited
    SSL_free(s->ssl);
    s->ssl = nullptr;
    s->fd = -1;
}

namespace {

// What a reader may do next, decided under `lock`.
enum class ReadStep { Stop, Wait, Read };

// Under the lock: the descriptor to wait on, or Stop when the connection is
// closed; Read when bytes are already held, decrypted or not (with read-ahead
// the socket may have nothing left to wake a wait).
ReadStep nextReadStep(SslSocket* s, int* fd)
{
    MutexGuard guard(&s->lock);
    if (s->fd == -1) return ReadStep::Stop;
    *fd = s->fd;
    return SSL_has_pending(s->ssl) == 1 ? ReadStep::Read : ReadStep::Wait;
}

// On the blocking socket a "want" result with EAGAIN is the kernel's time-out
// (setSocketTimeouts): retrying would wait again, for ever if the peer has
// stopped reading or sending.
bool timedOut(int sslError, int sysErr)
{
    return (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) &&
           (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
}

// One SSL_read under the lock. Returns bytes read, 0 to try again, -1 to stop.
int readOnce(SslSocket* s, unsigned char* buf, size_t want)
{
    MutexGuard guard(&s->lock);
    if (s->fd == -1) return -1;
    ERR_clear_error();
    const int got = SSL_read(s->ssl, buf, chunkOf(want));
    const int sysErr = errno;
    if (got > 0) return got;
    const int err = SSL_get_error(s->ssl, got);
    if (timedOut(err, sysErr)) return -1;  // the rest of a record never came
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

}  // namespace

namespace {

// Reads at least min and at most n bytes.
ssize_t readSslRange(SslSocket* s, unsigned char* bytes, size_t min, size_t n)
{
    size_t total = 0;
    while (total < min) {
        int fd = -1;
        const ReadStep step = nextReadStep(s, &fd);
        if (step == ReadStep::Stop) break;
        if (step == ReadStep::Wait && waitSocketReadable(fd) != 1) return -1;
        const int got = readOnce(s, bytes + total, n - total);
        if (got < 0) break;
        total += size_t(got);
    }
    return ssize_t(total);
}

}  // namespace

ssize_t readSslSocket(SslSocket* s, void* buf, size_t n)
{
    return readSslRange(s, static_cast<unsigned char*>(buf), n, n);
}

ssize_t readSslSocketSome(SslSocket* s, void* buf, size_t n)
{
    return n == 0 ? 0 : readSslRange(s, static_cast<unsigned char*>(buf), 1, n);
}

ssize_t writeSslSocket(SslSocket* s, const void* buf, size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    size_t sum = 0;
    while (sum < n) {
        MutexGuard guard(&s->lock);
        if (s->fd == -1) return -1;
        ERR_clear_error();
        const int put = SSL_write(s->ssl, bytes + sum, chunkOf(n - sum));
        const int sysErr = errno;
        if (put > 0) {
            sum += size_t(put);
            continue;
        }
        const int err = SSL_get_error(s->ssl, put);
        if (timedOut(err, sysErr)) return -1;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
    }
    return ssize_t(n);
}
