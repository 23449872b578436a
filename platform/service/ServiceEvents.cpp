// The service manager's own event-log entries.
#include "platform/service/ServiceEvents.h"

#include <string.h>
#include <sys/wait.h>

#include "platform/EventLog.h"

std::string DescribeProcessEnd(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        // Falls back to the bare number when sigabbrev_np has no abbreviation for the signal,
        // giving "signal 64" rather than "signal 64 (...)".
        const char* name = sigabbrev_np(sig);
        return "signal " + std::to_string(sig) +
               (name != nullptr ? " (" + std::string(name) + ")" : "");
    }
    // A normal exit reads its code from the status, so 0x0300 gives "exit code 3"; a status that
    // is neither exited nor signaled, such as a stop, reports -1.
    return "exit code " + std::to_string(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1);
}

std::string StartFailedText(const std::string& strDisplayName, const std::string& strReason) {
    return "The " + strDisplayName + " service failed to start: " + strReason + ".";
}

std::string ErrorStopText(const std::string& strDisplayName, const std::string& strReason) {
    return "The " + strDisplayName + " service stopped with an error: " + strReason + ".";
}

std::string EndedText(const std::string& strDisplayName, const std::string& strHow) {
    return "The " + strDisplayName + " service terminated unexpectedly: " + strHow + ".";
}

bool ReportServiceManagerEvent(const std::string& strServiceName, std::uint32_t eventId,
                               const std::string& strText, const std::string& strAccount) {
    // The source is registered per entry and deregistered before returning, so no handle outlives
    // the call.
    const EVENT_SOURCE_HANDLE source = RegisterEventSource(nullptr, strServiceName.c_str());
    if (source == nullptr) {
        return false;
    }
    const char* strings[] = {strText.c_str()};
    // One error entry with a single insertion string; an empty account is passed as null, so no
    // user is recorded.
    const int ok =
        ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, eventId,
                    strAccount.empty() ? nullptr : strAccount.c_str(), 1, strings, 0, nullptr);
    DeregisterEventSource(source);
    return ok != 0;
}
