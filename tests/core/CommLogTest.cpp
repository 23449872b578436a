// The communication log: where it lies, the exact line (also under another locale), append-only
// writing, nothing through a planted symlink, FIFO or foreign file, and whole lines when threads
// write at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "core/CommLog.h"
#include "core/CommLogFile.h"
#include "core/GermanLocale.h"
#include "core/PRSocket.h"
#include "platform/ProgramInfo.h"
#include "support/FifoHold.h"
#include "support/JoinOnceDone.h"

namespace {

class CommLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearCommLog();
        unlink(CommLog::OlderPath().c_str());
    }
    void TearDown() override {
        CommLog::SetMaxFileBytes(CommLog::MAX_FILE_BYTES);
        ClearCommLog();
        unlink(CommLog::OlderPath().c_str());
    }
    static std::string ReadOlderFile() {
        std::ifstream in(CommLog::OlderPath(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// The expected time stamp, built from the fields alone.
std::string LocalTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char szTime[32];
    std::snprintf(szTime, sizeof(szTime), "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1,
                  local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return szTime;
}

// Whether one of the times from tBefore to tAfter stamps the text's one line of the message.
bool IsOneLineStampedBetween(const std::string& strText, const std::string& strMessage,
                             std::time_t tBefore, std::time_t tAfter) {
    for (std::time_t t = tBefore; t <= tAfter; ++t) {
        if (strText == LocalTime(t) + " - " + strMessage + "\n") {
            return true;
        }
    }
    return false;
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
    EXPECT_TRUE(IsOneLineStampedBetween(strText, "Bind Error 98 (Listen)", tBefore, tAfter))
        << strText;
}

// The monitor runs in the user's locale; the log's time stamp must not follow it.
TEST_F(CommLogTest, TimeStampKeepsItsFormUnderAnotherLocale) {
    const std::string strCSample = LocaleDateTimeSample();
    if (!UseGermanLocale()) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale cannot be had on this machine";
    }
    const std::string strGermanSample = LocaleDateTimeSample();
    const std::time_t tBefore = std::time(nullptr);
    PRSocket::WriteCommLog("Connect Error 111 (ConnectToAddress)");
    const std::time_t tAfter = std::time(nullptr);
    UseCLocale();
    EXPECT_NE(strGermanSample, strCSample) << "the locale did not change the date form";
    const std::string strText = ReadCommLogFile();
    EXPECT_TRUE(
        IsOneLineStampedBetween(strText, "Connect Error 111 (ConnectToAddress)", tBefore, tAfter))
        << strText;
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

// Planted in place of the log in a shared folder: a FIFO must not hold the writer, and a file
// that others may write, or that is not the user's, gets no line.
TEST_F(CommLogTest, OnlyARegularFileOfTheUserThatOthersCannotWriteGetsLines) {
    const std::string strPath = PRSocket::GetCommLogPath();
    ASSERT_EQ(mkfifo(strPath.c_str(), 0600), 0);
    EXPECT_FALSE(IsHeldByTheFifo(strPath, O_RDONLY, [] { PRSocket::WriteCommLog("into a FIFO"); }))
        << "the writer was held in open() by a FIFO";
    unlink(strPath.c_str());

    for (const mode_t mode : {mode_t{0620}, mode_t{0602}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        std::ofstream(strPath, std::ios::binary) << "planted\n";
        ASSERT_EQ(chmod(strPath.c_str(), mode), 0);
        PRSocket::WriteCommLog("not for others");
        EXPECT_EQ(ReadCommLogFile(), "planted\n");
        unlink(strPath.c_str());
    }
    // The user's own file, readable by others but writable by the user alone, gets its line.
    std::ofstream(strPath, std::ios::binary) << "own\n";
    ASSERT_EQ(chmod(strPath.c_str(), 0644), 0);
    PRSocket::WriteCommLog("mine");
    EXPECT_EQ(ParseCommLogMessages(ReadCommLogFile().substr(4)), CommLogLines{"mine"});
}

// Planted in place of the log by another user, closed to others: it gets no line.
TEST_F(CommLogTest, AFileOfAnotherUserGetsNoLines) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const std::string strPath = PRSocket::GetCommLogPath();
    std::ofstream(strPath, std::ios::binary) << "planted\n";
    ASSERT_EQ(chown(strPath.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(strPath.c_str(), 0600), 0);
    PRSocket::WriteCommLog("not for another user");
    EXPECT_EQ(ReadCommLogFile(), "planted\n");
    unlink(strPath.c_str());
}

TEST_F(CommLogTest, LinesOfTwoThreadsNeverInterleave) {
    constexpr int kLines = 2000;
    auto writer = [](char cMark) {
        for (int i = 0; i < kLines; ++i) {
            PRSocket::WriteCommLog(std::string(300, cMark) + " " + std::to_string(i));
        }
    };
    CBoundedThread first([&] { writer('a'); });
    CBoundedThread second([&] { writer('b'); });
    first.Join();
    second.Join();
    const CommLogLines lines = ReadCommLogMessages();
    ASSERT_EQ(lines.size(), 2u * kLines);
    std::set<std::string> seen(lines.begin(), lines.end());
    for (int i = 0; i < kLines; ++i) {
        for (const char cMark : {'a', 'b'}) {
            EXPECT_EQ(seen.count(std::string(300, cMark) + " " + std::to_string(i)), 1u);
        }
    }
}

// The size bound: a line that would take the file past it moves the file to the one older
// file, replacing that, and starts a new one; the two together keep the newest lines.
TEST_F(CommLogTest, AtItsBoundTheFileBecomesTheOlderOneAndANewOneStarts) {
    constexpr uint64_t kBound = 4096;
    CommLog::SetMaxFileBytes(kBound);
    EXPECT_EQ(CommLog::OlderPath(), PRSocket::GetCommLogPath() + ".1");
    constexpr int kLines = 400;  // about 12 times the bound
    for (int i = 0; i < kLines; ++i) {
        PRSocket::WriteCommLog("Security Code Error " + std::to_string(i) + " (ReceivePacket)");
    }
    const std::string strNewer = ReadCommLogFile();
    const std::string strOlder = ReadOlderFile();
    EXPECT_LE(strNewer.size(), kBound);
    EXPECT_LE(strOlder.size(), kBound);
    EXPECT_GT(strOlder.size(), kBound - 64) << "the older file was not full when it was moved";
    // The older file's lines and then the newer one's are the newest lines in their order.
    CommLogLines lines = ParseCommLogMessages(strOlder);
    const CommLogLines newer = ParseCommLogMessages(strNewer);
    lines.insert(lines.end(), newer.begin(), newer.end());
    ASSERT_FALSE(lines.empty());
    const int nFirst = kLines - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "Security Code Error " + std::to_string(nFirst + static_cast<int>(i)) +
                                " (ReceivePacket)");
    }
}

// A flood of one line, or of one group of lines, costs a few lines however long it lasts; its
// count is written with the next other line.
TEST_F(CommLogTest, RepeatsOfAFloodAreCounted) {
    for (int i = 0; i < 5000; ++i) {
        PRSocket::WriteCommLog("Security Code Error 1234 (ReceivePacket)");
    }
    for (int i = 0; i < 3000; ++i) {
        PRSocket::WriteCommLog("0 Bytes Received (ReceiveData)");
        PRSocket::WriteCommLog("Packet Header Error (ReceivePacket)");
    }
    PRSocket::WriteCommLog("Bind Error 98 (Listen)");
    CommLogLines expected(2, "Security Code Error 1234 (ReceivePacket)");
    for (int i = 0; i < 4; ++i) {
        expected.push_back("Last line repeated 1000 times");
    }
    expected.push_back("Last line repeated 998 times");
    for (int i = 0; i < 2; ++i) {
        expected.push_back("0 Bytes Received (ReceiveData)");
        expected.push_back("Packet Header Error (ReceivePacket)");
    }
    expected.push_back("Last 2 lines repeated 1000 times");
    expected.push_back("Last 2 lines repeated 1000 times");
    expected.push_back("Last 2 lines repeated 998 times");
    expected.push_back("Bind Error 98 (Listen)");
    EXPECT_EQ(ReadCommLogMessages(), expected);
}

// A count refers to the line above it: once the file is not the one this process left (removed,
// or written by another process), a repeat is written as it is.
TEST_F(CommLogTest, ARepeatAfterTheFileChangedIsWrittenAsItIs) {
    for (int i = 0; i < 3; ++i) {
        PRSocket::WriteCommLog("Socket Not Ready (ReceiveData)");
    }
    ClearCommLog();
    PRSocket::WriteCommLog("Socket Not Ready (ReceiveData)");
    EXPECT_EQ(ReadCommLogMessages(), CommLogLines{"Socket Not Ready (ReceiveData)"});

    PRSocket::WriteCommLog("Socket Not Ready (ReceiveData)");
    {
        std::ofstream out(PRSocket::GetCommLogPath(), std::ios::binary | std::ios::app);
        out << "12/16/26 14:03:07 - another process\n";
    }
    PRSocket::WriteCommLog("Socket Not Ready (ReceiveData)");
    EXPECT_EQ(ReadCommLogMessages(),
              (CommLogLines{"Socket Not Ready (ReceiveData)", "Socket Not Ready (ReceiveData)",
                            "another process", "Socket Not Ready (ReceiveData)"}));
}

}  // namespace
