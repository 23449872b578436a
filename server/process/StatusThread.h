// The status port: hands the queued log lines to a connected monitor, one line per request.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/Sync.h"

// Formats the greeting line queued at the start of every monitor connection
// ("Presendo Server v3.20" for the stored version 320).
std::string FormatStatusGreeting(int nVersion);

// How long one connection may keep the port, and how a port that could not be opened is
// tried again. StatusThread uses the defaults; tests shorten them.
struct StatusPortPolicy {
    // The monitor switches its reader off 5 minutes after it was switched on: a connection
    // served longer than that, with a margin for the reader's last exchange, is no monitor's
    // session and is closed, so that the next monitor gets the port.
    std::chrono::milliseconds session{std::chrono::seconds(310)};
    // The monitor asks again about 20 ms after each reply: a connection whose next request has
    // not arrived whole this long after the last reply does not speak the monitor's exchange
    // and is closed. The first request has the socket's receive time-out.
    std::chrono::milliseconds requestGap{std::chrono::seconds(2)};
    // The wait between two tries to open a port that another process holds.
    std::chrono::milliseconds listenRetry{std::chrono::seconds(10)};
    // Called once, when the first try to open the port fails.
    std::function<void()> onCannotListen;
};

// The status thread's loop on the given port of the loopback address (0: any free port); calls
// onListening with the bound port once it listens. A port that cannot be opened is tried again
// until it opens or the stop event is set. Ends through the stop/done handshake.
unsigned RunStatusLoop(int nPort, CEvent& stop, CEvent& done,
                       const std::function<void(int)>& onListening = {},
                       const StatusPortPolicy& policy = {});
