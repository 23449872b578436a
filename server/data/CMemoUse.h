// What the memo file of the user table holds that is still live, as the server keeps it from
// the texts in memory, so that the check for a memo file grown far beyond its live memos costs
// nothing per change: the engine's own check, which reads every memo's length, runs only when
// the file's size says that a compaction is probably due.
#pragma once

#include <cstdint>
#include <string>

class CUserInfoList;

class CMemoUse {
public:
    // Memory's texts are no longer what was counted (a load, a user removed): they are counted
    // again when next needed.
    void Forget() { m_bCounted = false; }
    // A user's text in memory is to be replaced by another (memory still holds the old one).
    void Replaced(const CUserInfoList& users, const std::string& strOld, const std::string& strNew);
    // Whether a memo file of nFileBytes holds more than twice the live memos of the users in
    // memory plus the slack that makes a compaction worth it, and has grown since the last
    // check that found nothing to do.
    bool CompactionDue(const CUserInfoList& users, uint64_t nFileBytes);
    // The engine's check found nothing to do (or could not have the table) with the file at
    // nFileBytes: the next one waits until the file has grown by the slack again.
    void NothingDone(uint64_t nFileBytes) { m_nNextCheck = nFileBytes + Slack(); }
    // The memo file was written anew with the live memos only.
    void Compacted() { m_nNextCheck = 0; }

    // The bytes a text takes in the memo file: whole blocks with the memo's own header.
    static uint64_t BytesOf(const std::string& strText);

private:
    static uint64_t Slack();
    // Counts the texts of the users in memory unless they are counted.
    void Count(const CUserInfoList& users);

    uint64_t m_nLiveBytes = 0;
    bool m_bCounted = false;
    uint64_t m_nNextCheck = 0;
};
