// The communication log: where it lies, the exact line, append-only writing, no writing
// through a planted symlink, and whole lines when threads write at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/CommLogFile.h"
#include "core/PRSocket.h"
#include "platform/ProgramInfo.h"

namespace {

class CommLogTest : public ::testing::Test {
protected:
    void SetUp() override { ClearCommLog(); }
    void TearDown() override { ClearCommLog(); }
};

std::string LocalTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char szTime[128];
    return std::string(szTime, std::strftime(szTime, sizeof(szTime), "%c", &local));
}

TEST_F(CommLogTest, LiesInThePerUserTemporaryFolder) {
    const char* pszTmp = std::getenv("TMPDIR");
    ASSERT_NE(pszTmp, nullptr);
    std::string strFolder = pszTmp;
    if (strFolder.back() != '/') {
        strFolder += '/';
    }
    EXPECT_EQ(PRSocket::GetCommLogPath(), strFolder + "PresendoComm.log");
    EXPECT_EQ(PRSocket::GetCommLogPath(), GetTempFolder() + "PresendoComm.log");
}

TEST_F(CommLogTest, LineIsTimeSeparatorMessage) {
    const std::time_t tBefore = std::time(nullptr);
    PRSocket::WriteCommLog("Bind Error 98 (Listen)");
    const std::time_t tAfter = std::time(nullptr);
    const std::string strText = ReadCommLogFile();
    bool bMatched = false;
    for (std::time_t t = tBefore; t <= tAfter; ++t) {
        bMatched = bMatched || strText == LocalTime(t) + " - Bind Error 98 (Listen)\n";
    }
    EXPECT_TRUE(bMatched) << strText;
}

TEST_F(CommLogTest, CreatedOwnerOnly) {
    PRSocket::WriteCommLog("first");
    struct stat st {};
    ASSERT_EQ(lstat(PRSocket::GetCommLogPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(CommLogTest, AppendsToWhatIsThere) {
    {
        std::ofstream out(PRSocket::GetCommLogPath(), std::ios::binary);
        out << "kept line\n";
    }
    PRSocket::WriteCommLog("one");
    PRSocket::WriteCommLog("");
    PRSocket::WriteCommLog("two");
    const std::string strText = ReadCommLogFile();
    ASSERT_EQ(strText.rfind("kept line\n", 0), 0u) << strText;
    EXPECT_EQ(ParseCommLogMessages(strText.substr(10)), (CommLogLines{"one", "", "two"}));
}

TEST_F(CommLogTest, DoesNotWriteThroughASymlink) {
    const std::string strTarget = GetTempFolder() + "comm-log-target";
    unlink(strTarget.c_str());
    std::ofstream(strTarget, std::ios::binary) << "target\n";
    ASSERT_EQ(symlink(strTarget.c_str(), PRSocket::GetCommLogPath().c_str()), 0);
    PRSocket::WriteCommLog("must not arrive");
    std::ifstream in(strTarget, std::ios::binary);
    const std::string strTargetText((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(strTargetText, "target\n");
    struct stat st {};
    ASSERT_EQ(lstat(PRSocket::GetCommLogPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(strTarget.c_str());
}

TEST_F(CommLogTest, LinesOfTwoThreadsNeverInterleave) {
    constexpr int kLines = 2000;
    auto writer = [](char cMark) {
        for (int i = 0; i < kLines; ++i) {
            PRSocket::WriteCommLog(std::string(300, cMark) + " " + std::to_string(i));
        }
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();
    const CommLogLines lines = ReadCommLogMessages();
    ASSERT_EQ(lines.size(), 2u * kLines);
    std::set<std::string> seen(lines.begin(), lines.end());
    for (int i = 0; i < kLines; ++i) {
        for (const char cMark : {'a', 'b'}) {
            EXPECT_EQ(seen.count(std::string(300, cMark) + " " + std::to_string(i)), 1u);
        }
    }
}

}  // namespace
