// Shared pieces of the data-layer benchmarks: a private folder for the stores and tables, and a
// board of N users built in g_Database through its own table layout.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/BenchBoard.h"
#include "core/CServerSettings.h"
#include "server/data/CBoardDatabase.h"

namespace bench {

// The process's private folder: the system dir (registry store) and every board live below it,
// so that a benchmark never touches the machine's stores. Made before any global of the server
// is built (constructor priority 101 runs ahead of the C++ globals), removed at exit after the
// globals are gone (registered before they were built).
inline std::string& PrivateFolder() {
    static std::string folder;
    return folder;
}

inline void RemovePrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(PrivateFolder(), ec);
}

__attribute__((constructor(101))) inline void MakePrivateFolder() {
    if (!PrivateFolder().empty()) {
        return;  // made already, by another source file of the program that includes this
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/presendo-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        std::_Exit(1);
    }
    PrivateFolder() = folder;
    ::setenv("PRESENDO_SYSTEM_DIR", (folder + "/system").c_str(), 1);
    std::atexit(RemovePrivateFolder);
}

// Points g_Database at a new folder holding a user table of nUsers users (user0@example.test
// first, as the administrator; the others with the user information strUserInfo) and an empty
// history table, and loads it.
inline void BuildBoard(long nUsers, const std::string& strUserInfo = "") {
    static int nBoards = 0;
    const std::string folder = PrivateFolder() + "/board" + std::to_string(++nBoards);
    std::filesystem::create_directories(folder);
    g_Database.m_strDigestKey = "BenchKey";
    g_Database.SetDataPath(folder);
    // The lists still hold the previous board; the new table starts from nothing.
    g_Database.m_Users.RemoveAll();
    g_Database.m_Departments.RemoveAll();
    g_Database.BuildDatabase(BenchEmail(0), "Bench", "Admin", "bench-password");
    AppendBenchUsers(g_Database, 1, nUsers, 1234567, 1700000000, strUserInfo);
    g_Database.LoadAll();
}

// True while the engine has recorded no error.
inline bool EngineOk() {
    return g_Database.errorCode >= 0;
}

}  // namespace bench
