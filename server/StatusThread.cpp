// The status thread: listens on the loopback address of the status port, queues a greeting for
// every monitor that connects, and answers each of its 8-byte requests with the oldest queued
// log line in a 512-byte reply; drops the queued lines while no monitor is connected.
#include "server/StatusThread.h"

#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/CServerSettings.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "platform/Endian.h"
#include "server/AcceptBackOff.h"
#include "server/RequestLog.h"
#include "server/RunServer.h"
#include "server/ServerGlobals.h"

namespace {

constexpr int kSocketTimeoutSeconds = 5;
// A wait for a connection may last up to 5 seconds; one second keeps the stop of the server
// quick (the stop event is looked at between two waits) and costs nothing measurable.
constexpr int kAcceptWaitSeconds = 1;
constexpr int kStopLookMs = 10;

void DropQueuedLines() {
    DropLogLines();
}

// The greeting goes ahead of every queued line: a monitor's first line is always the greeting,
// also when a line was queued while the connection was being accepted.
void QueueGreeting() {
    QueueLogLine(FormatStatusGreeting(g_Settings.m_nVersion), true);
}

// Serves one connected monitor until it fails, sends bad check words, or the stop event is set.
// Returns true when the stop event ended it.
bool ServeMonitor(PRSocket& socket, CEvent& stop) {
    std::array<uint8_t, STATUS_REQUEST_SIZE> request{};
    std::array<char, STATUS_REPLY_SIZE> reply{};
    for (;;) {
        if (stop.IsSet()) {
            socket.CloseConnection();
            return true;
        }
        if (socket.ReceiveData(request.data(), static_cast<int>(request.size())) == 0) {
            socket.CloseConnection();
            return false;
        }
        if (DecodeLE32(request.data()) != STATUS_CHECK_WORD_1 ||
            DecodeLE32(request.data() + 4) != STATUS_CHECK_WORD_2) {
            // Not our monitor: no reply. The next receive finds no connection, logs it, and the
            // request loop ends.
            socket.CloseConnection();
            continue;
        }
        const std::string line = PopLogLine();
        reply.fill('\0');
        std::memcpy(reply.data(), line.data(), std::min(line.size(), reply.size() - 1));
        if (socket.SendData(reply.data(), static_cast<int>(reply.size())) == 0) {
            socket.CloseConnection();  // the line taken for this reply is lost
            return false;
        }
    }
}

}  // namespace

std::string FormatStatusGreeting(int nVersion) {
    char text[64];
    std::snprintf(text, sizeof(text), "Presendo Server v%.2f", nVersion / 100.0);
    return text;
}

unsigned RunStatusLoop(int nPort, CEvent& stop, CEvent& done,
                       const std::function<void(int)>& onListening) {
    {
        PRSocket socket(kSocketTimeoutSeconds);
        // The status port serves the monitor of this machine only.
        if (socket.Listen(nPort, INADDR_LOOPBACK) != 0) {
            if (onListening) {
                onListening(socket.GetListenPort());
            }
            while (stop.Wait(kStopLookMs) != WAIT_OBJECT_0) {
                DropQueuedLines();
                if (socket.WaitToAcceptConnection(kAcceptWaitSeconds) == 0) {
                    DropQueuedLines();
                    WaitOutAcceptShortage(socket, stop);
                    continue;
                }
                QueueGreeting();
                if (ServeMonitor(socket, stop)) {
                    break;
                }
            }
        }
    }
    stop.Reset();
    done.Set();
    return 0;
}

unsigned StatusThread(void* /*pParam*/) {
    return RunStatusLoop(STATUS_PORT, g_hStatusStop, g_hStatusDone);
}
