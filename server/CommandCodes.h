// The command codes of the command port: the first 32-bit integer of every request body,
// echoed at the start of its reply.
#pragma once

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
