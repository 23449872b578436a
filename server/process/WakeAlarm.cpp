// The maintenance's wake alarm on a timerfd of CLOCK_REALTIME_ALARM.
#include "server/process/WakeAlarm.h"

#include <sys/timerfd.h>

// EPERM without CAP_WAKE_ALARM, EINVAL on a kernel without alarm timers: no alarm then.
CWakeAlarm::CWakeAlarm() : m_fd(timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK)) {}

bool CWakeAlarm::Arm(std::time_t tDueUtc) {
    if (!m_fd.IsValid()) {
        return false;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = tDueUtc > 0 ? tDueUtc : 1;  // 0 would disarm it
    m_bArmed = timerfd_settime(m_fd.Get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
    return m_bArmed;
}

void CWakeAlarm::Disarm() {
    if (m_fd.IsValid()) {
        const itimerspec none{};
        timerfd_settime(m_fd.Get(), 0, &none, nullptr);
    }
    m_bArmed = false;
}

long CWakeAlarm::SecondsLeft() const {
    itimerspec spec{};
    // Asked only while armed: a disarmed alarm timer may still report its old remaining time.
    if (!m_bArmed || timerfd_gettime(m_fd.Get(), &spec) != 0) {
        return 0;
    }
    return static_cast<long>(spec.it_value.tv_sec);
}
