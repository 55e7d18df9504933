"""A small UPnP Internet gateway that misbehaves on purpose, for the remote
access tests. Run inside the gateway's network namespace:

    hostile_gateway.py ADDRESS MODE LOG

It answers SSDP searches on ADDRESS (UDP 1900), serves its device
description and its WAN connection service on ADDRESS:5000, and appends one
JSON line per SOAP action it receives to LOG. MODE:

  honest      a working gateway (mappings are kept and read back as added)
  readback    reads every mapping back as leading to another host
  bad-ip      gives "999.999.999.999" as its external address
  oversized   a device description of 100 MB
  slow        the device description one byte every 3 seconds
  slow-delete honest, but a DeletePortMapping is answered only after 12 s
              (logged again as "DeletePortMapping answered" when it is)
"""

from __future__ import annotations

import http.server
import json
import re
import socket
import struct
import sys
import threading
import time

SSDP_GROUP = "239.255.255.250"
HTTP_PORT = 5000
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>test gateway</friendlyName><UDN>uuid:7c1f0e2a-0000-4000-8000-000000000001</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{SERVICE}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
""".encode()


def main() -> None:
    address, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    mappings: dict[str, dict] = {}
    lock = threading.Lock()

    def record(entry: dict) -> None:
        with lock, open(log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args) -> None:
            pass

        def do_GET(self) -> None:
            if mode == "oversized":
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(100 * 1024 * 1024))
                self.end_headers()
                block = b" " * 65536
                try:
                    self.wfile.write(DESCRIPTION[:200])
                    for _ in range(1600):
                        self.wfile.write(block)
                except OSError:
                    record({"action": "description abandoned"})
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(DESCRIPTION)))
            self.end_headers()
            if mode == "slow":
                try:
                    for i in range(len(DESCRIPTION)):
                        self.wfile.write(DESCRIPTION[i:i + 1])
                        self.wfile.flush()
                        time.sleep(3)
                except OSError:
                    record({"action": "description abandoned"})
                return
            self.wfile.write(DESCRIPTION)

        def do_POST(self) -> None:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            args = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
            record({"action": action, **args})
            values: dict[str, str] = {}
            error = None
            with lock:
                port = args.get("NewExternalPort", "")
                if action == "GetExternalIPAddress":
                    values["NewExternalIPAddress"] = "999.999.999.999" if mode == "bad-ip" else "1.2.3.4"
                elif action == "AddPortMapping":
                    mappings[port] = args
                elif action == "GetSpecificPortMappingEntry":
                    if port not in mappings:
                        error = 714
                    else:
                        m = mappings[port]
                        values = {"NewInternalPort": m["NewInternalPort"],
                                  "NewInternalClient": "192.168.77.99" if mode == "readback"
                                  else m["NewInternalClient"],
                                  "NewEnabled": "1", "NewPortMappingDescription": m["NewPortMappingDescription"],
                                  "NewLeaseDuration": m["NewLeaseDuration"]}
                elif action == "DeletePortMapping":
                    error = None if mappings.pop(port, None) else 714
                else:
                    error = 401
            if action == "DeletePortMapping" and mode == "slow-delete":
                time.sleep(12)
                record({"action": "DeletePortMapping answered", **args})
            if error:
                payload = (f'<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                           f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{error}</errorCode>'
                           f'<errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>')
                status = 500
            else:
                inner = "".join(f"<{k}>{v}</{k}>" for k, v in values.items())
                payload = f'<u:{action}Response xmlns:u="{SERVICE}">{inner}</u:{action}Response>'
                status = 200
            text = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    f'{payload}</s:Body></s:Envelope>\r\n').encode()
            self.send_response(status)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

    server = http.server.ThreadingHTTPServer((address, HTTP_PORT), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()

    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("", 1900))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(address)))
    print("ready", flush=True)
    while True:
        data, peer = ssdp.recvfrom(4096)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        match = re.search(r"(?im)^ST:\s*(.+?)\s*$", text)
        st = match.group(1) if match else "upnp:rootdevice"
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
                 f"LOCATION: http://{address}:{HTTP_PORT}/rootDesc.xml\r\nSERVER: test/1.0 UPnP/1.1 test/1.0\r\n"
                 f"ST: {st}\r\nUSN: uuid:7c1f0e2a-0000-4000-8000-000000000001::{st}\r\n\r\n")
        ssdp.sendto(reply.encode(), peer)


if __name__ == "__main__":
    main()
