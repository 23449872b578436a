// The command loop against hostile peers and the settings notice's peer rule: a client that
// trickles its request is dropped at the whole-request deadline with the usual log lines while
// the next client waits and is then served; the notice (code 1) is answered from a peer on this
// machine only, and from any other peer refused like an unknown code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "core/CommLogFile.h"
#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "reliability/ReliabilityUtil.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/CommandDispatch.h"
#include "server/handlers/RequestLog.h"
#include "server/process/CommandThread.h"
#include "support/JoinOnceDone.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// RunCommandLoop on a free loopback port, on a thread of its own, stopped by the destructor.
class CLoopRunner {
public:
    explicit CLoopRunner(CommandLoopOptions options) {
        options.nPort = 0;
        options.nAddress = INADDR_LOOPBACK;
        options.onListening = [this](int nPort) { m_nPort.store(nPort); };
        m_thread = std::thread([this, options] { RunCommandLoop(options, m_stop, m_done); });
        const auto deadline = Clock::now() + 30s;
        while (m_nPort.load() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~CLoopRunner() {
        m_stop.Set();
        JoinOnceDone(m_done, m_thread, kThreadJoinLimitMs);
    }
    int Port() const { return m_nPort.load(); }

private:
    CEvent m_stop;
    CEvent m_done;
    std::atomic<int> m_nPort{0};
    std::thread m_thread;
};

// Answers every code with the echoed code alone.
bool EchoDispatch(int /*nCode*/, CPacket& /*request*/, CPacket& reply) {
    reply.SetLength(static_cast<uint32_t>(reply.Seek(0, CPacket::current)));
    return true;
}

// Sends the first nAtOnce bytes, then the others one at a time, nGapMs apart, until all are
// sent or the peer is gone.
void Trickle(int fd, const std::vector<uint8_t>& bytes, size_t nAtOnce, int nGapMs) {
    if (!SendAllBytes(fd,
                      std::vector<uint8_t>(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(nAtOnce)))) {
        return;
    }
    for (size_t i = nAtOnce; i < bytes.size(); ++i) {
        if (send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(nGapMs));
    }
}

struct TrickleCase {
    const char* pszName;
    std::vector<uint8_t> bytes;  // what the trickler would send
    size_t nAtOnce;              // sent at once; the rest one byte at a time
    std::vector<std::string> log;
};

void PrintTo(const TrickleCase& c, std::ostream* os) {
    *os << c.pszName;
}

class TrickleTest : public ::testing::TestWithParam<TrickleCase> {};

// The per-wait time-out (5 s) never runs out: a byte comes every 300 ms. Only the deadline of
// the whole request (1.5 s here, 30 s in the server) ends it.
TEST_P(TrickleTest, TricklerIsDroppedAtTheDeadlineAndTheNextClientServed) {
    ClearCommLog();
    CommandLoopOptions options;
    options.dispatch = EchoDispatch;
    options.receivePacketDeadline = 1500ms;
    CLoopRunner loop(options);
    ASSERT_NE(loop.Port(), 0);

    // The trickler's deadline counts from its accept, which comes after this moment.
    const auto trickleStart = Clock::now();
    const int trickler = ConnectLoopback(loop.Port());
    ASSERT_GE(trickler, 0);
    CBoundedThread feeder([&] { Trickle(trickler, GetParam().bytes, GetParam().nAtOnce, 300); });
    // The next client is queued behind the trickler with its whole request already sent.
    std::this_thread::sleep_for(100ms);
    const int next = ConnectLoopback(loop.Port());
    ASSERT_GE(next, 0);
    const std::optional<CReply> reply = ExchangeOn(next, CRequest(CMD_CONNECTION_TEST).Bytes());
    const auto answered = Clock::now();
    close(next);
    // The server closed the trickler's connection: its end reads the end of the stream.
    EXPECT_TRUE(ReadUntilClosed(trickler, 3000).empty());
    feeder.Join();
    close(trickler);

    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0}));
    // Served only after the trickler was dropped (one connection at a time), which its
    // 1500 ms deadline does not allow before this.
    EXPECT_GE(answered - trickleStart, 1400ms);
    EXPECT_EQ(ParseCommLogMessages(ReadCommLogFile()), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, TrickleTest,
    ::testing::Values(TrickleCase{"Header",
                                  Frame(CRequest(CMD_CONNECTION_TEST).Bytes()),
                                  0,
                                  {"Socket Not Ready (ReceiveData)",
                                   "Packet Header Error (ReceivePacket)"}},
                      // The header arrives whole at once, then the body byte by byte.
                      TrickleCase{"Body",
                                  Frame(std::vector<uint8_t>(100, 7)),
                                  12,
                                  {"Socket Not Ready (ReceiveData)",
                                   "Receive Data Error 0 100 (ReceivePacket) Packet Dump:", ""}}),
    [](const auto& test) { return std::string(test.param.pszName); });

// ---- the settings notice only from this machine --------------------------------------------

class SettingsNoticePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_TRUE(BuildBoardInProcess(m_dir.Path()));
        DropLogLines();
    }
    void TearDown() override { DropLogLines(); }
    static std::vector<std::string> QueuedLines() {
        CSingleLock lock(g_csLogLines);
        return {g_LogLines.begin(), g_LogLines.end()};
    }

    CScratchDir m_dir{"notice"};
};

TEST_F(SettingsNoticePeerTest, DispatchRefusesTheNoticeFromElsewhereWithoutReloading) {
    g_Database.m_tLastLoad = 12345;  // a reload would stamp the current time
    CPacket request;
    request.WriteInt(CMD_SETTINGS_CHANGED);
    CPacket reply;
    reply.WriteInt(CMD_SETTINGS_CHANGED);
    reply.WriteInt(int32_t{77});  // an earlier reply's tail, which a handler would cut
    reply.Seek(4, CPacket::begin);

    EXPECT_FALSE(DispatchCommand(CMD_SETTINGS_CHANGED, request, reply, false));
    EXPECT_EQ(g_Database.m_tLastLoad, 12345);
    EXPECT_TRUE(QueuedLines().empty());
    EXPECT_EQ(reply.GetLength(), 8u);

    EXPECT_TRUE(DispatchCommand(CMD_SETTINGS_CHANGED, request, reply, true));
    EXPECT_NE(g_Database.m_tLastLoad, 12345);
    EXPECT_EQ(reply.GetLength(), 4u);
    EXPECT_EQ(QueuedLines(),
              (std::vector<std::string>{"Server Notification: Server settings changed - "
                                        "Presendo Server Monitor"}));
}

TEST_F(SettingsNoticePeerTest, EveryOtherCodeIsServedWhateverThePeer) {
    for (int nCode = CMD_CONNECTION_TEST; nCode <= CMD_GET_STATUS_HISTORY; ++nCode) {
        CPacket request;
        request.WriteInt(nCode);
        request.Seek(4, CPacket::begin);
        CPacket reply;
        reply.WriteInt(nCode);
        EXPECT_TRUE(DispatchCommand(nCode, request, reply, false)) << nCode;
    }
    for (int nCode : {0, -1, 17}) {
        CPacket request;
        CPacket reply;
        EXPECT_FALSE(DispatchCommand(nCode, request, reply, true)) << nCode;
    }
}

TEST_F(SettingsNoticePeerTest, LoopAnswersTheNoticeOnlyWhenThePeerIsLocal) {
    ClearCommLog();
    std::atomic<int> nPeerTests{0};
    std::atomic<bool> bLocal{false};
    CommandLoopOptions options;
    options.isLoopbackPeer = [&](const PRSocket& socket) {
        ++nPeerTests;
        EXPECT_TRUE(socket.IsPeerLoopback());  // the real test would have said yes
        return bLocal.load();
    };
    CLoopRunner loop(options);
    ASSERT_NE(loop.Port(), 0);

    // From elsewhere: no reply, and the failed send's three lines with the reply as it stood.
    g_Database.m_tLastLoad = 12345;
    EXPECT_FALSE(Exchange(CRequest(CMD_SETTINGS_CHANGED, false).Bytes(), loop.Port()));
    EXPECT_EQ(g_Database.m_tLastLoad, 12345);
    EXPECT_EQ(WaitForCommLog(PRSocket::GetCommLogPath(), 3),
              (std::vector<std::string>{"Invalid Connected Socket (SendData)",
                                        "Send Data Error (SendPacket) Send Packet Dump:", "1000"}));
    // Other codes from the same peer are served, without asking about the peer.
    const std::optional<CReply> test =
        Exchange(CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes(), loop.Port());
    ASSERT_TRUE(test.has_value());
    EXPECT_EQ(test->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nPeerTests.load(), 1);

    // From this machine the notice is answered with the echoed code alone, and reloads.
    ClearCommLog();
    bLocal = true;
    const std::optional<CReply> notice =
        Exchange(CRequest(CMD_SETTINGS_CHANGED, false).Bytes(), loop.Port());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->Bytes(), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_NE(g_Database.m_tLastLoad, 12345);
    EXPECT_EQ(nPeerTests.load(), 2);
    EXPECT_TRUE(ParseCommLogMessages(ReadCommLogFile()).empty());
}

TEST_F(SettingsNoticePeerTest, DefaultPeerTestAnswersTheNoticeOverLoopback) {
    CLoopRunner loop(CommandLoopOptions{});
    ASSERT_NE(loop.Port(), 0);
    const std::optional<CReply> notice =
        Exchange(CRequest(CMD_SETTINGS_CHANGED, false).Bytes(), loop.Port());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->Bytes(), (std::vector<uint8_t>{1, 0, 0, 0}));
}

// ---- PRSocket::IsPeerLoopback ----------------------------------------------------------------

// Accepts one connection from a client socket bound to clientAddress (0: the system's choice)
// that connects to serverAddress; whether the server side calls its peer loopback.
std::optional<bool> PeerIsLoopback(uint32_t nListenAddress, const std::string& strConnectTo,
                                   const std::string& strBindClient) {
    PRSocket server(5);
    if (server.Listen(0, nListenAddress) == 0) {
        return std::nullopt;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!strBindClient.empty()) {
        inet_pton(AF_INET, strBindClient.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd);
            return std::nullopt;
        }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(server.GetListenPort()));
    inet_pton(AF_INET, strConnectTo.c_str(), &remote.sin_addr);
    std::optional<bool> result;
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 &&
        server.WaitToAcceptConnection(5) == 1) {
        result = server.IsPeerLoopback();
    }
    close(fd);
    return result;
}

TEST(PeerIsLoopbackTest, LoopbackRangeAndLocalSocketsAreLocal) {
    EXPECT_EQ(PeerIsLoopback(INADDR_LOOPBACK, "127.0.0.1", ""), std::optional<bool>(true));
    // Any address of 127.0.0.0/8 is this machine.
    EXPECT_EQ(PeerIsLoopback(INADDR_ANY, "127.0.0.1", "127.0.0.2"), std::optional<bool>(true));
    EXPECT_EQ(PeerIsLoopback(INADDR_ANY, "127.255.0.9", ""), std::optional<bool>(true));

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PRSocket pair(5);
    pair.AdoptConnection(fds[0]);
    EXPECT_TRUE(pair.IsPeerLoopback());
    close(fds[1]);

    const PRSocket none(5);
    EXPECT_FALSE(none.IsPeerLoopback());
}

TEST(PeerIsLoopbackTest, AnotherAddressOfThisMachineIsNotLoopback) {
    const std::optional<std::string> address = FindNonLoopbackAddress();
    if (!address) {
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    }
    EXPECT_EQ(PeerIsLoopback(INADDR_ANY, *address, ""), std::optional<bool>(false)) << *address;
}

}  // namespace
