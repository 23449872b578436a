#!/usr/bin/python3
"""Writes a FoxPro table with its memo file through the dbf library, for the engine to read:
write_table.py SPEC.json

SPEC.json: {"path": "/dir/t.dbf", "fields": "EMAIL C(100); STATUS L; ...", "memo_size": 512,
            "records": [[value, ...], ...], "delete": [record index, ...]}"""
import json
import sys

import dbf


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        spec = json.load(f)
    table = dbf.Table(spec['path'], spec['fields'], dbf_type='fp',
                      memo_size=spec.get('memo_size', 512), codepage='cp1252')
    table.open(dbf.READ_WRITE)
    try:
        for values in spec['records']:
            table.append(tuple(values))
        for index in spec.get('delete', []):
            dbf.delete(table[index])
    finally:
        table.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
