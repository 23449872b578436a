#!/usr/bin/env python3
"""Reads a table of the server with three independent xBase readers (python3-dbfread,
python3-dbf and pgdbf) and prints one line for each: the reader's name and then, joined by
tabs, every record that is not marked deleted, in order, as its first field trimmed and, when
the table has a memo field (the last field), '=' and the length of that memo's text without
its trailing blanks.

Usage: read_three_ways.py <table.wdb or .wdh>
"""
import os
import shutil
import subprocess
import sys
import tempfile

import dbf
import dbfread


def row(first, memo, has_memo):
    text = (first or '').strip()
    # pgdbf drops a memo's trailing blanks, so they are not counted.
    return f'{text}={len((memo or "").rstrip(" "))}' if has_memo else text


def main():
    path = sys.argv[1]
    stem, _ = os.path.splitext(path)
    with tempfile.TemporaryDirectory() as tmp:
        # The readers find tables and memo files by their usual extensions only.
        table = os.path.join(tmp, 't.dbf')
        shutil.copy(path, table)
        memo = None
        if os.path.exists(stem + '.wdm'):
            memo = os.path.join(tmp, 't.fpt')
            shutil.copy(stem + '.wdm', memo)

        reader = dbfread.DBF(table, load=True)
        names = reader.field_names
        has_memo = any(f.type == 'M' for f in reader.fields)
        rows = [row(r[names[0]], r[names[-1]], has_memo) for r in reader.records]
        print('\t'.join(['dbfread'] + rows))

        t = dbf.Table(table)
        t.open(dbf.READ_ONLY)
        rows = [row(r[0], r[-1], has_memo) for r in t if not dbf.is_deleted(r)]
        t.close()
        print('\t'.join(['dbf'] + rows))

        # pgdbf writes the records as PostgreSQL COPY data, tab-separated, with \r and \n
        # escaped; it leaves out the records marked deleted.
        args = ['pgdbf', '-C', '-D', '-T'] + (['-m', memo] if memo else []) + [table]
        out = subprocess.run(args, capture_output=True, check=True).stdout.decode('latin-1')
        lines = out.split('\n')
        start = next(i for i, text in enumerate(lines) if text.endswith('FROM STDIN'))
        end = lines.index('\\.', start)
        rows = []
        for line in lines[start + 1:end]:
            cols = line.split('\t')
            text = cols[-1].replace('\\r', '\r').replace('\\n', '\n').replace('\\\\', '\\')
            rows.append(row(cols[0], '' if text == '\\N' else text, has_memo))
        print('\t'.join(['pgdbf'] + rows))


if __name__ == '__main__':
    sys.exit(main())
