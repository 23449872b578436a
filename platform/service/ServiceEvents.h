// The event-log entries the service manager writes about the services it runs: a start that
// failed, a stop with an error the service reported, and a process that ended without
// reporting its stop. Each is one error entry under the service's name, with the account the
// process ran under and one insertion string that says what happened.
#pragma once

#include <cstdint>
#include <string>

constexpr std::uint32_t SERVICE_START_FAILED_EVENT_ID = 0xC0001B58;
constexpr std::uint32_t SERVICE_ERROR_STOP_EVENT_ID = 0xC0001B5F;
constexpr std::uint32_t SERVICE_ENDED_EVENT_ID = 0xC0001B6A;

// What a wait status says of a process's end: "exit code 3", "signal 9 (KILL)".
std::string DescribeProcessEnd(int waitStatus);

// "The <display name> service failed to start: <reason>."
std::string StartFailedText(const std::string& strDisplayName, const std::string& strReason);
// "The <display name> service stopped with an error: <reason>."
std::string ErrorStopText(const std::string& strDisplayName, const std::string& strReason);
// "The <display name> service terminated unexpectedly: <how>."
std::string EndedText(const std::string& strDisplayName, const std::string& strHow);

// Writes the entry; `strAccount` empty for none. False when the log could not be written.
bool ReportServiceManagerEvent(const std::string& strServiceName, std::uint32_t eventId,
                               const std::string& strText, const std::string& strAccount);
