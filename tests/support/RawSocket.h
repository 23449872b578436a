// Test helpers: a plain socket end to play the peer of a PRSocket, and the bytes of packets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/WireFormat.h"
#include "platform/Endian.h"
#include "support/Sockets.h"

using Bytes = std::vector<uint8_t>;

// Owns one socket descriptor.
class CRawSocket {
public:
    explicit CRawSocket(int fd = -1) : m_fd(fd) {}
    ~CRawSocket() { Close(); }
    CRawSocket(CRawSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CRawSocket& operator=(CRawSocket&& other) noexcept {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }

    // A TCP connection to 127.0.0.1:nPort; invalid (Fd() < 0) when refused.
    static CRawSocket Connect(int nPort) {
        CRawSocket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            s.Close();
        }
        return s;
    }

    // A connected pair of local stream sockets: {one end, other end}.
    static std::pair<int, CRawSocket> Pair() {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return {-1, CRawSocket()};
        }
        return {fds[0], CRawSocket(fds[1])};
    }

    int Fd() const { return m_fd; }
    bool Send(const Bytes& bytes) const { return SendAllBytes(m_fd, bytes); }
    void ShutdownWrite() const { shutdown(m_fd, SHUT_WR); }
    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    // Everything that arrives until the peer closes (end of stream or reset) or nTimeoutMs
    // passes; *pClosed tells which.
    Bytes ReadUntilClosed(int nTimeoutMs, bool* pClosed = nullptr) const {
        Bytes bytes;
        bool bClosed = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (!bClosed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            uint8_t chunk[65536];
            const ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n > 0) {
                bytes.insert(bytes.end(), chunk, chunk + n);
            } else if (n == 0 || errno != EINTR) {
                bClosed = true;
            }
        }
        if (pClosed != nullptr) {
            *pClosed = bClosed;
        }
        return bytes;
    }

private:
    int m_fd;
};

inline void AppendLE32(Bytes& bytes, uint32_t nValue) {
    uint8_t b[4];
    EncodeLE32(b, nValue);
    bytes.insert(bytes.end(), b, b + 4);
}

inline Bytes HeaderBytes(uint32_t nVersion, uint32_t nLength, uint32_t nSecurityCode) {
    Bytes bytes;
    AppendLE32(bytes, nVersion);
    AppendLE32(bytes, nLength);
    AppendLE32(bytes, nSecurityCode);
    return bytes;
}

// A well-framed packet around the body.
inline Bytes PacketBytes(const Bytes& body) {
    Bytes bytes =
        HeaderBytes(PACKET_VERSION, static_cast<uint32_t>(body.size()), PACKET_SECURITY_CODE);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A body of 32-bit little-endian integers.
inline Bytes IntBody(const std::vector<int32_t>& values) {
    Bytes bytes;
    for (const int32_t v : values) {
        AppendLE32(bytes, static_cast<uint32_t>(v));
    }
    return bytes;
}
