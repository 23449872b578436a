// The calling thread's last error number, as the service-manager and event-log functions
// report it, and the error numbers they use (the Windows values, which the programs compare).
#pragma once

#include <cstdint>

constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr std::uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr std::uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr std::uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr std::uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr std::uint32_t ERROR_SERVICE_NEVER_STARTED = 1077;
constexpr std::uint32_t ERROR_IO_DEVICE = 1117;

// The last error set on this thread; every failing call of these layers sets it, a successful
// call may leave it as it was.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t dwError);
