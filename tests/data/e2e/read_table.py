#!/usr/bin/python3
"""Prints the records of a table of the server as python3-dbfread reads it, one line a record in
table order: a flag character (' ' live, '*' marked deleted), then NAME=value fields separated by
tabs. Texts lose their trailing blanks (as the reader gives them); blank numbers and logicals are
empty; logicals are T or F; tab, CR, LF and backslash in texts are written as \\t, \\r, \\n, \\\\.

Usage: read_table.py <table.wdb or .wdh>   (a memo file <table>.wdm is read with it)
"""
import os
import shutil
import sys
import tempfile

import dbfread


def show(value):
    if value is None:
        return ''
    if value is True:
        return 'T'
    if value is False:
        return 'F'
    if isinstance(value, str):
        return (value.replace('\\', '\\\\').replace('\t', '\\t').replace('\r', '\\r')
                .replace('\n', '\\n'))
    return str(value)


def main():
    path = sys.argv[1]
    stem, _ = os.path.splitext(path)
    with tempfile.TemporaryDirectory() as tmp:
        # The reader finds a table and its memo file by the usual extensions only.
        shutil.copy(path, os.path.join(tmp, 't.dbf'))
        if os.path.exists(stem + '.wdm'):
            shutil.copy(stem + '.wdm', os.path.join(tmp, 't.fpt'))
        table = dbfread.DBF(os.path.join(tmp, 't.dbf'), encoding='latin-1',
                            char_decode_errors='strict', raw=False)
        # Deleted records would come after the live ones in this reader; the server packs at
        # once, so any of them shows up as a fault of its own.
        for flag, records in ((' ', table.records), ('*', table.deleted)):
            for record in records:
                print(flag + '\t'.join(f'{k}={show(v)}' for k, v in record.items()))


if __name__ == '__main__':
    main()
