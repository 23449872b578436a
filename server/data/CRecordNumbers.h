// The user table's record numbers by e-mail, remembered from the load and from the scans, so
// that a change of one user goes to its record without a scan. A number is only a guess: the
// operation uses it after the record is locked and read and still holds that e-mail, and scans
// otherwise. Every number is dropped when the table file is no longer as the server left it
// (replaced, or changed in size or time by another program), so that a record that came to
// hold the e-mail ahead of the remembered one is found by the scan, as the first one.
#pragma once

#include <string>
#include <unordered_map>

#include "server/data/BoardText.h"
#include "xbase/Code4.h"

class CRecordNumbers {
public:
    // Drops every number when the file at strPath is not the one last noted (or none was).
    void CheckFile(const std::string& strPath);
    // The same for the file as an open table saw it by its name (d4namedStamp); true when the
    // numbers stay.
    bool CheckStamp(const FileStamp4& now);
    // Notes the file at strPath as the server leaves it; drops every number when it cannot be
    // looked at.
    void NoteFile(const std::string& strPath);
    // The same with the file as the table's close left it (d4closeLeftStamp).
    void NoteStamp(const FileStamp4& left);
    // After an operation on the table at strPath that began with CheckFile (or CheckStamp): the
    // file is noted as this server leaves it (pLeft: as the table's close left it; else as its
    // name shows it now), or (bOk false: an engine call failed, or the records may have moved)
    // every number is dropped.
    void Left(bool bOk, const std::string& strPath, const FileStamp4* pLeft = nullptr);
    // Drops every number (the records moved: a pack, a new table).
    void Forget();

    // The record of the e-mail (compared as the scans compare it: letter case aside); 0 when
    // none is remembered.
    long Find(const std::string& strEmail) const;
    // The same, but only when that record is known to be the only one holding the e-mail (a
    // view of every record found no other); 0 otherwise.
    long FindSole(const std::string& strEmail) const;
    // Remembers the record of an e-mail that a scan found in it first (whether another record
    // holds it too stays as known for that record, else unknown).
    void Remember(const std::string& strEmail, long nRecNo);
    // A record holding the e-mail, met by a view of every record in table order (the load): the
    // first one is remembered as the only one until a second one comes.
    void Seen(const std::string& strEmail, long nRecNo);
    // A scan of every record found the e-mail in record nRecNo and nowhere else.
    void RememberSole(const std::string& strEmail, long nRecNo);

private:
    static bool StampOf(const std::string& strPath, FileStamp4& stamp);

    struct Entry {
        long nRecNo = 0;
        // No other record holds the e-mail.
        bool bSole = false;
    };
    std::unordered_map<std::string, Entry, NoCaseHash, NoCaseEqual> m_numbers;
    FileStamp4 m_noted;
    bool m_bNoted = false;
};
