"""The written contract between the pages and the core (src/app/contract.json), checked against
what the real core answers and sends. The same file is what the page tests build their copies
of the core's answers and events from, so a field renamed on either side fails a test."""

import json
import os

PATH = os.path.join(os.path.dirname(__file__), "..", "..", "src", "app", "contract.json")

_loaded = None


def contract():
    global _loaded
    if _loaded is None:
        with open(PATH, encoding="utf-8") as f:
            _loaded = json.load(f)
    return _loaded


_KINDS = {
    "string": lambda v: isinstance(v, str),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "any": lambda v: True,
    # An answer of raw bytes (a console's or a browser's frame), not JSON.
    "bytes": lambda v: isinstance(v, bytes),
}


def faults(value, shape, where="", shapes=None):
    """Every place where `value` differs from `shape`, as sentences (empty when it fits).
    A shape is a type name ("string", "number|null", "@name" for a shape of the contract's
    "shapes"), a one-item list (an array of that), or an object whose keys are the fields
    ("name?" when it may be left out, "*" for the type of any other key, "...": "any" when
    further fields are allowed unchecked)."""
    shapes = contract()["shapes"] if shapes is None else shapes
    if isinstance(shape, str):
        for alt in shape.split("|"):
            if alt.startswith("@"):
                found = faults(value, shapes[alt[1:]], where, shapes)
                if not found:
                    return []
                if "|" not in shape:
                    return found
            elif alt not in _KINDS:
                return [f"{where or 'value'}: the contract names an unknown type {alt!r}"]
            elif _KINDS[alt](value):
                return []
        return [f"{where or 'value'}: {json.dumps(value)[:80]} is not {shape}"]
    if isinstance(shape, list):
        if not isinstance(value, list):
            return [f"{where or 'value'}: {json.dumps(value)[:80]} is not a list"]
        out = []
        for i, item in enumerate(value):
            out.extend(faults(item, shape[0], f"{where}[{i}]", shapes))
            if len(out) > 5:
                break
        return out
    if not isinstance(value, dict):
        return [f"{where or 'value'}: {json.dumps(value)[:80]} is not an object"]
    out = []
    fields = {k.rstrip("?"): (v, k.endswith("?")) for k, v in shape.items() if k not in ("*", "...")}
    for name, (sub, optional) in fields.items():
        if name in value:
            out.extend(faults(value[name], sub, f"{where}.{name}", shapes))
        elif not optional:
            out.append(f"{where}.{name}: missing")
    for name in value:
        if name in fields:
            continue
        if "*" in shape:
            out.extend(faults(value[name], shape["*"], f"{where}.{name}", shapes))
        elif "..." not in shape:
            out.append(f"{where}.{name}: not in the contract")
    return out


def answer_faults(cmd, args, answer):
    """What is wrong with a command's arguments and its answer (the `ok` value, or the bytes of
    a `bytes` answer), by the contract; a command the contract lacks is a fault itself."""
    entry = contract()["commands"].get(cmd)
    if entry is None:
        return [f"{cmd}: the command is not in the contract"]
    out = []
    joined = lambda f: f if f[:1] in ".[" else " " + f
    if "args" in entry:
        out += [f"{cmd} arguments{joined(f)}" for f in faults(args, entry["args"])]
    if "answer" in entry:
        out += [f"{cmd} answer{joined(f)}" for f in faults(answer, entry["answer"])]
    return out


def event_faults(name, payload):
    shape = contract()["events"].get(name)
    if shape is None:
        return [f"event {name}: not in the contract"]
    return [f"event {name}{f if f[:1] in '.[' else ' ' + f}" for f in faults(payload, shape)]
