#!/usr/bin/env python3
"""Prints the records of a table of the server as python3-dbfread reads it, one line a record:
the fields as NAME=value joined by tabs (texts without trailing blanks, numbers as integers,
logicals as True/False/None, memos in full with \\r and \\n escaped), deleted records included
and marked with a leading '*'.

Usage: dump_table.py <table.wdb or .wdh>
"""
import os
import shutil
import sys
import tempfile

import dbfread


def show(value):
    if isinstance(value, str):
        return value.replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n')
    return str(value)


def main():
    path = sys.argv[1]
    stem, _ = os.path.splitext(path)
    with tempfile.TemporaryDirectory() as tmp:
        # dbfread finds tables and memo files by their usual extensions only.
        shutil.copy(path, os.path.join(tmp, 't.dbf'))
        if os.path.exists(stem + '.wdm'):
            shutil.copy(stem + '.wdm', os.path.join(tmp, 't.fpt'))
        table = dbfread.DBF(os.path.join(tmp, 't.dbf'), encoding='latin-1', char_decode_errors='strict')
        for deleted, records in ((False, table.records), (True, table.deleted)):
            for record in records:
                line = '\t'.join(f'{k}={show(v)}' for k, v in record.items())
                print(('*' if deleted else '') + line)


if __name__ == '__main__':
    main()
