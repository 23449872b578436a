#!/usr/bin/env python3
"""Writes a user table with users, departments and memos as another xBase program would
(python3-dbf, FoxPro 2.x with a memo file), then sets a few raw field bytes that such a writer
leaves alone but other programs may store, and names the files as the server does:
<folder>/presendo.wdb and <folder>/presendo.wdm.

Usage: make_board.py <folder>
"""
import os
import sys

import dbf

SPECS = ('email C(100); fname C(20); lname C(20); password N(8,0); deptid N(10,0); status L; '
         'message C(80); datetime N(10,0); settings N(10,0); infover N(10,0); userinfo M')

LONG_MEMO = ''.join(chr(0x21 + (i % 90)) for i in range(700)) + '  '

ROWS = [
    ('ann@example.com', 'Ann', 'Lee', 4242, 34001, True, 'In the office', 1600000000, 3, 7,
     'Line 1\r\nLine 2'),
    ('', 'DEPT-MARKER-1', '', None, 34001, None, 'Sales', None, None, None, ''),
    ('bob@example.com', 'Bob', 'Brown', 77, 0, True, 'lower-case t', 1600000100, 0x42, None, ''),
    ('cy@example.com', 'Cy', 'Cole', 1, 34005, False, '', 1600000200, 0, 32768, LONG_MEMO),
    ('', '*~*DEPARTMENT*~*', '', None, 34005, None, 'Marketing and PR', None, None, None, ''),
    ('dee@example.com', 'Dee', 'Dunn', 5, 0, None, 'status unknown', 1600000300, 0, 1, 'x'),
]


def patch(path, recno, offset, data):
    """Overwrites bytes of one record, offset counted from the record's deletion flag."""
    with open(path, 'r+b') as f:
        header = f.read(12)
        header_len = int.from_bytes(header[8:10], 'little')
        record_len = int.from_bytes(header[10:12], 'little')
        f.seek(header_len + (recno - 1) * record_len + offset)
        f.write(data)


def main():
    folder = sys.argv[1]
    base = os.path.join(folder, 'presendo')
    table = dbf.Table(base + '.dbf', SPECS, dbf_type='fp')
    table.open(dbf.READ_WRITE)
    for row in ROWS:
        table.append(row)
    table.close()

    # Offsets in the record: flag 0, email 1, fname 101, lname 121, password 141, deptid 149,
    # status 159, message 160.
    patch(base + '.dbf', 2, 101, b'  *~*dePartMent*~* ')  # marker framed by blanks, any case
    patch(base + '.dbf', 3, 159, b't')                    # lower-case t is not "in"
    patch(base + '.dbf', 4, 1, b'  cy@example.com  ')     # e-mail framed by blanks
    patch(base + '.dbf', 6, 0, b'*')                      # a deletion flag left behind

    os.rename(base + '.dbf', base + '.wdb')
    os.rename(base + '.fpt', base + '.wdm')


if __name__ == '__main__':
    main()
