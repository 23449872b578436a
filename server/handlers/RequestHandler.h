// The request handlers of the command port: one member per command code 2 to 16, each reading
// its request body and writing its reply body by the layouts the board's clients speak.
#pragma once

class CPacket;

// Stateless: every member reads the request (positioned right after the command code) and
// writes its fields into the reply (positioned right after the echoed code, offset 4), then
// cuts the reply at its last write. A member queues its log line before the reply goes out,
// never closes the connection and keeps nothing between requests. Members run on the command
// thread only and read the in-memory lists of g_Database without a lock of their own.
class CRequestHandler {
public:
    // Board requests.
    void HandleConnectionTest(CPacket& request, CPacket& reply);        // code 2
    void HandleUserLogin(CPacket& request, CPacket& reply);             // code 3
    void HandleGetChanges(CPacket& request, CPacket& reply);            // code 4
    void HandleSetUserStatus(CPacket& request, CPacket& reply);         // code 8
    void HandleGetClientInstallPath(CPacket& request, CPacket& reply);  // code 15
    void HandleGetStatusHistory(CPacket& request, CPacket& reply);      // code 16

    // Administration requests; each ends with the requester's e-mail.
    void HandleAddUser(CPacket& request, CPacket& reply);             // code 5
    void HandleUpdateUserInfo(CPacket& request, CPacket& reply);      // code 6
    void HandleDeleteUser(CPacket& request, CPacket& reply);          // code 7
    void HandleModifyRights(CPacket& request, CPacket& reply);        // code 9
    void HandleChangeUserPassword(CPacket& request, CPacket& reply);  // code 10
    void HandleAddDepartment(CPacket& request, CPacket& reply);       // code 11
    void HandleDeleteDepartment(CPacket& request, CPacket& reply);    // code 12
    void HandleRenameDepartment(CPacket& request, CPacket& reply);    // code 13
    void HandleChangeUserName(CPacket& request, CPacket& reply);      // code 14
};

// The one instance; defined with the server's other globals.
extern CRequestHandler g_RequestHandler;
