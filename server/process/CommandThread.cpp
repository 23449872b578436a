// The server's command thread: accepts one connection at a time on the command port, reads one
// request, dispatches on its command code and sends one reply.
#include "server/process/CommandThread.h"

#include <exception>

#include "core/CommandCodes.h"
#include "core/PRSocket.h"
#include "server/handlers/CommandDispatch.h"
#include "server/process/AcceptBackOff.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"

namespace {

constexpr int kSocketTimeOutSeconds = 5;
// A wait for a connection may last up to 5 seconds; one second keeps the stop of the server
// quick (the stop event is looked at between two waits) and costs nothing measurable.
constexpr int kAcceptWaitSeconds = 1;
// A request or reply buffer larger than this after its connection is given back: a poll that
// sent every text of a large board must not keep its peak in memory until the next one.
constexpr uint32_t kKeptPacketBytes = 1024 * 1024;

// Whether the request on the socket came from this machine.
bool IsLoopbackPeer(const PRSocket& socket, const CommandLoopOptions& options) {
    return options.isLoopbackPeer ? options.isLoopbackPeer(socket) : socket.IsPeerLoopback();
}

// No reply for an unknown code: the connection is closed unanswered. The communication log
// says so with the lines of a send that finds no connection, and the reply as it stands is
// dumped; a reply that missed a write is not whole and is never dumped, as a send refuses it.
void RefuseRequest(PRSocket& socket, CPacket& reply) {
    socket.CloseConnection();
    if (reply.HasFailed()) {
        PRSocket::WriteCommLog("No Buffer (SendPacket)");
        return;
    }
    PRSocket::WriteCommLog("Invalid Connected Socket (SendData)");
    PRSocket::WriteCommLog("Send Data Error (SendPacket) Send Packet Dump:");
    PRSocket::DumpPacket(reply, reply.GetLength());
}

// Reads one request from the accepted connection and answers it.
void ServeConnection(PRSocket& socket, CPacket& request, CPacket& reply,
                     const CommandLoopOptions& options) {
    if (socket.ReceivePacket(request) == 0) {
        socket.CloseConnection();
        return;
    }
    int32_t nCode = 0;
    request.ReadInt(nCode);
    // Every reply starts empty: nothing of the last one (other users' data) may go out or into
    // the log's dump with this one.
    reply.SetLength(0);
    reply.ClearFailure();
    reply.WriteInt(nCode);
    bool bKnown = false;
    try {
        if (options.dispatch) {
            bKnown = options.dispatch(nCode, request, reply);
        } else {
            // The peer is looked up only for the one code that depends on it.
            const bool bLoopback = nCode != CMD_SETTINGS_CHANGED || IsLoopbackPeer(socket, options);
            bKnown = DispatchCommand(nCode, request, reply, bLoopback);
        }
    } catch (const std::exception&) {
        // A handler that could not finish (no memory) leaves a reply that must not go out:
        // answered like an unknown code.
        bKnown = false;
    }
    if (!bKnown) {
        RefuseRequest(socket, reply);
        return;
    }
    if (socket.SendPacket(reply) == 0) {
        // What the send left queued goes too: a slow reader keeps nothing of the reply coming.
        socket.AbortConnection();
    }
}

}  // namespace

unsigned RunCommandLoop(const CommandLoopOptions& options, CEvent& hStop, CEvent& hDone) {
    {
        PRSocket socket(kSocketTimeOutSeconds);
        // One request and one reply a connection: the reply is closed right after it is sent.
        socket.SetSendsEndTheirConnection(true);
        if (options.receivePacketDeadline.count() > 0) {
            socket.SetReceivePacketDeadline(options.receivePacketDeadline);
        }
        if (options.sendPacketDeadline.count() > 0) {
            socket.SetSendPacketDeadline(options.sendPacketDeadline);
        }
        CPacket request;
        CPacket reply;
        if (socket.Listen(options.nPort, options.nAddress) != 0) {
            if (options.onListening) {
                options.onListening(socket.GetListenPort());
            }
            while (!hStop.IsSet()) {
                if (socket.WaitToAcceptConnection(kAcceptWaitSeconds) == 0) {
                    WaitOutAcceptShortage(socket, hStop);
                    continue;
                }
                ServeConnection(socket, request, reply, options);
                request.ReleaseAbove(kKeptPacketBytes);
                reply.ReleaseAbove(kKeptPacketBytes);
            }
        }
        socket.CloseConnection();
    }
    hStop.Reset();
    hDone.Set();
    return 0;
}

unsigned CommandThread(void* /*pParam*/) {
    CommandLoopOptions options;
    options.onListening = [](int /*nBoundPort*/) { g_hCommandListening.Set(); };
    return RunCommandLoop(options, g_hCommandStop, g_hCommandDone);
}
