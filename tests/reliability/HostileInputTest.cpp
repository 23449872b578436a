// Hostile input on the command port of the real server and on the status port: every header
// field wrong, bodies at and above the limit, headers and bodies cut short, unknown codes, every
// request cut short field by field, absurd string lengths, the settings notice from another
// address of this machine, and 200 connections at once. Each case checks the exact lines of the
// communication log and that a good request is answered right after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "core/CServerSettings.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "reliability/ReliabilityUtil.h"
#include "server/CommandCodes.h"
#include "server/StatusThread.h"

namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

std::vector<uint8_t> LE32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> Head(const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One server for the whole suite; each test empties its communication log first.
class HostileInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_install = std::make_unique<CTestInstall>();
        ASSERT_TRUE(BuildBoard(*s_install));
        s_server = std::make_unique<CServerChild>(*s_install);
        ASSERT_TRUE(s_server->WaitUntilServing());
    }
    static void TearDownTestSuite() {
        if (s_server) {
            EXPECT_EQ(s_server->Stop(), std::optional<int>(1));
        }
        s_server.reset();
        s_install.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(s_server);
        ClearLog();
    }
    static void ClearLog() { std::ofstream(s_install->CommLogPath(), std::ios::trunc); }
    static Messages Log(size_t nAtLeast = 0) {
        return WaitForCommLog(s_install->CommLogPath(), nAtLeast);
    }
    // A connection test for the administrator: answered with result 0, reply of 8 bytes.
    static void ExpectServed() {
        const std::optional<CReply> reply =
            Exchange(CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes());
        ASSERT_TRUE(reply.has_value()) << "the server no longer answers";
        EXPECT_EQ(reply->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    }

    static inline std::unique_ptr<CTestInstall> s_install;
    static inline std::unique_ptr<CServerChild> s_server;
};

struct RawCase {
    const char* pszName;
    std::vector<uint8_t> bytes;  // sent, then the client's side of the connection is shut
    Messages log;
};

std::vector<RawCase> RawCases() {
    const std::vector<uint8_t> test = CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes();
    const uint32_t code = PACKET_SECURITY_CODE;
    return {
        {"SecurityCodeWrong",
         Frame(test, 1, 0xDEADBEEF),
         {"Security Code Error -559038737 (ReceivePacket)"}},
        {"SecurityCodeByteSwapped",
         Frame(test, 1, 0x53455250),
         {"Security Code Error 1397051984 (ReceivePacket)"}},
        // The code is looked at first: both wrong give its line only.
        {"SecurityCodeAndVersionWrong",
         Frame(test, 2, 0),
         {"Security Code Error 0 (ReceivePacket)"}},
        {"VersionZero", Frame(test, 0, code), {"Packet Version Error 0 (ReceivePacket)"}},
        {"VersionTwo", Frame(test, 2, code), {"Packet Version Error 2 (ReceivePacket)"}},
        {"VersionAllBits",
         Frame(test, 0xFFFFFFFF, code),
         {"Packet Version Error -1 (ReceivePacket)"}},
        // Above the limit nothing of the body is read, however much follows.
        {"LengthOneAboveTheLimit",
         Frame(test, 1, code, MAX_PACKET_BODY + 1),
         {"Receive Data Error 0 8388609 (ReceivePacket) Packet Dump:", ""}},
        {"LengthAllBits",
         Frame(test, 1, code, 0xFFFFFFFF),
         {"Receive Data Error 0 4294967295 (ReceivePacket) Packet Dump:", ""}},
        {"BodyCutShort",
         Frame(std::vector<uint8_t>(8, 0), 1, code, 20),
         {"0 Bytes Received (ReceiveData)",
          "Receive Data Error 0 20 (ReceivePacket) Packet Dump:", ""}},
        {"BodyAnnouncedAtTheLimitCutShort",
         Frame(test, 1, code, MAX_PACKET_BODY),
         {"0 Bytes Received (ReceiveData)",
          "Receive Data Error 0 8388608 (ReceivePacket) Packet Dump:", ""}},
        {"NothingAtAll",
         {},
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"HeaderOfFiveBytes",
         std::vector<uint8_t>(5, 1),
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"HeaderOfElevenBytes",
         Head(Frame(test), 11),
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        // An empty body is no request: closed without a reply and without a line.
        {"EmptyBody", Frame({}), {}},
    };
}

TEST_F(HostileInputTest, EveryRefusedPacketLogsExactlyAndTheNextRequestIsServed) {
    for (const RawCase& c : RawCases()) {
        SCOPED_TRACE(c.pszName);
        ClearLog();
        const int fd = ConnectLoopback(COMMAND_PORT);
        ASSERT_GE(fd, 0);
        SendAllBytes(fd, c.bytes);
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(ReadUntilClosed(fd).empty()) << "a refused packet got a reply";
        close(fd);
        EXPECT_EQ(Log(c.log.size()), c.log);
        ExpectServed();
        EXPECT_EQ(Log(), c.log) << "the good request logged a line";
    }
}

TEST_F(HostileInputTest, UnknownCodesGetNoReplyAndDumpOnlyTheirOwnCode) {
    for (const int32_t nCode : {0, 17, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(nCode);
        ExpectServed();  // leaves an 8-byte reply: 02 00 00 00, result 0
        ClearLog();
        EXPECT_FALSE(Exchange(CRequest(nCode).Str(kAdmin).Bytes()).has_value());
        // Every reply starts empty: nothing of the one before is dumped.
        const std::vector<uint8_t> dumped = LE32(static_cast<uint32_t>(nCode));
        EXPECT_EQ(Log(3),
                  (Messages{"Invalid Connected Socket (SendData)",
                            "Send Data Error (SendPacket) Send Packet Dump:", DumpText(dumped)}));
    }
    ExpectServed();
}

TEST_F(HostileInputTest, BodyOfExactlyTheLimitIsServed) {
    std::vector<uint8_t> body = CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes();
    body.resize(MAX_PACKET_BODY, 0x5A);  // the handler reads its fields and leaves the rest
    const std::optional<CReply> reply = Exchange(body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Log().empty());
}

// Full requests of every code, with a requester that is no user: any of them, cut anywhere,
// must be answered with its echoed code, change nothing a refused requester could not, and log
// nothing to the communication log.
std::vector<std::vector<uint8_t>> FullRequests() {
    const std::string who = "nobody@rel.test";
    return {
        CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes(),
        CRequest(CMD_USER_LOGIN).Str(kAdmin).Str("wrong").Str("salt").Bytes(),
        CRequest(CMD_GET_CHANGES).Int(0).Int(0).Bytes(),
        CRequest(CMD_ADD_USER)
            .Str("x@rel.test")
            .Str("F")
            .Str("L")
            .Str("p")
            .Int(0)
            .Int(1)
            .Int(0)
            .Str(who)
            .Bytes(),
        CRequest(CMD_UPDATE_USER_INFO).Str(kAdmin).Int(3).Str("memo").Str(who).Bytes(),
        CRequest(CMD_DELETE_USER).Str(kAdmin).Str(who).Bytes(),
        CRequest(CMD_SET_USER_STATUS).Str("nobody@rel.test").Int(1).Str("m").Str("s").Bytes(),
        CRequest(CMD_MODIFY_RIGHTS).Str(kAdmin).Int(0).Int(0).Str(who).Bytes(),
        CRequest(CMD_CHANGE_USER_PASSWORD).Str(kAdmin).Str("n").Str("o").Str(who).Bytes(),
        CRequest(CMD_ADD_DEPARTMENT).Str("Dept").Str(who).Bytes(),
        CRequest(CMD_DELETE_DEPARTMENT).Int(34000).Str(who).Bytes(),
        CRequest(CMD_RENAME_DEPARTMENT).Int(34000).Str("New").Str(who).Bytes(),
        CRequest(CMD_CHANGE_USER_NAME).Str(kAdmin).Str("F").Str("L").Str(who).Bytes(),
        CRequest(CMD_GET_CLIENT_INSTALL_PATH).Str("x").Bytes(),
        CRequest(CMD_GET_STATUS_HISTORY).Str(kAdmin).Int(0).Int(INT_MAX).Str(who).Bytes(),
    };
}

TEST_F(HostileInputTest, EveryRequestCutAnywhereIsAnsweredWithItsCode) {
    for (const std::vector<uint8_t>& full : FullRequests()) {
        const int32_t nCode = full[0];
        for (size_t n = 4; n <= full.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << "code " << nCode << ", " << n << " bytes");
            const std::optional<CReply> reply =
                Exchange(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
            ASSERT_TRUE(reply.has_value());
            CReply r = *reply;
            EXPECT_EQ(r.Int(), nCode);
        }
    }
    EXPECT_TRUE(Log().empty());
    ExpectServed();
}

TEST_F(HostileInputTest, AbsurdStringLengthsReadAsEmptyStrings) {
    // Each request's first string count (right after code and reserved word, or after the one
    // integer of codes 12 and 13) replaced by a count that no body can hold.
    for (const std::vector<uint8_t>& full : FullRequests()) {
        const int32_t nCode = full[0];
        if (nCode == CMD_GET_CHANGES) {
            continue;  // no string field
        }
        const size_t nAt =
            (nCode == CMD_DELETE_DEPARTMENT || nCode == CMD_RENAME_DEPARTMENT) ? 12 : 8;
        for (const uint32_t nCount : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, MAX_PACKET_BODY,
                                      static_cast<uint32_t>(full.size() - nAt - 3)}) {
            SCOPED_TRACE(::testing::Message() << "code " << nCode << ", count " << nCount);
            std::vector<uint8_t> body = full;
            const std::vector<uint8_t> count = LE32(nCount);
            std::copy(count.begin(), count.end(), body.begin() + static_cast<long>(nAt));
            const std::optional<CReply> reply = Exchange(body);
            ASSERT_TRUE(reply.has_value());
            CReply r = *reply;
            EXPECT_EQ(r.Int(), nCode);
        }
    }
    EXPECT_TRUE(Log().empty());
    ExpectServed();
}

TEST_F(HostileInputTest, SettingsNoticeFromAnotherAddressOfThisMachineIsAnUnknownCode) {
    const std::optional<std::string> address = FindNonLoopbackAddress();
    if (!address) {
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    }
    ExpectServed();
    ClearLog();
    const int fd = ConnectTo(*address, COMMAND_PORT);
    ASSERT_GE(fd, 0) << *address;
    EXPECT_FALSE(ExchangeOn(fd, CRequest(CMD_SETTINGS_CHANGED, false).Bytes()).has_value());
    close(fd);
    EXPECT_EQ(Log(3), (Messages{"Invalid Connected Socket (SendData)",
                                "Send Data Error (SendPacket) Send Packet Dump:",
                                DumpText({1, 0, 0, 0})}));
    const std::vector<std::string> lines = s_server->Lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "Server Notification: Server settings changed - Presendo Server Monitor"),
              lines.end());

    // Every other code from that address is served; the notice from loopback is answered.
    const int other = ConnectTo(*address, COMMAND_PORT);
    ASSERT_GE(other, 0);
    const std::optional<CReply> test =
        ExchangeOn(other, CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes());
    close(other);
    ASSERT_TRUE(test.has_value());
    EXPECT_EQ(test->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    const std::optional<CReply> notice = Exchange(CRequest(CMD_SETTINGS_CHANGED, false).Bytes());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->Bytes(), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(s_server->WaitForLine(
        "Server Notification: Server settings changed - Presendo Server Monitor"));
}

// 200 clients at once, one after the other in the backlog: those that send a request get their
// reply, those that close at once cost two lines each, and the server answers afterwards.
TEST_F(HostileInputTest, TwoHundredConnectionsAtOnceAreServedOrDropped) {
    constexpr int kClients = 200;
    constexpr int kClosers = 50;  // every fourth client closes without sending
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(COMMAND_PORT);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    const std::vector<uint8_t> request = Frame(CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes());
    for (int i = 0; i < kClients; ++i) {
        if (i % 4 == 3) {
            close(fds[i]);
            fds[i] = -1;
        } else {
            ASSERT_TRUE(SendAllBytes(fds[i], request));
        }
    }
    const std::vector<uint8_t> expected = Frame({2, 0, 0, 0, 0, 0, 0, 0});
    int nAnswered = 0;
    for (int& fd : fds) {
        if (fd < 0) {
            continue;
        }
        if (ReadUntilClosed(fd, 20000) == expected) {
            ++nAnswered;
        }
        close(fd);
    }
    EXPECT_EQ(nAnswered, kClients - kClosers);
    Messages dropped;
    for (int i = 0; i < kClosers; ++i) {
        dropped.push_back("0 Bytes Received (ReceiveData)");
        dropped.push_back("Packet Header Error (ReceivePacket)");
    }
    EXPECT_EQ(Log(dropped.size()), dropped);
    ExpectServed();
}

// ---- the status port, in this process --------------------------------------------------------

class StatusPortHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        unlink(PRSocket::GetCommLogPath().c_str());
        m_thread = std::thread([this] {
            RunStatusLoop(0, m_stop, m_done, [this](int nPort) { m_nPort.store(nPort); });
        });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (m_nPort.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_NE(m_nPort.load(), 0);
    }
    void TearDown() override {
        m_stop.Set();
        m_done.Wait(15000);
        m_thread.join();
    }
    // A monitor's first request on a new connection: answered with the greeting.
    void ExpectGreeting() {
        const int fd = ConnectLoopback(m_nPort.load());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAllBytes(fd, Cat(LE32(STATUS_CHECK_WORD_1), LE32(STATUS_CHECK_WORD_2))));
        std::vector<uint8_t> reply;
        while (reply.size() < STATUS_REPLY_SIZE) {
            pollfd pfd{fd, POLLIN, 0};
            uint8_t buf[STATUS_REPLY_SIZE];
            if (poll(&pfd, 1, 10000) <= 0) {
                break;
            }
            const ssize_t n = recv(fd, buf, STATUS_REPLY_SIZE - reply.size(), 0);
            if (n <= 0) {
                break;
            }
            reply.insert(reply.end(), buf, buf + n);
        }
        // The server notices the close at its next receive and logs it: wait for that line, so
        // that it does not fall into the next case's log.
        const size_t nBefore = CommLogMessages(PRSocket::GetCommLogPath()).size();
        close(fd);
        EXPECT_EQ(WaitForCommLog(PRSocket::GetCommLogPath(), nBefore + 1).back(),
                  "0 Bytes Received (ReceiveData)");
        ASSERT_EQ(reply.size(), STATUS_REPLY_SIZE);
        const std::string line(reinterpret_cast<const char*>(reply.data()));
        EXPECT_EQ(line, FormatStatusGreeting(static_cast<int>(g_Settings.m_nVersion)));
    }

    CEvent m_stop;
    CEvent m_done;
    std::atomic<int> m_nPort{0};
    std::thread m_thread;
};

struct StatusCase {
    const char* pszName;
    std::vector<uint8_t> bytes;
    size_t nReplies;  // whole 512-byte replies before the server closes
    Messages log;
};

TEST_F(StatusPortHostileTest, EveryHostileRequestIsDroppedAndTheNextMonitorServed) {
    const std::vector<uint8_t> good = Cat(LE32(STATUS_CHECK_WORD_1), LE32(STATUS_CHECK_WORD_2));
    const std::vector<StatusCase> cases = {
        {"NothingAtAll", {}, 0, {"0 Bytes Received (ReceiveData)"}},
        {"HalfARequest", LE32(STATUS_CHECK_WORD_1), 0, {"0 Bytes Received (ReceiveData)"}},
        {"SevenBytes", Head(good, 7), 0, {"0 Bytes Received (ReceiveData)"}},
        {"FirstWordWrong",
         Cat(LE32(0), LE32(STATUS_CHECK_WORD_2)),
         0,
         {"Invalid Connected Socket (ReceiveData)"}},
        {"SecondWordWrong",
         Cat(LE32(STATUS_CHECK_WORD_1), LE32(~STATUS_CHECK_WORD_2)),
         0,
         {"Invalid Connected Socket (ReceiveData)"}},
        {"AMegabyteOfGarbage",
         std::vector<uint8_t>(1 << 20, 0xA5),
         0,
         {"Invalid Connected Socket (ReceiveData)"}},
        {"GoodRequestsThenAStrayByte",
         Cat(Cat(good, good), {0x31}),
         2,
         {"0 Bytes Received (ReceiveData)"}},
        {"ACommandPortPacket",
         Frame(CRequest(CMD_CONNECTION_TEST).Bytes()),
         0,
         {"Invalid Connected Socket (ReceiveData)"}},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        unlink(PRSocket::GetCommLogPath().c_str());
        const int fd = ConnectLoopback(m_nPort.load());
        ASSERT_GE(fd, 0);
        std::thread sender([fd, &c] {
            SendAllBytes(fd, c.bytes);
            shutdown(fd, SHUT_WR);
        });
        const std::vector<uint8_t> got = ReadUntilClosed(fd, 8000);
        sender.join();
        close(fd);
        EXPECT_EQ(got.size(), c.nReplies * STATUS_REPLY_SIZE);
        EXPECT_EQ(WaitForCommLog(PRSocket::GetCommLogPath(), c.log.size()), c.log);
        ExpectGreeting();
    }
}

TEST_F(StatusPortHostileTest, ListensOnLoopbackOnly) {
    const std::optional<std::string> address = FindNonLoopbackAddress();
    if (!address) {
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    }
    const int fd = ConnectTo(*address, m_nPort.load());
    EXPECT_LT(fd, 0) << "the status port answered on " << *address;
    if (fd >= 0) {
        close(fd);
    }
    ExpectGreeting();
}

}  // namespace
