// The serving loops' pause after an accept that failed for want of descriptors or buffers.
#pragma once

#include "core/PRSocket.h"
#include "platform/Sync.h"

// Out of descriptors an accept fails at once every time: the loop waits the socket's back-off
// (still watching its stop event, which ends the wait early) instead of spinning. No wait when
// the last accept did not fail that way.
inline void WaitOutAcceptShortage(const PRSocket& socket, CEvent& stop) {
    const auto backOff = socket.GetAcceptBackOff();
    if (backOff.count() > 0) {
        stop.Wait(static_cast<int>(backOff.count()));
    }
}
