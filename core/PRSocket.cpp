// TCP sockets with time-outs and packet framing; failures go to the communication log.
#include "core/PRSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "core/WireFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

__attribute__((format(printf, 1, 2))) std::string FormatText(const char* pszFormat, ...) {
    char szText[256];
    va_list args;
    va_start(args, pszFormat);
    const int n = std::vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    if (n < 0) {
        return {};
    }
    return std::string(szText, std::min<size_t>(static_cast<size_t>(n), sizeof(szText) - 1));
}

int SecondsToMs(int nSeconds) {
    const int64_t nMs = static_cast<int64_t>(std::max(nSeconds, 0)) * 1000;
    return static_cast<int>(std::min<int64_t>(nMs, INT_MAX));
}

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until the socket is ready for the events, at most nTimeOutMs (-1: no limit). A closed
// or failed peer counts as ready, so that the following transfer call reports it. A signal
// does not end the wait early.
WaitResult WaitForSocket(int hSocket, short nEvents, int nTimeOutMs, int& nError) {
    const Clock::time_point until =
        Clock::now() + std::chrono::milliseconds(std::max(nTimeOutMs, 0));
    int nWaitMs = nTimeOutMs;
    for (;;) {
        pollfd pfd{hSocket, nEvents, 0};
        const int n = poll(&pfd, 1, nWaitMs);
        if (n > 0) {
            if ((pfd.revents & POLLNVAL) != 0) {
                nError = EBADF;
                return WaitResult::Failed;
            }
            return WaitResult::Ready;
        }
        if (n == 0) {
            return WaitResult::TimedOut;
        }
        if (errno != EINTR) {
            nError = errno;
            return WaitResult::Failed;
        }
        if (nTimeOutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            nWaitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
    }
}

// Waits for a connect that a signal interrupted to end (the system's own time-out bounds it);
// 0 when the socket is connected, else the error that ended the connect.
int WaitForConnect(int hSocket) {
    int nError = 0;
    if (WaitForSocket(hSocket, POLLOUT, -1, nError) == WaitResult::Failed) {
        return nError;
    }
    socklen_t nSize = sizeof(nError);
    if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, &nError, &nSize) != 0) {
        return errno;
    }
    return nError;
}

// The longest a wait may last: the time-out, and no longer than the deadline, when there is
// one, leaves (0 or less: the deadline is past).
int WaitBoundMs(int nTimeOutSeconds, const std::chrono::steady_clock::time_point* pDeadline) {
    const int nWaitMs = SecondsToMs(nTimeOutSeconds);
    if (pDeadline == nullptr) {
        return nWaitMs;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *pDeadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::min<int64_t>(nWaitMs, std::max<int64_t>(left.count(), 0)));
}

// What a transfer does after a call that failed.
enum class NextStep {
    Fail,       // the transfer ends, logged
    NextRound,  // a try after a wait found nothing to move: the next round begins
    Wait,       // nothing can move yet: the transfer waits, then tries again
};

// Judges the error of a transfer call, tried after a wait or not. Nothing can move yet, or a
// signal came: wait, or after a wait begin the next round. Before a wait also a descriptor that
// is not (or no longer) a socket, which the wait itself must judge; every other error is the
// one that the transfer after a wait would give, since a wait ends at once on a socket with an
// error, and is logged as "<pszError> <number> (<pszTransfer>)".
NextStep AfterFailedTry(int nError, bool bWaited, const char* pszError, const char* pszTransfer) {
    const bool bNothingYet = nError == EAGAIN || nError == EWOULDBLOCK || nError == EINTR;
    if (bWaited && bNothingYet) {
        return NextStep::NextRound;
    }
    if (bNothingYet || (!bWaited && (nError == EBADF || nError == ENOTSOCK))) {
        return NextStep::Wait;
    }
    PRSocket::WriteCommLog(FormatText("%s %d (%s)", pszError, nError, pszTransfer));
    return NextStep::Fail;
}

// Waits at most nWaitMs for the socket to be ready for the events; a wait that times out or
// fails is logged with the name of the transfer ("ReceiveData" or "SendData").
bool WaitOrReport(int hSocket, short nEvents, int nWaitMs, const char* pszTransfer) {
    int nError = 0;
    const WaitResult wait = WaitForSocket(hSocket, nEvents, nWaitMs, nError);
    if (wait == WaitResult::TimedOut) {
        PRSocket::WriteCommLog(FormatText("Socket Not Ready (%s)", pszTransfer));
        return false;
    }
    if (wait == WaitResult::Failed) {
        PRSocket::WriteCommLog(FormatText("Select Error %d (%s)", nError, pszTransfer));
        return false;
    }
    return true;
}

}  // namespace

PRSocket::PRSocket(int nTimeOut) : m_nReceiveTimeOut(nTimeOut), m_nSendTimeOut(nTimeOut) {
    // POSIX sockets need no initialisation, so there is no start-up failure to log.
}

PRSocket::~PRSocket() {
    CloseConnection();
    CloseSocket(m_listeningSocket);
}

void PRSocket::CloseConnection() {
    CloseSocket(m_connectedSocket);
}

void PRSocket::AbortConnection() {
    if (m_connectedSocket.IsValid()) {
        const linger reset{1, 0};
        setsockopt(m_connectedSocket.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        m_connectedSocket.Reset();
    }
}

void PRSocket::CloseSocket(CUniqueFd& socket) {
    // The shutdown reaches the connection itself, also where a child process still holds a
    // copy of the descriptor.
    if (socket.IsValid()) {
        shutdown(socket.Get(), SHUT_RDWR);
        socket.Reset();
    }
}

void PRSocket::AdoptConnection(int hSocket) {
    CloseConnection();
    m_connectedSocket.Reset(hSocket);
}

bool PRSocket::IsPeerLoopback() const {
    if (!m_connectedSocket.IsValid()) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t nSize = sizeof(peer);
    if (getpeername(m_connectedSocket.Get(), reinterpret_cast<sockaddr*>(&peer), &nSize) != 0) {
        return false;
    }
    if (peer.ss_family == AF_UNIX) {
        return true;
    }
    if (peer.ss_family != AF_INET || nSize < sizeof(sockaddr_in)) {
        return false;
    }
    const auto* pAddress = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(pAddress->sin_addr.s_addr) >> 24) == 127;
}

int PRSocket::Listen(int nPort, uint32_t nAddress) {
    if (m_listeningSocket.IsValid()) {
        WriteCommLog("Invalid Listening Socket (Listen)");
        return 0;
    }
    CUniqueFd listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening.IsValid()) {
        WriteCommLog(FormatText("Socket Error %d (Listen)", errno));
        return 0;
    }
    const int hSocket = listening.Get();
    // On Linux this option only lets a restarted server bind its port while connections of its
    // earlier run linger in TIME_WAIT; a port that another socket listens on is still refused
    // with EADDRINUSE, so no second server can take it over.
    const int nOne = 1;
    setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(nAddress);
    if (bind(hSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        WriteCommLog(FormatText("Bind Error %d (Listen)", errno));
        return 0;
    }
    if (listen(hSocket, 0x7FFFFFFF) != 0) {
        WriteCommLog(FormatText("Listen Error %d (Listen)", errno));
        return 0;
    }
    m_listeningSocket = std::move(listening);
    m_nAcceptWaitSeconds = -1;
    return 1;
}

int PRSocket::GetListenPort() const {
    if (!m_listeningSocket.IsValid()) {
        return 0;
    }
    sockaddr_in address{};
    socklen_t nSize = sizeof(address);
    if (getsockname(m_listeningSocket.Get(), reinterpret_cast<sockaddr*>(&address), &nSize) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int PRSocket::WaitToAcceptConnection(int nSeconds) {
    if (!m_listeningSocket.IsValid()) {
        WriteCommLog("Invalid Listening Socket (WaitToAcceptConnection)");
        return 0;
    }
    CloseConnection();
    // The accept itself waits, bounded by the listening socket's receive time-out: one call
    // that takes a queued connection at once, and one wake-up when a connection comes.
    if (nSeconds != m_nAcceptWaitSeconds) {
        timeval wait{};
        if (nSeconds <= 0) {
            wait.tv_usec = 1;  // the shortest wait there is: one tick of the system's clock
        } else if (nSeconds != WAIT_WITHOUT_LIMIT) {
            wait.tv_sec = nSeconds;
        }
        if (setsockopt(m_listeningSocket.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) !=
            0) {
            WriteCommLog(FormatText("Select Error %d (WaitToAcceptConnection)", errno));
            return 0;
        }
        m_nAcceptWaitSeconds = nSeconds;
    }
    // Accepted sockets do not inherit the listening socket's flags: the connection is blocking.
    const int hSocket = accept4(m_listeningSocket.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (hSocket < 0) {
        // The time-out, or a signal that ended the wait early.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return 0;
        }
        OnAcceptError(errno);
        return 0;
    }
    m_nAcceptShortages = 0;
    m_connectedSocket.Reset(hSocket);
    return 1;
}

void PRSocket::OnAcceptError(int nError) {
    // Out of descriptors or buffers, the connection stays queued and the listening socket
    // stays ready, so every later wait ends at once with the same error until the shortage
    // ends: only its first failure is logged, and the caller backs off.
    const bool bShortage =
        nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
    if (bShortage && m_nAcceptShortages++ > 0) {
        return;
    }
    WriteCommLog(FormatText("Accept Error %d (WaitToAcceptConnection)", nError));
}

std::chrono::milliseconds PRSocket::GetAcceptBackOff() const {
    if (m_nAcceptShortages == 0) {
        return std::chrono::milliseconds(0);
    }
    const int nDoublings = std::min(m_nAcceptShortages - 1, 8);
    return std::min(ACCEPT_BACK_OFF_FIRST * (1 << nDoublings), ACCEPT_BACK_OFF_LONGEST);
}

uint32_t PRSocket::GetHostIPAddress(const std::string& strHost) {
    // 255.255.255.255 is the failure value itself, so it can never be a valid answer.
    if (strHost != "255.255.255.255") {
        in_addr address{};
        if (inet_aton(strHost.c_str(), &address) != 0) {
            const uint32_t nAddress = ntohl(address.s_addr);
            if (nAddress != 0xFFFFFFFF) {
                return nAddress;
            }
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* pResult = nullptr;
            if (getaddrinfo(strHost.c_str(), nullptr, &hints, &pResult) == 0 &&
                pResult != nullptr) {
                const auto* pAddress = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr);
                const uint32_t nAddress = ntohl(pAddress->sin_addr.s_addr);
                freeaddrinfo(pResult);
                if (nAddress != 0xFFFFFFFF) {
                    return nAddress;
                }
            }
        }
    }
    WriteCommLog("Address Error " + strHost + " (GetHostIPAddress)");
    return 0xFFFFFFFF;
}

int PRSocket::ConnectToAddress(const std::string& strHost, int nPort) {
    CloseConnection();
    CUniqueFd connecting(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connecting.IsValid()) {
        WriteCommLog(FormatText("Socket Error %d (ConnectToAddress)", errno));
        return 0;
    }
    const int hSocket = connecting.Get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(GetHostIPAddress(strHost));
    int nError = 0;
    if (connect(hSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        nError = errno;
        // Interrupted, the connect goes on in the system; calling it again would only give
        // EALREADY. Its end is the socket becoming writable, its outcome the socket's error.
        if (nError == EINTR) {
            nError = WaitForConnect(hSocket);
        }
    }
    if (nError != 0) {
        WriteCommLog(FormatText("Connect Error %d (ConnectToAddress)", nError));
        return 0;
    }
    m_connectedSocket = std::move(connecting);
    return 1;
}

uint32_t PRSocket::ReceiveData(void* pData, uint32_t nCount) {
    return ReceiveBytes(pData, nCount, nullptr);
}

uint32_t PRSocket::ReceiveDataWithin(void* pData, uint32_t nCount,
                                     std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    return ReceiveBytes(pData, nCount, &deadline);
}

uint32_t PRSocket::ReceiveBytes(void* pData, uint32_t nCount, const Clock::time_point* pDeadline,
                                ReceiveSpill* pSpill) {
    if (!m_connectedSocket.IsValid()) {
        WriteCommLog("Invalid Connected Socket (ReceiveData)");
        return 0;
    }
    if (pData == nullptr || nCount == 0) {
        return 0;
    }
    const int hSocket = m_connectedSocket.Get();
    auto* pBytes = static_cast<uint8_t*>(pData);
    uint32_t nDone = 0;
    // One non-blocking receive of the bytes still missing and, behind them, of as many as the
    // spill has room for: the system fills the first vector before the second.
    auto receiveNow = [&]() -> ssize_t {
        if (pSpill == nullptr || pSpill->nGot >= pSpill->nRoom) {
            return recv(hSocket, pBytes + nDone, nCount - nDone, MSG_DONTWAIT);
        }
        iovec vectors[2] = {{pBytes + nDone, nCount - nDone},
                            {pSpill->pRoom + pSpill->nGot, pSpill->nRoom - pSpill->nGot}};
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = 2;
        const ssize_t n = recvmsg(hSocket, &message, MSG_DONTWAIT);
        if (n > static_cast<ssize_t>(nCount - nDone)) {
            pSpill->nGot += static_cast<uint32_t>(n - (nCount - nDone));
            return nCount - nDone;
        }
        return n;
    };
    // Bytes that are there already are taken without a wait (a request's body comes with its
    // header), which saves a system call; only a receive that would block waits, and the try
    // after that wait reports its failures as the first does.
    int nWaitMs = 0;
    bool bWaited = false;
    while (nDone < nCount) {
        if (!bWaited) {
            nWaitMs = WaitBoundMs(m_nReceiveTimeOut, pDeadline);
            if (nWaitMs <= 0 && pDeadline != nullptr) {
                WriteCommLog("Socket Not Ready (ReceiveData)");
                return 0;
            }
        }
        const ssize_t n = receiveNow();
        if (n == 0) {
            WriteCommLog("0 Bytes Received (ReceiveData)");
            return 0;
        }
        if (n < 0) {
            const NextStep next = AfterFailedTry(errno, bWaited, "Receive Error", "ReceiveData");
            if (next == NextStep::Fail) {
                return 0;
            }
            bWaited = next == NextStep::Wait;
            if (bWaited && !WaitOrReport(hSocket, POLLIN, nWaitMs, "ReceiveData")) {
                return 0;
            }
            continue;
        }
        nDone += static_cast<uint32_t>(n);
        bWaited = false;
    }
    return nCount;
}

uint32_t PRSocket::SendData(const void* pData, uint32_t nCount) {
    if (!m_connectedSocket.IsValid()) {
        WriteCommLog("Invalid Connected Socket (SendData)");
        return 0;
    }
    if (pData == nullptr || nCount == 0) {
        return 0;
    }
    iovec vector{const_cast<void*>(pData), nCount};
    return SendBuffers(&vector, 1, nCount);
}

uint32_t PRSocket::SendBuffers(iovec* pVectors, int nVectors, uint32_t nCount,
                               const Clock::time_point* pDeadline) {
    const int hSocket = m_connectedSocket.Get();
    uint32_t nDone = 0;
    // Moves the vectors past n bytes that went out.
    auto advance = [&](size_t n) {
        nDone += static_cast<uint32_t>(n);
        while (n > 0 && nVectors > 0) {
            const size_t nTake = std::min(n, pVectors->iov_len);
            pVectors->iov_base = static_cast<uint8_t*>(pVectors->iov_base) + nTake;
            pVectors->iov_len -= nTake;
            n -= nTake;
            if (pVectors->iov_len == 0) {
                ++pVectors;
                --nVectors;
            }
        }
    };
    // Non-blocking: a blocking send would wait until all of a large buffer is queued. A send
    // that ends its connection leaves its last part to the close (MSG_MORE), whose shutdown
    // sends it with the FIN.
    const int nFlags = MSG_NOSIGNAL | MSG_DONTWAIT | (m_bSendsEndTheirConnection ? MSG_MORE : 0);
    auto sendNow = [&]() {
        msghdr message{};
        message.msg_iov = pVectors;
        message.msg_iovlen = static_cast<size_t>(nVectors);
        return sendmsg(hSocket, &message, nFlags);
    };
    // As on receiving: a send that has room goes out without a wait, and only one that would
    // block waits; the try after that wait reports its failures as the first does.
    bool bWaited = false;
    while (nDone < nCount) {
        const ssize_t n = sendNow();
        if (n >= 0) {
            advance(static_cast<size_t>(n));
            bWaited = false;
            continue;
        }
        const NextStep next = AfterFailedTry(errno, bWaited, "Send Error", "SendData");
        if (next == NextStep::Fail) {
            return 0;
        }
        bWaited = next == NextStep::Wait;
        if (!bWaited) {
            continue;
        }
        const int nWaitMs = WaitBoundMs(m_nSendTimeOut, pDeadline);
        if (nWaitMs <= 0 && pDeadline != nullptr) {
            WriteCommLog("Socket Not Ready (SendData)");
            return 0;
        }
        if (!WaitOrReport(hSocket, POLLOUT, nWaitMs, "SendData")) {
            return 0;
        }
    }
    return nCount;
}

uint32_t PRSocket::ReceivePacket(CPacket& packet) {
    packet.ClearFailure();
    packet.Seek(0, CPacket::begin);
    const Clock::time_point deadline = Clock::now() + m_receivePacketDeadline;
    if (!m_connectedSocket.IsValid()) {
        WriteCommLog("Invalid Connected Socket (ReceiveData)");
        WriteCommLog("Packet Header Error (ReceivePacket)");
        return 0;
    }
    // The body's first bytes usually come with the header: they are taken with it, straight
    // into the packet, which saves a receive call per request.
    uint8_t headerBytes[PACKET_HEADER_SIZE];
    ReceiveSpill spill;
    spill.pRoom = packet.GetBuffer(BODY_PREFETCH_BYTES);
    spill.nRoom = spill.pRoom != nullptr ? BODY_PREFETCH_BYTES : 0;
    if (ReceiveBytes(headerBytes, PACKET_HEADER_SIZE, &deadline, &spill) != PACKET_HEADER_SIZE) {
        WriteCommLog("Packet Header Error (ReceivePacket)");
        return 0;
    }
    const PacketHeader header = DecodePacketHeader(headerBytes);
    if (header.nSecurityCode != PACKET_SECURITY_CODE) {
        WriteCommLog(FormatText("Security Code Error %d (ReceivePacket)",
                                static_cast<int32_t>(header.nSecurityCode)));
        return 0;
    }
    if (header.nVersion != PACKET_VERSION) {
        WriteCommLog(FormatText("Packet Version Error %d (ReceivePacket)",
                                static_cast<int32_t>(header.nVersion)));
        return 0;
    }
    const uint32_t nLength = header.nBodyLength;
    bool bComplete = nLength <= MAX_PACKET_BODY;
    // The body goes straight into the packet, grown by one chunk at a time as bytes arrive, so
    // memory follows what the peer actually sends, not what its header announces.
    // Chunks end on whole chunk sizes, the first one after the bytes that came with the header.
    for (uint32_t nReceived = std::min(spill.nGot, nLength); bComplete && nReceived < nLength;) {
        const uint32_t nChunk =
            std::min(RECEIVE_CHUNK_SIZE - nReceived % RECEIVE_CHUNK_SIZE, nLength - nReceived);
        packet.Seek(nReceived, CPacket::begin);
        uint8_t* pChunk = packet.GetBuffer(nChunk);
        bComplete = pChunk != nullptr && ReceiveBytes(pChunk, nChunk, &deadline) == nChunk;
        nReceived += nChunk;
    }
    if (!bComplete) {
        // The announced length is logged as a signed number, as every number of this log is.
        WriteCommLog(FormatText("Receive Data Error %d %d (ReceivePacket) Packet Dump:", 0,
                                static_cast<int32_t>(nLength)));
        DumpPacket(packet, 0);
        return 0;
    }
    packet.Seek(0, CPacket::begin);
    packet.SetLength(nLength);
    return nLength;
}

uint32_t PRSocket::SendPacket(CPacket& packet) {
    const Clock::time_point deadline = Clock::now() + m_sendPacketDeadline;
    const uint32_t nLength = packet.GetLength();
    const uint64_t nTotal = static_cast<uint64_t>(nLength) + PACKET_HEADER_SIZE;
    // A body that missed a write (no memory) is not whole: nothing of it may leave, or the
    // peer would take a cut reply for the answer.
    if (nTotal > UINT32_MAX || packet.HasFailed()) {
        WriteCommLog("No Buffer (SendPacket)");
        return 0;
    }
    PacketHeader header;
    header.nVersion = PACKET_VERSION;
    header.nBodyLength = nLength;
    header.nSecurityCode = PACKET_SECURITY_CODE;
    uint8_t headerBytes[PACKET_HEADER_SIZE];
    EncodePacketHeader(header, headerBytes);
    // The packet is left positioned at its end, as after reading the body out of it.
    packet.Seek(nLength, CPacket::begin);
    const auto nSize = static_cast<uint32_t>(nTotal);
    uint32_t nSent = 0;
    if (!m_connectedSocket.IsValid()) {
        WriteCommLog("Invalid Connected Socket (SendData)");
    } else {
        // Header and body leave in one send, straight from the packet: no copy of the body.
        iovec vectors[2] = {{headerBytes, PACKET_HEADER_SIZE},
                            {const_cast<uint8_t*>(packet.GetData()), nLength}};
        nSent = SendBuffers(vectors, nLength != 0 ? 2 : 1, nSize, &deadline);
    }
    if (nSent != nSize) {
        WriteCommLog("Send Data Error (SendPacket) Send Packet Dump:");
        DumpPacket(packet, nLength);
        return 0;
    }
    return nSize;
}
