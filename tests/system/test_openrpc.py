"""The agent's API as an OpenRPC document: made from the dispatcher's table
and docs/api.md, kept in the tree up to date, consistent with the
reference's own examples, served on the console port and listed (and
completed) by the command line."""

import json
import shutil
import subprocess
import urllib.request

import pytest
from conftest import REPO

from tools.devcloud import openrpc
from tools.devcloud.console import Console

PY = "/usr/bin/python3"
JSON_TYPES = {"string": str, "integer": int, "number": (int, float), "boolean": bool, "array": list, "object": dict}


def test_kept_document_is_what_the_table_and_reference_make():
    made = openrpc.generate()
    # A change to the table or to docs/api.md needs `python3 -m tools.devcloud.openrpc --write`.
    assert openrpc.render(made) == openrpc.DOCUMENT.read_text()
    table = openrpc.dispatcher_table((REPO / openrpc.TABLE_SOURCE).read_text())
    assert len(table) == 27
    assert [m["name"] for m in made["methods"]] == [n for n, _ in table] + list(openrpc.NOTIFICATIONS)
    for method, (_, kind) in zip(made["methods"], table):
        assert method["x-kind"] == kind and method["x-saves"] == (kind == "changes")
        assert method["errors"] and all(e["message"] for e in method["errors"]), method["name"]
        assert "result" in method and method["params"][0]["name"] == "deviceId"
    for note in made["methods"][27:]:
        assert "result" not in note and note["x-direction"] == "agent-to-service"


def _matches(schema: dict, value) -> bool:
    kind = schema.get("type")
    if kind is None:
        return True
    if not isinstance(value, JSON_TYPES[kind]) or (kind in ("integer", "number") and isinstance(value, bool)):
        return False
    if kind == "array" and "items" in schema:
        return all(_matches(schema["items"], v) for v in value if v != "...")
    if kind == "object":
        props = schema.get("properties", {})
        return all(_matches(props[k], v) for k, v in value.items() if k in props)
    return True


def test_parameter_tables_agree_with_the_examples():
    """Each example's parameters are declared by the method's table, with the declared type."""
    for method in openrpc.load()["methods"]:
        declared = {p["name"]: p for p in method["params"]}
        for example in method["examples"]:
            for param in example["params"]:
                assert param["name"] in declared, (method["name"], param["name"])
                assert _matches(declared[param["name"]]["schema"], param["value"]), (method["name"], param)
            given = {p["name"] for p in example["params"]}
            missing = [p["name"] for p in method["params"] if p["required"] and p["name"] not in given]
            assert not missing, (method["name"], missing)


def _edited_repo(tmp_path, path, old, new):
    for part in (openrpc.TABLE_SOURCE, openrpc.REFERENCE):
        (tmp_path / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(REPO / part, tmp_path / part)
    target = tmp_path / path
    text = target.read_text()
    assert old in text
    target.write_text(text.replace(old, new, 1))
    return tmp_path


@pytest.mark.parametrize("path,old,new,complaint", [
    (openrpc.TABLE_SOURCE, '{"swxCyclePower"', '{"swxCyclePorts"', "differs"),
    (openrpc.TABLE_SOURCE, '{"dxResetDevice", dxResetDeviceHandler, METHOD_ACTS}',
     '{"dxResetDevice", dxResetDeviceHandler, METHOD_CHANGES}', "differs"),
    (openrpc.TABLE_SOURCE, '    {"dxGetAbout", dxGetAboutHandler, METHOD_READS},',
     '    ENTRY(dxGetAbout),', "cannot read"),
    (openrpc.REFERENCE, "### `swxGetMIB`", "### `swxGetMib`", "no section for swxGetMIB"),
    (openrpc.REFERENCE, "### `dsEventNotifications`", "### Events", "notification dsEventNotifications"),
])
def test_generation_refuses_a_table_and_reference_that_disagree(tmp_path, path, old, new, complaint):
    with pytest.raises(openrpc.ReferenceError_, match=complaint):
        openrpc.generate(_edited_repo(tmp_path, path, old, new))


def test_console_serves_the_document_and_the_cli_lists_and_completes(devcloud):
    console = Console(devcloud, 0).start()
    try:
        with urllib.request.urlopen(console.url + "openrpc.json", timeout=10) as r:
            assert r.headers.get("Content-Type").startswith("application/json")
            assert json.loads(r.read()) == openrpc.load()
    finally:
        console.stop()
    run = lambda *argv: subprocess.run([PY, "-m", "tools.devcloud", *argv], cwd=REPO, capture_output=True,
                                       text=True, timeout=30)
    names = run("methods", "--names").stdout.split()
    assert names == [m["name"] for m in openrpc.load()["methods"]]
    shown = run("methods", "swxSetLinkAggregationSettings")
    assert "386" in shown.stdout and 'template: {"settings": [{"number": 3, "groupId": "1"}' in shown.stdout
    unknown = run("methods", "swxNoSuch")
    assert unknown.returncode == 2 and "no method 'swxNoSuch'" in unknown.stderr
    script = run("completion").stdout
    complete = lambda line: subprocess.run(
        ["bash", "-c", script + f'COMP_WORDS=({line}); COMP_CWORD=$((${{#COMP_WORDS[@]}}-1)); '
                                'COMPREPLY=(); _tarq_devcloud; echo "${COMPREPLY[*]}"'],
        capture_output=True, text=True, timeout=10).stdout.split()
    assert complete("devcloud call 00:11:22:33:44:55 swxGetV") == ["swxGetVlanSettings"]
    assert complete("devcloud call --timeout 3 00:11:22:33:44:55 dxDis") == ["dxDisableRemoteWebUiAccess"]
    assert complete("devcloud me") == ["methods"]
    assert complete("devcloud call 00:11:22:33:44:55 dsLog") == []  # the agent's to send, not to call
