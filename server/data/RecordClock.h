// The clock that stamps the in-memory records: seconds since 1970 as a 32-bit value, with a
// replaceable source so that tests can give the change times they expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

using RecordTimeSource = int32_t (*)();

// The source in use; null stands for the system clock.
inline std::atomic<RecordTimeSource> g_pRecordTimeSource{nullptr};

// The current time by the record clock.
inline int32_t GetRecordTime() {
    const RecordTimeSource source = g_pRecordTimeSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : static_cast<int32_t>(std::time(nullptr));
}

// Replaces the source (null: the system clock again).
inline void SetRecordTimeSource(RecordTimeSource source) {
    g_pRecordTimeSource.store(source, std::memory_order_release);
}
