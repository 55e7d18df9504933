"""A test CA and server certificates for wss:// (`devcloud mkcert`), made with
the openssl command-line tool. For test benches and development only: the
keys are written unencrypted, and the CA signs whatever it is asked to."""

from __future__ import annotations

import os
import re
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


# A device certificate: the switch's MAC address as its CN and, for peers
# that read only the SAN, as a URN in the SAN; for TLS clients only.
DEVICE_EXT = "subjectAltName=URI:{urn}\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n"
DEVICE_URN_PREFIX = "urn:dev:mac:"
MAC_RE = re.compile(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}")


def is_mac(text: str) -> bool:
    """A MAC address as the agent's device id: six hex pairs joined by ':'."""
    return MAC_RE.fullmatch(text) is not None


def device_urn(mac: str) -> str:
    return DEVICE_URN_PREFIX + mac.replace(":", "").lower()


def device_file_stem(mac: str) -> str:
    return "device-" + mac.replace(":", "").lower()


def sign_device(d: Path, mac: str, key_type: str = "rsa", days: int = DAYS) -> tuple[Path, Path]:
    """device-<mac>.pem and .key in d: a client certificate for the switch
    with that MAC, signed by the CA in d (made first when d has none). The
    key is written readable by its owner only, as the agent demands."""
    if not is_mac(mac):
        raise ValueError(f"{mac!r} is not a MAC address (six hex pairs joined by ':')")
    if not (d / "ca.key").exists():
        make_ca(d, key_type)
    name = device_file_stem(mac)
    openssl("req", *KEY_TYPES[key_type], "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={mac.upper()}", cwd=d)
    (d / f"{name}.ext").write_text(DEVICE_EXT.format(urn=device_urn(mac)))
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", str(days), "-extfile", f"{name}.ext", cwd=d)
    for extra in (f"{name}.csr", f"{name}.ext"):
        (d / extra).unlink(missing_ok=True)
    os.chmod(d / f"{name}.key", 0o600)
    return d / f"{name}.pem", d / f"{name}.key"


def device_of_certificate(cert: dict) -> str | None:
    """The MAC address a peer certificate (ssl.getpeercert()) names: its
    subject's CN when that is a MAC, else a SAN URI urn:dev:mac:..."""
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName" and is_mac(value):
                return value
    for kind, value in cert.get("subjectAltName", ()):
        if kind == "URI" and value.lower().startswith(DEVICE_URN_PREFIX):
            digits = value[len(DEVICE_URN_PREFIX):]
            if re.fullmatch(r"[0-9A-Fa-f]{12}", digits):
                return ":".join(digits[i:i + 2] for i in range(0, 12, 2))
    return None
