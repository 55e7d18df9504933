"""The agent's API as an OpenRPC document, made from the dispatcher's table and the API reference.

The methods, their order and what each does to the configuration come from
the dispatcher's own table (`methodTable` in app/tarq_client.cpp); what each
takes, answers and fails with comes from its section of docs/api.md: the
parameter tables, the "Errors" paragraph (codes, with their messages from the
error-code table) and the example request and answer, from which the result's
schema is read. Both notifications are methods without a result, sent by the
agent (`x-direction`).

The document is kept in the tree (openrpc.json beside this file) so that a
service started anywhere serves it without the sources:

    /usr/bin/python3 -m tools.devcloud.openrpc --write    # after a change to the table or docs/api.md

tests/system/test_openrpc.py fails while the kept document differs from what
this makes.
"""

from __future__ import annotations

import json
import re
import sys
from functools import lru_cache
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DOCUMENT = Path(__file__).with_name("openrpc.json")
TABLE_SOURCE = "app/tarq_client.cpp"
REFERENCE = "docs/api.md"
NOTIFICATIONS = ("dsLogStatusUpdates", "dsEventNotifications")
# A method's kind in the table, and what it means to a caller.
KINDS = {"METHOD_READS": "reads", "METHOD_CHANGES": "changes", "METHOD_ACTS": "acts"}
PLATFORM_CODES = (2, 517)
# Errors any request can meet before its method is looked at.
ENVELOPE_CODES = (-32600, -32601, -32603, 10001)

_ENTRY = re.compile(r'\{"(?P<name>[A-Za-z]\w*)",\s*(?P<handler>\w+),\s*(?P<kind>METHOD_[A-Z]+)\},?')
_TYPES = {"string": "string", "integer": "integer", "number": "number", "boolean": "boolean",
          "object": "object", "array of objects": "array", "array of integers": "array"}


class ReferenceError_(ValueError):
    """The table or the reference cannot be read as this module expects; the text says where."""


def dispatcher_table(source: str) -> list[tuple[str, str]]:
    """(name, kind) of every entry of `methodTable`, in order. Every line of
    the table must be an entry: one this cannot read is an error, never skipped."""
    match = re.search(r"static constexpr MethodEntry methodTable\[\] = \{\n(.*?)\n\};", source, re.S)
    if not match:
        raise ReferenceError_(f"{TABLE_SOURCE}: no `methodTable` found")
    entries = []
    for line in match.group(1).splitlines():
        line = line.strip()
        if not line or line.startswith("//"):
            continue
        entry = _ENTRY.fullmatch(line)
        if not entry or entry["kind"] not in KINDS:
            raise ReferenceError_(f"{TABLE_SOURCE}: cannot read the methodTable line {line!r}")
        entries.append((entry["name"], KINDS[entry["kind"]]))
    return entries


def _parts(doc: str) -> dict[str, list[str]]:
    """The lines of each "## " part of the reference, by title."""
    parts: dict[str, list[str]] = {}
    current = None
    for line in doc.splitlines():
        if line.startswith("## "):
            current = parts.setdefault(line[3:].strip(), [])
        elif current is not None:
            current.append(line)
    return parts


def _sections(lines: list[str]) -> dict[str, list[str]]:
    sections: dict[str, list[str]] = {}
    current = None
    for line in lines:
        if line.startswith("### "):
            current = sections.setdefault(line[4:].strip().strip("`"), [])
        elif current is not None:
            current.append(line)
    return sections


def _cells(line: str) -> list[str]:
    # A "|" inside backticks does not occur in these tables; split plainly.
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def reference_table(doc: str) -> list[tuple[str, bool]]:
    """(name, saves) of every row of the reference's method table, in order."""
    rows = []
    for line in _parts(doc).get("Method table", []):
        if line.startswith("| `"):
            cells = _cells(line)
            rows.append((cells[0].strip("`"), cells[2] == "yes"))
    return rows


def error_messages(doc: str) -> dict[int, str]:
    out = {}
    for line in _parts(doc).get("Error codes", []):
        cells = _cells(line) if line.startswith("| ") else []
        if len(cells) >= 2 and re.fullmatch(r"-?\d+", cells[0]):
            out[int(cells[0])] = cells[1].strip('"')
    return out


def _paragraphs(lines: list[str]) -> list[str]:
    """Text paragraphs (no tables, no code blocks), each joined into one line."""
    out, current, fenced = [], [], False
    for line in lines + [""]:
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("|"):
            if current:
                out.append(" ".join(current))
                current = []
            continue
        if line.strip():
            current.append(line.strip())
        elif current:
            out.append(" ".join(current))
            current = []
    return out


def _blocks(lines: list[str]) -> dict[str, list]:
    """The JSON code blocks by their tag (request, answer, notification)."""
    out: dict[str, list] = {}
    tag, body = None, []
    for line in lines:
        if tag is None:
            m = re.fullmatch(r"```json (\w+)", line.strip())
            if m:
                tag, body = m.group(1), []
        elif line.strip() == "```":
            out.setdefault(tag, []).append(json.loads("\n".join(body)))
            tag = None
        else:
            body.append(line)
    return out


def _schema_of(value) -> dict:
    """The JSON Schema an example value has: a list is typed by its first real
    element (the reference writes "..." for "and so on")."""
    if isinstance(value, bool):
        return {"type": "boolean"}
    if isinstance(value, int):
        return {"type": "integer"}
    if isinstance(value, float):
        return {"type": "number"}
    if isinstance(value, str):
        return {"type": "string"}
    if isinstance(value, list):
        items = [v for v in value if v != "..."]
        return {"type": "array", "items": _schema_of(items[0])} if items else {"type": "array"}
    if isinstance(value, dict):
        return {"type": "object", "properties": {k: _schema_of(v) for k, v in value.items()},
                "required": list(value)}
    return {}


def _param_rows(lines: list[str]) -> list[dict]:
    rows, header = [], None
    for line in lines:
        if not line.startswith("|"):
            header = None
            continue
        cells = _cells(line)
        if header is None:
            header = [c.lower() for c in cells]
            continue
        if set(line) <= set("|- ") or header[:1] != ["parameter"]:
            continue
        rows.append(dict(zip(header, cells)))
    return rows


def _type_schema(text: str, allowed: str) -> dict:
    schema: dict = {"description": allowed} if allowed else {}
    kind = _TYPES.get(text)
    if kind:
        schema["type"] = kind
        if text == "array of integers":
            schema["items"] = {"type": "integer"}
        elif text == "array of objects":
            schema["items"] = {"type": "object", "properties": {}}
    else:
        schema["x-type"] = text
    return schema


def _required(text: str) -> bool:
    return text.startswith("yes") and not text.startswith("yes with")


def _params(rows: list[dict]) -> list[dict]:
    """Content descriptors of the top-level parameters; `a[].b` rows become
    properties of the items of `a`."""
    top: dict[str, dict] = {}
    # One row may name several members of one kind: "`dnsServer1`, `dnsServer2`".
    rows = [{**row, "parameter": name} for row in rows for name in re.findall(r"`([^`]+)`", row["parameter"])]
    for row in rows:
        path = row["parameter"]
        schema = _type_schema(row.get("type", ""), row.get("allowed values", ""))
        required = _required(row.get("required", ""))
        if "[]." not in path:
            top[path] = {"name": path, "required": required, "schema": schema,
                         "x-required": row.get("required", "")}
            continue
        parent, _, member = path.partition("[].")
        node = top.get(parent.split("[].")[0])
        if node is None:
            raise ReferenceError_(f"{REFERENCE}: parameter {path} comes before {parent}")
        target = node["schema"]
        for step in parent.split("[].")[1:]:
            target = target["items"]["properties"][step]
        items = target.setdefault("items", {"type": "object", "properties": {}})
        items.setdefault("properties", {})[member] = schema
        if required:
            items.setdefault("required", []).append(member)
    return list(top.values())


def _errors(paragraphs: list[str], messages: dict[int, str]) -> tuple[list[dict], bool]:
    text = " ".join(p for p in paragraphs if p.startswith("Errors"))
    codes = []
    for m in re.finditer(r"(?<![\w.])(-32\d{3}|[12]\d{4}|\d{1,3})(?= \(|[);,.]|$)", text):
        code = int(m.group(1))
        known = code in messages or PLATFORM_CODES[0] <= code <= PLATFORM_CODES[1]
        if known and code not in codes and (code < 0 or code >= 10000 or text[m.end():].startswith(" (")):
            codes.append(code)
    errors = [{"code": c, "message": messages.get(c, "the platform's text for the code")} for c in codes]
    return errors, "platform code" in text


def _spoken(name: str) -> str:
    """"swxSetVlanSettings" -> "Set VLAN settings": a summary for a section that starts with its result."""
    words = re.findall(r"[A-Z]+(?![a-z])|[A-Z][a-z]*", re.sub(r"^(dx|swx|ds)", "", name))
    return " ".join([words[0]] + [w if w.isupper() else w.lower() for w in words[1:]]).replace("Vlan", "VLAN") \
        .replace(" vlan", " VLAN").replace(" poe", " PoE").replace(" mac", " MAC")


def _described(told: list[str]) -> list[str]:
    """What a method does and what it answers: the section's first paragraph and its "Result"
    paragraph. The notes after them (history, corner cases) stay in docs/api.md, so that a note
    added there does not change the document."""
    result = [p for p in told[1:] if p.startswith("Result")][:1]
    return told[:1] + result


def _method(name: str, kind: str | None, lines: list[str], messages: dict[int, str]) -> dict:
    paragraphs = _paragraphs(lines)
    blocks = _blocks(lines)
    notification = kind is None
    told = [p for p in paragraphs if not p.startswith(("Errors", "Example", "Compared"))]
    first = told[0].removeprefix("Parameters: none besides the common check.").removeprefix("Parameters: none.")
    summary = first.strip().split(". ")[0].rstrip(".")
    if not summary or summary.startswith("Result"):
        summary = _spoken(name)
    method: dict = {"name": name, "summary": summary,
                    "description": "\n\n".join(_described(told)), "paramStructure": "by-name"}
    if notification:
        example = blocks["notification"][0]
        params = [{"name": k, "required": True, "schema": _schema_of(v)} for k, v in example["params"].items()]
        method.update({"params": params, "x-direction": "agent-to-service", "x-notification": True,
                       "examples": [{"name": name, "params": [{"name": k, "value": v}
                                                              for k, v in example["params"].items()]}]})
        return method
    params = [{"name": "deviceId", "required": True, "schema": {"type": "string"},
               "description": "the agent's device id (its value is not compared with the agent's own)"},
              {"name": "version", "required": False, "schema": {"type": "integer", "enum": [0]}}]
    params += _params(_param_rows(lines))
    request, answer = blocks["request"][0], blocks["answer"][0]
    result = answer.get("result", {"deviceId": "AA:BB:CC:DD:EE:FF"})
    errors, platform = _errors(paragraphs, messages)
    method.update({
        "params": params,
        "result": {"name": "result", "schema": _schema_of(result)},
        "errors": errors,
        "x-direction": "service-to-agent",
        "x-notification": False,
        "x-kind": kind,
        "x-saves": kind == "changes",
        "examples": [{
            "name": name,
            "params": [{"name": k, "value": v} for k, v in request["params"].items()],
            "result": {"name": "result", "value": answer.get("result")},
        }],
    })
    if platform:
        method["x-platform-codes"] = list(PLATFORM_CODES)
    return method


def generate(repo: Path = REPO) -> dict:
    """The document, from the table in the sources and the reference; raises
    ReferenceError_ when the two disagree on the methods or their save rule."""
    table = dispatcher_table((repo / TABLE_SOURCE).read_text())
    doc = (repo / REFERENCE).read_text()
    listed = reference_table(doc)
    wanted = [(name, kind == "changes") for name, kind in table]
    if listed != wanted:
        raise ReferenceError_(
            f"{REFERENCE}'s method table differs from {TABLE_SOURCE}'s: "
            f"only in the sources {sorted(set(wanted) - set(listed))}, only in the reference "
            f"{sorted(set(listed) - set(wanted))} (or the order differs)")
    parts = _parts(doc)
    sections = _sections(parts.get("Methods", []))
    notes = _sections(parts.get("Notifications", []))
    messages = error_messages(doc)
    methods = []
    for name, kind in table:
        if name not in sections:
            raise ReferenceError_(f"{REFERENCE} has no section for {name}")
        methods.append(_method(name, kind, sections[name], messages))
    for name in NOTIFICATIONS:
        if name not in notes:
            raise ReferenceError_(f"{REFERENCE} has no section for the notification {name}")
        methods.append(_method(name, None, notes[name], messages))
    return {
        "openrpc": "1.3.2",
        "info": {
            "title": "Tarq agent",
            "version": "1",
            "description": ("Requests the service sends a switch's agent over its WebSocket (JSON-RPC 2.0, "
                            "sub-protocol tarq-protocol), and the two notifications the agent sends unasked "
                            "(x-direction agent-to-service, no result). Made from the dispatcher's table and "
                            "docs/api.md by tools/devcloud/openrpc.py."),
        },
        "methods": methods,
        "components": {"errors": {str(c): {"code": c, "message": messages[c]} for c in ENVELOPE_CODES}},
    }


def render(document: dict) -> str:
    return json.dumps(document, indent=1, ensure_ascii=False) + "\n"


@lru_cache(maxsize=1)
def load() -> dict:
    """The kept document."""
    return json.loads(DOCUMENT.read_text())


def template(method: dict) -> dict:
    """The parameters of a method's example, without deviceId (the service adds it): a form to fill in."""
    for example in method.get("examples", []):
        return {p["name"]: p["value"] for p in example["params"] if p["name"] != "deviceId"}
    return {}


def main(argv: list[str]) -> int:
    text = render(generate())
    if argv == ["--write"]:
        DOCUMENT.write_text(text)
        print(f"wrote {DOCUMENT}")
        return 0
    if argv == ["--check"]:
        if DOCUMENT.read_text() != text:
            print(f"{DOCUMENT} is out of date: run python3 -m tools.devcloud.openrpc --write", file=sys.stderr)
            return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
