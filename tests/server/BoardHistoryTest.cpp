// Tests of the status history: the records a period query writes into a reply, the purge at a
// cutoff, and status changes, queries and purges on several threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/CPacket.h"
#include "server/data/BoardText.h"
#include "support/JoinOnceDone.h"
#include "tests/server/BoardFixture.h"

namespace {

// The two users that SetUp adds before each history test, so that SetUserStatus finds them and
// each status change writes a history record.
constexpr const char* kBob = "bob@board.test";
constexpr const char* kAnn = "ann@board.test";

// Expected wire bytes: integers little-endian, strings with their length in front.
class CWireBytes {
public:
    // Appends the four bytes of value, least significant first. The cast to uint32_t before each
    // shift keeps a negative value's bit pattern intact. For example, 16 gives 0x10 followed by
    // three zero bytes.
    CWireBytes& Int(int32_t value) {
        for (int i = 0; i < 4; ++i) {
            m_bytes.push_back(static_cast<char>(static_cast<uint32_t>(value) >> (8 * i)));
        }
        return *this;
    }
    // Writes the length as a four-byte Int and then the characters. So "C" becomes 01 00 00 00
    // followed by 'C', and an empty string is four zero bytes only.
    CWireBytes& Str(const std::string& s) {
        Int(static_cast<int32_t>(s.size()));
        m_bytes += s;
        return *this;
    }
    const std::string& Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// Copies the packet's whole buffer so that it can be compared byte for byte. A null data pointer,
// from a packet nothing was written to, gives an empty string instead of building a string from
// null.
std::string PacketBytes(const CPacket& packet) {
    const auto* data = reinterpret_cast<const char*>(packet.GetData());
    return data == nullptr ? std::string() : std::string(data, packet.GetLength());
}

// One history record as a reply carries it.
struct ReplyRecord {
    // The fields follow the order in which GetStatusHistory writes them and ParseReply reads them,
    // as the expected bytes in the first test spell out.
    std::string email;
    int32_t status;
    std::string message;
    int32_t datetime;
    std::string change;
    // The defaulted comparison lets a whole parsed record be checked against a braced value in one
    // EXPECT_EQ.
    bool operator==(const ReplyRecord&) const = default;
};

// Rewinds to the start, so the reply must begin with records, and a reply with a prefix can't be
// parsed here. It then reads count records of five values each. The closing check fails when bytes
// remain after the last record.
std::vector<ReplyRecord> ParseReply(CPacket& reply, int32_t count) {
    reply.Seek(0, CMemFile::begin);
    std::vector<ReplyRecord> out;
    for (int32_t i = 0; i < count; ++i) {
        ReplyRecord r;
        reply.ReadString(r.email);
        reply.ReadInt(r.status);
        reply.ReadString(r.message);
        reply.ReadInt(r.datetime);
        reply.ReadString(r.change);
        out.push_back(r);
    }
    EXPECT_EQ(reply.GetPosition(), reply.GetLength());
    return out;
}

// Runs fn on a thread of its own and fails (ending the program, since a stuck thread cannot be
// taken back) when it has not finished within the limit.
template <typename Fn>
void FinishesWithin(std::chrono::seconds limit, Fn fn, const char* what) {
    // std::async with launch::async runs fn on its own thread. The future it returns blocks in its
    // destructor until fn ends, so a stuck fn is handled by aborting rather than by returning.
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish: deadlock";
        std::fprintf(stderr, "%s did not finish within the limit\n", what);
        std::abort();
    }
    // Rethrows any exception that fn threw, on the calling thread.
    done.get();
}

class BoardHistoryTest : public BoardFixture {
protected:
    // Both users are added before each test, and a failed add stops the test before its body runs.
    void SetUp() override {
        BoardFixture::SetUp();
        Build();
        ASSERT_EQ(m_pDb->AddUser(kBob, "Bob", "Brown", "pw", 0, 0, 0), RESULT_SUCCESS);
        ASSERT_EQ(m_pDb->AddUser(kAnn, "Ann", "Lee", "pw", 0, 0, 0), RESULT_SUCCESS);
    }

    // An ASSERT inside this helper returns only from the helper, so the calling test carries on
    // after a failed change.
    void Change(const char* email, int32_t status, const std::string& message,
                const std::string& source, int32_t t) {
        ASSERT_EQ(m_pDb->SetUserStatus(email, status, message, source, t), RESULT_SUCCESS);
    }

    // Returns the records of email, or of every user when email is empty, whose times lie in
    // from..to inclusive. The reply starts empty, so parsing from offset 0 is right.
    std::vector<ReplyRecord> Query(const std::string& email, int32_t from, int32_t to) {
        CPacket reply;
        const int32_t n = m_pDb->GetStatusHistory(email, from, to, reply);
        return ParseReply(reply, n);
    }

    // The raw DATETIME field text of each record in table order, to be compared with Number(t,
    // 10).
    std::vector<std::string> HistoryTimes() const {
        std::vector<std::string> out;
        for (const TableRecord& r : ReadHistory()) {
            out.push_back(r["DATETIME"]);
        }
        return out;
    }
};

}  // namespace

// The user's own e-mail as source gives an empty change code, and "Calendar Event" gives "C". The
// message is stored trimmed, and the upper-case address still finds the records.
TEST_F(BoardHistoryTest, ReplyCarriesTheFiveValuesOfEachRecord) {
    Change(kBob, 1, "  In the office ", "Calendar Event", 100);
    Change(kBob, 0, "", kBob, 200);

    CPacket reply;
    reply.WriteInt(16);  // what stands in front is left alone
    const int32_t n = m_pDb->GetStatusHistory("BOB@board.test", 0, 1000, reply);
    EXPECT_EQ(n, 2);
    // The integer written before the query stays in front, followed by five values per record in
    // table order.
    const std::string expected = CWireBytes()
                                     .Int(16)
                                     .Str(kBob)
                                     .Int(1)
                                     .Str("In the office")
                                     .Int(100)
                                     .Str("C")
                                     .Str(kBob)
                                     .Int(0)
                                     .Str("")
                                     .Int(200)
                                     .Str("")
                                     .Bytes();
    EXPECT_EQ(PacketBytes(reply), expected);
}

// Both bounds count. A reversed period such as 300..200 yields nothing. INT32_MIN is written as
// -2147483647 - 1 because the literal 2147483648 does not fit an int.
TEST_F(BoardHistoryTest, PeriodBoundsAreInclusive) {
    Change(kBob, 1, "a", "", 100);
    Change(kBob, 1, "b", "", 200);
    Change(kBob, 1, "c", "", 300);
    struct Case {
        int32_t from;
        int32_t to;
        std::vector<int32_t> times;
    };
    const Case cases[] = {
        {200, 200, {200}},
        {100, 300, {100, 200, 300}},
        {101, 299, {200}},
        {0, 99, {}},
        {301, 400, {}},
        {300, 200, {}},
        {-2147483647 - 1, 100, {100}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> times;
        // An empty e-mail selects the records of all users.
        for (const ReplyRecord& r : Query("", c.from, c.to)) {
            times.push_back(r.datetime);
        }
        EXPECT_EQ(times, c.times) << c.from << ".." << c.to;
    }
}

// A reversed period returns 0 and writes not a single byte into the reply.
TEST_F(BoardHistoryTest, FromAfterToWritesNothing) {
    Change(kBob, 1, "a", "", 100);
    CPacket reply;
    EXPECT_EQ(m_pDb->GetStatusHistory("", 101, 100, reply), 0);
    EXPECT_EQ(reply.GetLength(), 0u);
}

// The records stand in the order 100, 300, 200. A query up to 250 returns only 100, because the
// scan ends at 300 and never reaches 200, which lies in the period.
TEST_F(BoardHistoryTest, ScanStopsAtTheFirstLaterRecord) {
    Change(kBob, 1, "a", "", 100);
    Change(kBob, 1, "b", "", 300);
    Change(kBob, 1, "c", "", 200);
    const std::vector<ReplyRecord> records = Query("", 0, 250);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].datetime, 100);
}

// Case is ignored, but a leading or trailing blank or a mere prefix of the address matches
// nothing. The records come in table order across users.
TEST_F(BoardHistoryTest, EmailSelectsRecords) {
    Change(kBob, 1, "b1", "", 100);
    Change(kAnn, 1, "a1", "", 110);
    Change(kBob, 0, "b2", "", 120);
    struct Case {
        std::string email;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"", {"b1", "a1", "b2"}}, {"Bob@Board.TEST", {"b1", "b2"}}, {"ann@board.test", {"a1"}},
        {" bob@board.test", {}},  {"bob@board.test ", {}},          {"bob", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> messages;
        for (const ReplyRecord& r : Query(c.email, 0, 1000)) {
            messages.push_back(r.message);
        }
        EXPECT_EQ(messages, c.messages) << "<" << c.email << ">";
    }
}

TEST_F(BoardHistoryTest, StatusAndChangeCodeOfRecordsWrittenElsewhere) {
    // "(Remote) Ann" as source gives the change code "M", and the empty source after it gives "R".
    Change(kBob, 1, "x", "(Remote) Ann", 100);
    Change(kBob, 1, "y", "", 200);
    // A blank status field, as another program may leave it, reads as 0.
    {
        // A second engine context opens the history table, moves to the second record, locks it
        // and assigns a blank status. The table is then closed and the context ended, so the query
        // that follows reads the changed file.
        Code4 other;
        ASSERT_EQ(other.init(), 0);
        Data4* pData = d4open(&other, m_pDb->m_strHistoryTable.c_str());
        ASSERT_NE(pData, nullptr);
        ASSERT_EQ(d4top(pData), 0);
        ASSERT_EQ(d4skip(pData, 1), 0);
        ASSERT_EQ(d4lock(pData, d4recNo(pData), 1), 0);
        d4field(pData, "status")->assign(" ");
        d4close(pData);
        code4initUndo(&other);
    }
    const std::vector<ReplyRecord> records = Query(kBob, 0, 1000);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (ReplyRecord{kBob, 1, "x", 100, "M"}));
    EXPECT_EQ(records[1], (ReplyRecord{kBob, 0, "y", 200, "R"}));
}

// The times are 999, 1000, 500, 1001, 999 and 2000. A cutoff of 1000 removes those strictly below
// it (999, 500, 999) and keeps 1000, 1001 and 2000 in their order.
TEST_F(BoardHistoryTest, PurgeRemovesRecordsBeforeTheCutoff) {
    for (const int32_t t : {999, 1000, 500, 1001, 999, 2000}) {
        Change(kBob, 1, std::to_string(t), "", t);
    }
    m_pDb->PurgeHistory(1000);
    const std::vector<TableRecord> history = ReadHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["DATETIME"], Number(1000, 10));
    EXPECT_EQ(history[1]["DATETIME"], Number(1001, 10));
    EXPECT_EQ(history[2]["DATETIME"], Number(2000, 10));
    for (const TableRecord& r : history) {
        // The kept records are not merely marked deleted. The removed ones are gone from the file
        // altogether.
        EXPECT_FALSE(r.deleted);
        // Each record's message is its own time, so this also shows that every field moved
        // together with its record.
        EXPECT_EQ(r["MESSAGE"], Padded(TrimText(r["DATETIME"]), 80));
    }
    m_pDb->PurgeHistory(1000);
    EXPECT_EQ(ReadHistory().size(), 3u);
    m_pDb->PurgeHistory(2001);
    EXPECT_TRUE(ReadHistory().empty());
    m_pDb->PurgeHistory(5000);
    EXPECT_TRUE(ReadHistory().empty());
}

// StateOf takes a snapshot of the table file. A purge that finds nothing to remove must leave that
// snapshot unchanged, whether the table is empty or all its records are kept.
TEST_F(BoardHistoryTest, APurgeThatRemovesNothingWritesNothing) {
    const std::string path = m_pDb->m_strHistoryTable;
    m_pDb->PurgeHistory(5000);
    const FileState empty = StateOf(path);
    m_pDb->PurgeHistory(5000);
    EXPECT_EQ(StateOf(path), empty) << "empty table";

    for (const int32_t t : {1000, 1500}) {
        Change(kBob, 1, "m", "", t);
    }
    const FileState two = StateOf(path);
    // The records are at 1000 and 1500. Cutoffs 0, 999 and 1000 remove none, because 1000 is not
    // below 1000. Cutoff 1001 then removes exactly the record at 1000.
    for (const int32_t cutoff : {0, 999, 1000}) {
        m_pDb->PurgeHistory(cutoff);
        EXPECT_EQ(StateOf(path), two) << "cutoff " << cutoff;
    }
    m_pDb->PurgeHistory(1001);
    EXPECT_EQ(HistoryTimes(), (std::vector<std::string>{Number(1500, 10)}));
}

// A separate Python script dumps the purged table. Only the record at 20 outlives the cutoff of
// 15, with status 0 read as False and "Auto Check OUT" giving change code "A".
TEST_F(BoardHistoryTest, PurgedTableReadsWithAnotherXbaseReader) {
    Change(kBob, 1, "old", "", 10);
    Change(kAnn, 0, "new", "Auto Check OUT", 20);
    m_pDb->PurgeHistory(15);
    int status = 0;
    const std::string out = RunPython("dump_table.py", {m_pDb->m_strHistoryTable}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "EMAIL=ann@board.test\tSTATUS=False\tMESSAGE=new\tDATETIME=20\tCHANGE=A\n");
}

// If the status change left g_csHistory held, either step would hang, and FinishesWithin would
// abort after 30 seconds.
TEST_F(BoardHistoryTest, StatusChangeLeavesTheHistoryLockFree) {
    Change(kBob, 1, "in", "", 0);
    FinishesWithin(
        std::chrono::seconds(30),
        [] {
            g_csHistory.Lock();
            g_csHistory.Unlock();
        },
        "taking g_csHistory after a status change");
    FinishesWithin(
        std::chrono::seconds(30), [this] { m_pDb->PurgeHistory(1); }, "purge after a change");
    EXPECT_EQ(ReadHistory().size(), 1u);
}

// Ann gets 40 records at times 1 to 40 before any thread starts. These are the only records old
// enough for a cutoff of 1000, so the purges must never touch the records that the changer writes
// for Bob from 2000 on.
TEST_F(BoardHistoryTest, ChangesQueriesAndPurgesOnThreadsAtOnceLoseNothing) {
    // Old records that the purges remove, then changes at times from 2000 on while purging.
    for (int32_t t = 1; t <= 40; ++t) {
        Change(kAnn, 1, "old", "", t);
    }
    constexpr int kChanges = 150;
    FinishesWithin(
        std::chrono::seconds(300),
        [this] {
            CBoundedThread changer([this] {
                for (int i = 0; i < kChanges; ++i) {
                    const int32_t t = 2000 + i;
                    EXPECT_EQ(
                        m_pDb->SetUserStatus(kBob, i % 2, "m" + std::to_string(i), "(Remote) x", t),
                        RESULT_SUCCESS);
                }
            });
            CBoundedThread purger([this] {
                for (int i = 0; i < 40; ++i) {
                    m_pDb->PurgeHistory(1000);
                }
            });
            // The reader accepts any count, but the records it gets must be 2000, 2001 and so on
            // without a gap, so a query never sees a later change without the earlier ones.
            CBoundedThread reader([this] {
                for (int i = 0; i < 40; ++i) {
                    CPacket reply;
                    const int32_t n = m_pDb->GetStatusHistory(kBob, 2000, 2000 + kChanges, reply);
                    const std::vector<ReplyRecord> records = ParseReply(reply, n);
                    for (int32_t k = 0; k < n; ++k) {
                        // a prefix, in order
                        EXPECT_EQ(records[static_cast<size_t>(k)].datetime, 2000 + k);
                    }
                }
            });
            // All three threads are joined inside the lambda, so the time limit covers the whole
            // run and not only its start.
            changer.Join();
            purger.Join();
            reader.Join();
        },
        "concurrent status changes, queries and purges");

    // This purge removes any old record still left, so exactly Bob's changes remain.
    m_pDb->PurgeHistory(1000);
    const std::vector<TableRecord> history = ReadHistory();
    // Exactly 150 records: no change was lost or written twice while the purges ran.
    ASSERT_EQ(history.size(), static_cast<size_t>(kChanges));
    for (int i = 0; i < kChanges; ++i) {
        const TableRecord& change = history[static_cast<size_t>(i)];
        EXPECT_EQ(change["EMAIL"], Padded(kBob, 100)) << i;
        EXPECT_EQ(change["DATETIME"], Number(2000 + i, 10)) << i;
        // i % 2 is the status given, so odd changes are stored as "T" and even ones as "F".
        EXPECT_EQ(change["STATUS"], i % 2 != 0 ? "T" : "F") << i;
        EXPECT_EQ(change["MESSAGE"], Padded("m" + std::to_string(i), 80)) << i;
        // Every change came from "(Remote) x", which gives code "M".
        EXPECT_EQ(change["CHANGE"], "M") << i;
    }
    // The user in memory holds the time and message of the last change.
    const CUserInfo* bob = m_pDb->m_Users.FindByEmail(kBob);
    EXPECT_EQ(bob->GetDateTime(), 2000 + kChanges - 1);
    EXPECT_EQ(bob->GetMessage(), "m" + std::to_string(kChanges - 1));
}
