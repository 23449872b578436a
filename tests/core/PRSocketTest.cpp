// The socket layer: packet framing byte for byte, every refused or broken transfer with its
// exact communication-log lines, time-outs, the receive deadline, listening and connecting on
// loopback, a descriptor that is no socket, and the packet dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/CommLogFile.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "platform/UniqueFd.h"
#include "support/ChildWait.h"
#include "support/JoinOnceDone.h"
#include "support/RawSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Bytes BodyOf(const CPacket& packet) {
    const uint8_t* p = packet.GetData();
    return p == nullptr ? Bytes() : Bytes(p, p + packet.GetLength());
}

void Fill(CPacket& packet, const Bytes& bytes) {
    packet.Seek(0, CPacket::begin);
    packet.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    packet.SetLength(static_cast<uint32_t>(bytes.size()));
}

// A PRSocket whose connection is one end of a local socket pair; the test plays the other end.
class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearCommLog();
        auto [fd, peer] = CRawSocket::Pair();
        ASSERT_GE(fd, 0);
        m_socket.AdoptConnection(fd);
        m_peer = std::move(peer);
    }

    // Sends the bytes from the peer, then closes the peer's end.
    void SendAndClose(const Bytes& bytes) {
        ASSERT_TRUE(m_peer.Send(bytes));
        m_peer.Close();
    }

    PRSocket m_socket{5};
    CRawSocket m_peer;
};

TEST_F(SocketPairTest, SendPacketFramesTheBody) {
    CPacket packet;
    Fill(packet, {0x05, 0x00, 0x00, 0x00, 0x80});
    EXPECT_EQ(m_socket.SendPacket(packet), 17u);
    m_socket.CloseConnection();
    const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x53,
                            0x45, 0x52, 0x50, 0x05, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(m_peer.ReadUntilClosed(5000), expected);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(SocketPairTest, PacketThatMissedAWriteIsNotSentAtAll) {
    CPacket packet;
    Fill(packet, {0x04, 0x00, 0x00, 0x00});
    // No room for the next field, as when memory runs out: the body is not whole.
    packet.SetLength(UINT32_MAX);
    ASSERT_TRUE(packet.HasFailed());
    EXPECT_EQ(packet.GetLength(), 4u);
    EXPECT_EQ(m_socket.SendPacket(packet), 0u);
    m_socket.CloseConnection();
    EXPECT_EQ(m_peer.ReadUntilClosed(5000), Bytes{});
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"No Buffer (SendPacket)"});
}

TEST_F(SocketPairTest, SendPacketOfAnEmptyBodyIsTheHeaderAlone) {
    CPacket packet;
    EXPECT_EQ(m_socket.SendPacket(packet), 12u);
    m_socket.CloseConnection();
    EXPECT_EQ(m_peer.ReadUntilClosed(5000), HeaderBytes(1, 0, PACKET_SECURITY_CODE));
}

TEST_F(SocketPairTest, ReceivePacketGivesExactlyTheBodyRewound) {
    CPacket packet;
    Fill(packet, Bytes(40, 0xEE));  // a longer earlier body must not show through
    packet.Seek(17, CPacket::begin);
    const Bytes body = {0x02, 0x00, 0x00, 0x00, 0x61, 0x62};
    SendAndClose(PacketBytes(body));
    EXPECT_EQ(m_socket.ReceivePacket(packet), 6u);
    EXPECT_EQ(BodyOf(packet), body);
    EXPECT_EQ(packet.GetPosition(), 0u);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(SocketPairTest, EmptyBodyGivesZeroAndAnEmptyPacketWithoutLog) {
    CPacket packet;
    Fill(packet, Bytes(40, 0xEE));
    // The peer stays open: an empty body must not wait for anything.
    ASSERT_TRUE(m_peer.Send(HeaderBytes(1, 0, PACKET_SECURITY_CODE)));
    EXPECT_EQ(m_socket.ReceivePacket(packet), 0u);
    EXPECT_EQ(packet.GetLength(), 0u);
    EXPECT_EQ(packet.GetPosition(), 0u);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(SocketPairTest, BodyOfExactlyTheLimitIsAccepted) {
    Bytes body(MAX_PACKET_BODY);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    }
    CBoundedThread writer([&] { SendAndClose(PacketBytes(body)); });
    CPacket packet;
    const uint32_t nResult = m_socket.ReceivePacket(packet);
    writer.Join();
    EXPECT_EQ(nResult, MAX_PACKET_BODY);
    EXPECT_TRUE(BodyOf(packet) == body);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

struct RefusedCase {
    const char* pszName;
    Bytes bytes;  // sent, then the peer closes
    CommLogLines lines;
};

TEST_F(SocketPairTest, RefusedAndBrokenPacketsLogExactly) {
    const RefusedCase cases[] = {
        {"wrong security code",
         HeaderBytes(1, 4, 0x11223344),
         {"Security Code Error 287454020 (ReceivePacket)"}},
        {"wrong security code and version: code checked first",
         HeaderBytes(2, 4, 0xFFFFFFFF),
         {"Security Code Error -1 (ReceivePacket)"}},
        {"wrong version",
         HeaderBytes(2, 4, PACKET_SECURITY_CODE),
         {"Packet Version Error 2 (ReceivePacket)"}},
        {"negative version",
         HeaderBytes(0xFFFFFFFE, 0, PACKET_SECURITY_CODE),
         {"Packet Version Error -2 (ReceivePacket)"}},
        {"body above the limit",
         HeaderBytes(1, MAX_PACKET_BODY + 1, PACKET_SECURITY_CODE),
         {"Receive Data Error 0 8388609 (ReceivePacket) Packet Dump:", ""}},
        {"body length of all bits",
         HeaderBytes(1, 0xFFFFFFFF, PACKET_SECURITY_CODE),
         {"Receive Data Error 0 -1 (ReceivePacket) Packet Dump:", ""}},
        {"peer closes at once",
         {},
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"five header bytes",
         {0x01, 0x00, 0x00, 0x00, 0x08},
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"8 of 20 body bytes",
         [] {
             Bytes b = HeaderBytes(1, 20, PACKET_SECURITY_CODE);
             b.insert(b.end(), 8, 0x41);
             return b;
         }(),
         {"0 Bytes Received (ReceiveData)",
          "Receive Data Error 0 20 (ReceivePacket) Packet Dump:", ""}},
    };
    for (const RefusedCase& c : cases) {
        SetUp();
        CPacket packet;
        SendAndClose(c.bytes);
        EXPECT_EQ(m_socket.ReceivePacket(packet), 0u) << c.pszName;
        EXPECT_EQ(ReadCommLogMessages(), c.lines) << c.pszName;
        EXPECT_EQ(packet.GetPosition(), 0u) << c.pszName;
        // Refused headers read no body and allocate nothing for it.
        EXPECT_LE(packet.GetCapacity(), 1024u) << c.pszName;
        // A failed transfer leaves the connection to the caller.
        EXPECT_TRUE(m_socket.IsConnected()) << c.pszName;
    }
}

TEST_F(SocketPairTest, FailedBodyEmptiesThePacket) {
    CPacket packet;
    Fill(packet, Bytes(40, 0xEE));
    Bytes bytes = HeaderBytes(1, 20, PACKET_SECURITY_CODE);
    bytes.insert(bytes.end(), 8, 0x41);
    SendAndClose(bytes);
    EXPECT_EQ(m_socket.ReceivePacket(packet), 0u);
    EXPECT_EQ(packet.GetLength(), 0u);
}

TEST_F(SocketPairTest, AnnouncedLengthIsNotAllocatedUpFront) {
    Bytes bytes = HeaderBytes(1, MAX_PACKET_BODY, PACKET_SECURITY_CODE);
    bytes.insert(bytes.end(), 100, 0x41);
    SendAndClose(bytes);
    CPacket packet;
    EXPECT_EQ(m_socket.ReceivePacket(packet), 0u);
    EXPECT_LE(packet.GetCapacity(), RECEIVE_CHUNK_SIZE);
    EXPECT_EQ(ReadCommLogMessages(),
              (CommLogLines{"0 Bytes Received (ReceiveData)",
                            "Receive Data Error 0 8388608 (ReceivePacket) Packet Dump:", ""}));
}

TEST_F(SocketPairTest, HeaderThatStopsComingTimesOut) {
    PRSocket socket(1);
    auto [fd, peer] = CRawSocket::Pair();
    socket.AdoptConnection(fd);
    ASSERT_TRUE(peer.Send({0x01, 0x00, 0x00, 0x00, 0x08}));
    CPacket packet;
    const auto start = Clock::now();
    EXPECT_EQ(socket.ReceivePacket(packet), 0u);
    EXPECT_GE(Clock::now() - start, milliseconds(900));
    EXPECT_EQ(ReadCommLogMessages(), (CommLogLines{"Socket Not Ready (ReceiveData)",
                                                   "Packet Header Error (ReceivePacket)"}));
}

// A peer that sends one byte now and then, each well within the receive time-out.
class CTrickler {
public:
    CTrickler(CRawSocket& peer, Bytes bytes)
        : m_thread([&peer, bytes = std::move(bytes), this] {
              for (size_t i = 0; i < 100 && !m_bStop; ++i) {
                  const uint8_t b = i < bytes.size() ? bytes[i] : 0x41;
                  if (send(peer.Fd(), &b, 1, MSG_NOSIGNAL) != 1) {
                      break;
                  }
                  std::this_thread::sleep_for(milliseconds(50));
              }
          }) {}
    ~CTrickler() {
        m_bStop = true;
        m_thread.Join();
    }

private:
    std::atomic<bool> m_bStop{false};
    CBoundedThread m_thread;
};

TEST_F(SocketPairTest, WholePacketDeadlineDropsATrickle) {
    EXPECT_EQ(PRSocket::RECEIVE_PACKET_DEADLINE_SECONDS, 30);
    // One byte every 50 ms: the header needs 600 ms, the body never arrives.
    const struct {
        const char* pszName;
        Bytes bytes;
        int nDeadlineMs;
        CommLogLines lines;
    } cases[] = {
        {"in the header",
         HeaderBytes(1, 20, PACKET_SECURITY_CODE),
         300,
         {"Socket Not Ready (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"in the body",
         HeaderBytes(1, 4000, PACKET_SECURITY_CODE),
         1500,
         {"Socket Not Ready (ReceiveData)",
          "Receive Data Error 0 4000 (ReceivePacket) Packet Dump:", ""}},
    };
    for (const auto& c : cases) {
        SetUp();
        m_socket.SetReceivePacketDeadline(milliseconds(c.nDeadlineMs));
        CPacket packet;
        uint32_t nResult = 1;
        {
            CTrickler trickler(m_peer, c.bytes);
            nResult = m_socket.ReceivePacket(packet);
        }
        EXPECT_EQ(nResult, 0u) << c.pszName;
        EXPECT_EQ(ReadCommLogMessages(), c.lines) << c.pszName;
    }
}

TEST_F(SocketPairTest, ReceiveDataOfNothingReturnsAtOnceSilently) {
    uint8_t dest[4];
    const auto start = Clock::now();
    EXPECT_EQ(m_socket.ReceiveData(dest, 0), 0u);
    EXPECT_EQ(m_socket.ReceiveData(nullptr, 4), 0u);
    EXPECT_EQ(m_socket.SendData(dest, 0), 0u);
    EXPECT_EQ(m_socket.SendData(nullptr, 4), 0u);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(SocketPairTest, ReceiveDataKeepsBytesThatCameBeforeAFailure) {
    uint8_t dest[8] = {};
    SendAndClose({1, 2, 3});
    EXPECT_EQ(m_socket.ReceiveData(dest, 8), 0u);
    EXPECT_EQ(dest[0], 1);
    EXPECT_EQ(dest[2], 3);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"0 Bytes Received (ReceiveData)"});
}

TEST_F(SocketPairTest, ReceiveAndSendDataMoveExactCounts) {
    ASSERT_TRUE(m_peer.Send({9, 8, 7, 6, 5}));
    uint8_t dest[5] = {};
    EXPECT_EQ(m_socket.ReceiveData(dest, 5), 5u);
    EXPECT_EQ(dest[4], 5);
    const uint8_t out[3] = {0xA, 0xB, 0xC};
    EXPECT_EQ(m_socket.SendData(out, 3), 3u);
    m_socket.CloseConnection();
    EXPECT_EQ(m_peer.ReadUntilClosed(5000), (Bytes{0xA, 0xB, 0xC}));
}

TEST_F(SocketPairTest, SendToAClosedPeerFailsWithoutSignal) {
    m_peer.Close();
    const uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(m_socket.SendData(out, 4), 0u);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Send Error 32 (SendData)"});
}

TEST_F(SocketPairTest, SendThatCannotLeaveTimesOut) {
    PRSocket socket(1);
    auto [fd, peer] = CRawSocket::Pair();
    socket.AdoptConnection(fd);
    // The peer never reads: the buffers fill and the rest cannot leave.
    const Bytes big(16u << 20, 0x55);
    EXPECT_EQ(socket.SendData(big.data(), static_cast<uint32_t>(big.size())), 0u);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Socket Not Ready (SendData)"});
}

// A peer that reads a little within every send time-out: the reply as a whole must still leave
// within the send-packet deadline, or the send fails with its dump.
TEST_F(SocketPairTest, WholePacketDeadlineDropsASlowReader) {
    EXPECT_EQ(PRSocket::SEND_PACKET_DEADLINE_SECONDS, 30);
    m_socket.SetSendPacketDeadline(milliseconds(300));
    CPacket packet;
    Fill(packet, Bytes(8u << 20, 0x55));
    std::atomic<bool> bSent{false};
    // 64 KiB every 20 ms: the whole packet would take seconds, far past the deadline; the
    // reader stops once the send has returned, or at the packet's end.
    CBoundedThread reader([&] {
        std::vector<uint8_t> buf(64 * 1024);
        size_t nTotal = 0;
        while (!bSent && nTotal < (8u << 20) + PACKET_HEADER_SIZE) {
            const ssize_t n = recv(m_peer.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) {
                break;
            }
            nTotal += n > 0 ? static_cast<size_t>(n) : 0;
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const uint32_t nResult = m_socket.SendPacket(packet);
    bSent = true;
    reader.Join();
    EXPECT_EQ(nResult, 0u);
    EXPECT_EQ(ReadCommLogMessages(),
              (CommLogLines{"Socket Not Ready (SendData)",
                            "Send Data Error (SendPacket) Send Packet Dump:",
                            std::string(400, '5')}));  // 200 bytes 0x55 as "55"
}

TEST(PRSocketTest, WithoutConnectionEveryTransferFails) {
    ClearCommLog();
    PRSocket socket(5);
    CPacket packet;
    uint8_t buffer[4] = {};
    EXPECT_EQ(socket.ReceiveData(buffer, 4), 0u);
    EXPECT_EQ(socket.SendData(buffer, 4), 0u);
    EXPECT_EQ(socket.ReceivePacket(packet), 0u);
    EXPECT_EQ(ReadCommLogMessages(), (CommLogLines{"Invalid Connected Socket (ReceiveData)",
                                                   "Invalid Connected Socket (SendData)",
                                                   "Invalid Connected Socket (ReceiveData)",
                                                   "Packet Header Error (ReceivePacket)"}));
}

// A descriptor that is no socket gets as far as the wait, which finds it ready; the try after
// that wait then fails for good with the error of the call. The transfers run in a child, so
// that one that goes on trying shows as a failed check within the bound.
TEST(PRSocketTest, DescriptorThatIsNoSocketFailsWithTheErrorOfTheCall) {
    ClearCommLog();
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    CUniqueFd readEnd(fds[0]);
    CUniqueFd writeEnd(fds[1]);
    // A byte to read and room to write: both ends are ready at once.
    ASSERT_EQ(write(writeEnd.Get(), "x", 1), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PRSocket receiver(5);
        receiver.AdoptConnection(readEnd.Release());
        PRSocket sender(5);
        sender.AdoptConnection(writeEnd.Release());
        uint8_t byte = 0;
        CPacket packet;
        Fill(packet, {0x01});
        const bool bFailed = receiver.ReceiveData(&byte, 1) == 0 && sender.SendPacket(packet) == 0;
        ::_exit(bFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status, milliseconds(20000))) << "the transfers went on";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string strError = std::to_string(ENOTSOCK);
    EXPECT_EQ(ReadCommLogMessages(),
              (CommLogLines{"Receive Error " + strError + " (ReceiveData)",
                            "Send Error " + strError + " (SendData)",
                            "Send Data Error (SendPacket) Send Packet Dump:", "1"}));
}

TEST(PRSocketTest, SendPacketWithoutConnectionDumpsTheBody) {
    const struct {
        Bytes body;
        std::string strDump;
    } cases[] = {
        {{0x05, 0x00, 0x00, 0x00, 0x80}, "5000ffffff80"},
        {{}, ""},
        {{0x7F, 0x00, 0x0A, 0xFF, 0x10}, "7f0affffffff10"},
        {Bytes(300, 0x81),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) {
                 s += "ffffff81";
             }
             return s;
         }()},
    };
    for (const auto& c : cases) {
        ClearCommLog();
        PRSocket socket(5);
        CPacket packet;
        Fill(packet, c.body);
        EXPECT_EQ(socket.SendPacket(packet), 0u);
        EXPECT_EQ(ReadCommLogMessages(),
                  (CommLogLines{"Invalid Connected Socket (SendData)",
                                "Send Data Error (SendPacket) Send Packet Dump:", c.strDump}));
        EXPECT_EQ(packet.GetLength(), c.body.size());
    }
}

TEST(PRSocketTest, DumpPacketCutsToTheCount) {
    ClearCommLog();
    CPacket packet;
    Fill(packet, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    PRSocket::DumpPacket(packet, 3);
    EXPECT_EQ(packet.GetLength(), 3u);
    EXPECT_EQ(packet.GetPosition(), 3u);
    PRSocket::DumpPacket(packet, 0);
    EXPECT_EQ(packet.GetLength(), 0u);
    EXPECT_EQ(packet.GetPosition(), 0u);
    EXPECT_EQ(ReadCommLogMessages(), (CommLogLines{"123", ""}));
}

// A loopback port that nobody listens on (bound once, then released).
int FreePort() {
    PRSocket probe(5);
    if (probe.Listen(0, INADDR_LOOPBACK) == 0) {
        return 0;
    }
    return probe.GetListenPort();
}

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override { ClearCommLog(); }
};

TEST_F(LoopbackTest, ListenOnceThenRefuseASecondListen) {
    PRSocket server(5);
    ASSERT_EQ(server.Listen(0, INADDR_LOOPBACK), 1);
    EXPECT_GT(server.GetListenPort(), 0);
    EXPECT_EQ(server.Listen(0, INADDR_LOOPBACK), 0);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Invalid Listening Socket (Listen)"});
}

TEST_F(LoopbackTest, PortInUseIsABindError) {
    PRSocket first(5);
    ASSERT_EQ(first.Listen(0, INADDR_LOOPBACK), 1);
    PRSocket second(5);
    EXPECT_EQ(second.Listen(first.GetListenPort(), INADDR_LOOPBACK), 0);
    EXPECT_EQ(second.GetListenPort(), 0);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Bind Error 98 (Listen)"});
}

TEST_F(LoopbackTest, PortCanBeListenedOnAgainRightAfterItsConnectionsClosed) {
    int nPort = 0;
    {
        PRSocket server(5);
        ASSERT_EQ(server.Listen(0, INADDR_LOOPBACK), 1);
        nPort = server.GetListenPort();
        CRawSocket client = CRawSocket::Connect(nPort);
        ASSERT_EQ(server.WaitToAcceptConnection(5), 1);
        // The server closes first, leaving its end of the connection in TIME_WAIT.
        server.CloseConnection();
        client.ReadUntilClosed(5000);
    }
    PRSocket restarted(5);
    EXPECT_EQ(restarted.Listen(nPort, INADDR_LOOPBACK), 1);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(LoopbackTest, WaitWithoutListeningSocketIsRefused) {
    PRSocket server(5);
    EXPECT_EQ(server.WaitToAcceptConnection(1), 0);
    EXPECT_EQ(ReadCommLogMessages(),
              CommLogLines{"Invalid Listening Socket (WaitToAcceptConnection)"});
}

TEST_F(LoopbackTest, WaitWithNobodyConnectingTimesOutSilently) {
    PRSocket server(5);
    ASSERT_EQ(server.Listen(0, INADDR_LOOPBACK), 1);
    const auto start = Clock::now();
    EXPECT_EQ(server.WaitToAcceptConnection(1), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(900));
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(LoopbackTest, EachWaitKeepsItsOwnBound) {
    // A wait that ends at once does not shorten the waits after it: each is served by a
    // client that connects a moment after it began.
    PRSocket server(5);
    ASSERT_EQ(server.Listen(0, INADDR_LOOPBACK), 1);
    EXPECT_EQ(server.WaitToAcceptConnection(0), 0);
    for (const int nSeconds : {5, PRSocket::WAIT_WITHOUT_LIMIT}) {
        CRawSocket client;
        CBoundedThread late([&] {
            std::this_thread::sleep_for(milliseconds(300));
            client = CRawSocket::Connect(server.GetListenPort());
        });
        EXPECT_EQ(server.WaitToAcceptConnection(nSeconds), 1) << nSeconds;
        late.Join();
    }
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(LoopbackTest, RequestAndReplyBetweenTwoObjects) {
    PRSocket server(5);
    ASSERT_EQ(server.Listen(0, INADDR_LOOPBACK), 1);
    PRSocket client(5);
    ASSERT_EQ(client.ConnectToAddress("127.0.0.1", server.GetListenPort()), 1);
    CPacket request;
    request.WriteInt(2);
    request.WriteString("hello");
    EXPECT_EQ(client.SendPacket(request), 12u + 13u);
    ASSERT_EQ(server.WaitToAcceptConnection(5), 1);
    CPacket received;
    ASSERT_EQ(server.ReceivePacket(received), 13u);
    int32_t nCode = 0;
    std::string strText;
    received.ReadInt(nCode);
    received.ReadString(strText);
    EXPECT_EQ(nCode, 2);
    EXPECT_EQ(strText, "hello");
    CPacket reply;
    reply.WriteInt(2);
    reply.WriteInt(0);
    EXPECT_EQ(server.SendPacket(reply), 20u);
    CPacket answer;
    EXPECT_EQ(client.ReceivePacket(answer), 8u);
    EXPECT_EQ(BodyOf(answer), BodyOf(reply));
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(LoopbackTest, NextWaitClosesThePreviousConnection) {
    PRSocket server(5);
    ASSERT_EQ(server.Listen(0, INADDR_LOOPBACK), 1);
    CRawSocket first = CRawSocket::Connect(server.GetListenPort());
    ASSERT_EQ(server.WaitToAcceptConnection(5), 1);
    EXPECT_EQ(server.WaitToAcceptConnection(0), 0);
    EXPECT_FALSE(server.IsConnected());
    bool bClosed = false;
    first.ReadUntilClosed(5000, &bClosed);
    EXPECT_TRUE(bClosed);
}

TEST_F(LoopbackTest, ConnectToAClosedPortIsRefused) {
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    PRSocket client(5);
    EXPECT_EQ(client.ConnectToAddress("127.0.0.1", nPort), 0);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Connect Error 111 (ConnectToAddress)"});
}

// Set by the test to let the signal handler below return.
std::atomic<bool> g_bLetHandlerReturn{false};

// Holds the interrupted thread in the handler until the test lets it go (at most 10 s).
void HoldingHandler(int) {
    for (int i = 0; i < 1000 && !g_bLetHandlerReturn.load(); ++i) {
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

// Polls the listening socket for a connection for at most nTimeoutMs and accepts it.
int AcceptWithin(int hListener, int nTimeoutMs) {
    pollfd pfd{hListener, POLLIN, 0};
    if (poll(&pfd, 1, nTimeoutMs) <= 0) {
        return -1;
    }
    return accept(hListener, nullptr, nullptr);
}

TEST_F(LoopbackTest, ConnectInterruptedBySignalWaitsForTheConnection) {
    // A listener whose queue is full: the kernel drops the next connection's SYN, so that
    // connect blocks until the client sends it again (after about a second), long enough for
    // a signal to interrupt it.
    CRawSocket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof(address);
    ASSERT_EQ(bind(listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener.Fd(), 0), 0);
    ASSERT_EQ(getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&address), &nSize), 0);
    const int nPort = ntohs(address.sin_port);
    CRawSocket filler = CRawSocket::Connect(nPort);
    ASSERT_GE(filler.Fd(), 0);

    // A handler without SA_RESTART, so that the signal ends the blocking connect with EINTR;
    // it returns only once the connection has been made meanwhile, so that a connect called
    // again would find it made already.
    g_bLetHandlerReturn = false;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = HoldingHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<int> nResult{-1};
    PRSocket client(5);
    CBoundedThread connecting([&] { nResult = client.ConnectToAddress("127.0.0.1", nPort); });
    std::this_thread::sleep_for(milliseconds(300));
    pthread_kill(connecting.NativeHandle(), SIGUSR1);
    // Room in the queue again: the repeated SYN is taken and the connection is made.
    const int hFiller = AcceptWithin(listener.Fd(), 5000);
    const int hClient = AcceptWithin(listener.Fd(), 10000);
    EXPECT_GE(hFiller, 0);
    EXPECT_GE(hClient, 0);
    g_bLetHandlerReturn = true;
    connecting.Join();
    sigaction(SIGUSR1, &previous, nullptr);
    for (const int fd : {hFiller, hClient}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_EQ(nResult.load(), 1);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(LoopbackTest, HostAddresses) {
    const struct {
        const char* pszHost;
        uint32_t nAddress;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"10.1.2.3", 0x0A010203},
        {"0.0.0.0", 0},
        {"localhost", 0x7F000001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PRSocket::GetHostIPAddress(c.pszHost), c.nAddress) << c.pszHost;
    }
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
    EXPECT_EQ(PRSocket::GetHostIPAddress("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(ReadCommLogMessages(),
              CommLogLines{"Address Error 255.255.255.255 (GetHostIPAddress)"});
}

TEST_F(LoopbackTest, ListenOnAnyAddressServesLoopback) {
    PRSocket server(5);
    ASSERT_EQ(server.Listen(0), 1);
    CRawSocket client = CRawSocket::Connect(server.GetListenPort());
    ASSERT_GE(client.Fd(), 0);
    EXPECT_EQ(server.WaitToAcceptConnection(5), 1);
}

}  // namespace
