// A settable record clock for tests: while a CFakeRecordClock lives, GetRecordTime() gives its
// time instead of the system clock's.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/data/RecordClock.h"

class CFakeRecordClock {
public:
    explicit CFakeRecordClock(int32_t tStart) {
        Now().store(tStart);
        SetRecordTimeSource(&Read);
    }
    ~CFakeRecordClock() { SetRecordTimeSource(nullptr); }
    CFakeRecordClock(const CFakeRecordClock&) = delete;
    CFakeRecordClock& operator=(const CFakeRecordClock&) = delete;

    void Set(int32_t t) { Now().store(t); }
    int32_t Get() const { return Now().load(); }

private:
    static std::atomic<int32_t>& Now() {
        static std::atomic<int32_t> s_tNow{0};
        return s_tNow;
    }
    static int32_t Read() { return Now().load(); }
};
