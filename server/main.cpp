// Process entry of PresendoServer: the service (no argument), "Console", "BuildDB",
// "Install" and "Uninstall".
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "core/CServerSettings.h"
#include "platform/FileSizeSignal.h"
#include "platform/VersionBlock.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/DatabaseErrorHook.h"
#include "server/handlers/RequestLog.h"
#include "server/process/RunServer.h"
#include "server/process/ServerGlobals.h"
#include "server/process/ServiceHost.h"

PRESENDO_VERSION_BLOCK("Presendo Server", "3.2.0.0",
                       "Copyright (C) 2026 The Presendo developers. All rights reserved.",
                       "Presendo Server", "The Presendo developers");

namespace {

bool IsWord(const char* arg, const char* word) {
    return strcasecmp(arg, word) == 0;
}

void BuildDatabaseFromArguments(int argc, char** argv) {
    if (argc < 6) {
        return;
    }
    for (int i = 2; i < 6; ++i) {
        if (argv[i][0] == '\0') {
            return;
        }
    }
    g_Database.SetDataPath(g_Settings.GetAppFolder());
    // Tables that exist are left alone. Creating over them would fail in the table engine,
    // whose error hook ends the process with 0, as if the build had worked; the word ends with
    // 1, as every path of main does.
    struct stat st {};
    if (lstat(g_Database.m_strUserTable.c_str(), &st) == 0) {
        return;
    }
    g_Database.BuildDatabase(argv[2], argv[3], argv[4], argv[5]);
}

// What the console shows of the run's reports beyond its queued lines: a start that failed
// shows its lines at once.
void ReportConsoleRunState(ServerRunState state, const std::string& /*reason*/) {
    if (state == ServerRunState::StartFailed) {
        PrintLogLines();
    }
}

}  // namespace

int main(int argc, char** argv) {
    IgnoreFileSizeSignal();
    // Every mode (the service's ServiceMain and run thread, the console, BuildDB) runs after
    // this, in this process.
    g_Settings.LoadAtStart();
    InstallDatabaseErrorHook();

    if (argc < 2) {
        // Refused at once unless the service manager started this process.
        RunServiceDispatcher();
        return 1;
    }
    const char* word = argv[1];
    if (IsWord(word, "BuildDB")) {
        BuildDatabaseFromArguments(argc, argv);
    } else if (IsWord(word, "Console")) {
        // A reader of the console's output that goes away (| head) costs the output, not the
        // server.
        signal(SIGPIPE, SIG_IGN);
        g_bConsole.store(1);
        g_bRunning.store(true);
        RunServer(ReportConsoleRunState);
    } else {
        RunServiceCommand(word);
    }
    return 1;
}
