// Full disk and read-only files, on the real server: a table write that the system refuses
// (the file size limit RLIMIT_FSIZE stands in for a full disk, a table made read-only for a
// file that may not be written) reaches the error hook as "Write Error" and ends the process,
// the tables keep what they held, with nothing after their counted records, and open again;
// the daily log and the communication log at the limit lose their lines without a word while
// the server serves on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandCodes.h"
#include "reliability/ReliabilityUtil.h"
#include "server/process/DailyLogPath.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In the server's child: files may not grow past nBytes. SIGXFSZ keeps its default action (the
// end of the process): the server itself makes a write past the limit fail with EFBIG.
std::function<void()> FileSizeLimit(rlim_t nBytes) {
    return [nBytes] {
        signal(SIGXFSZ, SIG_DFL);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = nBytes;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(125);
        }
    };
}

// In the server's child: no capability to override file permissions, so that a root test run
// meets read-only files as every other user does (dropped from the bounding set, the
// capabilities are gone after exec too). Exit 125 when that cannot be done.
void WithoutPermissionOverride() {
    if (geteuid() == 0 && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
        _exit(125);
    }
}

std::vector<uint8_t> StatusRequest(const std::string& strMessage) {
    return CRequest(CMD_SET_USER_STATUS).Str(kAdmin).Int(1).Str(strMessage).Str("desk").Bytes();
}

std::vector<uint8_t> MemoRequest(size_t nLength) {
    return CRequest(CMD_UPDATE_USER_INFO)
        .Str(kAdmin)
        .Int(0)
        .Str(std::string(nLength, 'm'))
        .Str(kAdmin)
        .Bytes();
}

struct WriteErrorCase {
    const char* pszName;
    // Requests answered before the limit is set, so that the file that must grow is the
    // largest one of the program folder.
    std::vector<std::vector<uint8_t>> prepare;
    const char* pszGrowing;   // the file the failing request must write ("" for read-only)
    const char* pszReadOnly;  // the table made read-only instead ("" for the size limit)
    std::vector<uint8_t> failing;
    const char* pszUnchanged;  // the table whose records stay exactly as they were
    // The server meets the write at its start, in the daily purge (which packs the history
    // table whether or not a record goes), before it serves.
    bool bFailsAtStart = false;
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) {
    *os << c.pszName;
}

// Builds the board of install, with the daily log on, and has a server answer the requests.
void PrepareBoard(const CTestInstall& install, const std::vector<std::vector<uint8_t>>& requests) {
    install.SetSetting("Logging", 1);
    ASSERT_TRUE(BuildBoard(install));
    CServerChild server(install);
    ASSERT_TRUE(server.WaitUntilServing());
    for (const auto& request : requests) {
        ASSERT_EQ(ResultOf(Exchange(request)), 0);
    }
    ASSERT_EQ(server.Stop(), std::optional<int>(1));
}

class WriteErrorTest : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(WriteErrorTest, ReachesTheHookAsWriteErrorAndTheTablesStayWhole) {
    const WriteErrorCase& c = GetParam();
    CTestInstall install;
    ASSERT_NO_FATAL_FAILURE(PrepareBoard(install, c.prepare));
    const std::string folder = install.ProgramFolder();
    const std::string unchanged = folder + "/" + c.pszUnchanged;
    const std::string before = DumpTable(unchanged);

    std::function<void()> setup = WithoutPermissionOverride;
    if (*c.pszGrowing != '\0') {
        uintmax_t nLargest = 0;
        for (const char* name : {"presendo.wdb", "presendo.wdm", "presendo.wdh"}) {
            nLargest = std::max(nLargest, fs::file_size(folder + "/" + name));
        }
        ASSERT_EQ(fs::file_size(folder + "/" + c.pszGrowing), nLargest);
        setup = FileSizeLimit(nLargest + 100);  // less than one record or memo block more
    } else {
        fs::permissions(folder + "/" + c.pszReadOnly,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    {
        CServerChild server(install, setup);
        if (server.WaitForExit(300ms) == std::optional<int>(125)) {
            GTEST_SKIP() << "limits cannot be set for the child here";
        }
        if (c.bFailsAtStart) {
            EXPECT_FALSE(server.WaitUntilServing(5s));
        } else {
            ASSERT_TRUE(server.WaitUntilServing());
            EXPECT_FALSE(Exchange(c.failing).has_value()) << "the request must not be answered";
        }
        EXPECT_EQ(server.WaitForExit(), std::optional<int>(0));
        // The hook's line reaches the daily log (the console may end before it prints it).
        const std::string daily = ReadFileText(FormatDailyLogPath(folder, std::time(nullptr)));
        EXPECT_NE(daily.find(",Database Error,Write Error,"
                             "Ensure Database is not Read Only or Disk Full,\r\n"),
                  std::string::npos)
            << daily;
    }
    // What the counted records are (the header's count ends the table for every reader that
    // follows the format) is what it was.
    if (*c.pszReadOnly != '\0') {
        fs::permissions(folder + "/" + c.pszReadOnly,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
    }
    EXPECT_EQ(DumpTable(unchanged), before);
    const CCheckResult check = CheckTables(folder);
    EXPECT_EQ(check.nStatus, 0) << check.strOutput;
    // Nor does a reader that reads up to the end-of-file byte find more.
    EXPECT_EQ(check.strOutput.find("after the counted records"), std::string::npos)
        << check.strOutput;

    // Without the limit the tables open, and the same request goes through.
    CServerChild server(install);
    ASSERT_TRUE(server.WaitUntilServing()) << ::testing::PrintToString(server.Lines());
    EXPECT_EQ(ResultOf(Exchange(c.failing)), 0);
    EXPECT_EQ(server.Stop(), std::optional<int>(1));
    const CCheckResult again = CheckTables(folder);
    EXPECT_EQ(again.nStatus, 0) << again.strOutput;
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteErrorTest,
                         ::testing::Values(WriteErrorCase{"AppendToAFullUserTable",
                                                          {},
                                                          "presendo.wdb",
                                                          "",
                                                          AddUserRequest("neu@rel.test"),
                                                          "presendo.wdb"},
                                           WriteErrorCase{"MemoThatNeedsNewBlocks",
                                                          {MemoRequest(1000)},
                                                          "presendo.wdm",
                                                          "",
                                                          MemoRequest(4000),
                                                          "presendo.wdb"},
                                           WriteErrorCase{"HistoryRecordOfAStatusChange",
                                                          {StatusRequest("a"), StatusRequest("b"),
                                                           StatusRequest("c"), StatusRequest("d"),
                                                           StatusRequest("e")},
                                                          "presendo.wdh",
                                                          "",
                                                          StatusRequest("full"),
                                                          "presendo.wdh"},
                                           WriteErrorCase{"ReadOnlyUserTable",
                                                          {},
                                                          "",
                                                          "presendo.wdb",
                                                          StatusRequest("read-only"),
                                                          "presendo.wdb"},
                                           WriteErrorCase{"ReadOnlyHistoryTable",
                                                          {},
                                                          "",
                                                          "presendo.wdh",
                                                          StatusRequest("read-only"),
                                                          "presendo.wdh",
                                                          true}),
                         [](const auto& test) { return std::string(test.param.pszName); });

// Status changes until the history table reaches the size limit, three records after the
// start: the three are answered and shown on the console, the fourth ends the server through
// the error hook, and the table holds its counted records and nothing after them.
TEST(FileSizeLimitTest, StatusChangesUpToTheLimitEndTheServerThroughTheHook) {
    CTestInstall install;
    ASSERT_NO_FATAL_FAILURE(
        PrepareBoard(install, {StatusRequest("a"), StatusRequest("b"), StatusRequest("c"),
                               StatusRequest("d"), StatusRequest("e")}));
    const std::string history = install.HistoryTablePath();
    const uintmax_t nHistory = fs::file_size(history);
    for (const std::string& path : {install.UserTablePath(), install.MemoPath()}) {
        ASSERT_LT(fs::file_size(path), nHistory) << path;
    }
    const std::string before = DumpTable(history);
    constexpr uintmax_t kRecord = 193;
    CServerChild server(install, FileSizeLimit(nHistory + 3 * kRecord + 100));
    if (server.WaitForExit(300ms) == std::optional<int>(125)) {
        GTEST_SKIP() << "limits cannot be set for the child here";
    }
    ASSERT_TRUE(server.WaitUntilServing());
    int nAnswered = 0;
    for (int i = 0; i < 10; ++i) {
        if (ResultOf(Exchange(StatusRequest("s" + std::to_string(i)))) != 0) {
            break;
        }
        ++nAnswered;
    }
    EXPECT_EQ(nAnswered, 3);
    EXPECT_EQ(server.WaitForExit(), std::optional<int>(0));
    const std::vector<std::string> lines = server.Lines();
    for (const char* line : {"Set User Status: In (s0) - admin@rel.test (desk)",
                             "Set User Status: In (s2) - admin@rel.test (desk)",
                             "Database Error: Write Error - Ensure Database is not Read Only or "
                             "Disk Full"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << line << "\n"
            << ::testing::PrintToString(lines);
    }
    const std::string daily =
        ReadFileText(FormatDailyLogPath(install.ProgramFolder(), std::time(nullptr)));
    EXPECT_NE(daily.find(",Database Error,Write Error,"), std::string::npos) << daily;

    const CCheckResult check = CheckTables(install.ProgramFolder());
    EXPECT_EQ(check.nStatus, 0) << check.strOutput;
    EXPECT_EQ(check.strOutput.find("after the counted records"), std::string::npos)
        << check.strOutput;
    const std::string after = DumpTable(history);
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << after;
    EXPECT_EQ(
        std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), '\n'),
        3)
        << after;
}

// A small file system of its own (tmpfs) in the place of the program folder, with what the folder
// held copied onto it; unmounted again when it goes. Mounted() is false where this process may
// not mount one.
class CSmallFileSystem {
public:
    CSmallFileSystem(const std::string& strFolder, uintmax_t nRoom) : m_strFolder(strFolder) {
        const std::string stash = strFolder + ".stash";
        fs::create_directories(stash);
        uintmax_t nUsed = 0;
        for (const auto& entry : fs::directory_iterator(strFolder)) {
            fs::copy_file(entry.path(), stash / entry.path().filename());
            nUsed += entry.file_size();
        }
        const std::string options = "size=" + std::to_string(nUsed + nRoom) + ",mode=0755";
        m_bMounted = mount("tmpfs", strFolder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        for (const auto& entry : fs::directory_iterator(stash)) {
            if (m_bMounted) {
                fs::copy_file(entry.path(), strFolder / entry.path().filename());
            }
        }
        fs::remove_all(stash);
    }
    ~CSmallFileSystem() {
        if (m_bMounted) {
            umount2(m_strFolder.c_str(), MNT_DETACH);
        }
    }
    CSmallFileSystem(const CSmallFileSystem&) = delete;
    CSmallFileSystem& operator=(const CSmallFileSystem&) = delete;

    bool Mounted() const { return m_bMounted; }
    // Writes a file at path until the file system has no room left; the bytes it took.
    static uintmax_t FillWith(const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string chunk(4096, '#');
        uintmax_t nWritten = 0;
        for (ssize_t n = 0; fd >= 0 && (n = write(fd, chunk.data(), chunk.size())) > 0;) {
            nWritten += static_cast<uintmax_t>(n);
        }
        if (fd >= 0) {
            close(fd);
        }
        return nWritten;
    }

private:
    std::string m_strFolder;
    bool m_bMounted = false;
};

// Add User on a full disk: the user that the server could not add is not there for any reader,
// the server ends through the error hook, and starts again, adding that user, once there is
// room.
TEST(FullFileSystemTest, AddUserOnAFullDiskLeavesNoUserForAnyReader) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting the small file system needs root";
    }
    CTestInstall install;
    ASSERT_TRUE(BuildBoard(install));
    CSmallFileSystem disk(install.ProgramFolder(), 256 * 1024);
    if (!disk.Mounted()) {
        GTEST_SKIP() << "no file system can be mounted here";
    }
    const std::string filler = install.ProgramFolder() + "/filler";
    std::string strFailed;
    {
        CServerChild server(install);
        ASSERT_TRUE(server.WaitUntilServing());
        ASSERT_GT(CSmallFileSystem::FillWith(filler), 0u);
        // Each record takes a part of the table's last page: within 16 of them one needs a page
        // that the full disk does not have.
        for (int i = 0; i < 40 && strFailed.empty(); ++i) {
            const std::string email = "full" + std::to_string(i) + "@rel.test";
            if (ResultOf(Exchange(AddUserRequest(email))) != 0) {
                strFailed = email;
            }
        }
        ASSERT_FALSE(strFailed.empty()) << "every Add User was answered on the full disk";
        EXPECT_EQ(server.WaitForExit(), std::optional<int>(0));
        const std::vector<std::string> lines = server.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Database Error: Write Error - Ensure Database is not Read Only or "
                            "Disk Full"),
                  lines.end())
            << ::testing::PrintToString(lines);
    }
    const std::string inPlace = ReadInPlace(install.UserTablePath());
    const size_t counted = inPlace.find(' ');
    const size_t read = inPlace.find(" read ");
    ASSERT_NE(read, std::string::npos) << inPlace;
    EXPECT_EQ(inPlace.substr(counted + 1, read - counted - 1) + "\n", inPlace.substr(read + 6))
        << inPlace;
    const CCheckResult check = CheckTables(install.ProgramFolder());
    EXPECT_EQ(check.nStatus, 0) << check.strOutput;
    EXPECT_EQ(check.strOutput.find("after the counted records"), std::string::npos)
        << check.strOutput;
    EXPECT_EQ(DumpTable(install.UserTablePath()).find(strFailed), std::string::npos);

    fs::remove(filler);
    CServerChild server(install);
    ASSERT_TRUE(server.WaitUntilServing()) << ::testing::PrintToString(server.Lines());
    EXPECT_EQ(ResultOf(Exchange(AddUserRequest(strFailed))), 0);
    EXPECT_EQ(server.Stop(), std::optional<int>(1));
    EXPECT_NE(DumpTable(install.UserTablePath()).find(strFailed), std::string::npos);
}

// Both logs at the size limit: every line they would get is lost, nothing is reported, and the
// server answers as before.
TEST(LogsAtTheLimitTest, LoseTheirLinesSilentlyWhileTheServerServes) {
    CTestInstall install;
    install.SetSetting("Logging", 1);
    ASSERT_TRUE(BuildBoard(install));
    constexpr size_t kLimit = 64 * 1024;
    const std::string daily = FormatDailyLogPath(install.ProgramFolder(), std::time(nullptr));
    fs::create_directories(fs::path(daily).parent_path());
    const std::string filler(kLimit, '#');
    std::ofstream(daily, std::ios::binary) << filler;
    std::ofstream(install.CommLogPath(), std::ios::binary) << filler;

    CServerChild server(install, FileSizeLimit(kLimit));
    if (server.WaitForExit(300ms) == std::optional<int>(125)) {
        GTEST_SKIP() << "limits cannot be set for the child here";
    }
    ASSERT_TRUE(server.WaitUntilServing());
    // A refused header (a communication-log line), then requests (daily-log lines).
    EXPECT_TRUE(ExchangeRaw(Frame(CRequest(CMD_CONNECTION_TEST).Bytes(), 1, 0x1234)).empty());
    EXPECT_EQ(ResultOf(Exchange(StatusRequest("in"))), 0);
    EXPECT_EQ(ResultOf(Exchange(CRequest(CMD_CONNECTION_TEST).Str(kAdmin).Bytes())), 0);
    EXPECT_TRUE(server.WaitForLine("Set User Status: In (in) - admin@rel.test (desk)"));
    EXPECT_EQ(server.Stop(), std::optional<int>(1));

    EXPECT_EQ(ReadFileText(daily), filler);
    EXPECT_EQ(ReadFileText(install.CommLogPath()), filler);
    const CCheckResult check = CheckTables(install.ProgramFolder());
    EXPECT_EQ(check.nStatus, 0) << check.strOutput;
}

}  // namespace
