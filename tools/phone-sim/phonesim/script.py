"""Script files: the phone's actions after association, one step at a time.

A file is a JSON array of steps, or one step per line: a JSON object, or a verb and its
argument ('send <Status>Paired</Status>', 'sleep 0.5', 'expect PBstart 5'). Blank lines and
lines starting with '#' are skipped."""

import codecs
import json

from . import documents

DEFAULT_EXPECT_TIMEOUT = 10.0
DEFAULT_SPLIT_GAP = 0.2

# Verbs whose argument is a text, and those that take a number or nothing.
TEXT_VERBS = ("send", "response", "raw", "split", "status", "srtp_key", "srtp_encryption", "hex",
              "dtmf", "key")
NUMBER_VERBS = ("sleep", "keepalive")
BARE_VERBS = ("close", "reset", "keepalive")


class ScriptError(ValueError):
    pass


def parse(text):
    text = text.strip()
    if text.startswith("["):
        raw_steps = json.loads(text)
    else:
        raw_steps = []
        for number, line in enumerate(text.splitlines(), 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            try:
                raw_steps.append(json.loads(line) if line.startswith("{") else _line_step(line))
            except (ValueError, ScriptError) as err:
                raise ScriptError("line %d: %s" % (number, err)) from None
    return [normalise(step) for step in raw_steps]


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read())


def _line_step(line):
    verb, _, arg = line.partition(" ")
    arg = arg.strip()
    if verb == "expect":
        name, _, timeout = arg.partition(" ")
        step = {"expect": name}
        if timeout:
            step["timeout"] = float(timeout)
        return step
    if verb == "web_config":
        return {"web_config": arg.split(",")}
    if verb in NUMBER_VERBS and arg:
        return {verb: float(arg) if verb == "sleep" else int(arg)}
    if verb in BARE_VERBS and not arg:
        return {verb: True}
    if verb in TEXT_VERBS:
        # Line form: backslash escapes (\n, \x00) are understood.
        return {verb: codecs.decode(arg, "unicode_escape")}
    raise ScriptError("unknown step %r" % verb)


def normalise(step):
    """Every step becomes one of: write (bytes, gap, split_at), sleep, keepalive (count),
    close, reset, expect (element, timeout)."""
    if not isinstance(step, dict) or not step:
        raise ScriptError("a step is a JSON object: %r" % (step,))
    root = step.get("root", "request")
    if "send" in step:
        return _write(documents.wrap(step["send"], root))
    if "response" in step:
        return _write(documents.wrap(step["response"], "response"))
    if "status" in step:
        return _write(documents.status(step["status"]))
    if "srtp_key" in step:
        return _write(documents.srtp_key(step["srtp_key"]))
    if "srtp_encryption" in step:
        return _write(documents.srtp_encryption(step["srtp_encryption"]))
    if "web_config" in step:
        values = [None if v in (None, "") else str(v).strip() for v in step["web_config"]]
        return _write(documents.web_config(values))
    if "dtmf" in step:
        return _write(documents.wrap("<Dtmf>%s</Dtmf>\n" % step["dtmf"]))
    if "key" in step:
        name = step["key"]
        return _write(documents.wrap("<%s></%s>\n" % (name, name)))
    if "raw" in step:
        return {"op": "write", "data": step["raw"].encode("utf-8")}
    if "hex" in step:
        return {"op": "write", "data": bytes.fromhex(step["hex"])}
    if "split" in step:
        data = documents.wrap(step["split"], root).encode("utf-8")
        at = int(step.get("at", len(data) // 2))
        if not 0 < at < len(data):
            raise ScriptError("split point %d outside the document" % at)
        return {"op": "split", "data": data, "at": at,
                "gap": float(step.get("gap", DEFAULT_SPLIT_GAP))}
    if "sleep" in step:
        return {"op": "sleep", "seconds": float(step["sleep"])}
    if "keepalive" in step:
        count = step["keepalive"]
        count = 1 if count is True else int(count)
        return {"op": "keepalive", "count": count}
    if step.get("close"):
        return {"op": "close"}
    if step.get("reset"):
        return {"op": "reset"}
    if "expect" in step:
        return {"op": "expect", "element": step["expect"],
                "timeout": float(step.get("timeout", DEFAULT_EXPECT_TIMEOUT))}
    raise ScriptError("unknown step %r" % (step,))


def _write(text):
    return {"op": "write", "data": text.encode("utf-8")}
