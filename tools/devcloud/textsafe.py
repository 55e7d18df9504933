"""Reading and showing frames that may be hostile: JSON nested deeper than
the parser goes, and admin passwords that should not reach a terminal.

Both work on any text, valid JSON or not, and never raise for bad input.
"""

from __future__ import annotations

import json
from typing import Any

MASK = "********"
PASSWORD_KEY = "adminpassword"


class JsonTooDeep(ValueError):
    """The text nests arrays or objects deeper than Python's parser can follow."""


def loads(text: str | bytes) -> Any:
    """json.loads, with nesting beyond the interpreter's recursion limit
    reported as a ValueError (JsonTooDeep) instead of a RecursionError."""
    try:
        return json.loads(text)
    except RecursionError:
        raise JsonTooDeep("JSON nested too deeply to read") from None


def dumps(value: Any, **options) -> str:
    """json.dumps, with a too-deep value reported as JsonTooDeep."""
    try:
        return json.dumps(value, **options)
    except RecursionError:
        raise JsonTooDeep("JSON nested too deeply to write") from None


def parse_or_none(text: str) -> Any:
    try:
        return loads(text)
    except ValueError:
        return None


# -- masking --------------------------------------------------------------------
# The same rule as the agent's printed frames: a member is masked when its
# name, decoded as a JSON parser decodes it and cut at a NUL, is
# "adminPassword" in any letter case; its whole value becomes ********.
def _decode_key(raw: str) -> str:
    try:
        name = json.loads(f'"{raw}"')
    except ValueError:
        name = raw
    name = name.split("\0", 1)[0]
    # Only ASCII letters fold, as in the agent: no other character can stand
    # for one of the name's letters.
    return name.lower() if name.isascii() else name


def _skip_string(text: str, i: int) -> int:
    """Index just past the string token that starts at text[i] == '"'."""
    i += 1
    while i < len(text):
        if text[i] == "\\":
            i += 2
            continue
        if text[i] == '"':
            return i + 1
        i += 1
    return len(text)


def _skip_value(text: str, i: int) -> int:
    if i >= len(text):
        return i
    if text[i] == '"':
        return _skip_string(text, i)
    if text[i] in "{[":
        depth = 0
        while i < len(text):
            c = text[i]
            if c == '"':
                i = _skip_string(text, i)
                continue
            if c in "{[":
                depth += 1
            elif c in "}]":
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        return i
    while i < len(text) and text[i] not in ",}]" and not text[i].isspace():
        i += 1
    return i


def mask_passwords(text: str) -> str:
    """text with the value of every adminPassword member replaced by ********.

    Works on the text as it is (key order, spacing and number forms kept), so
    it suits frames exactly as they crossed the wire."""
    if "password" not in text.lower() and "\\u" not in text:
        return text
    out: list[str] = []
    i = 0
    n = len(text)
    while i < n:
        if text[i] != '"':
            j = text.find('"', i)
            j = n if j < 0 else j
            out.append(text[i:j])
            i = j
            continue
        end = _skip_string(text, i)
        out.append(text[i:end])
        j = end
        while j < n and text[j].isspace():
            j += 1
        if j >= n or text[j] != ":" or end - i < 2 or _decode_key(text[i + 1 : end - 1]) != PASSWORD_KEY:
            i = end
            continue
        j += 1
        while j < n and text[j].isspace():
            j += 1
        out.append(text[end:j])
        out.append(f'"{MASK}"' if j < n and text[j] == '"' else MASK)
        i = _skip_value(text, j)
    return "".join(out)
