// The status port on a real loopback socket: greeting, queued lines one per request, empty
// replies, refused check words, dropped lines while no monitor is connected, the bounds of one
// connection, a port held by another process, and the stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/CServerSettings.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "server/handlers/RequestLog.h"
#include "server/process/StatusThread.h"
#include "support/JoinOnceDone.h"
#include "support/Sockets.h"

namespace {

using namespace std::chrono_literals;

void QueueLine(const std::string& line) {
    QueueLogLine(line);
}

size_t QueuedCount() {
    CSingleLock lock(g_csLogLines);
    return g_LogLines.size();
}

// The line of a reply; "<closed>" for none.
std::string ReplyText(const std::vector<char>& reply) {
    return reply.size() == STATUS_REPLY_SIZE ? std::string(reply.data()) : "<closed>";
}

// A monitor's end of the status port.
class CMonitorClient {
public:
    explicit CMonitorClient(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~CMonitorClient() { close(m_fd); }
    bool Connected() const { return m_bConnected; }

    void SendRequest(uint32_t w1 = STATUS_CHECK_WORD_1, uint32_t w2 = STATUS_CHECK_WORD_2) {
        uint8_t req[8];
        EncodeLE32(req, w1);
        EncodeLE32(req + 4, w2);
        ASSERT_EQ(send(m_fd, req, sizeof(req), MSG_NOSIGNAL), 8);
    }
    // The 512-byte reply; empty vector when the server closed instead.
    std::vector<char> Receive() {
        std::vector<char> reply(STATUS_REPLY_SIZE);
        if (!ReadExactly(m_fd, reinterpret_cast<uint8_t*>(reply.data()), reply.size(), 8000)) {
            return {};
        }
        return reply;
    }
    std::string Poll() {
        SendRequest();
        const std::vector<char> reply = Receive();
        EXPECT_EQ(reply.size(), STATUS_REPLY_SIZE);
        if (reply.empty()) {
            return "<closed>";
        }
        EXPECT_EQ(reply.back(), '\0');
        return std::string(reply.data());
    }

private:
    int m_fd = -1;
    bool m_bConnected = false;
};

class StatusThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        unlink(PRSocket::GetCommLogPath().c_str());
        DropLogLines();
        std::atomic<int> port{0};
        m_thread = std::thread([this, &port] {
            RunStatusLoop(
                0, m_stop, m_done, [&port](int p) { port = p; }, m_policy);
        });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (port == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        m_port = port;
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override {
        if (!m_done.IsSet()) {
            m_stop.Set();
        }
        JoinOnceDone(m_done, m_thread, 10000);
        EXPECT_FALSE(m_stop.IsSet());  // reset by the thread as it ends
    }
    // Connects and waits until the greeting is queued (the server has accepted).
    std::unique_ptr<CMonitorClient> Connect() {
        auto client = std::make_unique<CMonitorClient>(m_port);
        EXPECT_TRUE(client->Connected());
        return client;
    }

    StatusPortPolicy m_policy;
    CEvent m_stop;
    CEvent m_done;
    std::thread m_thread;
    int m_port = 0;
};

TEST(StatusGreetingTest, ShowsTheVersionWithTwoDecimals) {
    EXPECT_EQ(FormatStatusGreeting(320), "Presendo Server v3.20");
    EXPECT_EQ(FormatStatusGreeting(415), "Presendo Server v4.15");
}

TEST_F(StatusThreadTest, GreetingThenQueuedLinesOnePerRequestThenEmptyReplies) {
    auto monitor = Connect();
    EXPECT_EQ(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    QueueLine("Connection Test: Test Passed - u1");
    QueueLine("Set User Status: Out - u2");
    EXPECT_EQ(monitor->Poll(), "Connection Test: Test Passed - u1");
    EXPECT_EQ(monitor->Poll(), "Set User Status: Out - u2");
    monitor->SendRequest();
    const std::vector<char> empty = monitor->Receive();
    ASSERT_EQ(empty.size(), STATUS_REPLY_SIZE);
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '\0'), 512);
}

TEST_F(StatusThreadTest, GreetingComesFirstAlsoAfterALineQueuedJustBeforeTheConnection) {
    // The thread is in its wait for a connection; a line queued now is still queued when the
    // connection is accepted.
    std::this_thread::sleep_for(50ms);
    QueueLine("Set User Status: In - just before");
    auto monitor = Connect();
    EXPECT_EQ(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    EXPECT_NE(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
}

TEST_F(StatusThreadTest, LongLineIsCutTo511Characters) {
    auto monitor = Connect();
    EXPECT_EQ(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    QueueLine(std::string(600, 'a'));
    monitor->SendRequest();
    const std::vector<char> reply = monitor->Receive();
    ASSERT_EQ(reply.size(), STATUS_REPLY_SIZE);
    EXPECT_EQ(std::string(reply.data()), std::string(511, 'a'));
    EXPECT_EQ(reply[511], '\0');
}

TEST_F(StatusThreadTest, WrongCheckWordClosesWithoutReplyAndIsLogged) {
    auto monitor = Connect();
    EXPECT_EQ(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    monitor->SendRequest(STATUS_CHECK_WORD_1, 0x12345678);
    EXPECT_TRUE(monitor->Receive().empty());
    // The thread goes back to its connection wait; the next monitor is served.
    auto next = Connect();
    EXPECT_EQ(next->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    std::ifstream in(PRSocket::GetCommLogPath());
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find(" - Invalid Connected Socket (ReceiveData)\n"), std::string::npos);
}

TEST_F(StatusThreadTest, LinesAreDroppedWhileNoMonitorIsConnected) {
    // Give the thread time to enter its wait, then queue lines nobody reads.
    std::this_thread::sleep_for(50ms);
    QueueLine("early line");
    // The wait for a connection ends after 5 s without one and empties the queue.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (QueuedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(QueuedCount(), 0u);
    auto monitor = Connect();
    EXPECT_EQ(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
}

TEST_F(StatusThreadTest, StopEndsTheThreadBeforeTheNextRequestOfAPollingMonitor) {
    auto monitor = Connect();
    EXPECT_EQ(monitor->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    m_stop.Set();
    monitor->SendRequest();
    EXPECT_EQ(m_done.Wait(7000), WAIT_OBJECT_0);
}

// A connection keeps the port for one session at most: a monitor that polls on is closed at
// the session's end, and the next monitor, waiting meanwhile, is served.
class StatusSessionTest : public StatusThreadTest {
protected:
    StatusSessionTest() { m_policy.session = 1s; }
};

TEST_F(StatusSessionTest, AConnectionServedForTheWholeSessionIsClosedForTheNext) {
    auto holder = Connect();
    EXPECT_EQ(holder->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    // The next monitor waits in the listening socket's queue, its first request sent.
    auto next = Connect();
    next->SendRequest();
    bool bClosed = false;
    for (int i = 0; i < 3000 && !bClosed; ++i) {  // 60 s at the monitor's pace
        holder->SendRequest();
        bClosed = holder->Receive().empty();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(bClosed) << "the session never ended";
    EXPECT_EQ(ReplyText(next->Receive()), FormatStatusGreeting(g_Settings.m_nVersion));
}

// The monitor asks again about 20 ms after each reply; a connection that leaves much more than
// that between two requests (but less than the receive time-out) is closed.
class StatusRequestGapTest : public StatusThreadTest {
protected:
    StatusRequestGapTest() { m_policy.requestGap = 300ms; }
};

TEST_F(StatusRequestGapTest, AConnectionThatAsksTooSeldomIsClosedForTheNext) {
    auto holder = Connect();
    EXPECT_EQ(holder->Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    auto next = Connect();
    next->SendRequest();
    bool bClosed = false;
    for (int i = 0; i < 20 && !bClosed; ++i) {
        std::this_thread::sleep_for(1s);  // within the 5-second receive time-out
        holder->SendRequest();
        bClosed = holder->Receive().empty();
    }
    EXPECT_TRUE(bClosed) << "a request every second kept the connection";
    EXPECT_EQ(ReplyText(next->Receive()), FormatStatusGreeting(g_Settings.m_nVersion));
}

// A port that another process holds is reported once and tried again until it is free; then
// the loop serves on it.
TEST(StatusThreadPortTest, APortInUseIsReportedOnceAndTakenOnceItIsFree) {
    auto holder = std::make_unique<PRSocket>(5);
    ASSERT_EQ(holder->Listen(0, INADDR_LOOPBACK), 1);
    const int nPort = holder->GetListenPort();
    std::atomic<int> nReports{0};
    std::atomic<int> nListening{0};
    StatusPortPolicy policy;
    policy.listenRetry = 20ms;
    policy.onCannotListen = [&nReports] { ++nReports; };
    CEvent stop;
    CEvent done;
    std::thread loop([&] {
        RunStatusLoop(
            nPort, stop, done, [&nListening](int p) { nListening = p; }, policy);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (nReports == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(nReports.load(), 1);
    EXPECT_FALSE(done.IsSet()) << "the loop gave the port up";
    EXPECT_EQ(nListening.load(), 0);

    holder.reset();
    while (nListening == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(nListening.load(), nPort);
    {
        CMonitorClient monitor(nPort);
        ASSERT_TRUE(monitor.Connected());
        EXPECT_EQ(monitor.Poll(), FormatStatusGreeting(g_Settings.m_nVersion));
    }
    EXPECT_EQ(nReports.load(), 1);
    stop.Set();
    JoinOnceDone(done, loop, 10000);
}

// A stop while the port is still held ends the tries.
TEST(StatusThreadPortTest, AStopEndsTheTriesOfAPortInUse) {
    PRSocket holder(5);
    ASSERT_EQ(holder.Listen(0, INADDR_LOOPBACK), 1);
    StatusPortPolicy policy;
    policy.listenRetry = 20ms;
    CEvent stop;
    CEvent done;
    stop.Set();
    RunStatusLoop(holder.GetListenPort(), stop, done, {}, policy);
    EXPECT_TRUE(done.IsSet());
    EXPECT_FALSE(stop.IsSet());
}

}  // namespace
