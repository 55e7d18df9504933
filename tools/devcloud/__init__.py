"""Development cloud service: a stand-in for the cloud-management service.

Use `DevCloud` from Python (tests, scripts) or `python3 -m tools.devcloud`
from a shell; see docs/devcloud.md.
"""

from .core import (
    SUBPROTOCOL,
    CallTimeout,
    ConnectionClosedBeforeAnswer,
    DevCloud,
    DeviceNotConnected,
    Event,
)

__all__ = ["SUBPROTOCOL", "CallTimeout", "ConnectionClosedBeforeAnswer", "DevCloud", "DeviceNotConnected", "Event"]
