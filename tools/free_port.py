#!/usr/bin/env python3
"""Prints a TCP port on 127.0.0.1 that is free now and that the system will not hand out to an
outgoing connection later: below its ephemeral range. For servers that must listen on a port
chosen before they start (a test PKI's CRL distribution points name theirs)."""
import random
import socket


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except OSError:
        return 49152  # the IANA range, which macOS uses


def main():
    low = ephemeral_low()
    ports = list(range(20000, low))
    random.shuffle(ports)
    for port in ports:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            print(port)
            return
    raise SystemExit("no free port below the ephemeral range")


if __name__ == "__main__":
    main()
