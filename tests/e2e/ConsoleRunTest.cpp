// The server's process entry and console run: the banner, the key X, a second server on the
// same machine, a missing user table at start-up, and the command words BuildDB and others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/BoardSession.h"

namespace fs = std::filesystem;

namespace {

const std::string kStopLine =
    "Server Notification: Shutting Down Service - Presendo Server Monitor";

// A text of the version block stored in the program file: after the marker, NUL-terminated
// "Name=value" texts ended by an empty one. The marker text also stands in the program's own
// reader, so every place it occurs is tried.
std::string VersionText(const std::string& programPath, const std::string& name) {
    const std::vector<uint8_t> bytes = FileBytes(programPath);
    const std::string file(bytes.begin(), bytes.end());
    const std::string marker = std::string("PresendoVersionBlock/1") + '\0';
    for (size_t at = file.find(marker); at != std::string::npos; at = file.find(marker, at + 1)) {
        for (size_t pos = at + marker.size(); pos < file.size() && file[pos] != '\0';) {
            const std::string entry(file.c_str() + pos);
            if (entry.rfind(name + "=", 0) == 0) {
                return entry.substr(name.size() + 1);
            }
            pos += entry.size() + 1;
        }
    }
    ADD_FAILURE() << "no " << name << " in the version block of " << programPath;
    return {};
}

// Files of the program folder besides the program itself.
std::vector<std::string> ProgramFolderFiles(const CTestInstall& install) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install.ProgramFolder())) {
        if (entry.path().filename() != "PresendoServer") {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

std::string BuildDb(CTestInstall& install, const std::string& email) {
    std::string out;
    std::string err;
    EXPECT_EQ(install.Run({"BuildDB", email, "First", "Admin", "Pass1"}, &out, &err), 1);
    EXPECT_EQ(out + err, "");
    return email;
}

struct StopCase {
    const char* name;
    const char* word;
    char key;
};

class ConsoleStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConsoleStopTest, PrintsTheBannerServesAndStopsInOrderOnTheKey) {
    CTestInstall install;
    BuildDb(install, kAdminEmail);
    install.SetSetting("Logging", 1);
    CConsoleServer server(install, GetParam().word);
    ASSERT_TRUE(server.WaitUntilServing());
    const std::string description = VersionText(install.ServerPath(), "FileDescription");
    EXPECT_EQ(description, "Presendo Server");
    const std::string legal = VersionText(install.ServerPath(), "LegalCopyright");
    EXPECT_FALSE(legal.empty());
    for (const std::string& line :
         {description, legal, std::string("Press \"X\" to exit."), std::string()}) {
        EXPECT_EQ(server.NextLine(), line);
    }
    // No status port in console mode.
    EXPECT_FALSE(ProcessListensOn(server.Pid(), kStatusPort));

    // Other keys are read and dropped.
    for (char key : {'a', 'q', '\n', 'y'}) {
        server.SendKey(key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::optional<CReply> reply = Exchange(CRequest(2).Str(kAdminEmail).Bytes());
    ASSERT_TRUE(reply) << "the server stopped on another key";
    EXPECT_EQ(reply->Bytes(), CExpected().Int(2).Int(0).Bytes());
    EXPECT_EQ(server.NextLine(), "Connection Test: Test Passed - " + kAdminEmail);

    const std::time_t t0 = std::time(nullptr);
    server.SendKey(GetParam().key);
    // The port threads look at their stop events between waits of a second or so (bounded
    // loosely for a busy machine).
    const std::optional<int> rc = server.WaitForExit(std::chrono::seconds(30));
    const std::time_t t1 = std::time(nullptr);
    ASSERT_TRUE(rc) << "the server did not stop on the key";
    EXPECT_EQ(*rc, 1);
    EXPECT_EQ(server.NextLine(), kStopLine);
    EXPECT_EQ(server.NextLine(std::chrono::milliseconds(0)), std::nullopt);

    const std::vector<std::string> daily = ReadDailyLog(install.DailyLogPath(t1));
    ASSERT_FALSE(daily.empty());
    EXPECT_TRUE(IsDailyLogLine(
        daily.back(), t0, t1, "Server Notification,Shutting Down Service,Presendo Server Monitor,"))
        << daily.back();
    EXPECT_EQ(ReadFileText(install.Root() + "/console.err"), "");
}

INSTANTIATE_TEST_SUITE_P(Keys, ConsoleStopTest,
                         ::testing::Values(StopCase{"UpperX", "Console", 'X'},
                                           StopCase{"LowerX", "console", 'x'},
                                           StopCase{"WordInCapitals", "CONSOLE", 'x'}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ConsoleSecondServerTest, CannotOpenThePortSaysSoEndsAndLeavesTheFirstServing) {
    CTestInstall first;
    BuildDb(first, "first@e2e.test");
    CConsoleServer one(first);
    ASSERT_TRUE(one.WaitUntilServing());
    ASSERT_TRUE(one.WaitForLine("Press \"X\" to exit."));

    CTestInstall second;
    BuildDb(second, "second@e2e.test");
    CConsoleServer two(second);
    ASSERT_TRUE(two.WaitForLine("Press \"X\" to exit."));
    // The command thread of the second ends at once, and the second says so and ends by itself.
    EXPECT_TRUE(
        two.WaitForLine("Server Error: Command Port Could Not Be Opened - Presendo Server"));
    EXPECT_EQ(two.WaitForExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(ReadFileText(second.CommLogPath()).find(" - Bind Error 98 (Listen)\n"),
              std::string::npos);
    EXPECT_TRUE(ProcessListensOn(one.Pid(), kCommandPort));
    auto serves = [](const std::string& email) {
        const std::optional<CReply> reply = Exchange(CRequest(2).Str(email).Bytes());
        return reply ? CReply(*reply).Bytes() : std::vector<uint8_t>();
    };
    // Only the first answers: it knows its own administrator and not the second's.
    EXPECT_EQ(serves("first@e2e.test"), CExpected().Int(2).Int(0).Bytes());
    EXPECT_EQ(serves("second@e2e.test"), CExpected().Int(2).Int(3).Bytes());
    for (const std::string& line : two.Lines()) {
        EXPECT_EQ(line.find("Connection Test"), std::string::npos) << "the second served: " << line;
    }

    EXPECT_EQ(serves("first@e2e.test"), CExpected().Int(2).Int(0).Bytes());
    EXPECT_EQ(ReadFileText(first.CommLogPath()).find("Bind Error"), std::string::npos);
    one.SendKey('X');
    EXPECT_EQ(one.WaitForExit(std::chrono::seconds(4)), 1);
}

TEST(ConsoleStartTest, AMissingUserTableEndsTheProcessWithTheDatabaseErrorOnTheConsole) {
    CTestInstall install;
    install.SetSetting("Logging", 1);
    const std::time_t t0 = std::time(nullptr);
    CConsoleServer server(install);
    const std::optional<int> rc = server.WaitForExit(std::chrono::seconds(10));
    const std::time_t t1 = std::time(nullptr);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);  // the error hook ends the process through exit(0)
    const std::string path = fs::canonical(install.ProgramFolder()).string() + "/presendo.wdb";
    const std::string result = "File Find Error Opening File (-64)";
    // The hook's line is the only output: the failure comes before the banner.
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"Database Error: " + result + " - " + path});
    const std::vector<std::string> daily = ReadDailyLog(install.DailyLogPath(t1));
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_TRUE(IsDailyLogLine(daily[0], t0, t1, "Database Error," + result + "," + path + ","))
        << daily[0];
    EXPECT_FALSE(FileExists(install.UserTablePath()));
}

// A table file that group or others may write could be changed or locked by any local user:
// the server says which and ends before it serves. Read access for others is no reason.
TEST(ConsoleStartTest, ATableFileOthersMayWriteEndsTheStartAndAReadGrantDoesNot) {
    struct Case {
        std::string (CTestInstall::*file)() const;
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {&CTestInstall::UserTablePath, 0664, true},     {&CTestInstall::MemoPath, 0606, true},
        {&CTestInstall::HistoryTablePath, 0620, true},  {&CTestInstall::UserTablePath, 0644, false},
        {&CTestInstall::HistoryTablePath, 0640, false},
    };
    for (const Case& c : cases) {
        CTestInstall install;
        BuildDb(install, kAdminEmail);
        const std::string path = (install.*c.file)();
        SCOPED_TRACE(path + " mode " + std::to_string(c.mode));
        for (const std::string& file :
             {install.UserTablePath(), install.MemoPath(), install.HistoryTablePath()}) {
            ASSERT_EQ(fs::status(file).permissions() & fs::perms::mask,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        CConsoleServer server(install);
        if (!c.refused) {
            ASSERT_TRUE(server.WaitUntilServing());
            const std::optional<CReply> reply = Exchange(CRequest(2).Str(kAdminEmail).Bytes());
            ASSERT_TRUE(reply);
            EXPECT_EQ(CReply(*reply).Bytes(), CExpected().Int(2).Int(0).Bytes());
            server.SendKey('X');
            EXPECT_EQ(server.WaitForExit(std::chrono::seconds(10)), 1);
            continue;
        }
        EXPECT_EQ(server.WaitForExit(std::chrono::seconds(10)), 1);
        const std::string name = fs::path(path).filename().string();
        const std::string canonical = fs::canonical(install.ProgramFolder()).string() + "/" + name;
        EXPECT_EQ(server.Lines(),
                  std::vector<std::string>{"Server Error: Table Writable By Group Or Others - " +
                                           canonical});
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, static_cast<fs::perms>(c.mode));
    }
}

TEST(ConsoleStartTest, AUserTableLostWhileServingEndsTheProcessAtTheNextReload) {
    CTestInstall install;
    BuildDb(install, kAdminEmail);
    CConsoleServer server(install);
    ASSERT_TRUE(server.WaitUntilServing());
    ASSERT_TRUE(server.WaitForLine("Press \"X\" to exit."));
    fs::remove(install.UserTablePath());
    // The reload meets the engine error on the command thread: no reply, the line, the end.
    EXPECT_FALSE(Exchange(CRequest(1, false).Bytes(), kCommandPort, 0x50524553, 1, 5));
    const std::optional<int> rc = server.WaitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    const std::string path = fs::canonical(install.ProgramFolder()).string() + "/presendo.wdb";
    const std::vector<std::string> lines = server.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Database Error: File Find Error Opening File (-64) - " + path);
    EXPECT_EQ(ReadFileText(install.Root() + "/console.err"), "");
}

// What shows that a file was not written: its inode, its modification and change times to the
// nanosecond, and its bytes.
std::vector<long long> FileIdentity(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    const std::vector<uint8_t> bytes = FileBytes(path);
    std::vector<long long> out = {static_cast<long long>(st.st_ino), st.st_mtim.tv_sec,
                                  st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

TEST(ConsoleStartTest, AStartWhosePurgeRemovesNothingLeavesTheHistoryTableAsItWas) {
    CTestInstall install;
    BuildDb(install, kAdminEmail);
    install.SetSetting("Status History", 1);
    std::vector<long long> before;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        CConsoleServer server(install);
        ASSERT_TRUE(server.WaitUntilServing());
        ASSERT_TRUE(server.WaitForLine("Press \"X\" to exit."));
        if (run == 0) {
            // A record of now, which no purge removes.
            const std::optional<CReply> reply =
                Exchange(CRequest(8).Str(kAdminEmail).Int(1).Str("in").Str(kAdminEmail).Bytes());
            ASSERT_TRUE(reply);
        } else {
            EXPECT_EQ(FileIdentity(install.HistoryTablePath()), before);
        }
        server.SendKey('X');
        ASSERT_EQ(server.WaitForExit(std::chrono::seconds(10)), 1);
        if (run == 0) {
            before = FileIdentity(install.HistoryTablePath());
            ASSERT_GT(before.size(), 5u + 193u);
        }
        EXPECT_EQ(FileIdentity(install.HistoryTablePath()), before);
    }
}

TEST(BuildDbWordsTest, ArgumentsWordsAndLetterCase) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool bBuilds;
        std::string email, password;
    };
    const Case cases[] = {
        {"three arguments", {"BuildDB", "a@e2e.test", "A", "B"}, false, "", ""},
        {"an empty argument", {"BuildDB", "a@e2e.test", "", "B", "pw"}, false, "", ""},
        {"empty password", {"BuildDB", "a@e2e.test", "A", "B", ""}, false, "", ""},
        {"four arguments",
         {"BuildDB", "four@e2e.test", "Fo", "Ur", "Pw4"},
         true,
         "four@e2e.test",
         "PW4"},
        {"five arguments",
         {"BuildDB", "five@e2e.test", "Fi", "Ve", "Pw5", "ignored"},
         true,
         "five@e2e.test",
         "PW5"},
        {"lower case", {"builddb", "low@e2e.test", "Lo", "W", "low"}, true, "low@e2e.test", "LOW"},
        {"capitals", {"BUILDDB", "cap@e2e.test", "Ca", "P", "Cap"}, true, "cap@e2e.test", "CAP"},
        {"another word", {"Frobnicate", "x@e2e.test", "A", "B", "C"}, false, "", ""},
        {"no such word in any case", {"buildd", "x@e2e.test", "A", "B", "C"}, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestInstall install;
        std::string out;
        std::string err;
        EXPECT_EQ(install.Run(c.args, &out, &err), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        if (!c.bBuilds) {
            EXPECT_EQ(ProgramFolderFiles(install), std::vector<std::string>{});
            continue;
        }
        const std::vector<CTableRecord> users = ReadTable(install.UserTablePath());
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].Get("EMAIL"), c.email);
        EXPECT_EQ(users[0].Get("SETTINGS"), "1");
        EXPECT_EQ(users[0].Get("PASSWORD"),
                  std::to_string(BoardDigest(install.DigestKey(), c.password)));
        EXPECT_TRUE(ReadTable(install.HistoryTablePath()).empty());
        EXPECT_TRUE(FileExists(install.HistoryTablePath()));
    }
}

TEST(BuildDbWordsTest, BuildDbOverAnExistingTableChangesNothing) {
    CTestInstall install;
    BuildDb(install, kAdminEmail);
    const std::vector<uint8_t> table = FileBytes(install.UserTablePath());
    const std::vector<uint8_t> memo = FileBytes(install.MemoPath());
    std::string out;
    std::string err;
    // Refused before the table engine is asked: exit 1, like every other path of the entry.
    EXPECT_EQ(install.Run({"BuildDB", "other@e2e.test", "O", "T", "pw"}, &out, &err), 1);
    EXPECT_EQ(out + err, "");
    EXPECT_EQ(FileBytes(install.UserTablePath()), table);
    EXPECT_EQ(FileBytes(install.MemoPath()), memo);
}

// A build the table engine refuses (a folder where the memo file goes) says why on standard
// error, since nobody prints the log queue in this mode.
TEST(BuildDbWordsTest, ABuildThatFailsSaysWhyOnStandardError) {
    CTestInstall install;
    fs::create_directory(install.MemoPath());
    std::string out;
    std::string err;
    install.Run({"BuildDB", kAdminEmail, "First", "Admin", "Pass1"}, &out, &err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("Database Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("presendo.wd"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(BuildDbWordsTest, AnotherWordReportsAServiceManagerThatCannotBeOpened) {
    CTestInstall install;
    // A system dir that is a plain file: no store can be made below it.
    fs::remove_all(install.SystemDir());
    std::ofstream(install.SystemDir()) << "not a folder\n";
    std::string out;
    std::string err;
    EXPECT_EQ(install.Run({"SomethingElse"}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Failed to open the Windows Service Control Manager.\n");
    EXPECT_EQ(ProgramFolderFiles(install), std::vector<std::string>{});
}

}  // namespace
