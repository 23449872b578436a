// The system's one TCP class: a connected and a listening IPv4 socket with time-outs, raw
// transfers of a given number of bytes, packet transfers that frame a CPacket body with the
// 12-byte header of core/WireFormat.h; every failure goes to the communication log.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/CPacket.h"
#include "core/CommLog.h"
#include "platform/UniqueFd.h"

// One object serves one connection at a time and is used by one thread; each thread that talks
// TCP has an object of its own. Every failure writes one line to the communication log and
// gives the result 0 (0xFFFFFFFF for GetHostIPAddress); nothing is thrown, and a failed
// transfer never closes the connection: the caller decides. The object owns both sockets.
//
// All sockets are blocking; every wait is a poll() bounded by the time-outs, every transfer
// call is non-blocking after its wait, so no call blocks longer than its time-out. Sends never
// raise SIGPIPE. Error numbers in the log are errno values.
class PRSocket {
public:
    // WaitToAcceptConnection with this many seconds waits without limit.
    static constexpr int WAIT_WITHOUT_LIMIT = 32768;
    // A request whose header and body have not arrived whole this long after ReceivePacket
    // started is dropped like a receive time-out: the per-wait time-out alone would let a peer
    // that trickles one byte within every time-out hold the connection (and a server that
    // serves one connection at a time) indefinitely.
    static constexpr int RECEIVE_PACKET_DEADLINE_SECONDS = 30;
    // The same for the other way: a packet whose header and body have not all left this long
    // after SendPacket started fails like a send time-out, so that a peer that reads a large
    // reply a little within every time-out cannot hold the connection for longer either.
    static constexpr int SEND_PACKET_DEADLINE_SECONDS = 30;

    // Both time-outs take nTimeOut seconds; no sockets yet.
    explicit PRSocket(int nTimeOut);
    ~PRSocket();
    PRSocket(const PRSocket&) = delete;
    PRSocket& operator=(const PRSocket&) = delete;

    // Shuts the connection down in both directions and closes it; silent.
    void CloseConnection();
    // Closes the connection at once with a reset, dropping whatever the system still holds to
    // send on it: after a failed send, a peer that reads slowly must not go on receiving (and
    // the system go on keeping) what the send left queued; silent.
    void AbortConnection();
    // The same for the given socket, which then holds none.
    static void CloseSocket(CUniqueFd& socket);

    // Listens on the port of the given IPv4 address (host byte order; the any-address by
    // default, INADDR_LOOPBACK for a loopback-only port). Port 0 takes a free port, see
    // GetListenPort. 1 listening, 0 failed (logged); a second call is refused.
    int Listen(int nPort, uint32_t nAddress = INADDR_ANY);
    // The port the listening socket is bound to; 0 when there is none.
    int GetListenPort() const;
    // Closes the current connection, then waits at most nSeconds (WAIT_WITHOUT_LIMIT: no
    // limit) for a connection and accepts it. 1 accepted; 0 on time-out (not logged) or failure.
    // Of a run of accept failures for want of descriptors or buffers (EMFILE, ENFILE, ENOBUFS,
    // ENOMEM) only the first is logged; see GetAcceptBackOff.
    int WaitToAcceptConnection(int nSeconds);
    // How long a serving loop should wait (watching its stop event) before the next
    // WaitToAcceptConnection: zero unless the last accepts failed for want of descriptors or
    // buffers, a failure that would otherwise repeat at once; from ACCEPT_BACK_OFF_FIRST,
    // doubling with each such failure, up to ACCEPT_BACK_OFF_LONGEST.
    std::chrono::milliseconds GetAcceptBackOff() const;
    static constexpr std::chrono::milliseconds ACCEPT_BACK_OFF_FIRST{50};
    static constexpr std::chrono::milliseconds ACCEPT_BACK_OFF_LONGEST{1000};

    // Address of a dotted IPv4 text or a host name, in host byte order (127.0.0.1 gives
    // 0x7F000001); 0xFFFFFFFF, logged, when there is none. "255.255.255.255" always fails.
    static uint32_t GetHostIPAddress(const std::string& strHost);
    // Closes the current connection, then connects to host and port (the system's own connect
    // time-out). 1 connected, 0 failed. A signal during the connect does not end it: the
    // connection the system goes on making is waited for.
    int ConnectToAddress(const std::string& strHost, int nPort);

    // Receives exactly nCount bytes into pData: nCount when all arrived, else 0 (bytes that came
    // before the failure stay in pData). A null buffer or a count of 0 gives 0 at once, silently.
    uint32_t ReceiveData(void* pData, uint32_t nCount);
    // ReceiveData with one bound for all the bytes: they must have arrived within `limit` from
    // the call (each wait also within the receive time-out); a peer that trickles the bytes
    // fails like a time-out.
    uint32_t ReceiveDataWithin(void* pData, uint32_t nCount, std::chrono::milliseconds limit);
    // Sends exactly nCount bytes: nCount when all left, else 0.
    uint32_t SendData(const void* pData, uint32_t nCount);

    // Receives one header and its body into the packet, which is rewound. Result: the body
    // length, with the packet holding exactly the body, rewound; 0 on failure (the packet is
    // then empty after a failed body read) and for an empty body. Bodies above MAX_PACKET_BODY
    // are refused unread; smaller bodies are grown chunk by chunk as their bytes arrive. The
    // whole packet must arrive within the receive-packet deadline.
    uint32_t ReceivePacket(CPacket& packet);
    // Sends the header and the packet's whole length in one send, all of it within the
    // send-packet deadline. Result: body length plus 12, or 0 (logged, with a dump of the body;
    // a deadline reached logs "Socket Not Ready (SendData)" first). A packet that missed a write
    // (HasFailed) is not whole: nothing is sent, "No Buffer (SendPacket)" is logged and the result
    // is 0.
    uint32_t SendPacket(CPacket& packet);

    // The communication log (core/CommLog.h), named here for the code that reports socket
    // failures.
    static void WriteCommLog(const std::string& strMessage) { CommLog::Write(strMessage); }
    static void DumpPacket(CPacket& packet, uint32_t nCount) {
        CommLog::DumpPacket(packet, nCount);
    }
    static std::string GetCommLogPath() { return CommLog::Path(); }

    // Takes over an already connected socket as the connection (closing the current one); the
    // object owns it from then on. For fuzzing and tests with socket pairs.
    void AdoptConnection(int hSocket);
    bool IsConnected() const { return m_connectedSocket.IsValid(); }
    // Whether the peer of the connection is on this machine: an IPv4 loopback address
    // (127.0.0.0/8) or a local (AF_UNIX) socket. False without a connection, for any other
    // address, and when the peer's address cannot be read.
    bool IsPeerLoopback() const;
    // For a server whose every send is the last of its connection, closed right after it: the
    // end of what a send leaves unsent waits for the close and goes out with the connection's
    // end in one segment, instead of two segments that the peer receives one by one. The bytes
    // the peer reads are the same.
    void SetSendsEndTheirConnection(bool bEnd) { m_bSendsEndTheirConnection = bEnd; }
    // Replaces RECEIVE_PACKET_DEADLINE_SECONDS for this object, so tests need not wait 30 s.
    void SetReceivePacketDeadline(std::chrono::milliseconds deadline) {
        m_receivePacketDeadline = deadline;
    }
    // Replaces SEND_PACKET_DEADLINE_SECONDS for this object, likewise.
    void SetSendPacketDeadline(std::chrono::milliseconds deadline) {
        m_sendPacketDeadline = deadline;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Room behind the bytes a receive asks for, where bytes that came with them are put.
    struct ReceiveSpill {
        uint8_t* pRoom = nullptr;
        uint32_t nRoom = 0;
        uint32_t nGot = 0;  // bytes put there
    };
    // How many of a body's bytes are taken together with its header.
    static constexpr uint32_t BODY_PREFETCH_BYTES = 1024;

    // ReceiveData, with every wait also bounded by the deadline when one is given; with a
    // spill, bytes that arrive behind the nCount asked for are put there.
    uint32_t ReceiveBytes(void* pData, uint32_t nCount, const Clock::time_point* pDeadline,
                          ReceiveSpill* pSpill = nullptr);
    // SendData's transfer of nCount bytes gathered from the vectors (which it moves on), on the
    // connected socket; every wait is also bounded by the deadline when one is given.
    uint32_t SendBuffers(iovec* pVectors, int nVectors, uint32_t nCount,
                         const Clock::time_point* pDeadline = nullptr);

    // Logs an accept failure, the first of a run of shortages only, and counts the run.
    void OnAcceptError(int nError);

    CUniqueFd m_connectedSocket;
    int m_nAcceptShortages = 0;     // accepts failed in a row for want of descriptors or buffers
    int m_nAcceptWaitSeconds = -1;  // the accept time-out the listening socket has (-1: none set)
    CUniqueFd m_listeningSocket;
    int m_nReceiveTimeOut;
    int m_nSendTimeOut;
    std::chrono::milliseconds m_receivePacketDeadline{RECEIVE_PACKET_DEADLINE_SECONDS * 1000};
    std::chrono::milliseconds m_sendPacketDeadline{SEND_PACKET_DEADLINE_SECONDS * 1000};
    bool m_bSendsEndTheirConnection = false;
};
