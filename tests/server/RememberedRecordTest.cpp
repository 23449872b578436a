// Tests of a user change that goes to the record remembered for the e-mail: whatever another
// program did to the user table since the server last left it, the change must land in the
// record the scan would take (the first that holds the e-mail), and in no other.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/server/BoardFixture.h"

namespace {

// Records 2 to 5 of the board, after the administrator's.
const char* const kUsers[] = {"u1@board.test", "u2@board.test", "u3@board.test", "u4@board.test"};
constexpr const char* kTarget = "u3@board.test";  // record 4

class RememberedRecordTest : public BoardFixture {
public:
    using BoardFixture::FileBytes;
    using BoardFixture::PutFileBytes;
    using BoardFixture::WriteUserField;

    void SetUp() override {
        BoardFixture::SetUp();
        Build();
        for (const char* email : kUsers) {
            ASSERT_EQ(m_pDb->AddUser(email, "F", "L", "pw", 0, 0, 0), RESULT_SUCCESS);
        }
        // The load remembers every user's record; a first change makes the server the last
        // to have left the table.
        m_pDb->LoadAll();
        ASSERT_EQ(m_pDb->SetUserStatus(kTarget, 0, "first", kTarget, 0), RESULT_SUCCESS);
    }

    std::string Table() const { return m_pDb->m_strUserTable; }

    // The file's modification time, and the file given that time again (as a program that
    // keeps times does).
    timespec MTime() const {
        struct stat st {};
        EXPECT_EQ(stat(Table().c_str(), &st), 0);
        return st.st_mtim;
    }
    void SetMTime(timespec t) const {
        const timespec times[2] = {{0, UTIME_OMIT}, t};
        ASSERT_EQ(utimensat(AT_FDCWD, Table().c_str(), times, 0), 0);
    }

    // Another program's table access: a second engine context on the user table.
    void OtherProgram(const std::function<void(Data4*)>& work) const {
        Code4 other;
        ASSERT_EQ(other.init(), 0);
        Data4* pData = d4open(&other, Table().c_str());
        ASSERT_NE(pData, nullptr);
        work(pData);
        d4close(pData);
        code4initUndo(&other);
    }

    // The table's bytes with record `from` copied over record `to` (1-based).
    static std::string WithRecordCopied(std::string bytes, long from, long to) {
        const auto u16 = [&](size_t at) {
            return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        const size_t header = u16(8);
        const size_t width = u16(10);
        const auto offset = [&](long recNo) {
            return header + static_cast<size_t>(recNo - 1) * width;
        };
        bytes.replace(offset(to), width, bytes, offset(from), width);
        return bytes;
    }

    // The record numbers (1-based) whose message is the text.
    std::vector<long> RecordsWithMessage(const std::string& message) const {
        std::vector<long> found;
        const std::vector<TableRecord> users = ReadUsers();
        for (size_t i = 0; i < users.size(); ++i) {
            if (users[i]["MESSAGE"] == Padded(message, 80)) {
                found.push_back(static_cast<long>(i) + 1);
            }
        }
        return found;
    }
};

struct OtherChange {
    const char* name;
    std::function<void(RememberedRecordTest&)> apply;
    long expected;  // the record the change must land in: the first holding kTarget
};

}  // namespace

TEST_F(RememberedRecordTest, AChangeLandsInTheFirstRecordOfTheEmailWhateverAnotherProgramDid) {
    const OtherChange cases[] = {
        // The remembered record now holds another e-mail; the file's time was put back, so
        // only the record itself tells.
        {"e-mails of two records swapped, time kept",
         [](RememberedRecordTest& t) {
             const timespec kept = t.MTime();
             t.WriteUserField(4, "email", "u4@board.test");
             t.WriteUserField(5, "email", kTarget);
             t.SetMTime(kept);
         },
         5},
        // The remembered record still holds the e-mail, but an earlier one came to hold it too.
        {"e-mail written into an earlier record, time moved on",
         [](RememberedRecordTest& t) {
             timespec later = t.MTime();
             t.WriteUserField(2, "email", kTarget);
             later.tv_sec += 2;  // as the clock has moved on by the next request
             t.SetMTime(later);
         },
         2},
        {"e-mail written into an earlier record and a record appended, time kept",
         [](RememberedRecordTest& t) {
             const timespec kept = t.MTime();
             t.WriteUserField(3, "email", kTarget);
             t.OtherProgram([](Data4* pData) {
                 ASSERT_EQ(d4appendStart(pData, 0), 0);
                 ASSERT_EQ(d4blank(pData), 0);
                 d4field(pData, "email")->assign("late@board.test");
                 ASSERT_EQ(d4append(pData), 0);
             });
             t.SetMTime(kept);
         },
         3},
        // A pack moves every record after the deleted one down by one.
        {"record ahead of it deleted and the table packed",
         [](RememberedRecordTest& t) {
             t.OtherProgram([](Data4* pData) {
                 ASSERT_EQ(d4lockAll(pData), 0);
                 ASSERT_EQ(d4top(pData), 0);
                 ASSERT_EQ(d4skip(pData, 1), 0);
                 ASSERT_EQ(d4delete(pData), 0);
                 ASSERT_EQ(d4pack(pData), 0);
             });
         },
         3},
        // Same size and time: only the file's identity tells that the records are others.
        {"file replaced by one with the e-mail in an earlier record, time kept",
         [](RememberedRecordTest& t) {
             const timespec kept = t.MTime();
             const std::string copy = t.Table() + ".new";
             PutFileBytes(copy, WithRecordCopied(FileBytes(t.Table()), 4, 2));
             ASSERT_EQ(std::rename(copy.c_str(), t.Table().c_str()), 0);
             t.SetMTime(kept);
         },
         2},
    };
    for (const OtherChange& c : cases) {
        TearDown();
        SetUp();
        c.apply(*this);
        ASSERT_EQ(m_pDb->SetUserStatus(kTarget, 1, "here", kTarget, 0), RESULT_SUCCESS) << c.name;
        EXPECT_EQ(RecordsWithMessage("here"), std::vector<long>{c.expected}) << c.name;
        EXPECT_EQ(ReadUsers().at(static_cast<size_t>(c.expected - 1))["STATUS"], "T") << c.name;
    }
}

TEST_F(RememberedRecordTest, AnEmailWhoseRecordMovedInTheServersOwnPackIsFoundAgain) {
    // Two records of the e-mail (another program's doing), the first one remembered at 4.
    WriteUserField(5, "email", kTarget);
    m_pDb->LoadAll();
    ASSERT_EQ(m_pDb->SetUserStatus(kTarget, 0, "learnt", kTarget, 0), RESULT_SUCCESS);
    ASSERT_EQ(RecordsWithMessage("learnt"), std::vector<long>{4});
    // The pack takes record 2 out: the e-mail's records are now 3 and 4, and 4 still holds it.
    ASSERT_EQ(m_pDb->DeleteUser("u1@board.test"), RESULT_SUCCESS);
    ASSERT_EQ(m_pDb->SetUserStatus(kTarget, 1, "here", kTarget, 0), RESULT_SUCCESS);
    EXPECT_EQ(RecordsWithMessage("here"), std::vector<long>{3});
}

TEST_F(RememberedRecordTest, UpdateUserInfoTakesTheRememberedRecordOnlyWhenItIsTheOnlyOne) {
    // Two records of the e-mail at the load (another program's doing): every Update User Info
    // changes both; a user with one record is changed in it, again and again.
    WriteUserField(5, "email", kTarget);
    m_pDb->LoadAll();
    for (const char* text : {"first", "second"}) {
        ASSERT_EQ(m_pDb->UpdateUserInfo(kTarget, 0, text), RESULT_SUCCESS);
        ASSERT_EQ(m_pDb->UpdateUserInfo("u1@board.test", 0, text), RESULT_SUCCESS);
        const std::vector<TableRecord> users = ReadUsers();
        EXPECT_EQ(users[3]["USERINFO"], text);
        EXPECT_EQ(users[4]["USERINFO"], text);
        EXPECT_EQ(users[1]["USERINFO"], text);
    }
}

TEST_F(RememberedRecordTest, EveryUserChangeFindsItsRecordAfterAnotherProgramMovedIt) {
    // The e-mails of records 4 and 5 swapped, the time put back: each operation must take the
    // record that holds its user now, as the remembered one is another's.
    const std::function<int32_t(CBoardDatabase&)> ops[] = {
        [](CBoardDatabase& db) { return db.ChangeUserName(kTarget, "Moved", "Here"); },
        [](CBoardDatabase& db) { return db.ModifyRights(kTarget, 1, 1); },
        [](CBoardDatabase& db) { return db.ChangeUserPassword(kTarget, "new", "pw", 0); },
    };
    for (const auto& op : ops) {
        TearDown();
        SetUp();
        const std::vector<TableRecord> before = ReadUsers();
        const timespec kept = MTime();
        WriteUserField(4, "email", "u4@board.test");
        WriteUserField(5, "email", kTarget);
        SetMTime(kept);
        ASSERT_EQ(op(*m_pDb), RESULT_SUCCESS);
        const std::vector<TableRecord> after = ReadUsers();
        // Record 4 keeps all it had but its e-mail; record 5 took the change.
        for (const auto& [name, value] : before[3].fields) {
            if (name != "EMAIL") {
                EXPECT_EQ(after[3][name], value) << name;
            }
        }
        EXPECT_NE(after[4].fields, before[4].fields);
    }
}
