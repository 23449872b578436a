// A test suite whose tests share one running board (support/BoardSession.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/BoardSession.h"

// The suite's SetUpTestSuite starts the board with StartBoard and fills it; every test finds it
// serving (SetUp), and after the suite it must stop on the key x with exit code 1. Suites run
// one after the other, so one board at a time.
class CBoardSuiteTest : public ::testing::Test {
protected:
    // Starts the suite's board with CBoardSession's arguments; false when it does not serve.
    template <typename... Args>
    static bool StartBoard(Args&&... args) {
        s_board = std::make_unique<CBoardSession>(std::forward<Args>(args)...);
        return s_board->Ok();
    }
    static void TearDownTestSuite() {
        if (s_board) {
            EXPECT_EQ(s_board->Stop(), 1);
        }
        s_board.reset();
    }
    void SetUp() override { ASSERT_TRUE(s_board && s_board->Ok()); }
    static CBoardSession& Board() { return *s_board; }

    static inline std::unique_ptr<CBoardSession> s_board;
};
