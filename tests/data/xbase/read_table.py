#!/usr/bin/python3
"""Reads a FoxPro table (and its .fpt memo file) with dbfread and with dbf, and compares every
record with the expectation the engine test wrote: read_table.py TABLE.dbf EXPECTED.json

EXPECTED.json: {"fields": [[name, type, width, decimals], ...],
                "records": [{"NAME": value, ...}, ...]}   (records not marked deleted, in order)
Character values are compared without trailing blanks, blank numbers and logicals as null, an
absent memo as the empty text. Prints every difference; exit status 0 when there is none."""
import json
import sys

import dbf
import dbfread


def normal(value):
    if isinstance(value, bytes):
        value = value.decode('cp1252')
    if isinstance(value, str):
        return value.rstrip(' ')
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def compare(label, got, want, problems):
    if len(got) != len(want):
        problems.append('%s: %d records, expected %d' % (label, len(got), len(want)))
    for i, (g, w) in enumerate(zip(got, want)):
        for name, value in w.items():
            if g.get(name) != value:
                shown = repr(g.get(name))
                problems.append('%s: record %d field %s is %s, expected %r'
                                % (label, i + 1, name, shown[:80], repr(value)[:80]))


def main():
    path, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path, encoding='utf-8') as f:
        expected = json.load(f)
    memo_fields = [f[0] for f in expected['fields'] if f[1] == 'M']
    problems = []

    table = dbfread.DBF(path, encoding='cp1252', char_decode_errors='strict')
    fields = [[f.name, f.type, f.length, f.decimal_count] for f in table.fields]
    if fields != expected['fields']:
        problems.append('dbfread: fields %r, expected %r' % (fields, expected['fields']))
    got = []
    for record in table:
        row = {k: normal(v) for k, v in record.items()}
        for name in memo_fields:
            if row.get(name) is None:
                row[name] = ''
        got.append(row)
    compare('dbfread', got, expected['records'], problems)

    t = dbf.Table(path, codepage='cp1252')
    t.open(dbf.READ_ONLY)
    try:
        got = []
        for record in t:
            if dbf.is_deleted(record):
                continue
            row = {}
            for name in t.field_names:
                value = normal(record[name])
                if name.upper() in memo_fields and value is None:
                    value = ''
                row[name.upper()] = value
            got.append(row)
    finally:
        t.close()
    compare('dbf', got, expected['records'], problems)

    for p in problems[:40]:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
