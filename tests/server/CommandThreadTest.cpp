// The command port's loop on real loopback sockets: one framed reply per request with the
// echoed code and the reply cut to its length, every request that gets no reply with its exact
// communication-log lines, one request per connection, the drop of a silent client, the stop
// handshake and a port in use; and each code of the command table reaching its handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RequestHandlerFixture.h"
#include "core/CommLogFile.h"
#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "server/handlers/CommandDispatch.h"
#include "server/process/CommandThread.h"
#include "support/JoinOnceDone.h"
#include "support/RawSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Body of the long reply of code 3: the code, then 1000 integers.
Bytes LongReplyBody() {
    std::vector<int32_t> values = {3};
    for (int i = 0; i < 1000; ++i) {
        values.push_back(i * 3 + 1);
    }
    return IntBody(values);
}

// The reply rule as a handler follows it: fields behind the echoed code, then the cut.
void CutAtPosition(CPacket& reply) {
    reply.SetLength(reply.Seek(0, CPacket::current));
}

// The command loop on a port of its own, run on a thread by Start, over the fixture Base.
template <class Base>
class CCommandLoopFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        ClearCommLog();
    }
    void TearDown() override {
        Stop();
        Base::TearDown();
    }

    // Test commands: 2 answers result 0, 3 a long list, 4 a reply that cannot grow, 6 a reply
    // of kLargeReplyBytes, 9 throws, 8 throws after its reply could not grow; everything else
    // is unknown. Each notes the capacity the reply has when it comes.
    bool Dispatch(int nCode, CPacket& request, CPacket& reply) {
        ++m_nCalls;
        m_nReplyCapacity = reply.GetCapacity();
        if (nCode == 6) {
            reply.SetLength(kLargeReplyBytes);
            reply.Seek(0, CPacket::end);
            return true;
        }
        if (nCode == 2) {
            int32_t nReserved = -1;
            request.ReadInt(nReserved);
            reply.WriteInt(nReserved);
            CutAtPosition(reply);
            return true;
        }
        if (nCode == 3) {
            for (int i = 0; i < 1000; ++i) {
                reply.WriteInt(i * 3 + 1);
            }
            CutAtPosition(reply);
            return true;
        }
        if (nCode == 9) {
            reply.WriteInt(77);
            throw std::runtime_error("handler failed");
        }
        if (nCode == 8) {
            reply.WriteInt(88);
            reply.SetLength(UINT32_MAX);
            throw std::bad_alloc();
        }
        if (nCode == 4) {
            // A field that cannot be had, as when memory runs out: the reply is not whole.
            reply.WriteInt(55);
            reply.SetLength(UINT32_MAX);
            CutAtPosition(reply);
            return true;
        }
        return false;
    }

    void Start(bool bTestDispatcher = true) {
        auto bound = std::make_shared<std::promise<int>>();
        std::future<int> port = bound->get_future();
        CommandLoopOptions options;
        options.nPort = 0;
        options.nAddress = INADDR_LOOPBACK;
        if (bTestDispatcher) {
            options.dispatch = [this](int nCode, CPacket& request, CPacket& reply) {
                return Dispatch(nCode, request, reply);
            };
        }
        options.onListening = [bound](int nPort) { bound->set_value(nPort); };
        m_thread =
            std::thread([this, options] { m_nResult = RunCommandLoop(options, m_stop, m_done); });
        ASSERT_EQ(port.wait_for(5s), std::future_status::ready);
        m_nPort = port.get();
        ASSERT_GT(m_nPort, 0);
    }

    // Sets the stop event and wakes the wait for a connection with a connection that sends
    // nothing, then joins the loop.
    void Stop() {
        if (!m_thread.joinable()) {
            return;
        }
        m_stop.Set();
        CRawSocket wake = CRawSocket::Connect(m_nPort);
        wake.Close();
        JoinLoop();
    }

    void JoinLoop() { JoinOnceDone(m_done, m_thread, 30000); }

    // Sends the bytes on a connection of its own and returns everything that comes back until
    // the server closes it.
    Bytes Exchange(const Bytes& request, bool bShutdownWrite = false) {
        CRawSocket client = CRawSocket::Connect(m_nPort);
        EXPECT_GE(client.Fd(), 0);
        EXPECT_TRUE(client.Send(request));
        if (bShutdownWrite) {
            client.ShutdownWrite();
        }
        bool bClosed = false;
        Bytes reply = client.ReadUntilClosed(10000, &bClosed);
        EXPECT_TRUE(bClosed);
        return reply;
    }

    // A good request and its reply. Connections are served one after another, so once it is
    // answered, everything the server logged for earlier connections is in the file.
    void ExpectServerAnswers() {
        EXPECT_EQ(Exchange(PacketBytes(IntBody({2, 0}))), PacketBytes(IntBody({2, 0})));
    }

    CEvent m_stop{true, false};
    CEvent m_done{true, false};
    std::thread m_thread;
    int m_nPort = 0;
    std::atomic<unsigned> m_nResult{99};
    std::atomic<int> m_nCalls{0};
    std::atomic<uint32_t> m_nReplyCapacity{0};
    static constexpr uint32_t kLargeReplyBytes = 8 * 1024 * 1024;
};

class CommandLoopTest : public CCommandLoopFixture<::testing::Test> {};

TEST_F(CommandLoopTest, ALargeReplyLeavesNoLargeBufferBehind) {
    Start();
    Bytes small = PacketBytes(IntBody({2, 0}));
    EXPECT_EQ(Exchange(PacketBytes(IntBody({3, 0}))), PacketBytes(LongReplyBody()));
    const uint32_t nNormal = m_nReplyCapacity;
    EXPECT_EQ(Exchange(PacketBytes(IntBody({6}))).size(), 12u + kLargeReplyBytes);
    EXPECT_EQ(Exchange(small), small);
    // The reply of the next request starts in a buffer of its normal size again.
    EXPECT_LE(m_nReplyCapacity, nNormal);
    EXPECT_GT(m_nReplyCapacity, 0u);
}

TEST_F(CommandLoopTest, ReplyEchoesTheCodeAndIsCutToItsLength) {
    Start();
    EXPECT_EQ(Exchange(PacketBytes(IntBody({2, 0}))),
              (Bytes{0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x53, 0x45,
                     0x52, 0x50, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Exchange(PacketBytes(IntBody({3, 0}))), PacketBytes(LongReplyBody()));
    // The reply packet is reused: the cut keeps the long reply's tail out of a short one.
    EXPECT_EQ(Exchange(PacketBytes(IntBody({2, 5}))), PacketBytes(IntBody({2, 5})));
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(CommandLoopTest, BodyShorterThanACodeDispatchesOnItsBytes) {
    Start();
    EXPECT_EQ(Exchange(PacketBytes({0x02})), PacketBytes(IntBody({2, 0})));
    EXPECT_EQ(Exchange(PacketBytes({0x03, 0x00, 0x00})), PacketBytes(LongReplyBody()));
}

TEST_F(CommandLoopTest, RequestsThatGetNoReply) {
    const std::string strFailedSend[] = {"Invalid Connected Socket (SendData)",
                                         "Send Data Error (SendPacket) Send Packet Dump:"};
    auto failedSend = [&](const std::string& strDump) {
        return CommLogLines{strFailedSend[0], strFailedSend[1], strDump};
    };
    Bytes brokenBody = HeaderBytes(1, 20, PACKET_SECURITY_CODE);
    brokenBody.insert(brokenBody.end(), 8, 0x41);
    const struct {
        const char* pszName;
        Bytes bytes;
        bool bShutdownWrite;
        CommLogLines lines;
    } cases[] = {
        {"wrong security code",
         [] {
             Bytes b = HeaderBytes(1, 8, 0x12345678);
             AppendLE32(b, 2);
             AppendLE32(b, 0);
             return b;
         }(),
         false,
         {"Security Code Error 305419896 (ReceivePacket)"}},
        {"wrong version",
         [] {
             Bytes b = HeaderBytes(2, 8, PACKET_SECURITY_CODE);
             AppendLE32(b, 2);
             AppendLE32(b, 0);
             return b;
         }(),
         false,
         {"Packet Version Error 2 (ReceivePacket)"}},
        {"short header",
         {0x01, 0x00, 0x00, 0x00, 0x08},
         true,
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"empty body", HeaderBytes(1, 0, PACKET_SECURITY_CODE), false, {}},
        {"body above the limit",
         HeaderBytes(1, MAX_PACKET_BODY + 1, PACKET_SECURITY_CODE),
         false,
         {"Receive Data Error 0 8388609 (ReceivePacket) Packet Dump:", ""}},
        {"body broken off",
         brokenBody,
         true,
         {"0 Bytes Received (ReceiveData)",
          "Receive Data Error 0 20 (ReceivePacket) Packet Dump:", ""}},
        // The reply before each case is the 8-byte answer to code 2 with result 0; every reply
        // starts empty, so an unknown code's dump is its echoed code alone.
        {"code 0", PacketBytes(IntBody({0, 0})), false, failedSend("0000")},
        {"code -1", PacketBytes(IntBody({-1, 0})), false,
         failedSend("ffffffffffffffffffffffffffffffff")},
        {"code 17", PacketBytes(IntBody({17, 0})), false, failedSend("11000")},
        {"handler that throws", PacketBytes(IntBody({9, 0})), false, failedSend("90004d000")},
        // Nothing of a reply that missed a write leaves; the connection closes as after a
        // failed send.
        {"reply that cannot grow", PacketBytes(IntBody({4, 0})), false, {"No Buffer (SendPacket)"}},
        // Unanswered as a throw, and as a reply that missed a write not dumped.
        {"handler that throws after a missed write",
         PacketBytes(IntBody({8, 0})),
         false,
         {"No Buffer (SendPacket)"}},
    };
    Start();
    for (const auto& c : cases) {
        ExpectServerAnswers();
        ClearCommLog();
        EXPECT_EQ(Exchange(c.bytes, c.bShutdownWrite), Bytes{}) << c.pszName;
        ExpectServerAnswers();
        EXPECT_EQ(ReadCommLogMessages(), c.lines) << c.pszName;
    }
}

TEST_F(CommandLoopTest, UnknownCodeDumpsNothingOfAnEarlierReply) {
    Start();
    EXPECT_EQ(Exchange(PacketBytes(IntBody({3, 0}))), PacketBytes(LongReplyBody()));
    EXPECT_EQ(Exchange(PacketBytes(IntBody({17, 0}))), Bytes{});
    ExpectServerAnswers();
    EXPECT_EQ(ReadCommLogMessages(),
              (CommLogLines{"Invalid Connected Socket (SendData)",
                            "Send Data Error (SendPacket) Send Packet Dump:", "11000"}));
}

// Every descriptor below a lowered soft limit taken, for the life of the object; the limit and
// the descriptors are given back at its end.
class CDescriptorsExhausted {
public:
    explicit CDescriptorsExhausted(rlim_t nLimit) {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = std::min(nLimit, m_saved.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            m_fds.push_back(fd);
        }
        m_bExhausted = errno == EMFILE;
    }
    ~CDescriptorsExhausted() {
        for (const int fd : m_fds) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Exhausted() const { return m_bExhausted; }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
    bool m_bExhausted = false;
};

std::chrono::microseconds ProcessCpuTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST_F(CommandLoopTest, OutOfDescriptorsTheLoopNeitherSpinsNorFloodsAndServesAgainAfter) {
    Start();
    ExpectServerAnswers();
    ClearCommLog();
    // The client's socket exists before the descriptors run out; its connect needs none, and
    // the connection waits in the listening socket's queue, which the loop cannot accept.
    CRawSocket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.Fd(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::chrono::microseconds cpuWhileExhausted{0};
    // The sanitizers check an object's type at the first call through a base that meets it,
    // and read memory through a pipe to do so: with no descriptor free that check fails. The
    // loop's back-off is a timed wait on its stop event; one here lets the check happen while
    // descriptors are still free (a test run alone has made none before).
    CEvent(true, false).Wait(1);
    {
        CDescriptorsExhausted exhausted(256);
        ASSERT_TRUE(exhausted.Exhausted());
        ASSERT_EQ(
            connect(client.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_TRUE(client.Send(PacketBytes(IntBody({2, 7}))));
        // A loop that retried at once would burn a core for these two seconds.
        const auto cpuBefore = ProcessCpuTime();
        std::this_thread::sleep_for(2s);
        cpuWhileExhausted = ProcessCpuTime() - cpuBefore;
    }
    EXPECT_LT(cpuWhileExhausted, 250ms);
    bool bClosed = false;
    EXPECT_EQ(client.ReadUntilClosed(10000, &bClosed), PacketBytes(IntBody({2, 7})));
    EXPECT_TRUE(bClosed);
    ExpectServerAnswers();
    // The log could only be written again once descriptors were free: at most the run's
    // first failure is in it.
    for (const std::string& strLine : ReadCommLogMessages()) {
        EXPECT_EQ(strLine, "Accept Error 24 (WaitToAcceptConnection)");
    }
    EXPECT_LE(ReadCommLogMessages().size(), 1u);
}

TEST_F(CommandLoopTest, SecondRequestOnOneConnectionIsNeverRead) {
    Start();
    Bytes twoRequests = PacketBytes(IntBody({2, 0}));
    const Bytes second = PacketBytes(IntBody({3, 0}));
    twoRequests.insert(twoRequests.end(), second.begin(), second.end());
    EXPECT_EQ(Exchange(twoRequests), PacketBytes(IntBody({2, 0})));
    ExpectServerAnswers();
    EXPECT_EQ(m_nCalls.load(), 2);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{});
}

TEST_F(CommandLoopTest, SilentClientIsDroppedAfterFiveSecondsAndTheNextServed) {
    Start();
    // The 5 s of the silent client count from its accept, which comes after this moment; the
    // loop takes connections in the order they were made, so the silent one comes first.
    const auto start = Clock::now();
    CRawSocket silent = CRawSocket::Connect(m_nPort);
    ASSERT_GE(silent.Fd(), 0);
    ExpectServerAnswers();
    EXPECT_GE(Clock::now() - start, 4500ms);
    bool bClosed = false;
    EXPECT_EQ(silent.ReadUntilClosed(1000, &bClosed), Bytes{});
    EXPECT_TRUE(bClosed);
    EXPECT_EQ(ReadCommLogMessages(), (CommLogLines{"Socket Not Ready (ReceiveData)",
                                                   "Packet Header Error (ReceivePacket)"}));
}

TEST_F(CommandLoopTest, StopEndsTheLoopWithinAboutFiveSeconds) {
    Start();
    ExpectServerAnswers();
    m_stop.Set();
    EXPECT_EQ(m_done.Wait(7000), WAIT_OBJECT_0);
    JoinLoop();
    EXPECT_FALSE(m_stop.IsSet());
    EXPECT_EQ(m_nResult.load(), 0u);
    // Its sockets are closed: the port can be listened on again.
    PRSocket again(5);
    EXPECT_EQ(again.Listen(m_nPort, INADDR_LOOPBACK), 1);
}

TEST_F(CommandLoopTest, StopSetBeforeTheFirstWaitEndsAtOnce) {
    m_stop.Set();
    Start();
    EXPECT_EQ(m_done.Wait(2000), WAIT_OBJECT_0);
    JoinLoop();
    EXPECT_FALSE(m_stop.IsSet());
    EXPECT_EQ(m_nCalls.load(), 0);
}

TEST_F(CommandLoopTest, PortInUseEndsAtOnceWithDoneSet) {
    PRSocket occupier(5);
    ASSERT_EQ(occupier.Listen(0, INADDR_LOOPBACK), 1);
    CommandLoopOptions options;
    options.nPort = occupier.GetListenPort();
    options.nAddress = INADDR_LOOPBACK;
    bool bListened = false;
    options.onListening = [&bListened](int) { bListened = true; };
    m_stop.Set();  // a stop requested meanwhile is reset too
    EXPECT_EQ(RunCommandLoop(options, m_stop, m_done), 0u);
    EXPECT_TRUE(m_done.IsSet());
    EXPECT_FALSE(m_stop.IsSet());
    EXPECT_FALSE(bListened);
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Bind Error 98 (Listen)"});
}

TEST_F(CommandLoopTest, DefaultDispatcherRefusesUnknownCodes) {
    Start(false);
    EXPECT_EQ(Exchange(PacketBytes(IntBody({17, 0}))), Bytes{});
    EXPECT_EQ(Exchange(PacketBytes(IntBody({0}))), Bytes{});
    // The connection that wakes the stopping loop may add lines of its own behind these.
    Stop();
    CommLogLines lines = ReadCommLogMessages();
    lines.resize(std::min<size_t>(lines.size(), 6));
    EXPECT_EQ(lines, (CommLogLines{"Invalid Connected Socket (SendData)",
                                   "Send Data Error (SendPacket) Send Packet Dump:", "11000",
                                   "Invalid Connected Socket (SendData)",
                                   "Send Data Error (SendPacket) Send Packet Dump:", "0000"}));
}

// The loop with the server's own dispatch on the handlers' board.
class CommandRoutingTest : public CCommandLoopFixture<RequestHandlerTest> {};

// Every code of the table reaches its own handler: the reply echoes the code, and the request
// log gets the line of that request (none for Get Changes); codes outside it get no reply.
TEST_F(CommandRoutingTest, EachCodeReachesItsHandlerAndAnUnknownCodeGetsNoReply) {
    const struct {
        int32_t nCode;
        int nConstant;
        const char* pszName;
        const char* pszLogStart;  // nullptr: no log line
    } cases[] = {
        {1, CMD_SETTINGS_CHANGED, "CMD_SETTINGS_CHANGED", "Server Notification: "},
        {2, CMD_CONNECTION_TEST, "CMD_CONNECTION_TEST", "Connection Test: "},
        {3, CMD_USER_LOGIN, "CMD_USER_LOGIN", "User Login: "},
        {4, CMD_GET_CHANGES, "CMD_GET_CHANGES", nullptr},
        {5, CMD_ADD_USER, "CMD_ADD_USER", "Add User: "},
        {6, CMD_UPDATE_USER_INFO, "CMD_UPDATE_USER_INFO", "Update User Info: "},
        {7, CMD_DELETE_USER, "CMD_DELETE_USER", "Delete User: "},
        {8, CMD_SET_USER_STATUS, "CMD_SET_USER_STATUS", "Set User Status: "},
        {9, CMD_MODIFY_RIGHTS, "CMD_MODIFY_RIGHTS", "Modify Rights: "},
        {10, CMD_CHANGE_USER_PASSWORD, "CMD_CHANGE_USER_PASSWORD", "Change User Password: "},
        {11, CMD_ADD_DEPARTMENT, "CMD_ADD_DEPARTMENT", "Add Department: "},
        {12, CMD_DELETE_DEPARTMENT, "CMD_DELETE_DEPARTMENT", "Delete Department: "},
        {13, CMD_RENAME_DEPARTMENT, "CMD_RENAME_DEPARTMENT", "Rename Department: "},
        {14, CMD_CHANGE_USER_NAME, "CMD_CHANGE_USER_NAME", "Change User Name: "},
        {15, CMD_GET_CLIENT_INSTALL_PATH, "CMD_GET_CLIENT_INSTALL_PATH",
         "Get Client Install Path: "},
        {16, CMD_GET_STATUS_HISTORY, "CMD_GET_STATUS_HISTORY", "Get Status History "},
    };
    Start(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nCode);
        EXPECT_EQ(c.nConstant, c.nCode);
        EXPECT_STREQ(CommandCodeName(c.nCode), c.pszName);
        const Bytes reply = Exchange(PacketBytes(IntBody({c.nCode, 0})));
        ASSERT_GE(reply.size(), 16u);
        EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), IntBody({c.nCode}));
        const std::vector<std::string> lines = TakeLogLines();
        if (c.pszLogStart == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.pszLogStart, 0), 0u) << lines[0];
        }
    }
    for (const int32_t nCode : {0, -1, 17, INT32_MIN, INT32_MAX, 0x100}) {
        EXPECT_EQ(Exchange(PacketBytes(IntBody({nCode, 0}))), Bytes{}) << nCode;
        EXPECT_TRUE(TakeLogLines().empty()) << nCode;
    }
}

TEST(CommandTableTest, CodesOutsideTheTableAreUnknown) {
    for (const int nCode : {0, -1, 17, INT32_MIN, INT32_MAX, 0x100}) {
        EXPECT_EQ(FindCommand(nCode), nullptr) << nCode;
        CPacket request;
        CPacket reply;
        request.WriteInt(nCode);
        reply.WriteInt(nCode);
        EXPECT_FALSE(DispatchCommand(nCode, request, reply)) << nCode;
        EXPECT_EQ(reply.GetLength(), 4u);
        EXPECT_EQ(reply.GetPosition(), 4u);
    }
}

}  // namespace
