// The daily maintenance: removal of old daily logs and purge of old status history, at start-up
// and at 23:45 local time, at most once in 24 hours.
#pragma once

#include <cstdint>
#include <ctime>

// Arms g_hMaintTimer, and the wake alarm where there is one, for the next 23:45 local time: the
// date two hours ahead of now (so an arming at 22:00 or later aims at the next day), converted to
// UTC with the offset in force now.
void ScheduleMaintenance();
// Disarms the timer (and the wake alarm) when the server stops.
void CancelMaintenance();
// True when the arming also sets an alarm that wakes a suspended machine (CAP_WAKE_ALARM);
// else the timer waits on the plain clock and a suspended machine runs it on resume.
bool MaintenanceWakesTheMachine();
// Seconds until the wake alarm goes off (0 without one); tests only.
long MaintenanceWakeSecondsLeft();
// Removes old daily logs and purges old status history, each when its setting is on; does
// nothing when it ran less than (or exactly) 86400 seconds before.
void PerformMaintenance();

// The most days of status history the 32-bit cutoff can express: (days + 1) x 86400 seconds
// must fit in 31 bits. A larger "Status History Days" keeps this many days.
inline constexpr std::int32_t MAX_STATUS_HISTORY_DAYS = 24854;
// The cutoff of the history purge at `tNow`: records older than nDays + 1 days go, with nDays
// taken as at most MAX_STATUS_HISTORY_DAYS and the result held within the 32-bit range.
std::int32_t ComputeHistoryCutoff(std::time_t tNow, std::int32_t nDays);

// The due time (UTC seconds) that ScheduleMaintenance arms for an arming at `tNow`.
std::time_t ComputeMaintenanceDueTime(std::time_t tNow);

// The clock of the maintenance; tests replace it. Null restores the system clock.
using MaintenanceClock = std::time_t (*)();
void SetMaintenanceClock(MaintenanceClock clock);
// Forgets the last run, as at process start (tests only).
void ResetMaintenanceLastRun();
