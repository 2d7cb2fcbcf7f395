"""The test server's record log (JSON lines) and its lines on stdout."""

import json
import sys
import time

START = time.monotonic()
_file = None
_conn_counter = 0


def open_log(path):
    global _file
    _file = open(path, 'a', encoding='utf-8')


def next_conn_id():
    global _conn_counter
    _conn_counter += 1
    return _conn_counter


def rec(rtype, conn=0, **fields):
    if _file is None:
        return
    entry = {'type': rtype, 't': round(time.monotonic() - START, 6), 'conn': conn}
    entry.update(fields)
    _file.write(json.dumps(entry) + '\n')
    _file.flush()


def out(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()
