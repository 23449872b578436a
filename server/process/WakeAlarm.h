// The alarm that wakes a suspended machine for the daily maintenance: a timer of the clock that
// runs on through suspend and wakes the machine (CLOCK_REALTIME_ALARM), where the process may
// use it (it needs CAP_WAKE_ALARM); elsewhere there is none and the maintenance timer's plain
// clock wait alone decides, so a suspended machine runs the maintenance when it resumes.
#pragma once

#include <ctime>

#include "platform/UniqueFd.h"

class CWakeAlarm {
public:
    CWakeAlarm();

    // True when the alarm clock could be had.
    bool UsesAlarmClock() const { return m_fd.IsValid(); }
    // Arms the alarm for the UTC time (seconds since 1970), replacing an earlier one; false
    // without the alarm clock.
    bool Arm(std::time_t tDueUtc);
    void Disarm();
    // Seconds until the armed alarm goes off (0 when it is not armed or has gone off).
    long SecondsLeft() const;

private:
    CUniqueFd m_fd;
    bool m_bArmed = false;
};
