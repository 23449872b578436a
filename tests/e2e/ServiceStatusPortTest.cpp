// The status port of the running service end to end: the greeting, the queued log lines one
// per request, the empty reply, the check words, and the loopback-only listening address.
#include <netinet/in.h>

#include <thread>

#include "core/WireFormat.h"
#include "e2e/ServiceFixture.h"

using namespace std::chrono_literals;

namespace {

constexpr int32_t kConnectionTest = 2;

class ServiceStatusPortTest : public CServiceTest {
protected:
    void SetUp() override {
        CServiceTest::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_NE(InstallAndWaitServing(), 0);
        }
    }

    // One request with the right check words.
    std::optional<StatusReply> Poll(CStatusClient& client) {
        return client.Request(STATUS_CHECK_WORD_1, STATUS_CHECK_WORD_2);
    }

    size_t CommLogCount(const std::string& text) {
        // Lines of earlier runs may be there: callers count what is added.
        const std::string log = ReadFileText(ServiceCommLogPath());
        size_t count = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(ServiceStatusPortTest, GreetingThenQueuedLinesOnePerRequestThenEmptyReplies) {
    CStatusClient client;
    ASSERT_TRUE(client.Connect());
    // Version block 3.2.0.0.
    EXPECT_EQ(Poll(client), StatusReplyOf("Presendo Server v3.20"));
    EXPECT_EQ(Poll(client), StatusReply{});  // nothing queued: 512 zero bytes

    ASSERT_TRUE(Exchange(CRequest(kConnectionTest).Str(ADMIN_EMAIL).Bytes()));
    ASSERT_TRUE(Exchange(CRequest(kConnectionTest).Str("stranger@example.com").Bytes()));
    EXPECT_EQ(Poll(client),
              StatusReplyOf(std::string("Connection Test: Test Passed - ") + ADMIN_EMAIL));
    EXPECT_EQ(Poll(client),
              StatusReplyOf("Connection Test: User Not Found - stranger@example.com"));
    EXPECT_EQ(Poll(client), StatusReply{});
    EXPECT_EQ(Poll(client), StatusReply{});
}

TEST_F(ServiceStatusPortTest, LinesLoggedWithNoMonitorConnectedAreDropped) {
    ASSERT_TRUE(Exchange(CRequest(kConnectionTest).Str(ADMIN_EMAIL).Bytes()));
    // The status thread empties the queue before and after every wait for a connection (one
    // second each at most); nothing shows the queue from outside, so the test gives it several
    // waits' time, enough on a busy machine too.
    std::this_thread::sleep_for(6s);
    CStatusClient client;
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(Poll(client), StatusReplyOf("Presendo Server v3.20"));
    EXPECT_EQ(Poll(client), StatusReply{});
}

// Wrong check words: the connection is closed without a reply, the failure is in the
// communication log, and the next monitor is served as usual.
struct CBadWords {
    const char* pszName;
    std::uint32_t dwWord1;
    std::uint32_t dwWord2;
};

class StatusCheckWordsTest : public ServiceStatusPortTest,
                             public ::testing::WithParamInterface<CBadWords> {};

TEST_P(StatusCheckWordsTest, WrongWordsCloseTheConnectionWithoutAReply) {
    const CBadWords& words = GetParam();
    const size_t logged = CommLogCount("Invalid Connected Socket (ReceiveData)");
    {
        CStatusClient client;
        ASSERT_TRUE(client.Connect());
        std::vector<std::uint8_t> request(8);
        EncodeLE32(request.data(), words.dwWord1);
        EncodeLE32(request.data() + 4, words.dwWord2);
        ASSERT_TRUE(client.Send(request));
        std::vector<std::uint8_t> received;
        EXPECT_TRUE(client.WaitForClose(8s, &received));
        EXPECT_TRUE(received.empty()) << received.size() << " bytes came back";
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return CommLogCount("Invalid Connected Socket (ReceiveData)") == logged + 1; }, 30s));

    CStatusClient next;
    ASSERT_TRUE(next.Connect());
    EXPECT_EQ(Poll(next), StatusReplyOf("Presendo Server v3.20"));
}

INSTANTIATE_TEST_SUITE_P(
    Service, StatusCheckWordsTest,
    ::testing::Values(CBadWords{"FirstWrong", STATUS_CHECK_WORD_1 ^ 1, STATUS_CHECK_WORD_2},
                      CBadWords{"SecondWrong", STATUS_CHECK_WORD_1,
                                STATUS_CHECK_WORD_2 ^ 0x80000000},
                      CBadWords{"Swapped", STATUS_CHECK_WORD_2, STATUS_CHECK_WORD_1},
                      CBadWords{"Zero", 0, 0}),
    [](const auto& test) { return test.param.pszName; });

TEST_F(ServiceStatusPortTest, ShortRequestEndsTheConnection) {
    const size_t logged = CommLogCount("(ReceiveData)");
    CStatusClient client;
    ASSERT_TRUE(client.Connect());
    std::vector<std::uint8_t> half(4);
    EncodeLE32(half.data(), STATUS_CHECK_WORD_1);
    ASSERT_TRUE(client.Send(half));
    // The receive of the other four bytes times out after 5 s; the connection is closed.
    std::vector<std::uint8_t> received;
    EXPECT_TRUE(client.WaitForClose(10s, &received));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(WaitUntil([&] { return CommLogCount("(ReceiveData)") > logged; }, 30s));
}

TEST_F(ServiceStatusPortTest, StatusPortListensOnLoopbackOnlyCommandPortOnAll) {
    std::uint32_t address = 0xFFFFFFFF;
    ASSERT_TRUE(IsListening(23078, &address));
    EXPECT_EQ(address, static_cast<std::uint32_t>(INADDR_LOOPBACK));
    ASSERT_TRUE(IsListening(23079, &address));
    EXPECT_EQ(address, static_cast<std::uint32_t>(INADDR_ANY));
}

}  // namespace
