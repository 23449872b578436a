// Hostile input on the command port of the real server and on the status port: every header
// field wrong, bodies at and above the limit, headers and bodies cut short (after every field
// and at every byte), unknown codes, absurd string counts, two requests on one connection, the
// settings notice from another address of this machine, floods of silent and of closing
// connections. Each case checks the reply (or that none came), the exact lines of the
// communication log where they are fixed, that the tables are as before unless what was left of
// a request is itself a valid request, and that a good request is answered right after it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "core/CServerSettings.h"
#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "reliability/ReliabilityUtil.h"
#include "server/process/StatusThread.h"
#include "support/BoardSuiteTest.h"
#include "support/JoinOnceDone.h"

namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

const std::string kAnn = "ann@e2e.test";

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

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// One board for the whole suite (a user and a department besides the administrator); each test
// empties the communication log first.
class HostileInputTest : public CBoardSuiteTest {
protected:
    static void SetUpTestSuite() {
        if (!StartBoard(false)) {
            return;
        }
        s_board->AddUser(kAnn, "Ann", "Lee", "AnnPass1", 0, false, false);
        s_deptId = s_board->AddDepartment("Sales");
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CBoardSuiteTest::SetUp());
        ClearLog();
    }
    static std::string CommLogPath() { return s_board->Install().CommLogPath(); }
    static void ClearLog() { std::ofstream(CommLogPath(), std::ios::trunc); }
    static Messages Log(size_t nAtLeast = 0) { return WaitForCommLog(CommLogPath(), nAtLeast); }
    static std::string CommLog() { return ReadFileText(CommLogPath()); }

    struct CSnapshot {
        std::vector<uint8_t> users, memo, history;
        bool operator==(const CSnapshot&) const = default;
    };
    static CSnapshot Tables() {
        return {FileBytes(Board().Install().UserTablePath()),
                FileBytes(Board().Install().MemoPath()),
                FileBytes(Board().Install().HistoryTablePath())};
    }
    // A connection test for the administrator: answered with result 0, reply of 8 bytes.
    static void ExpectServed() {
        const std::optional<CReply> reply =
            Exchange(CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes());
        ASSERT_TRUE(reply.has_value()) << "the server no longer answers";
        EXPECT_EQ(reply->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    }

    static inline int32_t s_deptId = 0;
};

struct RawCase {
    const char* pszName;
    std::vector<uint8_t> bytes;  // sent, then the client's side of the connection is shut
    Messages log;
};

std::vector<RawCase> RawCases() {
    const std::vector<uint8_t> test = CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes();
    const uint32_t code = PACKET_SECURITY_CODE;
    return {
        {"SecurityCodeWrong",
         Frame(test, 1, 0xDEADBEEF),
         {"Security Code Error -559038737 (ReceivePacket)"}},
        {"SecurityCodeOneAbove",
         Frame(test, 1, PACKET_SECURITY_CODE + 1),
         {"Security Code Error 1347568980 (ReceivePacket)"}},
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
         {"Receive Data Error 0 -1 (ReceivePacket) Packet Dump:", ""}},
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
        {"HeaderOfSixBytes",
         std::vector<uint8_t>{1, 0, 0, 0, 8, 0},
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        {"HeaderOfElevenBytes",
         Head(Frame(test), 11),
         {"0 Bytes Received (ReceiveData)", "Packet Header Error (ReceivePacket)"}},
        // An empty body is no request: closed without a reply and without a line.
        {"EmptyBody", Frame({}), {}},
    };
}

TEST_F(HostileInputTest, EveryRefusedPacketLogsExactlyAndTheNextRequestIsServed) {
    const CSnapshot before = Tables();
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
    EXPECT_TRUE(Tables() == before);
}

TEST_F(HostileInputTest, UnknownCodesGetNoReplyAndDumpOnlyTheirOwnCode) {
    const CSnapshot before = Tables();
    // 258: a known code in its low byte is still unknown.
    for (const int32_t nCode : {0, 17, -1, INT_MIN, INT_MAX, 256 + 2}) {
        SCOPED_TRACE(nCode);
        ExpectServed();  // leaves an 8-byte reply: 02 00 00 00, result 0
        ClearLog();
        EXPECT_FALSE(Exchange(CRequest(nCode).Str(kAdminEmail).Bytes()).has_value());
        // Every reply starts empty: nothing of the one before is dumped.
        const std::vector<uint8_t> dumped = LE32(static_cast<uint32_t>(nCode));
        EXPECT_EQ(Log(3),
                  (Messages{"Invalid Connected Socket (SendData)",
                            "Send Data Error (SendPacket) Send Packet Dump:", DumpText(dumped)}));
    }
    ExpectServed();
    EXPECT_TRUE(Tables() == before);
}

TEST_F(HostileInputTest, BodyOfExactlyTheLimitIsServed) {
    std::vector<uint8_t> body = CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes();
    body.resize(MAX_PACKET_BODY, 0x5A);  // the handler reads its fields and leaves the rest
    const std::optional<CReply> reply = Exchange(body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Log().empty());
}

TEST_F(HostileInputTest, TwoRequestsOnOneConnectionGetOneReply) {
    const CSnapshot before = Tables();
    // The second request would delete a user: it is never read.
    const std::vector<uint8_t> body = CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes();
    const std::vector<uint8_t> second =
        CRequest(CMD_DELETE_USER).Str(kAnn).Str(kAdminEmail).Bytes();
    const std::vector<uint8_t> twice = Cat(Frame(body), Frame(second));
    EXPECT_EQ(ExchangeRaw(twice), Frame({2, 0, 0, 0, 0, 0, 0, 0}));
    ExpectServed();
    EXPECT_TRUE(Tables() == before);
}

// One well-formed request of each code, and what a cut body must be answered with.
struct CFullRequest {
    CRequest request;
    // The reply to the body cut at `cut` bytes (cut >= 1), as far as it is fixed: its length
    // and the value at offset 4 (result or count); nullopt where that value depends on the
    // board.
    std::function<std::pair<size_t, std::optional<int32_t>>(size_t cut)> reply;
    // The cut body still changes the tables.
    std::function<bool(size_t cut)> changes;
};

TEST_F(HostileInputTest, BodiesCutShortAfterAnyFieldAreAnsweredAndChangeNothingElse) {
    const std::string pw = "AnnPass1";
    auto never = [](size_t) { return false; };
    auto fixed = [](size_t length, int32_t value) {
        return [=](size_t) { return std::make_pair(length, std::optional<int32_t>(value)); };
    };
    // A refused requester (empty or cut short): result 1, nothing changes.
    auto refused = fixed(8, 1);
    const CRequest login = CRequest(3).Str(kAnn).Str(pw).Str("salt");
    const size_t loginEmailEnd = login.FieldEnds()[2];
    const size_t loginPasswordEnd = login.FieldEnds()[3];
    const CRequest status = CRequest(8).Str(kAnn).Int(1).Str("Msg").Str(kAnn);
    const size_t statusEmailEnd = status.FieldEnds()[2];

    std::vector<std::pair<int, CFullRequest>> requests = {
        {1, {CRequest(1, false), fixed(4, INT32_MIN), never}},
        {2, {CRequest(2).Str(kAdminEmail), fixed(8, 3), never}},
        {3,
         {login,
          [=](size_t cut) {
              return std::make_pair(size_t{32}, std::optional<int32_t>(cut >= loginPasswordEnd ? 0
                                                                       : cut >= loginEmailEnd  ? 4
                                                                                              : 3));
          },
          never}},
        {4,
         {CRequest(4).Int(0).Int(0),
          [](size_t) { return std::make_pair(size_t{0}, std::optional<int32_t>()); }, never}},
        {5,
         {CRequest(5)
              .Str("new@e2e.test")
              .Str("N")
              .Str("U")
              .Str("pw")
              .Int(0)
              .Int(1)
              .Int(0)
              .Str(kAdminEmail),
          refused, never}},
        {6, {CRequest(6).Str(kAnn).Int(s_deptId).Str("Info").Str(kAdminEmail), refused, never}},
        {7, {CRequest(7).Str(kAnn).Str(kAdminEmail), refused, never}},
        {8,
         {status,
          [=](size_t cut) {
              return std::make_pair(size_t{12},
                                    std::optional<int32_t>(cut >= statusEmailEnd ? 0 : 3));
          },
          // With the e-mail whole, what is left is a valid status change.
          [=](size_t cut) { return cut >= statusEmailEnd; }}},
        {9, {CRequest(9).Str(kAnn).Int(1).Int(1).Str(kAdminEmail), refused, never}},
        {10, {CRequest(10).Str(kAnn).Str("New1").Str(pw).Str(kAdminEmail), refused, never}},
        {11, {CRequest(11).Str("Support").Str(kAdminEmail), fixed(12, 1), never}},
        {12, {CRequest(12).Int(s_deptId).Str(kAdminEmail), refused, never}},
        {13, {CRequest(13).Int(s_deptId).Str("Renamed").Str(kAdminEmail), refused, never}},
        {14, {CRequest(14).Str(kAnn).Str("F").Str("L").Str(kAdminEmail), refused, never}},
        {15, {CRequest(15).Str("C:\\client"), fixed(12, 3), never}},
        {16, {CRequest(16).Str("").Int(0).Int(INT32_MAX).Str(kAdminEmail), fixed(20, 0), never}},
    };

    size_t cases = 0;
    for (auto& [code, full] : requests) {
        const std::vector<uint8_t>& bytes = full.request.Bytes();
        // Every field boundary, and inside every field: within its first 4 bytes and, for a
        // string, within its characters.
        std::set<size_t> cuts = {0};
        size_t start = 0;
        for (size_t end : full.request.FieldEnds()) {
            cuts.insert(end);
            cuts.insert(std::min(end, start + 2));
            cuts.insert(std::min(end, start + 5));
            start = end;
        }
        cuts.erase(bytes.size());  // the whole request is not cut
        for (size_t cut : cuts) {
            SCOPED_TRACE("code " + std::to_string(code) + " cut at " + std::to_string(cut));
            ++cases;
            const CSnapshot before = Tables();
            const std::vector<uint8_t> body(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::optional<CReply> reply = Exchange(body);
            if (cut == 0) {
                EXPECT_FALSE(reply) << "an empty body is answered";
            } else {
                ASSERT_TRUE(reply);
                CReply r = *reply;
                EXPECT_EQ(r.Int(), code);
                const auto [length, value] = full.reply(cut);
                if (length != 0) {
                    EXPECT_EQ(reply->Size(), length);
                }
                if (value && *value != INT32_MIN) {
                    EXPECT_EQ(r.Int(), *value);
                }
                if (code == 4) {
                    EXPECT_TRUE(ParseChanges(*reply).bExact);
                }
            }
            ExpectServed();
            if (full.changes(cut)) {
                EXPECT_NE(Tables(), before) << "a valid rest of a request changed nothing";
            } else {
                EXPECT_TRUE(Tables() == before) << "a cut request changed a table";
            }
        }
    }
    EXPECT_GT(cases, 150u);
    // Nothing was done to the user on whose behalf the cut requests came.
    const CTableRecord ann = FindRecord(Board().Users(), kAnn);
    EXPECT_EQ(ann.Get("SETTINGS"), "0");
    EXPECT_EQ(ann.Get("FNAME"), "Ann");
    EXPECT_EQ(ann.Get("PASSWORD"),
              std::to_string(BoardDigest(Board().Install().DigestKey(), UpperAscii(pw))));
}

TEST_F(HostileInputTest, AbsurdStringCountsTakeOnlyTheBytesThatAreThere) {
    auto count = [](uint32_t n) {
        return std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    };
    auto chars = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct Case {
        std::string name;
        CRequest request;
        std::vector<uint8_t> reply;  // the whole reply; empty: only its length is fixed
        size_t length;
    };
    const Case cases[] = {
        {"count 0x7FFFFFFF: the rest of the body",
         CRequest(2).Raw(count(0x7FFFFFFF)).Raw(chars(kAdminEmail)),
         CExpected().Int(2).Int(0).Bytes(), 8},
        {"count 0xFFFFFFFF is negative: empty, the characters are left unread",
         CRequest(2).Raw(count(0xFFFFFFFF)).Raw(chars(kAdminEmail)),
         CExpected().Int(2).Int(3).Bytes(), 8},
        {"count INT_MIN", CRequest(2).Raw(count(0x80000000)).Raw(chars(kAdminEmail)),
         CExpected().Int(2).Int(3).Bytes(), 8},
        {"count larger than the body, no characters", CRequest(2).Raw(count(1000)),
         CExpected().Int(2).Int(3).Bytes(), 8},
        {"a first name that swallows the requester",
         CRequest(5)
             .Str("swallow@e2e.test")
             .Raw(count(0x7FFFFFFF))
             .Str("L")
             .Str("pw")
             .Int(0)
             .Int(1)
             .Int(0)
             .Str(kAdminEmail),
         CExpected().Int(5).Int(1).Bytes(), 8},
        {"a negative e-mail count before a status change",
         CRequest(8).Raw(count(0xFFFFFFF0)).Raw(chars(kAnn)).Int(1).Str("Msg").Str(kAnn),
         {},
         12},
        {"a negative requester count",
         CRequest(7).Str(kAnn).Raw(count(0xFFFFFFFE)).Raw(chars(kAdminEmail)),
         CExpected().Int(7).Int(1).Bytes(), 8},
        {"a history query whose requester count runs past the end",
         CRequest(16).Str("").Int(0).Int(INT32_MAX).Raw(count(0x7FFFFFFF)).Raw(chars("admin")),
         {},
         20},
        {"a department name of 0x7FFFFFFF characters",
         CRequest(11).Raw(count(0x7FFFFFFF)).Raw(chars("Name")).Str(kAdminEmail),
         CExpected().Int(11).Int(1).Int(0).Bytes(), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CSnapshot before = Tables();
        const std::optional<CReply> reply = Exchange(c.request.Bytes());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Size(), c.length);
        if (!c.reply.empty()) {
            EXPECT_EQ(reply->Bytes(), c.reply);
        }
        ExpectServed();
        EXPECT_TRUE(Tables() == before);
    }
}

// Full requests of every code, with a requester that is no user: any of them, cut anywhere,
// must be answered with its echoed code, change nothing a refused requester could not, and log
// nothing to the communication log.
std::vector<std::vector<uint8_t>> FullRequests() {
    const std::string who = "nobody@e2e.test";
    return {
        CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes(),
        CRequest(CMD_USER_LOGIN).Str(kAdminEmail).Str("wrong").Str("salt").Bytes(),
        CRequest(CMD_GET_CHANGES).Int(0).Int(0).Bytes(),
        CRequest(CMD_ADD_USER)
            .Str("x@e2e.test")
            .Str("F")
            .Str("L")
            .Str("p")
            .Int(0)
            .Int(1)
            .Int(0)
            .Str(who)
            .Bytes(),
        CRequest(CMD_UPDATE_USER_INFO).Str(kAdminEmail).Int(3).Str("memo").Str(who).Bytes(),
        CRequest(CMD_DELETE_USER).Str(kAdminEmail).Str(who).Bytes(),
        CRequest(CMD_SET_USER_STATUS).Str(who).Int(1).Str("m").Str("s").Bytes(),
        CRequest(CMD_MODIFY_RIGHTS).Str(kAdminEmail).Int(0).Int(0).Str(who).Bytes(),
        CRequest(CMD_CHANGE_USER_PASSWORD).Str(kAdminEmail).Str("n").Str("o").Str(who).Bytes(),
        CRequest(CMD_ADD_DEPARTMENT).Str("Dept").Str(who).Bytes(),
        CRequest(CMD_DELETE_DEPARTMENT).Int(34000).Str(who).Bytes(),
        CRequest(CMD_RENAME_DEPARTMENT).Int(34000).Str("New").Str(who).Bytes(),
        CRequest(CMD_CHANGE_USER_NAME).Str(kAdminEmail).Str("F").Str("L").Str(who).Bytes(),
        CRequest(CMD_GET_CLIENT_INSTALL_PATH).Str("x").Bytes(),
        CRequest(CMD_GET_STATUS_HISTORY).Str(kAdminEmail).Int(0).Int(INT_MAX).Str(who).Bytes(),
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
    // Earlier tests of this board may have printed the notice already (a settings code cut
    // short still is one): only new lines count.
    const std::string kNotice =
        "Server Notification: Server settings changed - Presendo Server Monitor";
    const auto notices = [&] {
        const std::vector<std::string> lines = Board().Server().Lines();
        return std::count(lines.begin(), lines.end(), kNotice);
    };
    ExpectServed();
    ClearLog();
    const auto nBefore = notices();
    const int fd = ConnectTo(*address, COMMAND_PORT);
    ASSERT_GE(fd, 0) << *address;
    EXPECT_FALSE(ExchangeOn(fd, CRequest(CMD_SETTINGS_CHANGED, false).Bytes()).has_value());
    close(fd);
    EXPECT_EQ(Log(3),
              (Messages{"Invalid Connected Socket (SendData)",
                        "Send Data Error (SendPacket) Send Packet Dump:", DumpText({1, 0, 0, 0})}));
    EXPECT_EQ(notices(), nBefore);

    // Every other code from that address is served; the notice from loopback is answered.
    const int other = ConnectTo(*address, COMMAND_PORT);
    ASSERT_GE(other, 0);
    const std::optional<CReply> test =
        ExchangeOn(other, CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes());
    close(other);
    ASSERT_TRUE(test.has_value());
    EXPECT_EQ(test->Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    const std::optional<CReply> notice = Exchange(CRequest(CMD_SETTINGS_CHANGED, false).Bytes());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->Bytes(), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(WaitUntilTrue([&] { return notices() > nBefore; }));
}

// 200 clients at once, one after the other in the backlog: those that send a request get their
// reply, those that close at once cost two lines each (their repeats counted from the third),
// and the server answers afterwards.
TEST_F(HostileInputTest, TwoHundredConnectionsAtOnceAreServedOrDropped) {
    constexpr int kClients = 200;
    constexpr int kClosers = 50;  // every fourth client closes without sending
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(COMMAND_PORT);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    const std::vector<uint8_t> request =
        Frame(CRequest(CMD_CONNECTION_TEST).Str(kAdminEmail).Bytes());
    for (size_t i = 0; i < fds.size(); ++i) {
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
    // The first two closers' lines are written, the repeats of the others counted: the count
    // comes with the next other line, here a refused packet's.
    Messages dropped;
    for (int i = 0; i < 2; ++i) {
        dropped.push_back("0 Bytes Received (ReceiveData)");
        dropped.push_back("Packet Header Error (ReceivePacket)");
    }
    EXPECT_EQ(Log(dropped.size()), dropped);
    std::vector<uint8_t> refused = PacketHeaderBytes(4, 0x12345678);
    refused.insert(refused.end(), {2, 0, 0, 0});
    EXPECT_TRUE(ExchangeRaw(refused).empty());
    dropped.push_back("Last 2 lines repeated " + std::to_string(kClosers - 2) + " times");
    dropped.push_back("Security Code Error 305419896 (ReceivePacket)");
    EXPECT_EQ(Log(dropped.size()), dropped);
    ExpectServed();
}

TEST_F(HostileInputTest, AFloodOfSilentConnectionsIsWorkedOff) {
    const CSnapshot before = Tables();
    const size_t notReady = Count(CommLog(), "Socket Not Ready (ReceiveData)");
    // 50 connections at once: 3 stay silent (each costs the server its 5-second wait), the
    // others vanish at once, so that the flood is worked off in well under half a minute.
    std::vector<int> silent;
    for (int i = 0; i < 50; ++i) {
        const int fd = ConnectLoopback(kCommandPort);
        ASSERT_GE(fd, 0) << "connection " << i << " refused";
        if (i % 17 == 0 && silent.size() < 3) {
            silent.push_back(fd);
        } else {
            close(fd);
        }
    }
    ASSERT_EQ(silent.size(), 3u);
    // Queued behind the flood: answered once the silent ones have been dropped.
    const std::optional<CReply> reply =
        Exchange(CRequest(2).Str(kAdminEmail).Bytes(), kCommandPort, 0x50524553, 1, 30);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Bytes(), CExpected().Int(2).Int(0).Bytes());
    for (int fd : silent) {
        uint8_t b;
        EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), 0) << "a silent connection was not dropped";
        close(fd);
    }
    EXPECT_EQ(Count(CommLog(), "Socket Not Ready (ReceiveData)"), notReady + 3);
    ExpectServed();
    EXPECT_TRUE(Tables() == before);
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
        JoinOnceDone(m_done, m_thread, kThreadJoinLimitMs);
    }
    // A monitor's first request on a new connection: answered with the greeting.
    void ExpectGreeting() {
        const int fd = ConnectLoopback(m_nPort.load());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAllBytes(fd, Cat(LE32(STATUS_CHECK_WORD_1), LE32(STATUS_CHECK_WORD_2))));
        std::vector<uint8_t> reply(STATUS_REPLY_SIZE);
        if (!ReadExactly(fd, reply.data(), reply.size(), 10000)) {
            reply.clear();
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
        CBoundedThread sender([fd, &c] {
            SendAllBytes(fd, c.bytes);
            shutdown(fd, SHUT_WR);
        });
        const std::vector<uint8_t> got = ReadUntilClosed(fd, 8000);
        sender.Join();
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
