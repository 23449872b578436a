// Delete User, Delete Department and the history purge are all-or-nothing: a failure injected
// at each file-system call they make, one after the other, leaves the tables equal to the old
// ones or to the new ones, never a record marked deleted, and a restart loads nothing that is
// marked. A table that holds marked records from elsewhere is packed at the start, before the
// load, and tables that fail to be created leave no file behind.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "server/data/BoardText.h"
#include "tests/server/BoardFixture.h"
#include "xbase/FileOps.h"

namespace {

// Puts file functions in the engine's place that fail the n-th call (of every kind of call the
// engine makes) of the thread that armed them; other threads (the engine's own) are not
// counted. Removed again when the object goes.
class CFailNthCall {
public:
    // The table is one object for the whole program: the engine's own threads may still call
    // through it a moment after it was removed.
    CFailNthCall() { xbSetFileOps(&Ops()); }
    ~CFailNthCall() {
        xbSetFileOps(nullptr);
        Thread().store(std::thread::id());
    }
    CFailNthCall(const CFailNthCall&) = delete;
    CFailNthCall& operator=(const CFailNthCall&) = delete;

    // From now on the n-th call of this thread fails (n counts from 1).
    static void Arm(int n, int err) {
        Calls() = 0;
        Target() = n;
        Errno() = err;
        Thread().store(std::this_thread::get_id());
    }
    // True once the armed call has come (and failed).
    static bool Fired() { return Target() > 0 && Calls() >= Target(); }
    // The kind of the call that failed ("unlink", ...).
    static const char* FailedKind() { return Kind(); }

private:
    static const XbFileOps& Posix() { return xbPosixFileOps(); }
    static const XbFileOps& Ops() {
        static const XbFileOps table = [] {
            XbFileOps ops = xbPosixFileOps();
            ops.preadCached = nullptr;
            ops.open = [](const char* p, int f, mode_t m) {
                return Fail("open") ? -1 : Posix().open(p, f, m);
            };
            ops.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
                return Fail("pread") ? -1 : Posix().pread(fd, b, n, o);
            };
            ops.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
                return Fail("pwrite") ? -1 : Posix().pwrite(fd, b, n, o);
            };
            ops.ftruncate = [](int fd, off_t n) {
                return Fail("ftruncate") ? -1 : Posix().ftruncate(fd, n);
            };
            ops.fsync = [](int fd) { return Fail("fsync") ? -1 : Posix().fsync(fd); };
            ops.rename = [](const char* a, const char* b) {
                return Fail("rename") ? -1 : Posix().rename(a, b);
            };
            ops.unlink = [](const char* p) { return Fail("unlink") ? -1 : Posix().unlink(p); };
            ops.link = [](const char* a, const char* b) {
                return Fail("link") ? -1 : Posix().link(a, b);
            };
            ops.fstat = [](int fd, struct stat* st) {
                return Fail("fstat") ? -1 : Posix().fstat(fd, st);
            };
            ops.stat = [](const char* p, struct stat* st) {
                return Fail("stat") ? -1 : Posix().stat(p, st);
            };
            ops.lock = [](int fd, int cmd, struct flock* fl) {
                return Fail("lock") ? -1 : Posix().lock(fd, cmd, fl);
            };
            return ops;
        }();
        return table;
    }
    static int& Calls() {
        static int n = 0;
        return n;
    }
    static int& Target() {
        static int n = 0;
        return n;
    }
    static int& Errno() {
        static int e = 0;
        return e;
    }
    // The engine's own threads read it too, while the test's thread arms and disarms.
    static std::atomic<std::thread::id>& Thread() {
        static std::atomic<std::thread::id> id;
        return id;
    }
    static const char*& Kind() {
        static const char* kind = "";
        return kind;
    }
    static bool Fail(const char* kind) {
        if (Thread().load() != std::this_thread::get_id() || ++Calls() != Target()) {
            return false;
        }
        Kind() = kind;
        errno = Errno();
        return true;
    }
};

// A table's records as comparable text: deletion flag and every field.
std::vector<std::string> Flat(const std::vector<TableRecord>& records) {
    std::vector<std::string> out;
    for (const TableRecord& r : records) {
        std::string line = r.deleted ? "*" : " ";
        for (const auto& [name, value] : r.fields) {
            line += name + "=" + value + "|";
        }
        out.push_back(line);
    }
    return out;
}

// What memory holds of users and departments: email, department and whether marked deleted;
// id, name and whether marked deleted.
std::vector<std::string> Memory(const CBoardDatabase& db) {
    std::vector<std::string> out;
    for (const auto& pUser : db.m_Users) {
        out.push_back(pUser->GetEmail() + " " + std::to_string(pUser->GetDeptId()) + " " +
                      std::to_string(pUser->GetStatus()) + " " + pUser->GetMessage() + " " +
                      std::to_string(pUser->GetInfoVer()) + " " +
                      std::to_string(pUser->GetUserInfo().size()) +
                      (pUser->IsDeleted() ? " deleted" : ""));
    }
    for (const auto& pDepartment : db.m_Departments) {
        out.push_back(std::to_string(pDepartment->GetId()) + " " + pDepartment->GetName() +
                      (pDepartment->IsDeleted() ? " deleted" : ""));
    }
    return out;
}

// The same with the marked ones left out, as a load of the tables gives it.
std::vector<std::string> Live(std::vector<std::string> memory) {
    std::erase_if(memory, [](const std::string& s) { return s.ends_with(" deleted"); });
    return memory;
}

class AllOrNothingTest : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        Build();
        int32_t nSales = 0;
        int32_t nStock = 0;
        ASSERT_EQ(m_pDb->AddDepartment("Sales", nSales), RESULT_SUCCESS);
        ASSERT_EQ(m_pDb->AddDepartment("Stock", nStock), RESULT_SUCCESS);
        m_nSales = nSales;
        for (int i = 0; i < 6; ++i) {
            const std::string email = "u" + std::to_string(i) + "@board.test";
            ASSERT_EQ(m_pDb->AddUser(email, "F", "L", "pw", 0, 0, i % 2 == 0 ? nSales : nStock),
                      RESULT_SUCCESS);
            m_pClock->Set(kStartTime + 100 * i);
            ASSERT_EQ(m_pDb->SetUserStatus(email, 1, "in " + std::to_string(i), email, 0),
                      RESULT_SUCCESS);
            ASSERT_EQ(m_pDb->UpdateUserInfo(
                          email, i % 2 == 0 ? nSales : nStock,
                          std::string(static_cast<size_t>(300 + i), 'a' + static_cast<char>(i))),
                      RESULT_SUCCESS);
        }
    }

    std::vector<std::string> Files() const {
        return {Path("presendo.wdb"), Path("presendo.wdm"), Path("presendo.wdh")};
    }

    // Runs op on the tables as they are now: once without faults for the new state, then, from
    // the old state each time, with a failure at its first, second, ... file-system call until
    // one run meets no failure. Each run must leave both tables old or new, nothing marked, and
    // a restart must load what the tables hold.
    void EveryCallFails(const std::function<void(CBoardDatabase&)>& op) {
        std::vector<std::string> oldBytes;
        for (const std::string& f : Files()) {
            oldBytes.push_back(FileBytes(f));
        }
        const auto restore = [&] {
            m_pDb.reset();
            for (size_t i = 0; i < Files().size(); ++i) {
                PutFileBytes(Files()[i], oldBytes[i]);
            }
            Reopen();
            m_pDb->LoadAll();
        };
        restore();
        const auto oldUsers = Flat(ReadUsers());
        const auto oldHistory = Flat(ReadHistory());
        const auto oldMemory = Memory(*m_pDb);
        op(*m_pDb);
        ASSERT_TRUE(TakeErrors().empty());
        const auto newUsers = Flat(ReadUsers());
        const auto newHistory = Flat(ReadHistory());
        const auto newMemory = Memory(*m_pDb);
        ASSERT_TRUE(newUsers != oldUsers || newHistory != oldHistory) << "op changed nothing";

        int nOld = 0;
        int nNew = 0;
        for (int n = 1; n < 2000; ++n) {
            restore();
            bool bFired = false;
            {
                CFailNthCall faults;
                CFailNthCall::Arm(n, n % 2 == 0 ? ENOSPC : EIO);
                op(*m_pDb);
                bFired = CFailNthCall::Fired();
            }
            const bool bErrors = !TakeErrors().empty();
            const auto users = Flat(ReadUsers());
            const auto history = Flat(ReadHistory());
            const bool bOld = users == oldUsers && history == oldHistory;
            const bool bNew = users == newUsers && history == newHistory;
            EXPECT_TRUE(bOld || bNew) << "failure at call " << n;
            // Memory follows the tables: a change that did not reach them is not made there.
            EXPECT_EQ(Memory(*m_pDb), bNew ? newMemory : oldMemory) << "call " << n;
            // A failure the engine may pass over (a folder sync, a search for a file that a
            // pack replaced) must not stop the change either.
            EXPECT_TRUE(bErrors || bNew) << "call " << n;
            nOld += bOld ? 1 : 0;
            nNew += bNew ? 1 : 0;
            for (const std::string& f : Files()) {
                EXPECT_FALSE(std::filesystem::exists(f + ".pack")) << f << " after call " << n;
                EXPECT_FALSE(std::filesystem::exists(f + ".switch")) << f << " after call " << n;
            }
            // What a restarted server loads is what the tables hold, marked records never.
            Reopen();
            m_pDb->SettleTables();
            m_pDb->LoadAll();
            EXPECT_TRUE(TakeErrors().empty());
            EXPECT_EQ(Memory(*m_pDb), Live(bNew ? newMemory : oldMemory)) << "call " << n;
            if (!bFired) {
                EXPECT_TRUE(bNew);
                EXPECT_GT(nOld, 3) << "too few calls failed to try every step";
                EXPECT_GT(nNew, 0);
                return;
            }
        }
        ADD_FAILURE() << "the op never ran without a failure";
    }

    int32_t m_nSales = 0;
};

TEST_F(AllOrNothingTest, DeleteUserFailingAtEveryCallIsWhollyDoneOrNotAtAll) {
    EveryCallFails([](CBoardDatabase& db) { db.DeleteUser("u3@board.test"); });
}

TEST_F(AllOrNothingTest, DeleteDepartmentFailingAtEveryCallIsWhollyDoneOrNotAtAll) {
    EveryCallFails([this](CBoardDatabase& db) { db.DeleteDepartment(m_nSales); });
}

TEST_F(AllOrNothingTest, PurgeFailingAtEveryCallIsWhollyDoneOrNotAtAll) {
    EveryCallFails([](CBoardDatabase& db) { db.PurgeHistory(kStartTime + 250); });
}

TEST_F(AllOrNothingTest, ChangesOfAUserAndItsHistoryOrMemoFailingAtEveryCallAreWholeOrNone) {
    const struct {
        const char* name;
        std::function<void(CBoardDatabase&)> op;
    } cases[] = {
        // The user's record and a history record.
        {"status", [](CBoardDatabase& db) { db.SetUserStatus("u2@board.test", 0, "out", "", 0); }},
        {"status from elsewhere",
         [](CBoardDatabase& db) {
             db.SetUserStatus("u5@board.test", 1, "back", "Calendar Event", kStartTime + 9000);
         }},
        // The user's record and a memo.
        {"user information",
         [this](CBoardDatabase& db) {
             db.UpdateUserInfo("u4@board.test", m_nSales, std::string(2000, 'n'));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EveryCallFails(c.op);
    }
}

TEST_F(AllOrNothingTest, CompactingTheMemoFileFailingAtEveryCallKeepsEveryText) {
    // The large text that another program gave u0 (larger than the server takes) is what the
    // next change of it leaves behind: that change packs the user table, and its memo file is
    // written anew.
    const std::string large(3 * 1024 * 1024, 'L');
    const std::vector<TableRecord> before = ReadUsers();
    const auto u0 = std::find_if(before.begin(), before.end(), [](const TableRecord& r) {
        return TrimText(r["EMAIL"]) == "u0@board.test";
    });
    ASSERT_NE(u0, before.end());
    WriteUserField(static_cast<long>(u0 - before.begin()) + 1, "USERINFO", large);
    const auto memoSize = [this] { return std::filesystem::file_size(Path("presendo.wdm")); };
    ASSERT_GT(memoSize(), large.size());
    EveryCallFails(
        [this](CBoardDatabase& db) { db.UpdateUserInfo("u0@board.test", m_nSales, "short now"); });
    // The last run met no failure: it left the compacted file.
    EXPECT_LT(memoSize(), 64u * 1024);
    const std::vector<TableRecord> users = ReadUsers();
    EXPECT_EQ(std::count_if(users.begin(), users.end(),
                            [](const TableRecord& r) {
                                return TrimText(r["EMAIL"]) == "u0@board.test" &&
                                       r["USERINFO"] == "short now";
                            }),
              1);
}

TEST_F(AllOrNothingTest, MarkedRecordsFromElsewhereAreSettledBeforeTheLoad) {
    // Another program marks a user and a history record deleted in place.
    for (const auto& [path, recNo] :
         {std::pair{Path("presendo.wdb"), 4L}, std::pair{Path("presendo.wdh"), 2L}}) {
        Code4 other;
        ASSERT_EQ(other.init(), 0);
        Data4* pData = d4open(&other, path.c_str());
        ASSERT_NE(pData, nullptr);
        ASSERT_EQ(d4top(pData), 0);
        ASSERT_EQ(d4skip(pData, recNo - 1), 0);
        ASSERT_EQ(d4lock(pData, recNo, 1), 0);
        ASSERT_EQ(d4delete(pData), 0);
        d4close(pData);
        code4initUndo(&other);
    }
    const std::vector<TableRecord> users = ReadUsers();
    const std::string marked = TrimText(users[3]["EMAIL"]);
    ASSERT_TRUE(users[3].deleted);
    ASSERT_FALSE(marked.empty());
    const size_t nHistory = ReadHistory().size();

    Reopen();
    m_pDb->SettleTables();
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Users.FindByEmail(marked), nullptr);
    EXPECT_EQ(ReadUsers().size(), users.size() - 1);
    EXPECT_EQ(ReadHistory().size(), nHistory - 1);
    for (const auto& table : {ReadUsers(), ReadHistory()}) {
        for (const TableRecord& r : table) {
            EXPECT_FALSE(r.deleted);
        }
    }
    // The user is gone for every request, not only for the load.
    EXPECT_EQ(m_pDb->SetUserStatus(marked, 1, "x", marked, 0), RESULT_NOT_FOUND);
}

TEST_F(AllOrNothingTest, DeleteDepartmentTakesItsUsersAlongInOneCommit) {
    ASSERT_EQ(m_pDb->DeleteDepartment(m_nSales), RESULT_SUCCESS);
    for (const TableRecord& r : ReadUsers()) {
        EXPECT_NE(r["DEPTID"], Number(m_nSales, 10)) << r["EMAIL"];
        EXPECT_FALSE(r.deleted);
    }
    EXPECT_EQ(m_pDb->m_Users.FindByEmail("u0@board.test")->GetDeptId(), 0);
    EXPECT_NE(m_pDb->m_Users.FindByEmail("u1@board.test")->GetDeptId(), 0);
    // After a restart the id is free: nothing in the table holds it any more.
    Reopen();
    m_pDb->LoadAll();
    EXPECT_EQ(m_pDb->m_Departments.FindById(m_nSales, 0), nullptr);
}

// The names in the folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

using CreateLeavesNothingTest = BoardFixture;

TEST_F(CreateLeavesNothingTest, BuildingBesideAStaleMemoFileMakesNoTable) {
    PutFileBytes(Path("presendo.wdm"), "stale");
    EXPECT_EQ(m_pDb->BuildDatabase("admin@board.test", "Ada", "Admin", "secret"), 1);
    const std::vector<EngineError> errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, XB_ERR_CREATE);
    EXPECT_EQ(errors[0].file, Path("presendo.wdm"));
    EXPECT_EQ(FolderNames(m_strFolder), std::vector<std::string>{"presendo.wdm"});
    EXPECT_EQ(FileBytes(Path("presendo.wdm")), "stale");
}

TEST_F(CreateLeavesNothingTest, ACreateFailingAtAnyCallLeavesNoFileItMade) {
    // The history table (no memo) as the server creates it, and a table with a memo file.
    static const Field4info kWithMemo[] = {
        {"email", 'C', 100, 0}, {"userinfo", 'M', 0, 0}, {nullptr, 0, 0, 0}};
    const std::function<void()> creates[] = {
        [this] { m_pDb->CreateHistoryTable(); },
        [this] {
            m_pDb->accessMode = XB_ACCESS_EXCLUSIVE;
            if (Data4* pData = d4create(m_pDb.get(), Path("presendo.wdb").c_str(), kWithMemo)) {
                d4close(pData);
            }
        },
    };
    for (const auto& create : creates) {
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 500);
            for (const std::string& name : FolderNames(m_strFolder)) {
                std::filesystem::remove(Path(name));
            }
            Reopen();
            bool bFired = false;
            {
                CFailNthCall faults;
                CFailNthCall::Arm(n, ENOSPC);
                create();
                bFired = CFailNthCall::Fired();
            }
            if (TakeErrors().empty()) {
                // Made whole (or a failure the engine could pass over): the table opens.
                EXPECT_FALSE(FolderNames(m_strFolder).empty()) << n;
                // Only a failed removal of the temporary name may leave it (the next create
                // removes it).
                const bool bRemovalFailed =
                    bFired && std::string(CFailNthCall::FailedKind()) == "unlink";
                for (const std::string& name : FolderNames(m_strFolder)) {
                    EXPECT_TRUE(!name.ends_with(".new") || bRemovalFailed)
                        << name << " after call " << n;
                }
                if (!bFired) {
                    break;
                }
                continue;
            }
            EXPECT_TRUE(FolderNames(m_strFolder).empty()) << "failure at call " << n;
        }
    }
}

}  // namespace
