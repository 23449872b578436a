// Dispatch of one request of the command port to the code that answers its command code.
#pragma once

#include "core/CPacket.h"

// Answers one request. The request is positioned right after the command code (offset 4), the
// reply right after the echoed code (offset 4); the answering code writes its fields and, as
// its last step, cuts the reply at its position (SetLength(Seek(0, current))), because the
// reply packet is reused and would otherwise keep the tail of an earlier, longer reply.
using CommandFunction = void (*)(CPacket& request, CPacket& reply);

// One row of the command table; the code's name is CommandCodeName(nCode).
struct CommandEntry {
    int nCode;
    const char* pszRequestName;  // the request's name in the request log; nullptr: no log line
    CommandFunction pfnHandler;  // nullptr: the code is not served (an unknown code)
};

// The row of a command code; nullptr for a code outside 1 to 16.
const CommandEntry* FindCommand(int nCode);

// Runs the answering code of nCode; false for an unknown code (nothing is called and the
// packets are left as they are). For a request from this machine.
bool DispatchCommand(int nCode, CPacket& request, CPacket& reply);
// The same for a request whose peer is (bLoopbackPeer) or is not on this machine. The settings
// notice (code 1) makes the server reload its settings and all its tables, and only the monitor,
// which runs beside the server and sends it to 127.0.0.1, has reason to send it: from any other
// peer it is an unknown code.
bool DispatchCommand(int nCode, CPacket& request, CPacket& reply, bool bLoopbackPeer);
