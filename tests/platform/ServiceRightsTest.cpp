// Rights of an unprivileged user against a root-owned service database: it may look, it may
// not change, start, stop or delete, and it cannot reach the control channel past the API.
#include <gtest/gtest.h>

#include "helpers/ServiceTestSupport.h"
#include "platform/ServiceManager.h"
#include "platform/service/ControlChannel.h"

using namespace servicetest;

namespace {

// Path of the helper service program, built from the PRESENDO_BIN_DIR macro; SetUp registers it,
// quoted, as the service command.
const char* const kFakeService = PRESENDO_BIN_DIR "/presendo_fake_service";

class ServiceRightsTest : public testing::Test {
protected:
    // Without root the test is skipped before anything is made; otherwise root creates the Guarded
    // service in a private system folder under m_base, and that folder must be reachable by
    // others, so that later refusals come from rights and not from a closed path.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to drop to an unprivileged user";
        }
        m_sys = std::make_unique<CPrivateSystemDir>(m_base.Dir());
        m_scm = CServiceHandle(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        const std::string command = std::string("\"") + kFakeService + "\"";
        m_svc = CServiceHandle(CreateService(m_scm.Get(), "Guarded", "Guarded", SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                             SERVICE_ERROR_NORMAL, command.c_str()));
        ASSERT_TRUE(m_svc);
        ASSERT_TRUE(OthersCanReach(m_sys->Dir() + "/services/Guarded"));
    }
    // A test that started the service and failed before stopping it would leave the process
    // running; its id comes from the status query, and nothing is killed when the handle is empty
    // or the id is 0.
    void TearDown() override {
        SERVICE_STATUS_PROCESS st;
        if (m_svc && QueryServiceStatusEx(m_svc.Get(), &st) && st.dwProcessId != 0) {
            kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
        }
    }

    // m_base is declared first so that it is destroyed last, after the system folder built under
    // its directory; m_sys is made in SetUp, after the root check.
    CReachableBase m_base;
    std::unique_ptr<CPrivateSystemDir> m_sys;
    CServiceHandle m_scm;
    CServiceHandle m_svc;
};

// Result of opening with `access` as the unprivileged user: 0 when it opened, else the error.
std::uint32_t OpenServiceResult(std::uint32_t access) {
    CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) {
        // The offset keeps a failed manager open apart from a refused service open, so a manager
        // failure cannot match any expected case value.
        return 1000000 + GetLastError();
    }
    CServiceHandle svc(OpenService(scm.Get(), "Guarded", access));
    return svc ? 0 : GetLastError();
}

TEST_F(ServiceRightsTest, AnUnprivilegedUserMayQueryButNotChange) {
    struct Case {
        const char* what;
        std::uint32_t access;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"query status", SERVICE_QUERY_STATUS, 0},
        {"query config and status", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, 0},
        {"generic read", GENERIC_READ, 0},
        {"start", SERVICE_START, ERROR_ACCESS_DENIED},
        {"stop", SERVICE_STOP, ERROR_ACCESS_DENIED},
        {"interrogate", SERVICE_INTERROGATE, ERROR_ACCESS_DENIED},
        {"change config", SERVICE_CHANGE_CONFIG, ERROR_ACCESS_DENIED},
        {"delete", DELETE, ERROR_ACCESS_DENIED},
        {"all access", SERVICE_ALL_ACCESS, ERROR_ACCESS_DENIED},
    };
    // The lambda runs under RunAsNobody and only the numbers it returns come back here: one per
    // case, then connect, create and the queried start type, hence the size plus 3.
    const std::vector<std::uint32_t> results = RunAsNobody([&] {
        std::vector<std::uint32_t> out;
        for (const Case& c : cases) {
            out.push_back(OpenServiceResult(c.access));
        }
        // The manager: connect yes, create no.
        CServiceHandle connect(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        out.push_back(connect ? 0 : GetLastError());
        CServiceHandle create(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
        out.push_back(create ? 0 : GetLastError());
        // A query through an allowed handle works and reads the configuration.
        CServiceHandle svc(OpenService(connect.Get(), "Guarded", SERVICE_QUERY_CONFIG));
        alignas(QUERY_SERVICE_CONFIG) char buf[4096];
        std::uint32_t needed = 0;
        const bool bQueried =
            svc && QueryServiceConfig(svc.Get(), reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf),
                                      sizeof(buf), &needed);
        // A failed open or query gives 0 here, which cannot equal the SERVICE_AUTO_START checked
        // below.
        out.push_back(bQueried ? reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf)->dwStartType : 0);
        return out;
    });
    ASSERT_EQ(results.size(), std::size(cases) + 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].what;
    }
    EXPECT_EQ(results[std::size(cases)], 0u) << "connect";
    EXPECT_EQ(results[std::size(cases) + 1], ERROR_ACCESS_DENIED) << "create";
    EXPECT_EQ(results[std::size(cases) + 2], SERVICE_AUTO_START) << "query config";
}

TEST_F(ServiceRightsTest, TheControlChannelOfARunningServiceRefusesAnUnprivilegedSender) {
    // Root starts the service and waits until it reports running before the unprivileged part
    // runs.
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr));
    SERVICE_STATUS status;
    ASSERT_TRUE(WaitUntil([&] {
        return QueryServiceStatus(m_svc.Get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
    }));
    const std::string folder = m_sys->Dir() + "/services/Guarded";
    const std::vector<std::uint32_t> results = RunAsNobody([&] {
        CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        CServiceHandle svc(OpenService(scm.Get(), "Guarded", SERVICE_QUERY_STATUS));
        SERVICE_STATUS st;
        const std::uint32_t state =
            svc && QueryServiceStatus(svc.Get(), &st) ? st.dwCurrentState : 0;
        // The unprivileged side first confirms it can see the service running, then sends a stop
        // straight to the control channel in the service folder, past the API's rights check, and
        // expects ERROR_ACCESS_DENIED.
        return std::vector<std::uint32_t>{state,
                                          SendServiceControl(folder, SERVICE_CONTROL_STOP, 2000)};
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], SERVICE_RUNNING);
    EXPECT_EQ(results[1], ERROR_ACCESS_DENIED);
    // The service must still be running after the refused stop; root then stops it through the API
    // and waits until it reads stopped.
    ASSERT_TRUE(QueryServiceStatus(m_svc.Get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(WaitUntil([&] {
        return QueryServiceStatus(m_svc.Get(), &status) && status.dwCurrentState == SERVICE_STOPPED;
    }));
}

}  // namespace
