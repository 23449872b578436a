// The thread-local last error of the service-manager and event-log layers.
#include "platform/service/LastError.h"

namespace {
thread_local std::uint32_t t_dwLastError = ERROR_SUCCESS;
}  // namespace

std::uint32_t GetLastError() {
    return t_dwLastError;
}

void SetLastError(std::uint32_t dwError) {
    t_dwLastError = dwError;
}
