// The request log: the queued line and its bracket rule, the daily CSV file (name, time stamp,
// CR LF), two threads logging at once, and the ways a file line is lost while the queued one
// stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CServerSettings.h"
#include "platform/ProgramInfo.h"
#include "server/handlers/RequestLog.h"
#include "support/ChildWait.h"
#include "support/FifoHold.h"
#include "support/FileText.h"
#include "support/JoinOnceDone.h"

namespace {

// 9 October 2012 14:03:07 and 23:59:59 UTC; the fixture runs in UTC.
constexpr std::time_t kOct9 = 1349791387;
// One second after it is midnight opening 10 October, which belongs to a new daily file.
constexpr std::time_t kOct9LastSecond = 1349827199;

// Builds an event from the four texts alone; every test passes C strings, long ones through
// c_str().
CLogEvent Event(const char* action, const char* result, const char* user, const char* detail) {
    CLogEvent e;
    e.m_strAction = action;
    e.m_strResult = result;
    e.m_strUser = user;
    e.m_strDetail = detail;
    return e;
}

// Takes every queued line, oldest first, leaving the queue empty for the next check.
std::vector<std::string> DrainQueue() {
    std::vector<std::string> lines;
    for (std::string line = PopLogLine(); !line.empty(); line = PopLogLine()) {
        lines.push_back(line);
    }
    return lines;
}

// g_Settings points at a private program folder with a logs folder, logging on, the queue
// empty and the clock in UTC; all of it is put back afterwards.
class RequestLogTest : public ::testing::Test {
protected:
    // TZ is saved before it is changed so TearDown can tell an unset zone from a set one; "UTC0"
    // is the POSIX form of a zero offset.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_bHadTz = tz != nullptr;
        m_strTz = m_bHadTz ? tz : "";
        setenv("TZ", "UTC0", 1);
        tzset();
        // An unset or empty TMPDIR falls back to /tmp.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/requestlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_strFolder = pattern;
        // Made here because the log writer makes no folder of its own.
        ASSERT_EQ(mkdir(LogsFolder().c_str(), 0755), 0);
        // The daily files are looked for in the logs folder beside this program path.
        g_Settings.SetProgramPathForTest(m_strFolder + "/PresendoServer");
        m_nLogging = g_Settings.m_bLogging;
        g_Settings.m_bLogging = 1;
        // Lines left queued by earlier tests are dropped.
        DrainQueue();
    }
    void TearDown() override {
        DrainQueue();
        g_Settings.m_bLogging = m_nLogging;
        // The program path goes back to the real one given by GetProgramPath.
        g_Settings.SetProgramPathForTest(GetProgramPath());
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(m_strFolder, ec);
        if (m_bHadTz) {
            setenv("TZ", m_strTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string LogsFolder() const { return m_strFolder + "/logs"; }
    std::string LogFile(const char* date) const { return LogsFolder() + "/pr_" + date + ".log"; }
    // Sorted so that comparisons do not depend on directory order; with the error_code form a
    // missing logs folder gives an empty list instead of an exception.
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(LogsFolder(), ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_strFolder;
    int m_nLogging = 0;
    bool m_bHadTz = false;
    std::string m_strTz;
};

struct LineCase {
    const char* user;
    const char* detail;
    const char* line;
};

TEST_F(RequestLogTest, QueuedLineAddsTheDetailOnlyWhenItDiffersFromTheUser) {
    const std::vector<LineCase> cases = {
        {"u1", "desk-7", "Connection Test: Test Passed - u1 (desk-7)"},
        {"u1", "U1", "Connection Test: Test Passed - u1"},
        {"u1", "u1", "Connection Test: Test Passed - u1"},
        {"u1", "", "Connection Test: Test Passed - u1"},
        {"", "", "Connection Test: Test Passed - "},
        {"", "desk-7", "Connection Test: Test Passed -  (desk-7)"},
        {"Bob@Example.com", "bob@example.COM", "Connection Test: Test Passed - Bob@Example.com"},
        {"u1", "u1 ", "Connection Test: Test Passed - u1 (u1 )"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const CLogEvent e = Event("Connection Test", "Test Passed", c.user, c.detail);
        EXPECT_EQ(FormatLogLine(e), c.line);
        // LogEvent must queue exactly the text that FormatLogLine gives for the same event.
        LogEvent(e);
        EXPECT_EQ(DrainQueue(), std::vector<std::string>{c.line});
    }
}

TEST_F(RequestLogTest, TimeStampIsMonthDayTwoDigitYearAnd24HourTime) {
    // Month, day, two-digit year: 2000 gives "00", the second before it "99", and a leap day is
    // kept.
    const std::vector<std::pair<std::time_t, const char*>> cases = {
        {kOct9, "10/09/12 14:03:07"},
        {946684800, "01/01/00 00:00:00"},
        {946684799, "12/31/99 23:59:59"},
        {1330491967, "02/29/12 05:06:07"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(FormatLogTime(t), text);
    }
}

// The file is named pr_MMDDYYYY with a four-digit year while the stamp has two; fields are joined
// by commas with no quoting, so the comma inside the status text stays as it is. The file line
// keeps every field, even a detail equal to the user, and an empty detail leaves a trailing comma.
TEST_F(RequestLogTest, DailyLineIsWrittenAsItIsWithCrLfToTheFileOfItsDate) {
    WriteDailyLogAt(Event("Add User", "User Added", "u1", "U1"), kOct9);
    WriteDailyLogAt(Event("Set User Status", "In (at lunch, back at 2)", "u1", ""), kOct9 + 1);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"pr_10092012.log"});
    EXPECT_EQ(ReadFileText(LogFile("10092012")),
              "10/09/12 14:03:07,Add User,User Added,u1,U1\r\n"
              "10/09/12 14:03:08,Set User Status,In (at lunch, back at 2),u1,\r\n");
}

// Texts come from clients: none may end a line or start one of its own, in either form.
TEST_F(RequestLogTest, ControlBytesOfATextAreShownInCaretFormInBothLines) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // Bytes below 0x20 show as a caret and the byte plus 0x40 (CR 0x0D gives ^M, LF ^J, tab ^I,
    // ESC ^[), DEL as ^?; commas and bytes from 0x80 up are kept.
    const Case cases[] = {
        {"Lunch\r\nFake: line", "Lunch^M^JFake: line"},
        {"a\nb", "a^Jb"},
        {"tab\there", "tab^Ihere"},
        {std::string("esc\x1b[2J") + "\x7f", "esc^[[2J^?"},
        {"comma, kept", "comma, kept"},
        {"caf\xe9", "caf\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Files from the previous case are removed so that the read below sees only this case's
        // line.
        for (const std::string& name : LogFiles()) {
            std::filesystem::remove(LogsFolder() + "/" + name);
        }
        CLogEvent e = Event("Set User Status", "", "u1", "");
        e.m_strResult = "In (" + c.text + ")";
        e.m_strUser = c.text;
        e.m_strDetail = "src " + c.text;
        // Result, user and detail are each shown in caret form, in the queued line here and in the
        // file line below.
        EXPECT_EQ(FormatLogLine(e),
                  "Set User Status: In (" + c.shown + ") - " + c.shown + " (src " + c.shown + ")");
        WriteDailyLogAt(e, kOct9);
        EXPECT_EQ(ReadFileText(LogFile("10092012")), "10/09/12 14:03:07,Set User Status,In (" +
                                                         c.shown + ")," + c.shown + ",src " +
                                                         c.shown + "\r\n");
    }
}

TEST_F(RequestLogTest, QueuedLinesAreCutAndTheQueueDropsItsOldestBeyondItsBounds) {
    // A line longer than the status port carries is cut to it.
    LogEvent(Event("Get Client Install Path", "This command is Deprecated", "",
                   std::string(5000, 'p').c_str()));
    std::vector<std::string> lines = DrainQueue();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), MAX_LOG_LINE_LENGTH);
    // Two spaces before the bracket, as the user is empty; the detail is where the cut falls.
    EXPECT_EQ(lines[0].rfind("Get Client Install Path: This command is Deprecated -  (ppp", 0), 0u);

    struct Case {
        size_t nLength;  // characters of each queued line
        size_t nKept;    // lines the queue holds after MAX_QUEUED_LOG_LINES + 5 of them
    };
    // Ten-character lines reach the line bound first; lines of the full length reach the byte
    // bound first, which holds as many whole lines as fit in MAX_QUEUED_LOG_BYTES.
    const Case cases[] = {
        {10, MAX_QUEUED_LOG_LINES},                                         // the line bound holds
        {MAX_LOG_LINE_LENGTH, MAX_QUEUED_LOG_BYTES / MAX_LOG_LINE_LENGTH},  // the byte bound
    };
    // Logging stays off for the rest of the test; TearDown puts the saved value back.
    g_Settings.m_bLogging = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nLength);
        // Five more than the queue may hold, so the line bound is always passed.
        const size_t nQueued = MAX_QUEUED_LOG_LINES + 5;
        for (size_t i = 0; i < nQueued; ++i) {
            std::string number = std::to_string(i);
            // Each line starts with its index and is padded with dots to nLength, so the index
            // names it: i = 7 with length 10 gives "7.........".
            QueueLogLine(number + std::string(c.nLength - number.size(), '.'));
        }
        lines = DrainQueue();
        ASSERT_EQ(lines.size(), c.nKept);
        // The oldest went: the first kept is the one right after them, the newest is last.
        const std::string strFirstKept = std::to_string(nQueued - c.nKept);
        // The dot after the index keeps "1" from matching a line such as "12...".
        EXPECT_EQ(lines.front().substr(0, strFirstKept.size() + 1), strFirstKept + ".");
        EXPECT_EQ(lines.back().substr(0, 6), std::to_string(nQueued - 1) + ".");
    }
    // A line queued first stays first when the queue is full.
    for (size_t i = 0; i < MAX_QUEUED_LOG_LINES; ++i) {
        QueueLogLine("line");
    }
    // The second argument puts the line at the front; the queue stays at MAX_QUEUED_LOG_LINES, so
    // one plain line gives way.
    QueueLogLine("greeting", true);
    lines = DrainQueue();
    ASSERT_EQ(lines.size(), MAX_QUEUED_LOG_LINES);
    EXPECT_EQ(lines.front(), "greeting");
}

TEST_F(RequestLogTest, DailyLineCutsEachTextToItsBound) {
    const std::string strLong(3000, 'u');
    // Result and user are both longer than MAX_DAILY_LOG_FIELD and cut to it; action and detail
    // are short and kept.
    WriteDailyLogAt(Event("Update User Info", strLong.c_str(), strLong.c_str(), "d"), kOct9);
    const std::string strField(MAX_DAILY_LOG_FIELD, 'u');
    EXPECT_EQ(ReadFileText(LogFile("10092012")),
              "10/09/12 14:03:07,Update User Info," + strField + "," + strField + ",d\r\n");
}

TEST_F(RequestLogTest, LinesOnEitherSideOfMidnightGoToTwoFiles) {
    WriteDailyLogAt(Event("A", "before", "u", "d"), kOct9LastSecond);
    WriteDailyLogAt(Event("A", "after", "u", "d"), kOct9LastSecond + 1);
    // The parentheses keep the comma of the braced list from splitting the macro's arguments.
    EXPECT_EQ(LogFiles(), (std::vector<std::string>{"pr_10092012.log", "pr_10102012.log"}));
    EXPECT_EQ(ReadFileText(LogFile("10092012")), "10/09/12 23:59:59,A,before,u,d\r\n");
    EXPECT_EQ(ReadFileText(LogFile("10102012")), "10/10/12 00:00:00,A,after,u,d\r\n");
}

// The line carries the time of the call, which may fall on any second between before and after;
// each second of that window is tried with the file of its own date.
TEST_F(RequestLogTest, LogEventQueuesAndAppendsTheLineOfTheMoment) {
    const std::time_t before = std::time(nullptr);
    LogEvent(Event("Add User", "User Added", "u1", "u1"));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(DrainQueue(), std::vector<std::string>{"Add User: User Added - u1"});
    bool found = false;
    for (std::time_t t = before; t <= after && !found; ++t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char date[16];
        // gmtime with %m%d%Y gives the date part of the file name; the fixture's zone is UTC, so
        // local and UTC dates agree.
        std::strftime(date, sizeof(date), "%m%d%Y", &tm);
        found = ReadFileText(LogFile(date)) == FormatLogTime(t) + ",Add User,User Added,u1,u1\r\n";
    }
    EXPECT_TRUE(found);
}

// The setting decides only the file line; the queued line goes in either way.
TEST_F(RequestLogTest, WithLoggingOffNothingIsWrittenButTheLineIsQueued) {
    g_Settings.m_bLogging = 0;
    LogEvent(Event("Server Notification", "Server settings changed", "Presendo Server", ""));
    EXPECT_EQ(DrainQueue(),
              std::vector<std::string>{"Server Notification: Server settings changed - "
                                       "Presendo Server"});
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(RequestLogTest, MissingLogsFolderLosesOnlyTheFileLine) {
    // rmdir works only on an empty folder, so this also shows that no file was written yet.
    ASSERT_EQ(rmdir(LogsFolder().c_str()), 0);
    LogEvent(Event("Database Error", "Read failed", "u1", ""));
    EXPECT_EQ(DrainQueue(), std::vector<std::string>{"Database Error: Read failed - u1"});
    EXPECT_FALSE(std::filesystem::exists(LogsFolder())) << "the log writer makes no folder";
}

TEST_F(RequestLogTest, LinkPlantedInPlaceOfTheFileIsNotFollowed) {
    const std::string target = m_strFolder + "/elsewhere";
    std::ofstream(target) << "untouched";
    // A symbolic link stands at the path of the day's file; the writer must not write through it,
    // so the target keeps its text.
    ASSERT_EQ(symlink(target.c_str(), LogFile("10092012").c_str()), 0);
    WriteDailyLogAt(Event("A", "R", "u", "d"), kOct9);
    EXPECT_EQ(ReadFileText(target), "untouched");
}

// Planted in the logs folder in place of the day's file: a FIFO must not hold the writer (the
// command thread), and a file that others may write gets no line.
TEST_F(RequestLogTest, OnlyARegularFileOfTheServerThatOthersCannotWriteGetsLines) {
    const std::string file = LogFile("10092012");
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the call goes through a helper
    // that reports whether it was held.
    EXPECT_FALSE(IsHeldByTheFifo(file, O_RDONLY, [] {
        WriteDailyLogAt(Event("A", "R", "u", "d"), kOct9);
    })) << "the writer was held in open() by a FIFO";
    ASSERT_EQ(unlink(file.c_str()), 0);

    // 0666 lets everyone write and 0620 lets the group write; either way the planted text must
    // stay with no line added.
    for (const mode_t mode : {mode_t{0666}, mode_t{0620}}) {
        SCOPED_TRACE(mode);
        std::ofstream(file) << "planted\r\n";
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        WriteDailyLogAt(Event("A", "R", "u", "d"), kOct9);
        EXPECT_EQ(ReadFileText(file), "planted\r\n");
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    // Writable only by its owner: the line is appended after the text already there, not in place
    // of it.
    std::ofstream(file) << "own\r\n";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    WriteDailyLogAt(Event("A", "R", "u", "d"), kOct9);
    EXPECT_EQ(ReadFileText(file), "own\r\n10/09/12 14:03:07,A,R,u,d\r\n");
}

TEST_F(RequestLogTest, FailedWriteLosesTheLineAndTheServerGoesOn) {
    // A file at the size limit of the process stands for a full disk: the append fails.
    const std::string file = LogFile("10092012");
    // 4096 bytes, the same as the limit set in the child, so any further byte goes over it.
    std::ofstream(file) << std::string(4096, 'x');
    // Forked so that the size limit and the ignored signal touch only the child.
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGXFSZ ends a process that writes past its size limit; ignored, the write fails with
        // EFBIG and the writer must carry on.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        // Exit status 2 tells a failed setup apart from a writer that went wrong.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(2);
        }
        // Two writes show that the server goes on after a failed one and fails the same way again.
        WriteDailyLogAt(Event("A", "R", "u", "d"), kOct9);
        WriteDailyLogAt(Event("A", "R", "u", "d"), kOct9);
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(pid, status)) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing of either line reached the file, not even part of one.
    EXPECT_EQ(ReadFileText(file), std::string(4096, 'x'));
}

TEST_F(RequestLogTest, TwoThreadsLoggingAtOnceBothGetTheirLinesIn) {
    constexpr int kLines = 300;
    auto logger = [](const char* who) {
        for (int i = 0; i < kLines; ++i) {
            LogEvent(Event("Set User Status", "In", who, std::to_string(i).c_str()));
        }
    };
    CBoundedThread a([&] { logger("a"); });
    CBoundedThread b([&] { logger("b"); });
    a.Join();
    b.Join();

    // Each thread's lines are in the queue and in the file, whole and in its own order.
    const std::vector<std::string> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 2u * kLines);
    std::string fileText;
    for (const std::string& name : LogFiles()) {
        fileText += ReadFileText(LogsFolder() + "/" + name);
    }
    for (const char* who : {"a", "b"}) {
        SCOPED_TRACE(who);
        int nextQueued = 0;
        for (const std::string& line : queued) {
            // The user followed by " (" picks out only this thread's lines, since both threads log
            // the same action and result.
            if (line.rfind(std::string("Set User Status: In - ") + who + " (", 0) == 0) {
                EXPECT_EQ(line, std::string("Set User Status: In - ") + who + " (" +
                                    std::to_string(nextQueued) + ")");
                ++nextQueued;
            }
        }
        EXPECT_EQ(nextQueued, kLines);
        int nextFile = 0;
        std::istringstream lines(fileText);
        for (std::string line; std::getline(lines, line);) {
            // A stamp such as "10/09/12 14:03:07" is 17 characters, so index 17 is the comma after
            // it and the fields start at 18.
            ASSERT_EQ(line.size() > 18 ? line[17] : '?', ',') << line;
            const std::string rest = line.substr(18);
            if (rest.rfind(std::string("Set User Status,In,") + who + ",", 0) == 0) {
                // getline stops at the LF and leaves the CR at the end of each line.
                EXPECT_EQ(rest, std::string("Set User Status,In,") + who + "," +
                                    std::to_string(nextFile) + "\r");
                ++nextFile;
            }
        }
        EXPECT_EQ(nextFile, kLines);
    }
}

TEST_F(RequestLogTest, PopLogLineTakesTheOldestAndGivesEmptyWhenNoneIsQueued) {
    // An empty queue gives an empty string, again and again, rather than failing.
    EXPECT_EQ(PopLogLine(), "");
    LogEvent(Event("A", "1", "u", ""));
    LogEvent(Event("A", "2", "u", ""));
    EXPECT_EQ(PopLogLine(), "A: 1 - u");
    EXPECT_EQ(PopLogLine(), "A: 2 - u");
    EXPECT_EQ(PopLogLine(), "");
    EXPECT_EQ(PopLogLine(), "");
}

TEST_F(RequestLogTest, PrintLogLinesPrintsAndRemovesEveryLine) {
    testing::internal::CaptureStdout();
    // With nothing queued nothing is printed.
    PrintLogLines();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    LogEvent(Event("A", "1", "u", "x"));
    LogEvent(Event("A", "2", "u", ""));
    testing::internal::CaptureStdout();
    PrintLogLines();
    // Each line is printed with a newline and taken off the queue, so nothing is left to pop.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A: 1 - u (x)\nA: 2 - u\n");
    EXPECT_EQ(PopLogLine(), "");
}

}  // namespace
