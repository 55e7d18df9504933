"""The agent's threads carry names, so that top -H, gdb and
/proc/<pid>/task/*/comm tell them apart on the switch."""
import time
from pathlib import Path

# The threads every connected agent runs besides the connection's own
# (receive, send, connect, signal waiter), which the connection layer names.
NAMED_HERE = {"tarq-status", "tarq-events", "tarq-state", "tarq-forwarding"}


def thread_names(pid: int) -> list[str]:
    names = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:  # the thread ended while it was read
            pass
    return names


def test_a_connected_agent_names_its_status_event_state_and_forwarding_threads(agent):
    deadline = time.monotonic() + 10
    names = thread_names(agent.pid)
    while not NAMED_HERE <= set(names) and time.monotonic() < deadline:
        time.sleep(0.1)
        names = thread_names(agent.pid)
    assert NAMED_HERE <= set(names), names
