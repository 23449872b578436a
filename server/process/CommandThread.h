// The command port's loop: one connection, one request and one reply at a time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/CPacket.h"
#include "core/WireFormat.h"
#include "platform/Sync.h"

class PRSocket;

// Answers one request as DispatchCommand does: false for an unknown code.
using CommandDispatcher = std::function<bool(int nCode, CPacket& request, CPacket& reply)>;

// Where and how the loop serves. CommandThread uses the defaults; tests take port 0 on
// loopback, a dispatcher of their own, and learn the bound port through onListening.
struct CommandLoopOptions {
    int nPort = COMMAND_PORT;
    uint32_t nAddress = INADDR_ANY;                   // host byte order
    CommandDispatcher dispatch;                       // empty: DispatchCommand
    std::function<void(int nBoundPort)> onListening;  // called once, after a successful listen
    // Whether the accepted connection's peer is on this machine, which the default dispatch
    // needs for the settings notice; empty: PRSocket::IsPeerLoopback. Tests put a peer from
    // elsewhere in its place, which one machine cannot produce.
    std::function<bool(const PRSocket& socket)> isLoopbackPeer;
    // Whole-request deadline of every receive; zero: the socket layer's own (30 s).
    std::chrono::milliseconds receivePacketDeadline{0};
    // Whole-reply deadline of every send; zero: the socket layer's own (30 s).
    std::chrono::milliseconds sendPacketDeadline{0};
};

// Listens and serves until hStop is set (looked at between connections, without waiting;
// each wait for a connection lasts at most 5 seconds). Per connection: one request; a failed
// or empty request closes the connection; the reply gets the echoed code at offset 0, then the
// dispatcher's fields; an unknown code (for the default dispatch also the settings notice from
// a peer that is not on this machine) closes the connection unanswered and logs the lines of a
// send that finds no connection, with the dump of the reply; a failed send closes it with a
// reset (AbortConnection). A successful reply's connection is closed by the next wait. On every way
// out, also when the port cannot be opened: sockets closed and packets released, then hStop reset
// and hDone set. Result 0.
unsigned RunCommandLoop(const CommandLoopOptions& options, CEvent& hStop, CEvent& hDone);
