// The server's answer to every error of the table engine: one "Database Error" line in the
// request log, a repair of the record count for a read error, then the end of the process.
#pragma once

#include "xbase/Code4.h"

// 1 while a header repair is under way on the thread that met a read error, else 0.
extern int g_bHeaderRepairActive;

// The engine's error hook. Returns at once for a null context or with the error-output switch
// on; otherwise logs the error, flushes the output streams and ends the process with _exit(0):
// no exit handlers or static destructors run, since other threads may be using them. A read
// error repairs the record count of a table whose header agrees with its fields and writes
// nothing else; a memo that cannot be read is logged with its file and record ("Corrupt Memo").
void DatabaseErrorHook(Code4* c4, int errCode, long location, const char* s1, const char* s2,
                       const char* s3);
// Makes DatabaseErrorHook the engine's error hook; the server calls it at its start.
void InstallDatabaseErrorHook();
