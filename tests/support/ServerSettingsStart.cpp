// Loads the server's settings record before the first test, as the server's main does: test
// programs that link the server library get the record the server would have.
#include <gtest/gtest.h>

#include "core/CServerSettings.h"

namespace {

class CServerSettingsStart : public ::testing::Environment {
public:
    void SetUp() override { g_Settings.LoadAtStart(); }
};

// Registered before main (which reads nothing); gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const g_pSettingsStart =
    ::testing::AddGlobalTestEnvironment(new CServerSettingsStart);

}  // namespace
