// SIGXFSZ ignored, so that the file-size limit is a write error (FileSizeSignal.h).
#include "platform/FileSizeSignal.h"

#include <signal.h>

void IgnoreFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}
