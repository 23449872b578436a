// presendo-services: the boot unit's entry points. "start" starts the services registered for
// automatic start, "stop" gives every running service the shutdown control and waits for its
// stop, "unit <folder>" prints the unit for the programs in that folder. "start" exits 1 when an
// automatic service did not reach running, "stop" when a running one did not stop, so that the
// unit reads failed; the lines on standard output name each service and what happened. The
// unit's kill mode leaves the services that did start running when the unit fails.
#include <cstdio>
#include <cstring>

#include "platform/BootUnit.h"
#include "platform/FileSizeSignal.h"
#include "platform/ProgramInfo.h"
#include "platform/ServiceBoot.h"

namespace {

// The stop waits a little less than the unit's TimeoutStopSec, so that systemd never has to
// kill a service that is still stopping in order.
constexpr int kShutdownWaitMs = 80000;

int Usage() {
    std::fputs("usage: presendo-services start | stop | unit <program folder>\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    IgnoreFileSizeSignal();
    if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
        return StartAutomaticServices(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "stop") == 0) {
        return ShutdownRunningServices(stdout, kShutdownWaitMs) == 0 ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "unit") == 0) {
        std::fputs(BootUnitText(argv[2], GetSystemDir()).c_str(), stdout);
        return 0;
    }
    return Usage();
}
