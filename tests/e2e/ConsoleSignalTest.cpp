// A console server and the signals of its terminal and its output: SIGINT, SIGTERM and SIGHUP
// stop it in order like the key X, with the terminal's echo and line mode given back, and an
// output whose reader went away does not end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/BoardSession.h"

namespace {

using Clock = std::chrono::steady_clock;

void BuildDb(CTestInstall& install) {
    std::string out;
    std::string err;
    ASSERT_EQ(install.Run({"BuildDB", kAdminEmail, "First", "Admin", "Pass1"}, &out, &err), 1);
}

// Waits (bounded) for the child to end, reading whatever comes on `drainFd` meanwhile so that
// it never blocks on its output; its wait status, or nothing on time-out.
std::optional<int> WaitForChild(pid_t pid, int drainFd, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        pollfd pfd{drainFd, POLLIN, 0};
        if (drainFd >= 0 && poll(&pfd, 1, 50) > 0) {
            char buf[512];
            (void)!read(drainFd, buf, sizeof(buf));
        } else if (drainFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return std::nullopt;
}

// Ends the child whatever the test did (bounded by the kill).
void EndChild(pid_t pid) {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The ends of a pseudo-terminal: the server's standard streams go to the terminal side.
class CPseudoTerminal {
public:
    CPseudoTerminal() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
            m_terminal = open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~CPseudoTerminal() {
        for (const int fd : {m_terminal, m_master}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    CPseudoTerminal(const CPseudoTerminal&) = delete;
    CPseudoTerminal& operator=(const CPseudoTerminal&) = delete;

    bool IsOpen() const { return m_terminal >= 0; }
    int Master() const { return m_master; }
    int Terminal() const { return m_terminal; }
    tcflag_t LocalModes() const {
        termios mode{};
        tcgetattr(m_terminal, &mode);
        return mode.c_lflag;
    }

private:
    int m_master = -1;
    int m_terminal = -1;
};

class ConsoleStopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleStopSignalTest, StopsInOrderAndGivesTheTerminalBack) {
    CTestInstall install;
    BuildDb(install);
    CPseudoTerminal pty;
    ASSERT_TRUE(pty.IsOpen());
    const tcflag_t before = pty.LocalModes();
    ASSERT_EQ(before & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
    const pid_t pid = SpawnServer(install, {"Console"}, pty.Terminal(), pty.Terminal(),
                                  pty.Terminal(), [] { signal(SIGPIPE, SIG_DFL); });
    ASSERT_GT(pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ProcessListensOn(pid, kCommandPort) && Clock::now() < deadline &&
           waitpid(pid, nullptr, WNOHANG) == 0) {
        char buf[512];
        pollfd pfd{pty.Master(), POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            (void)!read(pty.Master(), buf, sizeof(buf));
        }
    }
    ASSERT_TRUE(ProcessListensOn(pid, kCommandPort)) << "the console server did not serve";
    EXPECT_EQ(pty.LocalModes() & (ECHO | ICANON), 0u) << "the key mode was not set";

    ASSERT_EQ(kill(pid, GetParam()), 0);
    const std::optional<int> status = WaitForChild(pid, pty.Master(), std::chrono::seconds(30));
    EndChild(pid);
    ASSERT_TRUE(status) << "the server did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << "not the orderly stop: " << *status;
    EXPECT_EQ(pty.LocalModes() & (ECHO | ICANON), before & (ECHO | ICANON))
        << "echo and line mode were not given back";
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// `PresendoServer Console | head -n 4`: the reader goes, the server serves on.
TEST(ConsoleOutputTest, AClosedOutputPipeDoesNotEndTheServer) {
    CTestInstall install;
    BuildDb(install);
    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    close(out[0]);  // nobody reads what it prints
    const pid_t pid =
        SpawnServer(install, {"Console"}, in[0], out[1], out[1], [] { signal(SIGPIPE, SIG_DFL); });
    close(in[0]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ProcessListensOn(pid, kCommandPort) && Clock::now() < deadline &&
           waitpid(pid, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ProcessListensOn(pid, kCommandPort)) << "the server ended with its output";
    const std::optional<CReply> reply = Exchange(CRequest(2).Str(kAdminEmail).Bytes());
    EXPECT_TRUE(reply) << "the server does not answer";
    // It still stops on its key, printing its last line into the closed pipe.
    ASSERT_EQ(write(in[1], "x", 1), 1);
    const std::optional<int> status = WaitForChild(pid, -1, std::chrono::seconds(30));
    EndChild(pid);
    close(in[1]);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

}  // namespace
