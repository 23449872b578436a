// The file-size limit as a write error: with SIGXFSZ ignored, a write past RLIMIT_FSIZE fails
// with EFBIG and the process goes on, in this process and in the boot unit's program, which
// ignores it from its first line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FileSizeSignal.h"
#include "support/ChildWait.h"
#include "support/ScratchDir.h"

namespace {

constexpr rlim_t kLimit = 16;

// In a child: SIGXFSZ back to its default action and files limited to kLimit bytes.
void LimitFileSize() {
    signal(SIGXFSZ, SIG_DFL);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kLimit;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(125);
    }
}

// How the child ended: its exit code, or 128 + the signal that ended it.
int EndOf(pid_t child) {
    int status = 0;
    if (!WaitForChild(child, status)) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileSizeSignalTest, AWritePastTheLimitFailsWithEfbigAndTheProcessGoesOn) {
    CScratchDir dir("file-size");
    const std::string path = dir.Path() + "/grows";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LimitFileSize();
        IgnoreFileSizeSignal();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string bytes(kLimit + 1, 'x');
        const ssize_t first = write(fd, bytes.data(), bytes.size());
        const ssize_t second = write(fd, bytes.data(), bytes.size());
        _exit(first == static_cast<ssize_t>(kLimit) && second < 0 && errno == EFBIG ? 0 : 1);
    }
    EXPECT_EQ(EndOf(child), 0);
}

TEST(FileSizeSignalTest, TheBootProgramWritingPastTheLimitEndsByItself) {
    CScratchDir dir("file-size");
    const std::string path = dir.Path() + "/unit";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LimitFileSize();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            _exit(126);
        }
        const std::string program = std::string(PRESENDO_BIN_DIR) + "/presendo-services";
        execl(program.c_str(), program.c_str(), "unit", "/opt/presendo", nullptr);
        _exit(127);
    }
    // The unit text is longer than the limit: the program meets EFBIG and ends as it always
    // does, with 0, instead of being ended by SIGXFSZ.
    EXPECT_EQ(EndOf(child), 0);
}

}  // namespace
