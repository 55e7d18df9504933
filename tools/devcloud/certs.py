"""A test CA and server certificates for wss:// (`devcloud mkcert`), made with
the openssl command-line tool. For test benches and development only: the
keys are written unencrypted, and the CA signs whatever it is asked to."""

from __future__ import annotations

import subprocess
from pathlib import Path

# What every certificate made here names besides the hosts it is asked for.
LOCAL_SAN = "DNS:localhost,IP:127.0.0.1"
SERVER_EXT = "subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
DAYS = 30
# The key types a certificate can have, as openssl req's arguments. A server
# signs every full TLS handshake with its key: an ECDSA P-256 signature costs
# a small part of an RSA-2048 one.
KEY_TYPES = {
    "rsa": ("-newkey", "rsa:2048"),
    "ec": ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"),
}


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(d: Path, key_type: str = "rsa") -> Path:
    """ca.pem and ca.key in d: a CA valid for DAYS days. Returns ca.pem."""
    openssl("req", "-x509", *KEY_TYPES[key_type], "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", str(DAYS), "-subj", "/CN=Tarq Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    return d / "ca.pem"


def san_for(hosts: list[str]) -> str:
    """The subjectAltName of LOCAL_SAN and the hosts (names or IP addresses)."""
    extra = []
    for host in hosts:
        kind = "IP" if _is_ip(host) else "DNS"
        extra.append(f"{kind}:{host.strip('[]')}")
    return ",".join([LOCAL_SAN, *extra])


def sign_server(d: Path, name: str, san: str, key_type: str = "rsa") -> tuple[Path, Path]:
    """NAME.pem and NAME.key in d, a server certificate for san signed by the
    CA in d (ca.pem, ca.key). Returns the certificate and key paths."""
    openssl("req", *KEY_TYPES[key_type], "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", "/CN=localhost", cwd=d)
    (d / f"{name}.ext").write_text(SERVER_EXT.format(san=san))
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", str(DAYS), "-extfile", f"{name}.ext", cwd=d)
    return d / f"{name}.pem", d / f"{name}.key"


def _is_ip(host: str) -> bool:
    import ipaddress

    try:
        ipaddress.ip_address(host.strip("[]"))
        return True
    except ValueError:
        return False
