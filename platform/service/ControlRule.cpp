// The one rule of which controls a service takes in each state.
#include "platform/service/ControlRule.h"

namespace {

// True when any bit of `accept` is set in the status's accepted controls, so a mask of several
// flags passes if just one of them is accepted.
bool Has(const SERVICE_STATUS& status, std::uint32_t accept) {
    return (status.dwControlsAccepted & accept) != 0;
}

ControlAdmission DeliverIf(bool bAccepted) {
    return bAccepted ? ControlAdmission::kDeliver : ControlAdmission::kRefuse;
}

}  // namespace

// The state is checked first and the control only after that. For example, START_PENDING with STOP
// gives kHold, and START_PENDING with SHUTDOWN gives kDeliver when SERVICE_ACCEPT_SHUTDOWN is set,
// otherwise kHold.
ControlAdmission AdmitControl(const SERVICE_STATUS& status, std::uint32_t control) {
    switch (status.dwCurrentState) {
        case SERVICE_STOPPED:
            return ControlAdmission::kRefuse;
        case SERVICE_START_PENDING:
            if (control == SERVICE_CONTROL_SHUTDOWN && Has(status, SERVICE_ACCEPT_SHUTDOWN)) {
                return ControlAdmission::kDeliver;
            }
            return control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN
                       ? ControlAdmission::kHold
                       : ControlAdmission::kRefuse;
        case SERVICE_STOP_PENDING:
            return ControlAdmission::kRefuse;
        default:
            break;
    }
    // Reached for running, paused and the pause/continue pending states. Each of the four standard
    // controls needs its own flag, and any other code is delivered unchecked.
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return DeliverIf(Has(status, SERVICE_ACCEPT_STOP));
        case SERVICE_CONTROL_SHUTDOWN:
            return DeliverIf(Has(status, SERVICE_ACCEPT_SHUTDOWN));
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return DeliverIf(Has(status, SERVICE_ACCEPT_PAUSE_CONTINUE));
        default:
            return ControlAdmission::kDeliver;
    }
}
