"""Makes firmware images for the simulated switch: valid ones, and ones broken
the ways a switch's image check catches (format in docs/simulator.md).

    python3 -m tools.fwimage keygen KEY.pem         # new signing key; prints the public key
    python3 -m tools.fwimage pubkey KEY.pem         # the public key (hex) to trust
    python3 -m tools.fwimage make KEY.pem OUT --version 1.0.4.2 [--size N] [--break crc|signature|format]
    python3 -m tools.fwimage trust KEY.pem ROOT     # install the public key in ROOT/sim/state.json
    python3 -m tools.fwimage tftp-port ROOT PORT    # the port the switch's TFTP downloads use (69)

The switch trusts the key in `firmware.trustedKey` of its state.
"""

import argparse
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

MAGIC = b"TQFW"
FORMAT = 1
HEADER = 112
SIGNED = 48


def generate_key(path):
    key = Ed25519PrivateKey.generate()
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    return public_hex(path)


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def public_hex(path):
    raw = load_key(path).public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw.hex()


def build_image(key_path, version, payload, broken=None):
    """The image bytes; broken is None, "crc", "signature" or "format"."""
    vtext = version.encode()
    if not vtext or len(vtext) > 32:
        raise ValueError("version text must be 1-32 bytes")
    crc = zlib.crc32(payload) & 0xFFFFFFFF
    head = MAGIC + struct.pack(">III", FORMAT, len(payload), crc) + vtext.ljust(32, b"\0")
    signature = load_key(key_path).sign(head + payload)
    if broken == "signature":
        signature = bytes([signature[0] ^ 0x01]) + signature[1:]
    image = bytearray(head + signature + payload)
    if broken == "crc":
        # Flips a payload byte after signing: the CRC32 no longer matches.
        image[HEADER + len(payload) // 2] ^= 0xFF
    elif broken == "format":
        image[0:4] = b"XXXX"
    return bytes(image)


def payload_of(size, seed=b"tarq"):
    out = bytearray()
    block = seed
    while len(out) < size:
        block = zlib.crc32(block).to_bytes(4, "big") + block[:60]
        out += block
    return bytes(out[:size])


def set_firmware_state(root, member, value):
    """Sets firmware.MEMBER in ROOT/sim/state.json, replacing the file whole
    (a running switch reads it again); before the switch first starts, a
    partial state overlaid on the default switch."""
    path = os.path.join(root, "sim", "state.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    state = {}
    if os.path.exists(path):
        with open(path) as f:
            state = json.load(f)
    state.setdefault("firmware", {})[member] = value
    with open(path + ".new", "w") as f:
        json.dump(state, f, indent=2)
    os.rename(path + ".new", path)


def trust(key_path, root):
    set_firmware_state(root, "trustedKey", public_hex(key_path))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fwimage", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    k = sub.add_parser("keygen")
    k.add_argument("key")
    p = sub.add_parser("pubkey")
    p.add_argument("key")
    m = sub.add_parser("make")
    m.add_argument("key")
    m.add_argument("out")
    m.add_argument("--version", default="1.0.4.2")
    m.add_argument("--size", type=int, default=256 * 1024)
    m.add_argument("--break", dest="broken", choices=["crc", "signature", "format"])
    t = sub.add_parser("trust")
    t.add_argument("key")
    t.add_argument("root")
    tp = sub.add_parser("tftp-port")
    tp.add_argument("root")
    tp.add_argument("port", type=int)
    args = parser.parse_args(argv)
    if args.command == "keygen":
        print(generate_key(args.key))
    elif args.command == "pubkey":
        print(public_hex(args.key))
    elif args.command == "make":
        with open(args.out, "wb") as f:
            f.write(build_image(args.key, args.version, payload_of(args.size), args.broken))
    elif args.command == "trust":
        trust(args.key, args.root)
    elif args.command == "tftp-port":
        set_firmware_state(args.root, "tftpPort", args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
