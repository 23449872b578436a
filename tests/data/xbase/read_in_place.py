#!/usr/bin/python3
"""Reads a table file where it lies with dbfread, which takes every record up to the end-of-file
byte or the file's end and does not look at the header's count: read_in_place.py TABLE

Prints the header's record count and the number of records (live and marked deleted) that
dbfread read, as "counted N read M"; exit status 1 when dbfread cannot read the file."""
import struct
import sys

import dbfread


def main():
    path = sys.argv[1]
    with open(path, 'rb') as f:
        counted = struct.unpack_from('<I', f.read(8), 4)[0]
    table = dbfread.DBF(path, encoding='latin-1', raw=True, ignore_missing_memofile=True,
                        load=True)
    print(f'counted {counted} read {len(table.records) + len(table.deleted)}')


if __name__ == '__main__':
    try:
        main()
    except Exception as error:  # any damage dbfread meets is the finding
        print(f'unreadable: {error!r}')
        sys.exit(1)
