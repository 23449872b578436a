// The status port: hands the queued log lines to a connected monitor, one line per request.
#pragma once

#include <functional>

#include "platform/Sync.h"

// Formats the greeting line queued at the start of every monitor connection
// ("Presendo Server v3.20" for the stored version 320).
std::string FormatStatusGreeting(int nVersion);

// The status thread's loop on the given port of the loopback address (0: any free port); calls
// onListening with the bound port once it listens. Ends through the stop/done handshake.
unsigned RunStatusLoop(int nPort, CEvent& stop, CEvent& done,
                       const std::function<void(int)>& onListening = {});
