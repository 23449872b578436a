// The user table's record numbers by e-mail, remembered from the load and from the scans, so
// that a change of one user goes to its record without a scan. A number is only a guess: the
// operation uses it after the record is locked and read and still holds that e-mail, and scans
// otherwise. Every number is dropped when the table file is no longer as the server left it
// (replaced, or changed in size or time by another program), so that a record that came to
// hold the e-mail ahead of the remembered one is found by the scan, as the first one.
#pragma once

#include <string>
#include <unordered_map>

#include "server/BoardText.h"
#include "xbase/Code4.h"

class CRecordNumbers {
public:
    // Drops every number when the file at strPath is not the one last noted (or none was).
    void CheckFile(const std::string& strPath);
    // The same for the file as an open table saw it by its name (d4fileStamp); true when the
    // numbers stay.
    bool CheckStamp(const FileStamp4& now);
    // Notes the file at strPath as the server leaves it; drops every number when it cannot be
    // looked at.
    void NoteFile(const std::string& strPath);
    // The same with the file as the table's close left it (d4closeNoting).
    void NoteStamp(const FileStamp4& left);
    // Drops every number (the records moved: a pack, a new table).
    void Forget();

    // The record of the e-mail (compared as the scans compare it: letter case aside); 0 when
    // none is remembered.
    long Find(const std::string& strEmail) const;
    // Remembers the record of an e-mail that a scan found in it.
    void Remember(const std::string& strEmail, long nRecNo);

private:
    static bool StampOf(const std::string& strPath, FileStamp4& stamp);

    std::unordered_map<std::string, long, NoCaseHash, NoCaseEqual> m_numbers;
    FileStamp4 m_noted;
    bool m_bNoted = false;
};
