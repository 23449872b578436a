// The event log: the exact line of an entry, appending to the log file, concurrent writers,
// handles, and the account name.
#include "platform/EventLog.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <ctime>
#include <deque>
#include <regex>

#include "helpers/ServiceTestSupport.h"
#include "support/ChildWait.h"
#include "support/JoinOnceDone.h"

using namespace servicetest;

namespace {

// Sets TZ for the life of the object.
class CTimeZone {
public:
    // The old value is saved before setenv so the destructor can restore it. Calling tzset makes
    // the C library reread TZ; without it, local-time conversions could keep the previous zone.
    explicit CTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_bHad = old != nullptr;
        m_strOld = old != nullptr ? old : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    // If TZ had no value before, it is removed rather than set to an empty string, because an
    // empty TZ is not the same as an unset one.
    ~CTimeZone() {
        if (m_bHad) {
            setenv("TZ", m_strOld.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_bHad;
    std::string m_strOld;
};

constexpr long long kTime = 1700000000;  // 2023-11-14 22:13:20 UTC

TEST(EventLogFormat, LinesOfTheFormat) {
    const char* one[] = {"Presendo Server"};
    // These strings carry a tab, a backslash, a newline, a carriage return and the control byte
    // 0x01. The third case expects them written as \t, \\, \n, \r and \x01, so no entry can span
    // lines or shift fields.
    const char* two[] = {"a\tb", "c\\d\ne\rf\x01g"};
    const unsigned char data[] = {0x00, 0xAB, 0x7F};
    struct Case {
        const char* tz;
        std::uint16_t type;
        std::uint32_t eventId;
        const char* user;
        std::uint16_t numStrings;
        const char* const* strings;
        std::uint32_t dataSize;
        const char* expected;
    };
    // The fields are time, source, type, id as eight hex digits, category, user, data as lowercase
    // hex, then the strings. A null or empty user and missing data become "-". The unknown type 3
    // is written as the bare number.
    const Case cases[] = {
        {"UTC0", EVENTLOG_INFORMATION_TYPE, 0x40000002, "root", 1, one, 0,
         "2023-11-14T22:13:20+00:00\tPresendoServer\tInformation\t0x40000002\t0\troot\t-\t"
         "Presendo Server"},
        {"CET-1", EVENTLOG_ERROR_TYPE, 7, nullptr, 0, nullptr, 0,
         "2023-11-14T23:13:20+01:00\tPresendoServer\tError\t0x00000007\t0\t-\t-"},
        {"UTC0", EVENTLOG_WARNING_TYPE, 0xC0000001, "", 2, two, 3,
         "2023-11-14T22:13:20+00:00\tPresendoServer\tWarning\t0xC0000001\t0\t-\t00ab7f\t"
         "a\\tb\tc\\\\d\\ne\\rf\\x01g"},
        {"UTC0", EVENTLOG_SUCCESS, 1, "u", 0, nullptr, 0,
         "2023-11-14T22:13:20+00:00\tPresendoServer\tSuccess\t0x00000001\t0\tu\t-"},
        {"UTC0", EVENTLOG_AUDIT_SUCCESS, 1, "u", 0, nullptr, 0,
         "2023-11-14T22:13:20+00:00\tPresendoServer\tAuditSuccess\t0x00000001\t0\tu\t-"},
        {"UTC0", EVENTLOG_AUDIT_FAILURE, 1, "u", 0, nullptr, 0,
         "2023-11-14T22:13:20+00:00\tPresendoServer\tAuditFailure\t0x00000001\t0\tu\t-"},
        {"UTC0", 3, 1, "u", 0, nullptr, 0,
         "2023-11-14T22:13:20+00:00\tPresendoServer\t3\t0x00000001\t0\tu\t-"},
    };
    for (const Case& c : cases) {
        // The zone is set anew for each case and restored at the end of the iteration. In "CET-1",
        // 22:13:20 UTC becomes 23:13:20+01:00.
        const CTimeZone tz(c.tz);
        EXPECT_EQ(FormatEventLine(kTime, "PresendoServer", c.type, 0, c.eventId, c.user,
                                  c.numStrings, c.strings, c.dataSize, data),
                  c.expected);
    }
    const CTimeZone tz("UTC0");
    // The source and user are escaped like the strings ("Src\nX" becomes Src\\nX), and category 12
    // shows in the fifth field.
    EXPECT_EQ(FormatEventLine(kTime, "Src\nX", EVENTLOG_INFORMATION_TYPE, 12, 2, "a\tb", 0, nullptr,
                              0, nullptr),
              "2023-11-14T22:13:20+00:00\tSrc\\nX\tInformation\t0x00000002\t12\ta\\tb\t-");
}

// The priorities follow the syslog formula facility*8+severity: 27 = 3*8+3 for Error, 30 for
// Information, 28 for Warning.
TEST(EventLogFormat, SyslogLinesOfTheFormat) {
    const char* two[] = {"The X service failed", "a\tb"};
    const CTimeZone utc("UTC0");
    EXPECT_EQ(
        FormatSyslogLine(kTime, 42, "PresendoServer", EVENTLOG_ERROR_TYPE, 0xC0001B58, 2, two),
        "<27>Nov 14 22:13:20 PresendoServer[42]: Error 0xC0001B58: The X service failed a\\tb");
    const CTimeZone cet("CET-1");
    // A tag ends at a blank, colon or bracket: those become '_'.
    EXPECT_EQ(FormatSyslogLine(kTime, 7, "My Src:[x]", EVENTLOG_INFORMATION_TYPE, 2, 0, nullptr),
              "<30>Nov 14 23:13:20 My_Src__x_[7]: Information 0x00000002:");
    // Thirteen days before kTime is Nov 1. The day is padded with a blank to two characters,
    // giving "Nov  1".
    EXPECT_EQ(FormatSyslogLine(kTime - 13 * 86400, 7, "S", EVENTLOG_WARNING_TYPE, 2, 0, nullptr),
              "<28>Nov  1 23:13:20 S[7]: Warning 0x00000002:");
}

// A fixed offset gives the time stamps without the C library's time zone state (a forked copy
// of a process with threads uses it); checked in a child, since it lasts for the process.
TEST(EventLogFormat, AFixedOffsetGivesTheSameCalendarTimes) {
    const CTimeZone utc("UTC0");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit so it does not run the test framework's exit handlers or flush
    // buffers it inherited from the parent.
    if (child == 0) {
        struct Case {
            long long t;
            long offset;
            const char* expected;
        };
        // The expected stamps imply 951782400 is 2000-02-29 00:00 UTC: minus 30 minutes gives Feb
        // 28 23:30, and one day later is March 1, so the leap day is counted. 4102444799 plus
        // 19800 s (5:30) crosses into 2100.
        const Case cases[] = {
            {kTime, 3600, "2023-11-14T23:13:20+01:00"},
            {951782400, -1800, "2000-02-28T23:30:00-00:30"},  // the day before a leap day
            {951782400 + 86400, 0, "2000-03-01T00:00:00+00:00"},
            {0, 0, "1970-01-01T00:00:00+00:00"},
            {4102444799LL, 19800, "2100-01-01T05:29:59+05:30"},
        };
        for (const Case& c : cases) {
            UseFixedEventTimeOffset(c.offset);
            const std::string line =
                FormatEventLine(c.t, "S", EVENTLOG_SUCCESS, 0, 1, nullptr, 0, nullptr, 0, nullptr);
            if (line.substr(0, line.find('\t')) != c.expected) {
                _exit(1);
            }
        }
        _exit(0);
    }
    int status = 0;
    // A child that hangs would otherwise block the parent; WaitForChild reports failure instead.
    ASSERT_TRUE(WaitForChild(child, status)) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a time stamp differs";
}

class EventLogTest : public testing::Test {
protected:
    EventLogTest() : m_sys(TestSystemBase()) {}
    std::string LogPath() const { return m_sys.Dir() + "/eventlog/Application.log"; }

    CPrivateSystemDir m_sys;
};

TEST_F(EventLogTest, ReportEventAppendsOneLinePerEntryAndMakesTheFolder) {
    // Nothing exists yet: the first ReportEvent must create the eventlog folder itself.
    ASSERT_EQ(EventLogPath(), LogPath());
    EXPECT_FALSE(Exists(m_sys.Dir() + "/eventlog"));
    EVENT_SOURCE_HANDLE h = RegisterEventSource(nullptr, "PresendoServer");
    ASSERT_NE(h, nullptr);
    const char* strings[] = {"Presendo Server"};
    ASSERT_TRUE(
        ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40000002, "root", 1, strings, 0, nullptr));
    ASSERT_TRUE(ReportEvent(h, EVENTLOG_ERROR_TYPE, 0, 3, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(DeregisterEventSource(h));

    const std::vector<std::string> lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    // The time stamp varies from run to run, so only its shape is checked; the rest of each line
    // is compared exactly after the first tab.
    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\t)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, time)) << line;
    }
    EXPECT_EQ(lines[0].substr(lines[0].find('\t') + 1),
              "PresendoServer\tInformation\t0x40000002\t0\troot\t-\tPresendo Server");
    EXPECT_EQ(lines[1].substr(lines[1].find('\t') + 1),
              "PresendoServer\tError\t0x00000003\t0\t-\t-");
    const std::string content = ReadFileText(LogPath());
    // Each entry ends with a newline, including the last, so later entries append cleanly.
    EXPECT_EQ(content.back(), '\n');

    struct stat st {};
    ASSERT_EQ(stat((m_sys.Dir() + "/eventlog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Something other than a regular file in the log's place (a FIFO with a reader here) is neither
// written nor waited for: the entry fails.
TEST_F(EventLogTest, ALogThatIsNoRegularFileIsNotWritten) {
    std::filesystem::create_directories(m_sys.Dir() + "/eventlog");
    ASSERT_EQ(mkfifo(LogPath().c_str(), 0644), 0);
    // The read end is opened non-blocking so the FIFO has a reader. Opening it for writing would
    // then succeed, so a failed entry shows the log refuses a non-regular file rather than merely
    // failing to open it.
    const int reader = open(LogPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EVENT_SOURCE_HANDLE h = RegisterEventSource(nullptr, "PresendoServer");
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(ReportEvent(h, EVENTLOG_ERROR_TYPE, 0, 3, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(DeregisterEventSource(h));
    char buf[64];
    // With no writer, read returns 0, or -1 when nothing is pending; a positive count means an
    // entry reached the FIFO.
    EXPECT_LE(read(reader, buf, sizeof(buf)), 0) << "an entry went into the FIFO";
    close(reader);
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 200;
    const std::string longText(3000, 'x');
    // A deque is used because emplace_back never moves existing elements, so a running thread
    // object stays where it was built.
    std::deque<CBoundedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EVENT_SOURCE_HANDLE h = RegisterEventSource(nullptr, "Writer");
            const std::string mark = "t" + std::to_string(t);
            const char* strings[] = {mark.c_str(), longText.c_str()};
            for (int i = 0; i < kEntries; ++i) {
                ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, "u", 2, strings, 0, nullptr);
            }
            DeregisterEventSource(h);
        });
    }
    for (CBoundedThread& thread : threads) {
        thread.Join();
    }
    // 8 threads times 200 entries gives 1600 lines. A torn or merged write would change the count
    // or break a line's fields.
    const std::vector<std::string> lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    std::vector<int> perThread(kThreads, 0);
    for (const std::string& line : lines) {
        const size_t tail = line.rfind('\t');
        ASSERT_NE(tail, std::string::npos);
        ASSERT_EQ(line.substr(tail + 1), longText);
        // The field before the long text is "t<n>". Starting at mark+2 skips the tab and the 't',
        // leaving the thread number.
        const size_t mark = line.rfind('\t', tail - 1);
        const int t = std::stoi(line.substr(mark + 2, tail - mark - 2));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ++perThread[static_cast<size_t>(t)];
    }
    // Equal counts per thread show that no entry was lost or duplicated.
    for (const int count : perThread) {
        EXPECT_EQ(count, kEntries);
    }
}

TEST_F(EventLogTest, HandlesAndArgumentsAreChecked) {
    // Only the local machine (a null name) is accepted; another machine name fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegisterEventSource("othermachine", "Src"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSource(nullptr, ""), nullptr);
    EXPECT_EQ(RegisterEventSource(nullptr, nullptr), nullptr);
    EVENT_SOURCE_HANDLE h = RegisterEventSource(nullptr, "Src");
    ASSERT_NE(h, nullptr);
    // Two strings are announced but the array is null, so the call fails before writing.
    EXPECT_FALSE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 2, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeregisterEventSource(h));
    // A handle is invalid once deregistered: a second deregistration and any later report both
    // fail with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // No call succeeded, so the log file must not have been created.
    EXPECT_FALSE(Exists(LogPath()));
}

TEST(EventLogAccount, GetAccountNameIsTheEffectiveUsersName) {
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(GetAccountName(), pw->pw_name);
}

TEST(EventLogAccount, AnAccountWithoutANameHasNone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to take a user id without a name";
    }
    // Searches upward from 54321 for the first uid with no passwd entry.
    uid_t unnamed = 54321;
    while (getpwuid(unnamed) != nullptr) {
        ++unnamed;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // All three ids are set so the child fully runs as the unnamed uid; exit code 2 marks a
        // failed switch apart from a failed write.
        if (setresuid(unnamed, unnamed, unnamed) != 0) {
            _exit(2);
        }
        const std::string name = GetAccountName();
        _exit(write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string name;
    char buf[64];
    // The parent closed its write end, so read reaches end of file once the child exits.
    for (ssize_t n = 0; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        name.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_TRUE(WaitForChild(pid, status)) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(name, "") << "uid " << unnamed << " has no name, so no user";
}

TEST(EventLogRights, AnUnprivilegedWriterIsRefusedARootOwnedLog) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    }
    const CReachableBase base;
    const CPrivateSystemDir sys(base.Dir());
    EVENT_SOURCE_HANDLE h = RegisterEventSource(nullptr, "Src");
    // This first entry, written as root, creates a log owned by root.
    ASSERT_TRUE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, nullptr, 0, nullptr));
    // The handle opened by root is used as nobody, so the refusal comes from the log file's
    // rights, not from the handle. The child returns its error and whether its account name is
    // "nobody".
    const std::vector<std::uint32_t> results = RunAsNobody([&] {
        const bool bOk =
            ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, nullptr, 0, nullptr);
        return std::vector<std::uint32_t>{bOk ? 0u : GetLastError(),
                                          static_cast<std::uint32_t>(GetAccountName() == "nobody")};
    });
    DeregisterEventSource(h);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], ERROR_ACCESS_DENIED);
    EXPECT_EQ(results[1], 1u) << "the account name of uid 65534";
    // The refused write added nothing: only root's line is in the log.
    EXPECT_EQ(ReadLines(sys.Dir() + "/eventlog/Application.log").size(), 1u);
}

}  // namespace
