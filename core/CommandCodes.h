// The command codes of the command port and their names: the first 32-bit integer of every
// request body, echoed at the start of its reply. The server answers them and the monitor sends
// code 1; both take the codes from here.
#pragma once

#include <iterator>

constexpr int CMD_SETTINGS_CHANGED = 1;
constexpr int CMD_CONNECTION_TEST = 2;
constexpr int CMD_USER_LOGIN = 3;
constexpr int CMD_GET_CHANGES = 4;
constexpr int CMD_ADD_USER = 5;
constexpr int CMD_UPDATE_USER_INFO = 6;
constexpr int CMD_DELETE_USER = 7;
constexpr int CMD_SET_USER_STATUS = 8;
constexpr int CMD_MODIFY_RIGHTS = 9;
constexpr int CMD_CHANGE_USER_PASSWORD = 10;
constexpr int CMD_ADD_DEPARTMENT = 11;
constexpr int CMD_DELETE_DEPARTMENT = 12;
constexpr int CMD_RENAME_DEPARTMENT = 13;
constexpr int CMD_CHANGE_USER_NAME = 14;
constexpr int CMD_GET_CLIENT_INSTALL_PATH = 15;
constexpr int CMD_GET_STATUS_HISTORY = 16;

// The name of each code, row i for code i + 1.
inline constexpr const char* kCommandCodeNames[] = {
    "CMD_SETTINGS_CHANGED",     "CMD_CONNECTION_TEST",  "CMD_USER_LOGIN",
    "CMD_GET_CHANGES",          "CMD_ADD_USER",         "CMD_UPDATE_USER_INFO",
    "CMD_DELETE_USER",          "CMD_SET_USER_STATUS",  "CMD_MODIFY_RIGHTS",
    "CMD_CHANGE_USER_PASSWORD", "CMD_ADD_DEPARTMENT",   "CMD_DELETE_DEPARTMENT",
    "CMD_RENAME_DEPARTMENT",    "CMD_CHANGE_USER_NAME", "CMD_GET_CLIENT_INSTALL_PATH",
    "CMD_GET_STATUS_HISTORY",
};
static_assert(std::size(kCommandCodeNames) == CMD_GET_STATUS_HISTORY);

// The name of a command code ("CMD_USER_LOGIN"); nullptr for a code outside 1 to 16.
constexpr const char* CommandCodeName(int nCode) {
    if (nCode < CMD_SETTINGS_CHANGED || nCode > CMD_GET_STATUS_HISTORY) {
        return nullptr;
    }
    return kCommandCodeNames[nCode - 1];
}
