#!/usr/bin/python3
"""Reads the server's two tables as an independent xBase reader (python3-dbfread) does, from
copies named as such readers expect (.wdb -> .dbf, .wdm -> .fpt, .wdh -> .dbf), and appends
old status-history records the way any xBase writer would.

As a program: check_tables.py <program folder> prints one line per table with its numbers of
live records and of records marked deleted (and the bytes left after the counted records, if
any), and fails when a table cannot be read whole; check_tables.py --dump <table> prints the
table's records, one line each, as NAME=value joined by tabs, records marked deleted with a
leading '*'.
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


def _layout(path):
    """(record count, header length, record length, file size) from the table's header."""
    with open(path, 'rb') as f:
        head = f.read(12)
    count = struct.unpack_from('<I', head, 4)[0]
    header_len, record_len = struct.unpack_from('<HH', head, 8)
    return count, header_len, record_len, os.path.getsize(path)


def uncounted_bytes(folder, table):
    """Bytes after the counted records, the end-of-file byte not included: what a write cut
    short by a kill leaves behind an append that had not yet counted its record. They are no
    part of the table (the header's count says where it ends) and the next append writes over
    them, but a reader that reads up to the end-of-file byte would take them for a record."""
    count, header_len, record_len, size = _layout(os.path.join(folder, table))
    end = header_len + count * record_len
    with open(os.path.join(folder, table), 'rb') as f:
        f.seek(end)
        tail = f.read()
    return len(tail[1:] if tail[:1] == b'\x1a' else tail)


def _read(folder, table, memo=None):
    """Every record of the table as (deleted, record dict); raises on any damage."""
    path = os.path.join(folder, table)
    count, header_len, record_len, size = _layout(path)
    end = header_len + count * record_len
    if size < end:
        raise ValueError(f'{table}: {count} records counted, file of {size} bytes')
    with tempfile.TemporaryDirectory() as tmp:
        # The table ends where its header's count says; the copy ends there too.
        with open(path, 'rb') as src, open(os.path.join(tmp, 't.dbf'), 'wb') as dst:
            dst.write(src.read(end) + b'\x1a')
        if memo is not None:
            shutil.copy(os.path.join(folder, memo), os.path.join(tmp, 't.fpt'))
        dbf = dbfread.DBF(os.path.join(tmp, 't.dbf'), encoding='latin-1',
                          char_decode_errors='strict', load=True)
        if len(dbf.records) + len(dbf.deleted) != count:
            raise ValueError(f'{table}: {count} records counted, '
                             f'{len(dbf.records) + len(dbf.deleted)} read')
        return [(False, dict(r)) for r in dbf.records] + [(True, dict(r)) for r in dbf.deleted]


def user_pair(folder):
    """The names of the user table and memo file that the server's next open uses. A pack that
    compacts the memo file writes both anew under names ending in '.pack', commits with the
    marker presendo.wdb.switch, renames the memo file, then the table, and removes the marker;
    a kill in between leaves the marker, and the next open finishes the renames. So while the
    marker is there, a '.pack' file that is still there is the one that counts."""
    if not os.path.exists(os.path.join(folder, USER_TABLE + '.switch')):
        return USER_TABLE, USER_MEMO
    return tuple(name + '.pack' if os.path.exists(os.path.join(folder, name + '.pack')) else name
                 for name in (USER_TABLE, USER_MEMO))


def read_users(folder):
    """The user table: a list of (deleted, record) with keys EMAIL, FNAME, ..., USERINFO."""
    return _read(folder, *user_pair(folder))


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


def dump(path):
    folder, table = os.path.split(path)
    stem = os.path.splitext(table)[0]
    memo = stem + '.wdm' if table.endswith('.wdb') else None
    for deleted, record in _read(folder, table, memo):
        line = '\t'.join(f'{k}={_show(v)}' for k, v in record.items())
        print(('*' if deleted else '') + line)


def _show(value):
    if isinstance(value, str):
        return value.replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n')
    return str(value)


def main():
    if sys.argv[1] == '--dump':
        dump(sys.argv[2])
        return
    folder = sys.argv[1]
    for name, rows in (('user table', read_users(folder)),
                       ('status history', read_history(folder))):
        live = sum(1 for deleted, _ in rows if not deleted)
        print(f'{name}: {live} records, {len(rows) - live} marked deleted')
    for table in (USER_TABLE, HISTORY_TABLE):
        tail = uncounted_bytes(folder, table)
        if tail:
            print(f'{table}: {tail} bytes after the counted records')


if __name__ == '__main__':
    main()
