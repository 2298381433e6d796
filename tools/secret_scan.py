#!/usr/bin/env python3
"""Looks for the test run's recognisable secrets in everything the run wrote: the output of
every test (ctest's log) and the program's log files the tests kept.

    secret_scan.py FILE_OR_DIRECTORY...

The secrets are the test token's PIN and the AES key the test PKCS#11 module gives every
generated key when a test asks it to; each is looked for as it is, in UTF-16, in hex and in
Base64. Exits 1, naming the file, when one is found.
"""
import base64
import pathlib
import sys

SECRETS = {
    "the test PIN": b"Orvel-PIN-7q4x",
    "the fixed AES key": b"ORVEL-AES-KEY-16",
}


def forms(secret: bytes):
    yield secret
    yield secret.decode().encode("utf-16-le")
    yield secret.hex().encode()
    yield secret.hex().upper().encode()
    # Base64 of the secret wherever it starts in a longer text: for each of the three
    # alignments, the symbols whose six bits all come from the secret.
    for shift in range(3):
        encoded = base64.b64encode(b"\0" * shift + secret)
        first = -(-8 * shift // 6)
        last = 8 * (shift + len(secret)) // 6
        yield encoded[first:last]


def files(paths):
    for p in map(pathlib.Path, paths):
        if p.is_dir():
            yield from (f for f in p.rglob("*") if f.is_file())
        elif p.is_file():
            yield p


def main(paths) -> int:
    found = 0
    scanned = 0
    for f in files(paths):
        data = f.read_bytes()
        scanned += 1
        for name, secret in SECRETS.items():
            if any(form and form in data for form in forms(secret)):
                print(f"secret scan: {name} appears in {f}")
                found += 1
    print(f"secret scan: {scanned} files, {found} findings")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
