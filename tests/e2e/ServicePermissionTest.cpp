// The service commands of a user who may not write the service database: the server program
// run as nobody against a root-owned system dir reports the failures and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/ServiceFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;
constexpr const char* kNoManager = "Failed to open the Windows Service Control Manager.\n";

// What each case sets up before the program runs as nobody: None leaves the service unregistered,
// Stopped registers it without a start, and Running installs it and waits until it serves.
enum class Registration { None, Stopped, Running };

struct CNobodyCase {
    const char* pszName;
    Registration registration;
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    const char* pszErr;
};

class ServicePermissionTest : public CServiceTest,
                              public ::testing::WithParamInterface<CNobodyCase> {
protected:
    // The skip comes before the base SetUp, so a non-root run installs nothing; chown and running
    // the program as another user both need root.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "running the server as another user needs root";
        }
        CServiceTest::SetUp();
        // nobody may read and run the program copy and read the system dir, and has a
        // temporary folder of its own; everything else stays root's.
        for (const std::string& dir :
             {m_install.Root(), m_install.ProgramFolder(), m_install.SystemDir()}) {
            // 0755 lets nobody enter and read these folders but not write them.
            fs::permissions(dir, fs::perms(0755));
        }
        m_strNobodyTemp = m_install.Root() + "/nobody-tmp";
        fs::create_directories(m_strNobodyTemp);
        // The temporary folder is the only place nobody can write; 0700 keeps other users out of
        // it.
        ASSERT_EQ(chown(m_strNobodyTemp.c_str(), kNobodyUid, kNobodyGid), 0);
        fs::permissions(m_strNobodyTemp, fs::perms(0700));
    }

    std::string m_strNobodyTemp;
};

TEST_P(ServicePermissionTest, FailsAndChangesNothing) {
    const CNobodyCase& c = GetParam();
    pid_t pid = 0;
    if (c.registration == Registration::Stopped) {
        RegisterWithoutStart();
    } else if (c.registration == Registration::Running) {
        pid = InstallAndWaitServing();
        ASSERT_NE(pid, 0);
    }
    // The snapshots are taken after the registration step, so the comparisons below see only what
    // nobody's run changed.
    const std::string systemBefore = SnapshotTree(m_install.SystemDir());
    const std::string programBefore = SnapshotTree(m_install.ProgramFolder());

    const CRunResult run =
        RunServerAs(m_install, kNobodyUid, kNobodyGid, c.args, m_strNobodyTemp, c.extraEnv);
    // An exit code of 126 or more is read as the copy not having run at all, which would make
    // every check below meaningless.
    ASSERT_LT(run.nExitCode, 126) << "the program copy could not be run as nobody";
    EXPECT_EQ(run.nExitCode, 1);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.strErr, c.pszErr);

    EXPECT_EQ(SnapshotTree(m_install.SystemDir()), systemBefore);
    EXPECT_EQ(SnapshotTree(m_install.ProgramFolder()), programBefore);
    const auto status = QueryServerService();
    if (c.registration == Registration::None) {
        EXPECT_FALSE(status);
    } else {
        ASSERT_TRUE(status);
        EXPECT_EQ(status->dwCurrentState,
                  c.registration == Registration::Running ? SERVICE_RUNNING : SERVICE_STOPPED);
        // A stopped service reports process id 0, and pid stays 0 in that case; for Running, the
        // same pid shows that nobody's run neither stopped nor restarted the service.
        EXPECT_EQ(status->dwProcessId, static_cast<std::uint32_t>(pid));
    }
    // Only the Running case leaves a live process; stopping it through the manager proves the
    // service still answers its controls and keeps it from outliving the test.
    if (pid != 0) {
        // The service still answers its manager.
        const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        const CServiceHandle service(OpenService(scm.Get(), SERVER_SERVICE_NAME, SERVICE_STOP));
        SERVICE_STATUS stopped;
        EXPECT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &stopped));
        EXPECT_TRUE(WaitForProcessEnd(pid, 15s));
    }
}

// The variable added to nobody's environment in the forged cases; like the plain hand start, those
// runs must exit 1 with no output at all.
const std::vector<std::string> kForgedService = {"PRESENDO_SERVICE=PresendoServer"};

// The name lambda turns each case's pszName into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Service, ServicePermissionTest,
    ::testing::Values(
        CNobodyCase{"InstallWithoutDatabase", Registration::None, {"Install"}, {}, kNoManager},
        CNobodyCase{"InstallOverRegistered", Registration::Stopped, {"Install"}, {}, kNoManager},
        CNobodyCase{"UninstallRegistered", Registration::Stopped, {"Uninstall"}, {}, kNoManager},
        CNobodyCase{"UninstallRunning", Registration::Running, {"UNINSTALL"}, {}, kNoManager},
        CNobodyCase{"OtherWord", Registration::Stopped, {"Restart"}, {}, kNoManager},
        CNobodyCase{"HandStart", Registration::Stopped, {}, {}, ""},
        CNobodyCase{"ForgedServiceStart", Registration::Stopped, {}, kForgedService, ""},
        CNobodyCase{
            "ForgedServiceStartWhileRunning", Registration::Running, {}, kForgedService, ""}),
    [](const auto& test) { return test.param.pszName; });

}  // namespace
