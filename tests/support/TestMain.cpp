// The main of every GoogleTest program: each process runs in folders of its own, so that CTest
// may run the tests of one program at the same time.
#include <gtest/gtest.h>

#include "support/PrivateTestEnvironment.h"

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing in the programs reads it before main.
    CPrivateTestEnvironment environment(argc > 0 ? argv[0] : nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0) {
        environment.Keep();
    }
    return result;
}
