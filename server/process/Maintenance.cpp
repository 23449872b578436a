// Daily maintenance: scheduling, the maintenance thread and the work itself.
#include "server/process/Maintenance.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "core/CServerSettings.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/RequestLog.h"
#include "server/process/DailyLogPath.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"
#include "server/process/WakeAlarm.h"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Log files of this many dates, going back from "Remove Logs Days" days ago, are removed.
constexpr int kLogDatesRemoved = 99;

std::atomic<MaintenanceClock> g_clock{nullptr};
// Seconds since 1970 of the last run that did the work; 0 at process start.
std::int64_t g_tLastRun = 0;

// The machine wakes from suspend for the maintenance where the process may arm the alarm.
CWakeAlarm& WakeAlarm() {
    static CWakeAlarm alarm;
    return alarm;
}

std::time_t Now() {
    const MaintenanceClock clock = g_clock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

}  // namespace

void SetMaintenanceClock(MaintenanceClock clock) {
    g_clock.store(clock);
}

void ResetMaintenanceLastRun() {
    g_tLastRun = 0;
}

std::time_t ComputeMaintenanceDueTime(std::time_t tNow) {
    std::tm local{};
    if (localtime_r(&tNow, &local) == nullptr) {
        return -1;
    }
    const long utcOffset = local.tm_gmtoff;  // the offset in force at the arming
    // Two hours ahead on the local wall clock, as calendar arithmetic.
    std::tm wall = local;
    const std::time_t ahead = timegm(&wall) + 2 * 3600;
    std::tm date{};
    if (gmtime_r(&ahead, &date) == nullptr) {
        return -1;
    }
    date.tm_hour = 23;
    date.tm_min = 45;
    date.tm_sec = 0;
    return timegm(&date) - utcOffset;
}

void ScheduleMaintenance() {
    const std::time_t due = ComputeMaintenanceDueTime(Now());
    if (due >= 0) {
        g_hMaintTimer.SetAbsolute(due);
        WakeAlarm().Arm(due);
    }
}

void CancelMaintenance() {
    g_hMaintTimer.Cancel();
    WakeAlarm().Disarm();
}

bool MaintenanceWakesTheMachine() {
    return WakeAlarm().UsesAlarmClock();
}

long MaintenanceWakeSecondsLeft() {
    return WakeAlarm().SecondsLeft();
}

std::int32_t ComputeHistoryCutoff(std::time_t tNow, std::int32_t nDays) {
    // Beyond what the cutoff holds, a cast would wrap: a span of more than 68 years would purge
    // recent records, or all of them.
    const std::int64_t nKeptDays = std::min(nDays, MAX_STATUS_HISTORY_DAYS);
    const std::int64_t cutoff = static_cast<std::int64_t>(tNow) - (nKeptDays + 1) * kSecondsPerDay;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(cutoff, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
}

void PerformMaintenance() {
    const std::int64_t now = Now();
    if (now - g_tLastRun <= kSecondsPerDay) {
        return;
    }
    g_tLastRun = now;

    if (g_Settings.m_bRemoveLogs != 0) {
        const std::string folder = g_Settings.GetAppFolder();
        std::int64_t t =
            now - static_cast<std::int64_t>(g_Settings.m_nRemoveLogsDays) * kSecondsPerDay;
        for (int i = 0; i < kLogDatesRemoved && t >= 0; ++i, t -= kSecondsPerDay) {
            const std::string path = FormatDailyLogPath(folder, static_cast<std::time_t>(t));
            if (path.empty()) {
                break;
            }
            unlink(path.c_str());  // a missing file is no matter
        }
    }
    if (g_Settings.m_bStatusHistory != 0) {
        g_Database.PurgeHistory(
            ComputeHistoryCutoff(static_cast<std::time_t>(now), g_Settings.m_nStatusHistoryDays));
    }
}

unsigned MaintenanceThread(void* /*pParam*/) {
    CWaitable* const objects[] = {&g_hMaintStop, &g_hMaintTimer};
    // The stop event comes first, so a stop that arrives with the timer wins.
    while (WaitForObjects(objects, 2, INFINITE_WAIT) == WAIT_OBJECT_0 + 1) {
        CLogEvent event;
        event.m_strAction = "Server Notification";
        event.m_strResult = "Performing scheduled maintenance";
        event.m_strUser = "Presendo Server";
        LogEvent(event);
        PerformMaintenance();
        ScheduleMaintenance();
    }
    g_hMaintStop.Reset();
    g_hMaintDone.Set();
    return 0;
}
