// The rule of which controls a service takes in each state: the manager refuses what the rule
// refuses, and the service's dispatcher hands its handler only what the rule delivers.
#pragma once

#include <cstdint>

#include "platform/ServiceManager.h"

// What becomes of a control sent to a service whose last status is `status`.
enum class ControlAdmission {
    kDeliver,  // the handler gets it now
    kHold,     // the dispatcher keeps it until the start-up is complete, then delivers it
    kRefuse,   // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
};

// A stopped service takes nothing. A starting or stopping service has no handler ready for
// controls (it would describe a state it is not in): a stop or a shutdown that comes while it
// starts is held, everything else is refused. In any other state a stop, a shutdown, a pause
// and a continue need their accept flag in the status (a shutdown is also refused while the
// service stops: its handler would start a second stop); interrogate and the user-defined
// controls are always delivered.
ControlAdmission AdmitControl(const SERVICE_STATUS& status, std::uint32_t control);
