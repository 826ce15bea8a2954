#!/usr/bin/python3
"""An independent reader and writer of meta.db.enc (AES-256-GCM via
python3-cryptography, SQLite via Python's sqlite3).

  decrypt <enc> <keyhex> <out>   decrypt a "RYX1" v1 file into <out>, check that
                                 it is an SQLite image and print its rows as JSON
  legacy <root> <keyhex> [rows]  build a database with sqlite3 and write it to
                                 <root>/meta.db.enc in the header-less legacy form
  v1 <root> <keyhex> [rows]      the same in the "RYX1" v1 form
                                 (rows: audit rows of 1 KiB added, to make it large)
"""
import json
import os
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SQLITE_HEADER = b"SQLite format 3\x00"

SCHEMA = [
    "CREATE TABLE blobs (user_uuid TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, last_access INTEGER NOT NULL, refcount INTEGER NOT NULL DEFAULT 1, "
    "state TEXT NOT NULL DEFAULT 'present', PRIMARY KEY (user_uuid, hash))",
    "CREATE TABLE peers (user_uuid TEXT PRIMARY KEY, pubkey TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', "
    "added_at INTEGER NOT NULL, quota_bytes INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, op TEXT NOT NULL, "
    "user_uuid TEXT, hash TEXT, size INTEGER NOT NULL DEFAULT 0, result TEXT NOT NULL, "
    "detail TEXT NOT NULL DEFAULT '')",
]


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def dump(path):
    con = sqlite3.connect(path)
    con.row_factory = sqlite3.Row
    try:
        out = {}
        for table, order in (("peers", "user_uuid"), ("blobs", "hash"), ("audit_log", "id")):
            out[table] = [dict(r) for r in con.execute(f"SELECT * FROM {table} ORDER BY {order}")]
        return out
    finally:
        con.close()


def decrypt(enc, keyhex, out):
    data = open(enc, "rb").read()
    if data[:4] != b"RYX1":
        fail("no RYX1 magic")
    if data[4] != 1:
        fail(f"version {data[4]}")
    if len(data) < 34:
        fail("truncated")
    nonce, body = data[5:17], data[17:]  # body: ciphertext followed by the 16-byte tag
    plain = AESGCM(bytes.fromhex(keyhex)).decrypt(nonce, body, None)
    if len(plain) != len(data) - 33:
        fail("length mismatch")
    if plain[:16] != SQLITE_HEADER:
        fail("not an SQLite image")
    with open(out, "wb") as f:
        f.write(plain)
    print(json.dumps(dump(out)))


def write(root, keyhex, form, filler):
    build = os.path.join(root, "python-built.db")
    con = sqlite3.connect(build)
    for sql in SCHEMA:
        con.execute(sql)
    con.execute("INSERT INTO peers VALUES ('py-user', 'ed25519:py', 'Python phone', 1700000000, 0, 0)")
    con.execute("INSERT INTO blobs VALUES ('py-user', ?, 4096, 1700000001, 1700000002, 1, 'present')", ("ab" * 32,))
    con.execute("INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) "
                "VALUES (1700000003, 'PAIR', 'py-user', NULL, 0, 'ok', 'Python phone')")
    for i in range(filler):
        con.execute("INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) "
                    "VALUES (?, 'GET', 'py-user', NULL, 0, 'ok', ?)", (1700000004 + i, f"{i:04d}" + "f" * 1020))
    con.commit()
    con.close()
    plain = open(build, "rb").read()
    os.remove(build)
    nonce = os.urandom(12)
    sealed = AESGCM(bytes.fromhex(keyhex)).encrypt(nonce, plain, None)  # ciphertext + tag
    header = b"RYX1\x01" if form == "v1" else b""
    with open(os.path.join(root, "meta.db.enc"), "wb") as f:
        f.write(header + nonce + sealed)


def main(argv):
    if len(argv) == 5 and argv[1] == "decrypt":
        decrypt(argv[2], argv[3], argv[4])
    elif len(argv) in (4, 5) and argv[1] in ("legacy", "v1"):
        write(argv[2], argv[3], argv[1], int(argv[4]) if len(argv) == 5 else 0)
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
