// presendo_make_bench_board: creates the tables of a benchmark board in a program folder, as
// "BuildDB" and then many Add User requests would leave them, in a fraction of the time.
//
//   presendo_make_bench_board <folder> <users> <password>
//
// user0@example.test is the first administrator (made by BuildDatabase, as BuildDB makes it);
// user1@example.test to user{N-1}@example.test follow as plain users with the same password.
// The settings are stored with "Status History" on and "Logging" off. The digest key and the
// settings live in the registry store of $PRESENDO_SYSTEM_DIR, which must be set (the server
// that later serves the board must see the same store).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchBoard.h"
#include "core/CServerSettings.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/DatabaseErrorHook.h"
#include "server/data/PasswordDigest.h"
#include "server/data/RecordClock.h"

namespace {

// Runs before the server's globals are built: they open the registry store of the system dir,
// which must not default to the machine's own.
__attribute__((constructor(101))) void RequireSystemDir() {
    const char* dir = std::getenv("PRESENDO_SYSTEM_DIR");
    if (dir == nullptr || *dir == '\0') {
        std::fputs(
            "presendo_make_bench_board: set PRESENDO_SYSTEM_DIR to the benchmark's own "
            "system folder\n",
            stderr);
        std::_Exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: presendo_make_bench_board <folder> <users> <password>\n", stderr);
        return 2;
    }
    const std::string strFolder = argv[1];
    const long nUsers = std::strtol(argv[2], nullptr, 10);
    const std::string strPassword = argv[3];
    if (nUsers < 1 || nUsers > 1000000 || strPassword.empty()) {
        std::fputs("presendo_make_bench_board: users from 1 to 1000000, a password\n", stderr);
        return 2;
    }
    if (access((strFolder + "/presendo.wdb").c_str(), F_OK) == 0) {
        std::fprintf(stderr, "presendo_make_bench_board: %s holds a user table already\n",
                     strFolder.c_str());
        return 1;
    }
    InstallDatabaseErrorHook();

    g_Settings.m_bStatusHistory = 1;
    g_Settings.m_bLogging = 0;
    if (g_Settings.Save() == 0) {
        std::fputs("presendo_make_bench_board: cannot store the settings\n", stderr);
        return 1;
    }
    g_Database.SetDataPath(strFolder);
    if (g_Database.LoadSecrets() != 0) {
        std::fputs("presendo_make_bench_board: cannot read the digest key\n", stderr);
        return 1;
    }
    g_Database.BuildDatabase(bench::BenchEmail(0), "Bench", "Admin", strPassword);
    const int32_t nDigest =
        GetPasswordDigest(g_Database.m_strDigestKey, UpperCasePassword(strPassword));
    bench::AppendBenchUsers(g_Database, 1, nUsers, nDigest, GetRecordTime());

    g_Database.LoadAll();
    if (g_Database.m_Users.GetCount() != static_cast<size_t>(nUsers)) {
        std::fprintf(stderr, "presendo_make_bench_board: the table holds %zu users, not %ld\n",
                     g_Database.m_Users.GetCount(), nUsers);
        return 1;
    }
    std::printf("%ld users in %s\n", nUsers, strFolder.c_str());
    return 0;
}
