// The socket verbs of the test programs.
#include "support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

int ConnectToAddress(in_addr_t address, int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = address;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits at most nWaitMs for bytes (or the end) to read; false on time-out or error.
bool WaitReadable(int fd, int nWaitMs) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, nWaitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// Moves n bytes at p with step (send or receive, returning what it moved), again after an
// interruption; false when a step moved nothing (end, error, time-out).
template <typename Byte, typename Step>
bool MoveAll(Byte* p, size_t n, const Step& step) {
    while (n > 0) {
        errno = 0;
        const ssize_t k = step(p, n);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

int ConnectLoopback(int nPort) {
    return ConnectToAddress(htonl(INADDR_LOOPBACK), nPort);
}

int ConnectTo(const std::string& strAddress, int nPort) {
    in_addr address{};
    if (inet_pton(AF_INET, strAddress.c_str(), &address) != 1) {
        return -1;
    }
    return ConnectToAddress(address.s_addr, nPort);
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
    return MoveAll(p, n, [fd](const uint8_t* q, size_t k) { return send(fd, q, k, MSG_NOSIGNAL); });
}

bool SendAllBytes(int fd, const std::vector<uint8_t>& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

bool ReadExactly(int fd, uint8_t* p, size_t n, int nWaitMs) {
    return MoveAll(p, n, [fd, nWaitMs](uint8_t* q, size_t k) -> ssize_t {
        if (!WaitReadable(fd, nWaitMs)) {
            errno = ETIMEDOUT;  // not to be taken for an interruption
            return -1;
        }
        return recv(fd, q, k, 0);
    });
}

std::vector<uint8_t> ReadUntilClosed(int fd, int nWaitMs) {
    std::vector<uint8_t> got;
    while (WaitReadable(fd, nWaitMs)) {
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}
