// The daily maintenance with a clock the test controls: the arming of the timer, the 24-hour
// rule, the removal of old daily logs, the history purge and the maintenance thread.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "core/CServerSettings.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/RequestLog.h"
#include "server/process/DailyLogPath.h"
#include "server/process/Maintenance.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"
#include "server/process/WakeAlarm.h"
#include "support/ChildWait.h"
#include "support/JoinOnceDone.h"

namespace fs = std::filesystem;

namespace {

std::time_t g_tFakeNow = 0;
std::time_t FakeNow() {
    return g_tFakeNow;
}

// Seconds since 1970 of a UTC date and time.
std::time_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

class MaintenanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void SetUp() override {
        m_folder = fs::temp_directory_path() / ("maint-" + std::to_string(getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder / "logs");
        g_Settings.SetProgramPathForTest((m_folder / "PresendoServer").string());
        g_Settings.m_bRemoveLogs = 1;
        g_Settings.m_nRemoveLogsDays = 7;
        g_Settings.m_bStatusHistory = 0;
        g_Settings.m_nStatusHistoryDays = 45;
        SetMaintenanceClock(FakeNow);
        ResetMaintenanceLastRun();
    }
    void TearDown() override {
        SetMaintenanceClock(nullptr);
        ResetMaintenanceLastRun();
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }
    std::string LogOf(std::time_t t) const { return FormatDailyLogPath(m_folder.string(), t); }
    void Touch(std::time_t t) const { std::ofstream(LogOf(t)) << "x\r\n"; }
    bool Exists(std::time_t t) const { return fs::exists(LogOf(t)); }

    fs::path m_folder;
};

constexpr std::time_t kDay = 86400;

TEST_F(MaintenanceTest, DueTimeIsTheNext2345TwoHoursAhead) {
    struct Case {
        std::time_t now;
        std::time_t due;
    } const cases[] = {
        {Utc(2026, 10, 20, 21, 0), Utc(2026, 10, 20, 23, 45)},
        {Utc(2026, 10, 20, 21, 59, 59), Utc(2026, 10, 20, 23, 45)},
        {Utc(2026, 10, 20, 22, 0), Utc(2026, 10, 21, 23, 45)},
        {Utc(2026, 10, 20, 22, 30), Utc(2026, 10, 21, 23, 45)},
        {Utc(2026, 10, 20, 23, 45), Utc(2026, 10, 21, 23, 45)},  // the re-arming after a run
        {Utc(2026, 12, 31, 23, 0), Utc(2027, 1, 1, 23, 45)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComputeMaintenanceDueTime(c.now), c.due) << c.now;
    }
}

TEST_F(MaintenanceTest, DueTimeUsesTheLocalClock) {
    setenv("TZ", "XST-2", 1);  // two hours east of UTC, no daylight-saving time
    tzset();
    // 21:00 local is 19:00 UTC; 23:45 local is 21:45 UTC.
    EXPECT_EQ(ComputeMaintenanceDueTime(Utc(2026, 10, 20, 19, 0)), Utc(2026, 10, 20, 21, 45));
    EXPECT_EQ(ComputeMaintenanceDueTime(Utc(2026, 10, 20, 20, 0)), Utc(2026, 10, 21, 21, 45));
    setenv("TZ", "UTC", 1);
    tzset();
}

// Whether the effective capabilities of this process hold CAP_WAKE_ALARM.
bool HasWakeAlarmCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_WAKE_ALARM / 32].effective & (1u << (CAP_WAKE_ALARM % 32))) != 0;
}

TEST_F(MaintenanceTest, ScheduleArmsTheWakeAlarmWhereTheProcessMayWakeTheMachine) {
    const std::time_t before = std::time(nullptr);
    g_tFakeNow = before + 10 * kDay;  // the alarm takes real time: a due time ahead of it
    const std::time_t due = ComputeMaintenanceDueTime(g_tFakeNow);
    ScheduleMaintenance();
    const std::time_t after = std::time(nullptr);
    const long left = MaintenanceWakeSecondsLeft();
    EXPECT_EQ(MaintenanceWakesTheMachine(), HasWakeAlarmCapability());
    if (MaintenanceWakesTheMachine()) {
        EXPECT_GE(left, due - after - 1);
        EXPECT_LE(left, due - before);
    } else {
        EXPECT_EQ(left, 0);
    }
    EXPECT_EQ(g_hMaintTimer.GetDueTime(), due);
    CancelMaintenance();
    EXPECT_FALSE(g_hMaintTimer.IsArmed());
    EXPECT_EQ(MaintenanceWakeSecondsLeft(), 0);
}

// Without CAP_WAKE_ALARM there is no alarm, and nothing fails: the plain clock decides.
TEST(WakeAlarm, WithoutTheCapabilityThereIsNoAlarm) {
    if (!HasWakeAlarmCapability()) {
        const CWakeAlarm alarm;
        EXPECT_FALSE(alarm.UsesAlarmClock());
        return;
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) {
            _exit(2);
        }
        data[CAP_WAKE_ALARM / 32].effective &= ~(1u << (CAP_WAKE_ALARM % 32));
        if (syscall(SYS_capset, &header, data) != 0 || HasWakeAlarmCapability()) {
            _exit(3);
        }
        CWakeAlarm alarm;
        _exit(!alarm.UsesAlarmClock() && !alarm.Arm(std::time(nullptr) + 3600) &&
                      alarm.SecondsLeft() == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(pid, status)) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MaintenanceTest, ScheduleArmsTheTimer) {
    g_tFakeNow = Utc(2026, 10, 20, 9, 0);
    ScheduleMaintenance();
    EXPECT_TRUE(g_hMaintTimer.IsArmed());
    EXPECT_EQ(g_hMaintTimer.GetDueTime(), Utc(2026, 10, 20, 23, 45));
    g_hMaintTimer.Cancel();
}

TEST_F(MaintenanceTest, RemovesTheLogsOf99DatesFromRemoveLogsDaysAgo) {
    const std::time_t now = Utc(2026, 10, 20, 23, 45);
    const std::time_t oct13 = Utc(2026, 10, 13, 12, 0);
    for (int d = 0; d <= 7; ++d) {
        Touch(now - d * kDay);  // 20 October back to 13 October
    }
    Touch(oct13 - 98 * kDay);  // the oldest date that goes
    Touch(oct13 - 99 * kDay);  // never touched
    g_tFakeNow = now;
    PerformMaintenance();
    for (int d = 0; d < 7; ++d) {
        EXPECT_TRUE(Exists(now - d * kDay)) << "day " << d;  // 14 to 20 October stay
    }
    EXPECT_FALSE(Exists(oct13));
    EXPECT_FALSE(Exists(oct13 - 98 * kDay));
    EXPECT_TRUE(Exists(oct13 - 99 * kDay));
}

TEST_F(MaintenanceTest, ZeroDaysRemovesTodaysLog) {
    g_Settings.m_nRemoveLogsDays = 0;
    g_tFakeNow = Utc(2026, 10, 20, 8, 0);
    Touch(g_tFakeNow);
    PerformMaintenance();
    EXPECT_FALSE(Exists(g_tFakeNow));
}

TEST_F(MaintenanceTest, RunsAtMostOnceIn24Hours) {
    const std::time_t first = Utc(2026, 10, 20, 23, 45);
    const std::time_t old = first - 10 * kDay;
    g_tFakeNow = first;
    PerformMaintenance();
    Touch(old);
    g_tFakeNow = first + kDay;  // exactly 86400 seconds later: skipped
    PerformMaintenance();
    EXPECT_TRUE(Exists(old));
    g_tFakeNow = first + kDay + 1;
    PerformMaintenance();
    EXPECT_FALSE(Exists(old));
}

TEST_F(MaintenanceTest, BothSwitchesOffOnlyMoveTheLastRunTime) {
    g_Settings.m_bRemoveLogs = 0;
    const std::time_t first = Utc(2026, 10, 20, 12, 0);
    const std::time_t old = first - 10 * kDay;
    Touch(old);
    g_tFakeNow = first;
    PerformMaintenance();
    EXPECT_TRUE(Exists(old));
    g_Settings.m_bRemoveLogs = 1;
    g_tFakeNow = first + 3600;  // within 24 hours of the run that did nothing
    PerformMaintenance();
    EXPECT_TRUE(Exists(old));
}

// The history cutoff is now minus "Status History Days" + 1 days, with the days taken as at
// most what 32 bits of seconds hold: a larger setting keeps everything, never wraps to a purge.
TEST(HistoryCutoff, IsNowLessTheDaysPlusOneHeldToWhatTheCutoffCanHold) {
    const std::time_t now = Utc(2026, 12, 17, 9, 0);
    constexpr std::int64_t kMostSpan = (24854LL + 1) * kDay;
    const struct {
        std::int32_t nDays;
        std::int64_t nCutoff;
    } cases[] = {
        {45, now - 46 * kDay},    {0, now - kDay},           {24854, now - kMostSpan},
        {24855, now - kMostSpan}, {100000, now - kMostSpan}, {2147483647, now - kMostSpan},
    };
    EXPECT_EQ(MAX_STATUS_HISTORY_DAYS, 24854);
    EXPECT_LE(kMostSpan, std::numeric_limits<std::int32_t>::max());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nDays);
        EXPECT_EQ(ComputeHistoryCutoff(now, c.nDays), c.nCutoff);
    }
    // However long the span, the cutoff never lies after a record of 1970 on: nothing of the
    // history is older than it.
    EXPECT_LT(ComputeHistoryCutoff(now, 2147483647), 0);
}

TEST_F(MaintenanceTest, ThreadRunsAtTheTimerAndEndsOnStopWithoutARun) {
    g_Settings.m_bRemoveLogs = 1;
    // The timer runs on the real clock, so the re-arming must aim at a real future moment.
    g_tFakeNow = std::time(nullptr);
    const std::time_t nextDue = ComputeMaintenanceDueTime(g_tFakeNow);
    ASSERT_GT(nextDue, g_tFakeNow);
    const std::time_t old = g_tFakeNow - 10 * kDay;
    Touch(old);
    DropLogLines();
    g_hMaintStop.Reset();
    g_hMaintDone.Reset();
    g_hMaintTimer.SetAbsolute(std::time(nullptr) - 1);  // expired
    CBoundedThread worker([] { MaintenanceThread(nullptr); });
    // The expiry is logged, the work done and the timer armed again for the next day.
    for (int i = 0; i < 500 && fs::exists(LogOf(old)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Exists(old));
    for (int i = 0; i < 500 && g_hMaintTimer.GetDueTime() != nextDue; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_hMaintTimer.GetDueTime(), nextDue);
    EXPECT_EQ(PopLogLine(),
              "Server Notification: Performing scheduled maintenance - Presendo Server");

    // A stop that arrives together with an expiry ends the thread without a run.
    g_hMaintStop.Set();
    g_hMaintTimer.SetAbsolute(std::time(nullptr) - 1);
    EXPECT_EQ(g_hMaintDone.Wait(5000), WAIT_OBJECT_0);
    worker.Join();
    EXPECT_FALSE(g_hMaintStop.IsSet());
    EXPECT_EQ(PopLogLine(), "");
    g_hMaintTimer.Cancel();
}

}  // namespace
