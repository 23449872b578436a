// Bad input on the command port of the real server: bodies cut short after every field, absurd
// string counts, unknown codes, refused headers, idle and vanishing connections. After each the
// server must still answer a good request, and the tables must be as before unless what was
// left of the request is itself a valid request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <set>

#include "BoardSession.h"

namespace {

const std::string kAnn = "ann@e2e.test";

class HostileInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_board = std::make_unique<CBoardSession>(false);
        if (!s_board->Ok()) {
            return;
        }
        s_board->AddUser(kAnn, "Ann", "Lee", "AnnPass1", 0, false, false);
        s_deptId = s_board->AddDepartment("Sales");
    }
    static void TearDownTestSuite() {
        if (s_board) {
            EXPECT_EQ(s_board->Stop(), 1);
        }
        s_board.reset();
    }
    void SetUp() override { ASSERT_TRUE(s_board && s_board->Ok()); }
    CBoardSession& Board() { return *s_board; }

    struct CSnapshot {
        std::vector<uint8_t> users, memo, history;
        bool operator==(const CSnapshot&) const = default;
    };
    CSnapshot Tables() {
        return {FileBytes(Board().Install().UserTablePath()),
                FileBytes(Board().Install().MemoPath()),
                FileBytes(Board().Install().HistoryTablePath())};
    }
    // The server still answers a good request, with the right bytes.
    void ExpectServing() {
        const std::optional<CReply> reply = Exchange(CRequest(2).Str(kAdminEmail).Bytes());
        ASSERT_TRUE(reply) << "the server no longer answers";
        EXPECT_EQ(reply->Bytes(), CExpected().Int(2).Int(0).Bytes());
    }
    std::string CommLog() { return ReadFileText(Board().Install().CommLogPath()); }

    static std::unique_ptr<CBoardSession> s_board;
    static int32_t s_deptId;
};

std::unique_ptr<CBoardSession> HostileInputTest::s_board;
int32_t HostileInputTest::s_deptId = 0;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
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
            const std::vector<uint8_t> body(bytes.begin(), bytes.begin() + cut);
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
            ExpectServing();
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
        ExpectServing();
        EXPECT_TRUE(Tables() == before);
    }
}

TEST_F(HostileInputTest, UnknownCodesAndRefusedHeadersGetNoReply) {
    const CSnapshot before = Tables();
    for (int32_t code : {0, 17, -1, INT32_MAX, INT32_MIN, 256 + 2}) {
        SCOPED_TRACE(code);
        const size_t sends = Count(CommLog(), "Invalid Connected Socket (SendData)");
        EXPECT_FALSE(Exchange(CRequest(code).Str(kAdminEmail).Bytes()));
        ExpectServing();
        // The reply of an unknown code fails to go out on the closed connection.
        const std::string log = CommLog();
        EXPECT_EQ(Count(log, "Invalid Connected Socket (SendData)"), sends + 1);
        EXPECT_NE(log.find("Send Data Error (SendPacket) Send Packet Dump:"), std::string::npos);
    }
    const std::vector<uint8_t> body = CRequest(2).Str(kAdminEmail).Bytes();
    struct Header {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto with = [&](std::vector<uint8_t> header, bool withBody) {
        if (withBody) {
            header.insert(header.end(), body.begin(), body.end());
        }
        return header;
    };
    const Header headers[] = {
        {"wrong security code", with(PacketHeaderBytes(body.size(), 0x50524554), true)},
        {"wrong version", with(PacketHeaderBytes(body.size(), 0x50524553, 2), true)},
        {"a body above 8 MiB", with(PacketHeaderBytes(8 * 1024 * 1024 + 1), true)},
        {"a body of 4 GiB - 1", with(PacketHeaderBytes(0xFFFFFFFF), true)},
        {"a header cut short", std::vector<uint8_t>{1, 0, 0, 0, 8, 0}},
        {"an empty body", PacketHeaderBytes(0)},
    };
    for (const Header& h : headers) {
        SCOPED_TRACE(h.name);
        // The client shuts its side after sending, so that a server waiting for more bytes
        // sees the end at once instead of a 5-second time-out.
        const int fd = ConnectLoopback(kCommandPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(h.bytes.size()));
        shutdown(fd, SHUT_WR);
        uint8_t buf[64];
        // The end or a reset (the server closed with bytes unread), never a reply.
        EXPECT_LE(recv(fd, buf, sizeof(buf), 0), 0) << "something came back";
        close(fd);
        ExpectServing();
    }
    // Exactly 8 MiB is accepted.
    std::vector<uint8_t> big = body;
    big.resize(8 * 1024 * 1024, 'z');
    const std::optional<CReply> reply = Exchange(big);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Bytes(), CExpected().Int(2).Int(0).Bytes());
    // Two requests on one connection: the second is never read.
    std::vector<uint8_t> twice = PacketHeaderBytes(body.size());
    twice.insert(twice.end(), body.begin(), body.end());
    const std::vector<uint8_t> second = CRequest(7).Str(kAnn).Str(kAdminEmail).Bytes();
    const std::vector<uint8_t> secondHeader = PacketHeaderBytes(second.size());
    twice.insert(twice.end(), secondHeader.begin(), secondHeader.end());
    twice.insert(twice.end(), second.begin(), second.end());
    std::vector<uint8_t> expected = PacketHeaderBytes(8);
    const std::vector<uint8_t> one = CExpected().Int(2).Int(0).Bytes();
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(ExchangeRaw(twice), expected);
    ExpectServing();
    EXPECT_TRUE(Tables() == before);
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
    ExpectServing();
    EXPECT_TRUE(Tables() == before);
}

}  // namespace
