// The status thread: listens on the loopback address of the status port, queues a greeting for
// every monitor that connects, and answers each of its 8-byte requests with the oldest queued
// log line in a 512-byte reply; drops the queued lines while no monitor is connected. One
// connection keeps the port for a monitor's session at most; a port held by another process
// is reported and tried again.
#include "server/process/StatusThread.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/CServerSettings.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "platform/Endian.h"
#include "platform/EventLog.h"
#include "server/handlers/RequestLog.h"
#include "server/process/AcceptBackOff.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"
#include "server/process/ServiceHost.h"

namespace {

constexpr int kSocketTimeoutSeconds = 5;
// A wait for a connection may last up to 5 seconds; one second keeps the stop of the server
// quick (the stop event is looked at between two waits) and costs nothing measurable.
constexpr int kAcceptWaitSeconds = 1;
constexpr int kStopLookMs = 10;

using Clock = std::chrono::steady_clock;

void DropQueuedLines() {
    DropLogLines();
}

// The greeting goes ahead of every queued line: a monitor's first line is always the greeting,
// also when a line was queued while the connection was being accepted.
void QueueGreeting() {
    QueueLogLine(FormatStatusGreeting(g_Settings.m_nVersion), true);
}

// Serves one connected monitor until it fails, sends bad check words, leaves too long between
// two requests, has been served for the session's length, or the stop event is set. Returns
// true when the stop event ended it.
bool ServeMonitor(PRSocket& socket, CEvent& stop, const StatusPortPolicy& policy) {
    std::array<uint8_t, STATUS_REQUEST_SIZE> request{};
    std::array<char, STATUS_REPLY_SIZE> reply{};
    const Clock::time_point sessionEnd = Clock::now() + policy.session;
    // The first request may take the socket's receive time-out; every later one must come
    // within the request gap of the reply before it.
    std::chrono::milliseconds gap{kSocketTimeoutSeconds * 1000};
    for (;;) {
        if (stop.IsSet()) {
            socket.CloseConnection();
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(sessionEnd - Clock::now());
        if (left.count() <= 0) {
            socket.CloseConnection();  // the session is over: the next monitor's turn
            return false;
        }
        if (socket.ReceiveDataWithin(request.data(), static_cast<int>(request.size()),
                                     std::min(gap, left)) == 0) {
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
        gap = policy.requestGap;
    }
}

// Opens the port, trying again while another process holds it; false when the stop event
// ended the tries.
bool ListenOrRetry(PRSocket& socket, int nPort, CEvent& stop, const StatusPortPolicy& policy) {
    for (bool bFirst = true;; bFirst = false) {
        // The status port serves the monitor of this machine only.
        if (socket.Listen(nPort, INADDR_LOOPBACK) != 0) {
            return true;
        }
        if (bFirst && policy.onCannotListen) {
            policy.onCannotListen();
        }
        if (stop.Wait(static_cast<int>(policy.listenRetry.count())) == WAIT_OBJECT_0) {
            return false;
        }
    }
}

// What the service does when its status port is held by another process: a monitor would get
// that process's lines, so the operator is told in the request log and the event log.
void ReportStatusPortClosed() {
    CLogEvent event;
    event.m_strAction = "Server Error";
    event.m_strResult = "Status Port Could Not Be Opened";
    event.m_strUser = "Presendo Server";
    LogEvent(event);
    LogServiceEvent(EVENTLOG_ERROR_TYPE, SERVICE_STATUS_PORT_EVENT_ID,
                    "Presendo Server: Status Port Could Not Be Opened");
}

}  // namespace

std::string FormatStatusGreeting(int nVersion) {
    char text[64];
    std::snprintf(text, sizeof(text), "Presendo Server v%.2f", nVersion / 100.0);
    return text;
}

unsigned RunStatusLoop(int nPort, CEvent& stop, CEvent& done,
                       const std::function<void(int)>& onListening,
                       const StatusPortPolicy& policy) {
    {
        PRSocket socket(kSocketTimeoutSeconds);
        if (ListenOrRetry(socket, nPort, stop, policy)) {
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
                if (ServeMonitor(socket, stop, policy)) {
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
    StatusPortPolicy policy;
    policy.onCannotListen = [] {
        ReportStatusPortClosed();
        g_hStatusPortTried.Set();
    };
    return RunStatusLoop(
        STATUS_PORT, g_hStatusStop, g_hStatusDone,
        [](int /*nBoundPort*/) { g_hStatusPortTried.Set(); }, policy);
}
