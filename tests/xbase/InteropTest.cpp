// Tables the engine writes are read by other xBase readers (Debian's python3-dbfread and
// python3-dbf), and tables that python3-dbf writes are read and extended by the engine.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "XbaseTestUtil.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);  // single-byte text, cp1252 ASCII part
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One user record: what the engine assigns and what a reader must find.
struct UserRow {
    std::string email;
    std::optional<long> deptid;  // nullopt: left blank
    char status;                 // 'T', 'F' or ' '
    std::string message;
    std::string userinfo;
    // A deleted row is still appended and then deleted, but it is left out of the records that
    // UserExpectation lists.
    bool deleted;
};

// Gives the JSON the reader script gets: the user table's eleven fields as name, type, length and
// decimals, then one object per row that is not deleted. Each object has only the EMAIL, DEPTID,
// STATUS, MESSAGE, PASSWORD and USERINFO keys.
std::string UserExpectation(const std::vector<UserRow>& rows) {
    std::string json =
        "{\"fields\": [[\"EMAIL\",\"C\",100,0],[\"FNAME\",\"C\",20,0],[\"LNAME\",\"C\",20,0],"
        "[\"PASSWORD\",\"N\",8,0],[\"DEPTID\",\"N\",10,0],[\"STATUS\",\"L\",1,0],"
        "[\"MESSAGE\",\"C\",80,0],[\"DATETIME\",\"N\",10,0],[\"SETTINGS\",\"N\",10,0],"
        "[\"INFOVER\",\"N\",10,0],[\"USERINFO\",\"M\",10,0]], \"records\": [";
    bool first = true;
    for (const UserRow& row : rows) {
        if (row.deleted)
            continue;
        // Puts a comma before every record except the first one written.
        json += first ? "" : ",";
        first = false;
        // Cut to the 100-character EMAIL width, so the row of 120 'e's expects its first 100
        // characters.
        json += "{\"EMAIL\":" + Json(row.email.substr(0, 100));
        // A deptid that was never assigned stays blank after d4blank and is expected as null.
        json += ",\"DEPTID\":" + (row.deptid ? std::to_string(*row.deptid) : "null");
        // 'T' maps to true and 'F' to false; any other status, here the blank ' ', maps to null.
        json += std::string(",\"STATUS\":") + (row.status == 'T'   ? "true"
                                               : row.status == 'F' ? "false"
                                                                   : "null");
        json += ",\"MESSAGE\":" + Json(row.message);
        // PASSWORD is never assigned, so it is expected as null.
        json += ",\"PASSWORD\":null,\"USERINFO\":" + Json(row.userinfo) + "}";
    }
    return json + "]}";
}

class InteropTest : public CXbaseTest {
protected:
    // Copies the engine's table under the names the other readers look for and runs the reader.
    void ExpectReadersAgree(const std::string& table, const std::string& memo,
                            const std::string& expectation) {
        const std::string folder = PathOf("readers");
        // create_directory does not fail when the folder already exists, so repeated calls share
        // it.
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(table, folder + "/t.dbf",
                                   std::filesystem::copy_options::overwrite_existing);
        // An empty memo path means the table has no memo file, as with the history table.
        if (!memo.empty())
            std::filesystem::copy_file(memo, folder + "/t.fpt",
                                       std::filesystem::copy_options::overwrite_existing);
        WriteFile(folder + "/expected.json", expectation);
        std::string output;
        // RunScript gives the script's exit status and fills output, which the failure message
        // shows.
        const int status =
            RunScript(Python() + " " + Quote(Script("read_table.py")) + " " +
                          Quote(folder + "/t.dbf") + " " + Quote(folder + "/expected.json"),
                      output);
        EXPECT_EQ(status, 0) << output;
    }
};

TEST_F(InteropTest, ReadersReadTheEngineUserTableWithMemos) {
    const std::string path = PathOf("presendo.wdb");
    CreateTable(path, kUserFields);
    // The rows include an e-mail wider than its field, a message filling all 80 characters, quote,
    // backslash and tab in text, and a blank deptid. They also include 9999999999, the largest
    // ten-digit value, one deleted row, and memo texts asked for with sizes 511, 512, 513 and
    // 100000.
    std::vector<UserRow> rows = {
        {"ann@example.com", 34000, 'T', "In", "", false},
        {"bob@example.com", std::nullopt, 'F', "Out to lunch", "x", false},
        {"gone@example.com", 7, 'T', "", MemoText(300, 1), true},
        {"cy@example.com", -12, ' ', std::string(80, 'w'), MemoText(511, 2), false},
        {std::string(120, 'e'), 0, 'T', "", MemoText(512, 3), false},
        {"dee@example.com", 9999999999L, 'F', "quote \" and \\ backslash", MemoText(513, 4), false},
        {"eve@example.com", 1, 'T', "tab\there", MemoText(100000, 5), false},
    };
    Data4* d4 = d4open(&m_c4, path.c_str());
    ASSERT_NE(d4, nullptr);
    for (const UserRow& row : rows) {
        // d4blank after d4appendStart clears the new record, so fields that are never assigned,
        // such as FNAME and PASSWORD, are blank.
        ASSERT_EQ(d4appendStart(d4, 0), 0);
        ASSERT_EQ(d4blank(d4), 0);
        d4field(d4, "email")->assign(row.email);
        if (row.deptid)
            d4field(d4, "deptid")->assignLong(*row.deptid);
        d4field(d4, "status")->assign(std::string(1, row.status));
        d4field(d4, "message")->assign(row.message);
        // A first memo that is then replaced leaves unreferenced blocks behind it.
        d4field(d4, "userinfo")->assign("first version");
        ASSERT_EQ(d4append(d4), 0);
        // The new record is locked before its memo is replaced and before any deletion, and it is
        // unlocked after both.
        ASSERT_EQ(d4lock(d4, d4recNo(d4)), 0);
        d4field(d4, "userinfo")->assign(row.userinfo);
        if (row.deleted) {
            ASSERT_EQ(d4delete(d4), 0);
        }
        ASSERT_EQ(d4unlock(d4), 0);
    }
    ASSERT_EQ(d4close(d4), 0);
    // The memo file is copied from presendo.wdm and given the .fpt name for the readers.
    ExpectReadersAgree(path, PathOf("presendo.wdm"), UserExpectation(rows));
    // The engine must have reported no error while writing and closing.
    EXPECT_TRUE(Reported().empty());
}

TEST_F(InteropTest, ReadersReadTheEngineHistoryTable) {
    const std::string path = PathOf("presendo.wdh");
    CreateTable(path, kHistoryFields);
    Data4* d4 = d4open(&m_c4, path.c_str());
    ASSERT_NE(d4, nullptr);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(d4appendStart(d4, 0), 0);
        ASSERT_EQ(d4blank(d4), 0);
        d4field(d4, "email")->assign("user" + std::to_string(i) + "@example.com");
        // Odd i gives 'T', which is expected as true; even i gives 'F', expected as false.
        d4field(d4, "status")->assign(i % 2 ? "T" : "F");
        d4field(d4, "message")->assign("message " + std::to_string(i));
        d4field(d4, "datetime")->assignLong(1000 + i);
        // When i is a multiple of 3, CHANGE is left empty, and the expectation is the empty
        // string, not null.
        d4field(d4, "change")->assign(i % 3 ? "R" : "");
        ASSERT_EQ(d4append(d4), 0);
    }
    ASSERT_EQ(d4close(d4), 0);
    std::string json =
        "{\"fields\": [[\"EMAIL\",\"C\",100,0],[\"STATUS\",\"L\",1,0],[\"MESSAGE\",\"C\",80,0],"
        "[\"DATETIME\",\"N\",10,0],[\"CHANGE\",\"C\",1,0]], \"records\": [";
    for (int i = 0; i < 50; ++i) {
        json += i ? "," : "";
        json += "{\"EMAIL\":" + Json("user" + std::to_string(i) + "@example.com") +
                ",\"STATUS\":" + (i % 2 ? "true" : "false") +
                ",\"MESSAGE\":" + Json("message " + std::to_string(i)) +
                ",\"DATETIME\":" + std::to_string(1000 + i) +
                ",\"CHANGE\":" + Json(i % 3 ? "R" : "") + "}";
    }
    // The history table has no memo field, so no memo file is copied.
    ExpectReadersAgree(path, "", json + "]}");
}

// name becomes the suffix of the test instance name, and memoSize is passed to write_table.py as
// memo_size.
struct ForeignCase {
    const char* name;
    int memoSize;
};

class ForeignTableTest : public InteropTest, public ::testing::WithParamInterface<ForeignCase> {};

// python3-dbf writes the table; the engine reads every record, changes and appends, and the
// readers then agree with the engine's changes.
TEST_P(ForeignTableTest, EngineReadsAndExtendsATableThatDbfWrote) {
    const std::string folder = PathOf("foreign");
    std::filesystem::create_directory(folder);
    // The same text appears in the spec, in the engine's expectations and in the readers'
    // expectations.
    const std::string memo512 = MemoText(513, 9);
    const std::string spec =
        "{\"path\": " + Json(folder + "/t.dbf") +
        ", \"fields\": \"EMAIL C(100); STATUS L; DEPTID N(10,0); USERINFO M\", "
        "\"memo_size\": " +
        std::to_string(GetParam().memoSize) +
        ", \"records\": [[\"ann@example.com\", true, 5, \"hello\"],"
        " [\"bob\", null, null, \"\"], [\"cy\", false, -3, " +
        Json(memo512) +
        "],"
        " [\"dee\", true, 42, \"gone\"]], \"delete\": [3]}";
    WriteFile(folder + "/spec.json", spec);
    std::string output;
    ASSERT_EQ(RunScript(Python() + " " + Quote(Script("write_table.py")) + " " +
                            Quote(folder + "/spec.json"),
                        output),
              0)
        << output;
    // The server's names for the same files.
    std::filesystem::rename(folder + "/t.dbf", folder + "/t.wdb");
    // The memo file that write_table.py wrote as t.fpt is renamed to the engine's .wdm name.
    std::filesystem::rename(folder + "/t.fpt", folder + "/t.wdm");

    Data4* d4 = d4open(&m_c4, (folder + "/t.wdb").c_str());
    ASSERT_NE(d4, nullptr);
    Field4* email = d4field(d4, "email");
    Field4* status = d4field(d4, "status");
    Field4* deptid = d4field(d4, "deptid");
    Field4* userinfo = d4field(d4, "userinfo");
    struct Want {
        const char* email;
        char status;
        long deptid;
        std::string memo;
        int deleted;
    };
    // bob's null STATUS reads back as '?', and his null DEPTID reads back as 0 through f4long.
    const Want want[] = {{"ann@example.com", 'T', 5, "hello", 0},
                         {"bob", '?', 0, "", 0},
                         {"cy", 'F', -3, memo512, 0},
                         {"dee", 'T', 42, "gone", 1}};
    int n = 0;
    // n counts the records visited. The ASSERT_LT stops the loop before it would index past the
    // four Want rows.
    for (int rc = d4top(d4); rc == 0; rc = d4skip(d4, 1), ++n) {
        ASSERT_LT(n, 4);
        std::string padded = want[n].email;
        // Character fields come back padded with spaces to their full width of 100.
        padded.resize(100, ' ');
        EXPECT_EQ(email->str(), padded);
        EXPECT_EQ(static_cast<char>(*status), want[n].status);
        EXPECT_EQ(f4long(deptid), want[n].deptid);
        EXPECT_EQ(f4memoStr(userinfo), want[n].memo);
        EXPECT_EQ(d4deleted(d4), want[n].deleted);
    }
    EXPECT_EQ(n, 4);

    // Change a memo, add a record, pack away the deleted one.
    ASSERT_EQ(d4top(d4), 0);
    // Record 1 (ann) is locked, and refreshRecord rereads it under that lock before its memo and
    // deptid are changed.
    ASSERT_EQ(d4lock(d4, 1), 0);
    ASSERT_EQ(d4refreshRecord(d4), 0);
    userinfo->assign(MemoText(2000, 3));
    deptid->assignLong(6);
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    // The appended record is cleared first, so its DEPTID stays blank and is later expected as
    // null.
    ASSERT_EQ(d4blank(d4), 0);
    email->assign("new@example.com");
    status->assign("F");
    userinfo->assign("appended");
    ASSERT_EQ(d4append(d4), 0);
    // All records are locked before the pack, which removes "dee". The expectation therefore lists
    // ann, bob, cy and the new record.
    ASSERT_EQ(d4lockAll(d4), 0);
    ASSERT_EQ(d4pack(d4), 0);
    ASSERT_EQ(d4close(d4), 0);
    EXPECT_TRUE(Reported().empty());

    const std::string json =
        "{\"fields\": [[\"EMAIL\",\"C\",100,0],[\"STATUS\",\"L\",1,0],[\"DEPTID\",\"N\",10,0],"
        "[\"USERINFO\",\"M\",10,0]], \"records\": ["
        "{\"EMAIL\":\"ann@example.com\",\"STATUS\":true,\"DEPTID\":6,\"USERINFO\":" +
        Json(MemoText(2000, 3)) +
        "},{\"EMAIL\":\"bob\",\"STATUS\":null,\"DEPTID\":null,\"USERINFO\":\"\"},"
        "{\"EMAIL\":\"cy\",\"STATUS\":false,\"DEPTID\":-3,\"USERINFO\":" +
        Json(memo512) +
        "},{\"EMAIL\":\"new@example.com\",\"STATUS\":false,\"DEPTID\":null,"
        "\"USERINFO\":\"appended\"}]}";
    ExpectReadersAgree(folder + "/t.wdb", folder + "/t.wdm", json);
}

// Runs the foreign-table test with memo blocks of 512 and of 64 bytes. The lambda names the
// instances Blocks512 and Blocks64.
INSTANTIATE_TEST_SUITE_P(BlockSizes, ForeignTableTest,
                         ::testing::Values(ForeignCase{"Blocks512", 512},
                                           ForeignCase{"Blocks64", 64}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace xbtest
