// Whole transfers across short reads and writes and signals, the end of the input, and the cap
// of the small-file reader.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/FdIo.h"
#include "platform/UniqueFd.h"
#include "support/JoinOnceDone.h"
#include "support/TestSystemDir.h"

namespace {

struct CPipeEnds {
    CUniqueFd read;
    CUniqueFd write;
    CPipeEnds() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read.Reset(fds[0]);
            write.Reset(fds[1]);
        }
    }
};

std::string Pattern(size_t nSize) {
    std::string text(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        text[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return text;
}

void OnSignal(int) {}

}  // namespace

// The pipe holds far less than one transfer, so every read and write is cut short; signals
// without SA_RESTART cut the writer's calls short or make them fail with EINTR as well. The bytes
// arrive whole and in order all the same.
TEST(FdIoTest, WholeTransfersSurviveShortReadsWritesAndSignals) {
    struct sigaction onSignal {};
    onSignal.sa_handler = OnSignal;
    sigemptyset(&onSignal.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &onSignal, &old), 0);

    CPipeEnds pipe;
    ASSERT_TRUE(pipe.read.IsValid());
    const std::string sent = Pattern(4 * 1024 * 1024 + 17);
    std::atomic<bool> bWriterDone{false};
    bool bWritten = false;
    CBoundedThread writer([&] {
        bWritten = WriteExactly(pipe.write.Get(), sent);
        bWriterDone = true;
    });
    const pthread_t writerThread = writer.NativeHandle();
    CBoundedThread interrupter([&] {
        for (int i = 0; i < 100000 && !bWriterDone; ++i) {
            pthread_kill(writerThread, SIGUSR1);
            std::this_thread::yield();
        }
    });
    std::string received(sent.size(), '\0');
    // Odd chunk sizes, so that the reader's requests never line up with the pipe's buffer.
    bool bRead = true;
    for (size_t nDone = 0, nChunk = 1; bRead && nDone < received.size(); nChunk = nChunk * 7 + 3) {
        const size_t n = std::min(nChunk % 300007 + 1, received.size() - nDone);
        bRead = ReadExactly(pipe.read.Get(), received.data() + nDone, n);
        nDone += n;
    }
    writer.Join();
    interrupter.Join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(bWritten);
    EXPECT_TRUE(bRead);
    EXPECT_TRUE(received == sent);
}

// An input that ends early fails the read with errno 0 and leaves what came in the buffer; a
// reader that is gone fails the write with the system's error.
TEST(FdIoTest, EarlyEndAndLostReaderAreFailures) {
    CPipeEnds pipe;
    ASSERT_TRUE(WriteExactly(pipe.write.Get(), std::string_view("abc")));
    pipe.write.Reset();
    char buf[8] = {};
    errno = EINVAL;
    EXPECT_FALSE(ReadExactly(pipe.read.Get(), buf, sizeof(buf)));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(buf, 3), "abc");

    CPipeEnds closed;
    closed.read.Reset();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    errno = 0;
    EXPECT_FALSE(WriteExactly(closed.write.Get(), std::string_view("x")));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(FdIoTest, ReadExactlyAtReadsAtTheOffsetAndNotPastTheEnd) {
    const CTestSystemDir dir;
    const std::string path = dir.Path() + "/file";
    WriteTextFile(path, "0123456789");
    const CUniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4] = {};
    ASSERT_TRUE(ReadExactlyAt(fd.Get(), buf, 4, 3));
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_FALSE(ReadExactlyAt(fd.Get(), buf, 4, 8));
    // The file position is not the reads' business.
    ASSERT_TRUE(ReadExactly(fd.Get(), buf, 2));
    EXPECT_EQ(std::string(buf, 2), "01");
}

// Sizes around the cap and around the reader's own buffer: exactly the cap is whole, one byte
// more is too large and yields the first cap bytes.
TEST(FdIoTest, SmallFileReadHonoursTheCap) {
    const CTestSystemDir dir;
    const std::string path = dir.Path() + "/file";
    struct Case {
        size_t nFileSize;
        size_t nCap;
        CappedRead expected;
    };
    const Case cases[] = {
        {0, 0, CappedRead::Whole},
        {0, 10, CappedRead::Whole},
        {1, 0, CappedRead::TooLarge},
        {9, 10, CappedRead::Whole},
        {10, 10, CappedRead::Whole},
        {11, 10, CappedRead::TooLarge},
        {8192, 8192, CappedRead::Whole},
        {8193, 8192, CappedRead::TooLarge},
        {100000, 65536, CappedRead::TooLarge},
        {65536, 100000, CappedRead::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.nFileSize) + " cap " + std::to_string(c.nCap));
        const std::string text = Pattern(c.nFileSize);
        WriteTextFile(path, text);
        std::string content = "left over";
        ASSERT_EQ(ReadSmallFile(path, c.nCap, content), c.expected);
        EXPECT_TRUE(content == text.substr(0, c.nCap));
    }
}

TEST(FdIoTest, SmallFileReadFailsForMissingFilesAndLinks) {
    const CTestSystemDir dir;
    const std::string target = dir.Path() + "/target";
    const std::string link = dir.Path() + "/link";
    WriteTextFile(target, "secret");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string content;
    EXPECT_EQ(ReadSmallFile(dir.Path() + "/missing", 100, content), CappedRead::Failed);
    EXPECT_EQ(ReadSmallFile(link, 100, content), CappedRead::Failed);
    EXPECT_TRUE(content.empty());
    // A caller that follows links says so.
    EXPECT_EQ(ReadSmallFile(link, 100, content, 0), CappedRead::Whole);
    EXPECT_EQ(content, "secret");
}

TEST(UniqueFdTest, OwnershipMovesAndTheDescriptorIsClosedOnce) {
    CPipeEnds pipe;
    const int fd = pipe.read.Get();
    ASSERT_GE(fd, 0);
    CUniqueFd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.IsValid());
    EXPECT_EQ(moved.Get(), fd);
    {
        CUniqueFd target;
        target = std::move(moved);
        EXPECT_EQ(target.Get(), fd);
        EXPECT_GE(fcntl(fd, F_GETFD), 0);
    }
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    const int released = pipe.write.Release();
    EXPECT_FALSE(pipe.write.IsValid());
    EXPECT_GE(fcntl(released, F_GETFD), 0);  // the caller owns it now
    EXPECT_TRUE(CUniqueFd(released).Close());
}
