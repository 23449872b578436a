// The service manager's registration side: create, open, configuration, status files,
// deletion of a stopped service, and the liveness rule of status queries.
#include <gtest/gtest.h>

#include <cstring>

#include "helpers/ServiceTestSupport.h"
#include "platform/ServiceManager.h"
#include "platform/service/ServiceDatabase.h"

using namespace servicetest;

namespace {

// Every test gets its own CPrivateSystemDir made from TestSystemBase(), and all the helpers below
// work against the services folder under m_sys.Dir(), so no test sees another test's services.
class ServiceManagerTest : public testing::Test {
protected:
    ServiceManagerTest() : m_sys(TestSystemBase()) {}

    // Path of a service's folder, e.g. Folder("Svc") gives m_sys.Dir() + "/services/Svc"; the
    // config and status files are read straight from there to check what the API wrote.
    std::string Folder(const std::string& name) const { return m_sys.Dir() + "/services/" + name; }
    // Defaults to full access; tests that check rights pass a narrower mask such as
    // SC_MANAGER_CONNECT.
    CServiceHandle Manager(std::uint32_t access = SC_MANAGER_ALL_ACCESS) {
        return CServiceHandle(OpenSCManager(nullptr, nullptr, access));
    }
    // The default command is a quoted absolute path with a space inside, a form the command rules
    // below accept; tests use the truth value of the returned CServiceHandle to see whether the
    // create worked.
    CServiceHandle Create(SC_HANDLE scm, const char* name,
                          const char* command = "\"/opt/presendo/Presendo Server\"") {
        return CServiceHandle(CreateService(scm, name, "Display Name", SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                            SERVICE_ERROR_NORMAL, command));
    }

    CPrivateSystemDir m_sys;
};

TEST_F(ServiceManagerTest, CreateWritesTheRegistrationAndAStoppedStatus) {
    CServiceHandle scm = Manager(SC_MANAGER_CREATE_SERVICE);
    ASSERT_TRUE(scm);
    CServiceHandle svc = Create(scm.Get(), "PresendoServer");
    ASSERT_TRUE(svc) << GetLastError();

    // The numbers are the Win32 values of the arguments Create passes: 16 for
    // SERVICE_WIN32_OWN_PROCESS, 2 for SERVICE_AUTO_START and 1 for SERVICE_ERROR_NORMAL; no
    // account was given, so LocalSystem is written.
    EXPECT_EQ(ReadFileText(Folder("PresendoServer") + "/config"),
              "DisplayName=Display Name\n"
              "BinaryPathName=\"/opt/presendo/Presendo Server\"\n"
              "ServiceType=16\n"
              "StartType=2\n"
              "ErrorControl=1\n"
              "ServiceStartName=LocalSystem\n");
    // A new service starts stopped (CurrentState=1) with no process, so the process id and the
    // start time are both 0.
    EXPECT_EQ(ReadFileText(Folder("PresendoServer") + "/status"),
              "ServiceType=16\nCurrentState=1\nControlsAccepted=0\nWin32ExitCode=0\n"
              "ServiceSpecificExitCode=0\nCheckPoint=0\nWaitHint=0\nProcessId=0\n"
              "ProcessStartTime=0\n");
    struct stat st {};
    ASSERT_EQ(stat(Folder("PresendoServer").c_str(), &st), 0);
    // Masking with 07777 rather than 0777 also requires the setuid, setgid and sticky bits to be
    // clear.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((Folder("PresendoServer") + "/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The status read through the handle must agree with the status file checked above.
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(svc.Get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
}

TEST_F(ServiceManagerTest, DuplicateCreateFailsAndLeavesTheServiceUnchanged) {
    CServiceHandle scm = Manager();
    ASSERT_TRUE(Create(scm.Get(), "PresendoServer"));
    const std::string before = ReadFileText(Folder("PresendoServer") + "/config");
    // Names that differ only in case count as the same service, so each try fails with
    // ERROR_SERVICE_EXISTS; SetLastError(0) first makes sure the error comes from this call.
    for (const char* name : {"PresendoServer", "PRESENDOSERVER", "presendoserver"}) {
        SetLastError(0);
        EXPECT_FALSE(Create(scm.Get(), name, "/other/program")) << name;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS) << name;
    }
    // The failed creates, each with another command, must not have rewritten the existing config
    // or made a folder under another spelling.
    EXPECT_EQ(ReadFileText(Folder("PresendoServer") + "/config"), before);
    EXPECT_FALSE(Exists(Folder("PRESENDOSERVER")));
}

TEST_F(ServiceManagerTest, OpenFindsTheServiceWithoutRegardToCase) {
    CServiceHandle scm = Manager();
    ASSERT_TRUE(Create(scm.Get(), "PresendoServer"));
    // Opening with a different case finds the service created as PresendoServer, and its display
    // name is read back.
    CServiceHandle svc(OpenService(scm.Get(), "presendoSERVER", SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(svc);
    // The char buffer is aligned for QUERY_SERVICE_CONFIG because the call writes the struct at
    // its start and packs the texts after it.
    alignas(QUERY_SERVICE_CONFIG) char buf[4096];
    std::uint32_t needed = 0;
    ASSERT_TRUE(QueryServiceConfig(svc.Get(), reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf),
                                   sizeof(buf), &needed));
    EXPECT_STREQ(reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf)->lpDisplayName, "Display Name");
}

TEST_F(ServiceManagerTest, RefusedNamesAndCommands) {
    CServiceHandle scm = Manager();
    // Refused names are the empty name, the dot names, either path separator, a newline and 256
    // characters; 255 characters are still accepted just below, so 255 is the limit.
    const std::string longName(256, 'a');
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "line\nbreak", longName.c_str()}) {
        SetLastError(0);
        EXPECT_FALSE(Create(scm.Get(), name)) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
    EXPECT_TRUE(Create(scm.Get(), std::string(255, 'b').c_str()));
    // A command must be one absolute path, either bare with no space or wholly quoted with nothing
    // after it; arguments, an unclosed quote, an empty quoted path, a relative path, a space
    // outside quotes and an embedded newline all fail with ERROR_INVALID_PARAMETER.
    for (const char* command : {"relative/program", "\"/opt/p\" --flag", "\"/opt/p", "/opt/a b",
                                "\"\"", "", "\"relative\"", "/opt/p\nrm -rf /"}) {
        SetLastError(0);
        EXPECT_FALSE(Create(scm.Get(), "Cmd", command)) << command;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << command;
    }
    // None of the refused commands may leave a folder behind.
    EXPECT_FALSE(Exists(Folder("Cmd")));
}

TEST_F(ServiceManagerTest, OpenFailures) {
    SetLastError(0);
    // Only the local machine is served: a machine name fails with ERROR_INVALID_NAME, and a
    // database name other than null fails as well.
    EXPECT_EQ(OpenSCManager("othermachine", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(OpenSCManager(nullptr, "OtherDatabase", SC_MANAGER_CONNECT), nullptr);
    CServiceHandle scm = Manager(SC_MANAGER_CONNECT);
    ASSERT_TRUE(scm);
    EXPECT_EQ(OpenService(scm.Get(), "Missing", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // A manager opened without the create right cannot create.
    EXPECT_FALSE(Create(scm.Get(), "NoRight"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Handles are checked, not trusted.
    EXPECT_EQ(OpenService(reinterpret_cast<SC_HANDLE>(0x7777), "x", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A closed handle is no longer known, so a second close of the same value fails with
    // ERROR_INVALID_HANDLE.
    SC_HANDLE raw = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_TRUE(CloseServiceHandle(raw));
    EXPECT_FALSE(CloseServiceHandle(raw));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A handle opened with SERVICE_QUERY_STATUS alone gets ERROR_ACCESS_DENIED from every call that
// needs another right (start, stop, change, delete, config query), while the status query it was
// opened for still works.
TEST_F(ServiceManagerTest, OperationsNeedTheRightsTheHandleWasOpenedWith) {
    CServiceHandle scm = Manager();
    ASSERT_TRUE(Create(scm.Get(), "Svc"));
    CServiceHandle query(OpenService(scm.Get(), "Svc", SERVICE_QUERY_STATUS));
    ASSERT_TRUE(query);
    SERVICE_STATUS status;
    EXPECT_FALSE(StartService(query.Get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ControlService(query.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ChangeServiceConfig(query.Get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                     SERVICE_NO_CHANGE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteService(query.Get()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    alignas(QUERY_SERVICE_CONFIG) char buf[512];
    std::uint32_t needed = 0;
    EXPECT_FALSE(QueryServiceConfig(query.Get(), reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf),
                                    sizeof(buf), &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(QueryServiceStatus(query.Get(), &status));
}

TEST_F(ServiceManagerTest, QueryServiceConfigPacksTheTextsIntoTheBuffer) {
    CServiceHandle scm = Manager();
    CServiceHandle svc = Create(scm.Get(), "Svc", "\"/opt/p/Server\"");
    ASSERT_TRUE(svc);
    // Size of the struct plus every text with its terminator: the path is 15 characters plus 1,
    // the empty load order group takes 1, the empty dependency list takes 2 for its double
    // terminator, "LocalSystem" takes 12 and "Display Name" 13, so 44 bytes past the struct.
    const std::uint32_t expected = sizeof(QUERY_SERVICE_CONFIG) + sizeof("\"/opt/p/Server\"") + 1 +
                                   2 + sizeof("LocalSystem") + sizeof("Display Name");
    std::uint32_t needed = 0;
    // Four bytes past the struct are too few for the texts, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER and still reports the full size in needed.
    alignas(QUERY_SERVICE_CONFIG) char small[sizeof(QUERY_SERVICE_CONFIG) + 4];
    EXPECT_FALSE(QueryServiceConfig(svc.Get(), reinterpret_cast<QUERY_SERVICE_CONFIG*>(small),
                                    sizeof(small), &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, expected);

    alignas(QUERY_SERVICE_CONFIG) char buf[4096];
    // The 0x5A fill exposes any byte written past the size passed in; passing exactly expected
    // also proves that this size is enough.
    std::memset(buf, 0x5A, sizeof(buf));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf);
    ASSERT_TRUE(QueryServiceConfig(svc.Get(), config, expected, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_STREQ(config->lpBinaryPathName, "\"/opt/p/Server\"");
    EXPECT_STREQ(config->lpLoadOrderGroup, "");
    EXPECT_EQ(config->lpDependencies[0], '\0');
    EXPECT_EQ(config->lpDependencies[1], '\0');
    EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");
    EXPECT_STREQ(config->lpDisplayName, "Display Name");
    // Everything lies inside the buffer, nothing past what was asked for.
    EXPECT_EQ(config->lpDisplayName + sizeof("Display Name"), buf + expected);
    EXPECT_EQ(static_cast<unsigned char>(buf[expected]), 0x5A);
}

TEST_F(ServiceManagerTest, ChangeServiceConfigSwitchesTheStartTypeOnly) {
    CServiceHandle scm = Manager();
    ASSERT_TRUE(Create(scm.Get(), "Svc"));
    CServiceHandle svc(OpenService(scm.Get(), "Svc", SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(svc);
    // Reads the start type back through the handle on each call, so every change is checked by a
    // new query.
    const auto startType = [&] {
        alignas(QUERY_SERVICE_CONFIG) char buf[4096];
        std::uint32_t needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf);
        EXPECT_TRUE(QueryServiceConfig(svc.Get(), config, sizeof(buf), &needed));
        return config->dwStartType;
    };
    const std::string before = ReadFileText(Folder("Svc") + "/config");
    for (const std::uint32_t type :
         {SERVICE_DEMAND_START, SERVICE_AUTO_START, SERVICE_DISABLED, SERVICE_DEMAND_START}) {
        ASSERT_TRUE(ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE));
        EXPECT_EQ(startType(), type);
    }
    // The loop ends on SERVICE_DEMAND_START (3), so the file must equal the one before with only
    // StartType=2 turned into StartType=3; 11 is the length of "StartType=2".
    std::string expected = before;
    expected.replace(expected.find("StartType=2"), 11, "StartType=3");
    EXPECT_EQ(ReadFileText(Folder("Svc") + "/config"), expected);

    // Start types 0 and 1, and the values past SERVICE_DISABLED (4), are refused with
    // ERROR_INVALID_PARAMETER.
    for (const std::uint32_t bad : {0u, 1u, 5u, 99u}) {
        SetLastError(0);
        EXPECT_FALSE(ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, bad, SERVICE_NO_CHANGE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A service type of 0x20 and a binary path that is not absolute are refused too, and the file
    // check after them shows that no refused call changed the file.
    EXPECT_FALSE(ChangeServiceConfig(svc.Get(), 0x20, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE));
    EXPECT_FALSE(ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, "not absolute"));
    EXPECT_EQ(ReadFileText(Folder("Svc") + "/config"), expected);
}

TEST_F(ServiceManagerTest, DeleteOfAStoppedServiceRemovesItAtOnce) {
    CServiceHandle scm = Manager();
    CServiceHandle svc = Create(scm.Get(), "Svc");
    ASSERT_TRUE(svc);
    // Deleting a stopped service removes its folder at once, and opening it by name then fails
    // with ERROR_SERVICE_DOES_NOT_EXIST.
    ASSERT_TRUE(DeleteService(svc.Get()));
    EXPECT_FALSE(Exists(Folder("Svc")));
    EXPECT_EQ(OpenService(scm.Get(), "Svc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The handle stays usable and reads the service as stopped.
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(svc.Get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The name is free again.
    EXPECT_TRUE(Create(scm.Get(), "Svc"));
}

TEST_F(ServiceManagerTest, DisabledServiceDoesNotStart) {
    CServiceHandle scm = Manager();
    // /bin/true exists, so the refusal below comes from the disabled start type and not from the
    // program.
    CServiceHandle svc = Create(scm.Get(), "Svc", "/bin/true");
    ASSERT_TRUE(
        ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE));
    EXPECT_FALSE(StartService(svc.Get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceManagerTest, StartOfAMissingProgramFailsAndLeavesItStopped) {
    CServiceHandle scm = Manager();
    CServiceHandle svc = Create(scm.Get(), "Svc", "\"/nonexistent/folder/program\"");
    ASSERT_TRUE(svc);
    // The program path does not exist, so the start fails with ERROR_FILE_NOT_FOUND, the service
    // stays stopped, and a stop then gets ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_FALSE(StartService(svc.Get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(svc.Get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(ControlService(svc.Get(), SERVICE_CONTROL_STOP, &status), 0);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceManagerTest, ControlCodesAreChecked) {
    CServiceHandle scm = Manager();
    CServiceHandle svc = Create(scm.Get(), "Svc");
    SERVICE_STATUS status;
    // SERVICE_CONTROL_SHUTDOWN is refused through ControlService just like 0 and the other listed
    // codes, each with ERROR_INVALID_PARAMETER.
    for (const std::uint32_t control : {0u, SERVICE_CONTROL_SHUTDOWN, 6u, 127u, 256u}) {
        SetLastError(0);
        EXPECT_FALSE(ControlService(svc.Get(), control, &status)) << control;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << control;
    }
}

// A recorded process that lives reads as running only while its start time matches: a later
// process that got the same id is not the service.
TEST_F(ServiceManagerTest, StatusOfARecordedProcessFollowsItsLifeAndStartTime) {
    CServiceHandle scm = Manager();
    CServiceHandle svc = Create(scm.Get(), "Svc");
    // This process is alive, so its own id with its real start time stands for a running service
    // process.
    std::uint64_t startTime = 0;
    ASSERT_TRUE(ServiceDb::GetProcessStartTime(static_cast<std::uint32_t>(getpid()), startTime));

    struct Case {
        std::uint32_t pid;
        std::uint64_t startTime;
        std::uint32_t expectedState;
    };
    // Only the first case matches both a live id and its start time; a start time one off, id 0,
    // and an id not expected to belong to a live process all read as stopped.
    const Case cases[] = {
        {static_cast<std::uint32_t>(getpid()), startTime, SERVICE_RUNNING},
        {static_cast<std::uint32_t>(getpid()), startTime + 1, SERVICE_STOPPED},
        {0, 0, SERVICE_STOPPED},
        {0x7FFFFFF0u, startTime, SERVICE_STOPPED},
    };
    for (const Case& c : cases) {
        // Each case writes a status file that claims running with stop accepted, straight through
        // ServiceDb rather than the API, so only the liveness check can make the query say
        // stopped.
        CServiceStatusRecord record;
        record.m_status = {
            SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
        record.m_dwProcessId = c.pid;
        record.m_qwProcessStartTime = c.startTime;
        ASSERT_TRUE(ServiceDb::WriteStatus(Folder("Svc"), record));
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(QueryServiceStatusEx(svc.Get(), &status));
        EXPECT_EQ(status.dwCurrentState, c.expectedState) << c.pid << " " << c.startTime;
        // When the query reads stopped, it also reports process id 0 and no accepted controls,
        // whatever the file recorded.
        EXPECT_EQ(status.dwProcessId, c.expectedState == SERVICE_RUNNING ? c.pid : 0u);
        EXPECT_EQ(status.dwControlsAccepted,
                  c.expectedState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u);
    }
}

}  // namespace
