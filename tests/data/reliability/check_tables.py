#!/usr/bin/python3
"""Reads the server's two tables as an independent xBase reader (python3-dbfread) does, from
copies named as such readers expect (.wdb -> .dbf, .wdm -> .fpt, .wdh -> .dbf), and appends
old status-history records the way any xBase writer would.

As a program: check_tables.py <program folder> prints one line per table with its numbers of
live records and of records marked deleted, and fails when a table cannot be read whole.
"""
import os
import shutil
import struct
import sys
import tempfile

import dbfread

USER_TABLE = 'presendo.wdb'
USER_MEMO = 'presendo.wdm'
HISTORY_TABLE = 'presendo.wdh'


def _read(folder, table, memo=None):
    """Every record of the table as (deleted, record dict); raises on any damage."""
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(folder, table), os.path.join(tmp, 't.dbf'))
        if memo is not None:
            shutil.copy(os.path.join(folder, memo), os.path.join(tmp, 't.fpt'))
        dbf = dbfread.DBF(os.path.join(tmp, 't.dbf'), encoding='latin-1',
                          char_decode_errors='strict', load=True)
        # The header's count against what the file holds: a record cut short is damage.
        counted = dbf.header.numrecords
        size = os.path.getsize(os.path.join(tmp, 't.dbf'))
        if size < dbf.header.headerlen + counted * dbf.header.recordlen:
            raise ValueError(f'{table}: {counted} records counted, file of {size} bytes')
        if len(dbf.records) + len(dbf.deleted) != counted:
            raise ValueError(f'{table}: {counted} records counted, '
                             f'{len(dbf.records) + len(dbf.deleted)} read')
        rows = [(False, dict(r)) for r in dbf.records] + [(True, dict(r)) for r in dbf.deleted]
        return rows


def read_users(folder):
    """The user table: a list of (deleted, record) with keys EMAIL, FNAME, ..., USERINFO."""
    return _read(folder, USER_TABLE, USER_MEMO)


def read_history(folder):
    """The status-history table: a list of (deleted, record)."""
    return _read(folder, HISTORY_TABLE)


def append_history(folder, rows):
    """Appends (email, status, message, datetime, change) records to the history table: each
    record at the position the header's count gives, then the end-of-file byte, then the new
    count, as an xBase writer that holds the table alone does."""
    path = os.path.join(folder, HISTORY_TABLE)
    with open(path, 'r+b') as f:
        head = f.read(12)
        count = struct.unpack_from('<I', head, 4)[0]
        header_len, record_len = struct.unpack_from('<HH', head, 8)
        if record_len != 193:
            raise ValueError(f'unexpected history record length {record_len}')
        data = bytearray()
        for email, status, message, when, change in rows:
            data += b' '
            data += email.encode('latin-1').ljust(100)[:100]
            data += b'T' if status else b'F'
            data += message.encode('latin-1').ljust(80)[:80]
            data += str(when).rjust(10).encode('ascii')
            data += change.encode('latin-1').ljust(1)[:1]
        f.seek(header_len + count * record_len)
        f.write(bytes(data) + b'\x1a')
        f.truncate()
        f.seek(4)
        f.write(struct.pack('<I', count + len(rows)))


def main():
    folder = sys.argv[1]
    for name, rows in (('user table', read_users(folder)),
                       ('status history', read_history(folder))):
        live = sum(1 for deleted, _ in rows if not deleted)
        print(f'{name}: {live} records, {len(rows) - live} marked deleted')


if __name__ == '__main__':
    main()
