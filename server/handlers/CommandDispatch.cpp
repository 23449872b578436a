// The command table of the command port: codes, request names and the code that answers each.
#include "server/handlers/CommandDispatch.h"

#include <iterator>

#include "core/CommandCodes.h"
#include "server/handlers/RequestHandler.h"
#include "server/handlers/SettingsNotice.h"

namespace {

// Adapts a member of g_RequestHandler to the table's function type, e.g.
// CallRequestHandler<&CRequestHandler::HandleConnectionTest>. Instantiated only for the members
// the table names, which then needs the class's header.
template <void (CRequestHandler::*Member)(CPacket&, CPacket&)>
[[maybe_unused]] void CallRequestHandler(CPacket& request, CPacket& reply) {
    (g_RequestHandler.*Member)(request, reply);
}

// Code 1 is answered by the command thread's own settings-changed steps; codes 2 to 16 by the
// members of CRequestHandler.
constexpr CommandEntry kCommands[] = {
    {CMD_SETTINGS_CHANGED, "Server Notification", HandleSettingsChanged},
    {CMD_CONNECTION_TEST, "Connection Test",
     CallRequestHandler<&CRequestHandler::HandleConnectionTest>},
    {CMD_USER_LOGIN, "User Login", CallRequestHandler<&CRequestHandler::HandleUserLogin>},
    {CMD_GET_CHANGES, nullptr, CallRequestHandler<&CRequestHandler::HandleGetChanges>},
    {CMD_ADD_USER, "Add User", CallRequestHandler<&CRequestHandler::HandleAddUser>},
    {CMD_UPDATE_USER_INFO, "Update User Info",
     CallRequestHandler<&CRequestHandler::HandleUpdateUserInfo>},
    {CMD_DELETE_USER, "Delete User", CallRequestHandler<&CRequestHandler::HandleDeleteUser>},
    {CMD_SET_USER_STATUS, "Set User Status",
     CallRequestHandler<&CRequestHandler::HandleSetUserStatus>},
    {CMD_MODIFY_RIGHTS, "Modify Rights", CallRequestHandler<&CRequestHandler::HandleModifyRights>},
    {CMD_CHANGE_USER_PASSWORD, "Change User Password",
     CallRequestHandler<&CRequestHandler::HandleChangeUserPassword>},
    {CMD_ADD_DEPARTMENT, "Add Department",
     CallRequestHandler<&CRequestHandler::HandleAddDepartment>},
    {CMD_DELETE_DEPARTMENT, "Delete Department",
     CallRequestHandler<&CRequestHandler::HandleDeleteDepartment>},
    {CMD_RENAME_DEPARTMENT, "Rename Department",
     CallRequestHandler<&CRequestHandler::HandleRenameDepartment>},
    {CMD_CHANGE_USER_NAME, "Change User Name",
     CallRequestHandler<&CRequestHandler::HandleChangeUserName>},
    {CMD_GET_CLIENT_INSTALL_PATH, "Get Client Install Path",
     CallRequestHandler<&CRequestHandler::HandleGetClientInstallPath>},
    {CMD_GET_STATUS_HISTORY, "Get Status History",
     CallRequestHandler<&CRequestHandler::HandleGetStatusHistory>},
};

// Row i holds code i + 1.
constexpr bool TableIsInCodeOrder() {
    for (int i = 0; i < static_cast<int>(std::size(kCommands)); ++i) {
        if (kCommands[i].nCode != i + 1) {
            return false;
        }
    }
    return true;
}
static_assert(TableIsInCodeOrder());

}  // namespace

const CommandEntry* FindCommand(int nCode) {
    if (nCode < 1 || nCode > static_cast<int>(std::size(kCommands))) {
        return nullptr;
    }
    return &kCommands[nCode - 1];
}

bool DispatchCommand(int nCode, CPacket& request, CPacket& reply) {
    return DispatchCommand(nCode, request, reply, true);
}

bool DispatchCommand(int nCode, CPacket& request, CPacket& reply, bool bLoopbackPeer) {
    if (nCode == CMD_SETTINGS_CHANGED && !bLoopbackPeer) {
        return false;
    }
    const CommandEntry* pEntry = FindCommand(nCode);
    if (pEntry == nullptr || pEntry->pfnHandler == nullptr) {
        return false;
    }
    pEntry->pfnHandler(request, reply);
    return true;
}
