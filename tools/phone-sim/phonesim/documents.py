"""The XML documents on the control link: what the phone writes, and how the stream that
Norvex writes is cut into documents and keep-alive bytes."""

import re
import xml.etree.ElementTree as ET

DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
ROOT_OPEN = {
    "request": '<request protocolVersion="1" requestId="2">\n',
    "response": '<response protocolVersion="1" requestId="2" status="0">\n',
}

# The phone's keep-alive: any single byte; zero is what both ends use.
KEEPALIVE_BYTE = b"\x00"

# Default answer bodies for requests Norvex sends once the link is up.
DEFAULT_AUTO_REPLIES = {
    "PBstart": "<PBstart>PBDone</PBstart>\n",
    "MICstart": "<MICstart>MICDone</MICstart>\n",
}

WEB_CONFIG_FIELDS = ("httpd.enabled", "httpd.cfg.enabled", "httpd.cfg.secured")


def wrap(body, root="request"):
    """A whole document around BODY; a text that already starts with a declaration is kept."""
    if body.startswith("<?xml"):
        return body
    if body and not body.endswith("\n"):
        body += "\n"
    return DECLARATION + ROOT_OPEN[root] + body + "</%s>\n" % root


# --- what the phone answers during association -------------------------------------------

def passcode_reply(form, verdict):
    """FORM: accept/refuse use the element; 'missing' leaves it out (Norvex then accepts);
    'unterminated' has no end tag (Norvex also accepts)."""
    if form == "missing":
        body = "<Status>Pairing</Status>\n"
    elif form == "unterminated":
        body = "<Passcode>\n%s\n" % verdict
    else:
        body = "<Passcode>\n%s</Passcode>\n" % verdict
    return wrap(body, "response")


def gruu_reply(gruu):
    """The GRUU stands on a line of its own; an empty text gives the empty element."""
    if gruu == "":
        return wrap("<Gruu></Gruu>\n", "response")
    return wrap("<Gruu>\n%s\n</Gruu>\n" % gruu, "response")


def mediaport_reply(port_text):
    return wrap("<MediaPort>%s</MediaPort>\n" % port_text, "response")


# --- phone events after association ------------------------------------------------------

def status(value):
    return wrap("<Status>%s</Status>\n" % value)


def srtp_key(key_text):
    """KEY_TEXT is written after 'inline:' as given, so tests can send bad keys as well."""
    return wrap("<IppSrtpKey>\ninline:%s\n</IppSrtpKey>\n" % key_text)


def srtp_encryption(value):
    """TRUE turns SRTP on for both media directions, FALSE off; any text may be sent."""
    return wrap("<SRTPEncryption>%s</SRTPEncryption>\n" % value)


def web_config(values):
    """VALUES: three digits (enabled, cfg enabled, cfg secured); None leaves a field out."""
    lines = ["<WebServerConfig>"]
    for name, value in zip(WEB_CONFIG_FIELDS, values):
        if value is not None:
            lines.append("<%s>%s</%s>" % (name, value, name))
    lines.append("</WebServerConfig>")
    return wrap("\n".join(lines) + "\n")


# --- reading what Norvex writes ----------------------------------------------------------

_ROOT_RE = re.compile(rb"\?>\s*<\s*([A-Za-z_][\w.\-]*)")
_FIRST_CHILD_RE = re.compile(rb"<\s*([A-Za-z_][\w.\-]*)")


class StreamSplitter:
    """Cuts a byte stream into documents and keep-alive bytes.

    A document runs from '<' to the end tag of its root plus one line feed when one follows.
    Between documents every byte that does not start a document is a keep-alive byte. A new
    declaration before the end tag cuts the unfinished document there (it is then reported
    as it stands, and will not parse)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        """Returns a list of ('keepalive', byte) and ('document', bytes) in stream order."""
        self.buf += data
        out = []
        while self.buf:
            if self.buf[:1] != b"<":
                out.append(("keepalive", self.buf[0]))
                self.buf = self.buf[1:]
                continue
            end = self._document_end()
            if end is None:
                break
            out.append(("document", self.buf[:end]))
            self.buf = self.buf[end:]
        return out

    def flush(self):
        """What is left at the end of the connection, as one (unfinished) document."""
        rest, self.buf = self.buf, b""
        return [("document", rest)] if rest else []

    def _document_end(self):
        next_decl = self.buf.find(b"<?xml", 1)
        root = _ROOT_RE.search(self.buf, 0, next_decl if next_decl > 0 else len(self.buf))
        if root is not None:
            tag = b"</" + root.group(1) + b">"
            pos = self.buf.find(tag, root.end())
            if pos >= 0 and (next_decl < 0 or pos < next_decl):
                end = pos + len(tag)
                if self.buf[end:end + 1] == b"\n":
                    end += 1
                elif end == len(self.buf):
                    return None  # the line feed may still come
                return end
        if next_decl > 0:
            return next_decl
        return None


def analyse(raw):
    """Well-formedness (by xml.etree), the root, the first element inside it and its
    attributes. A malformed document still gets its names guessed from the text."""
    info = {"wellformed": True, "root": None, "element": None, "attrs": {}}
    try:
        root = ET.fromstring(raw)
        info["root"] = root.tag
        children = list(root)
        if children:
            info["element"] = children[0].tag
            info["attrs"] = dict(children[0].attrib)
            info["value"] = (children[0].text or "")
        return info
    except ET.ParseError as err:
        info["wellformed"] = False
        info["error"] = str(err)
    except ValueError as err:  # for example an unknown encoding
        info["wellformed"] = False
        info["error"] = str(err)
    root = _ROOT_RE.search(raw)
    if root is not None:
        info["root"] = root.group(1).decode("ascii", "replace")
        child = _FIRST_CHILD_RE.search(raw, root.end())
        if child is not None and not raw[child.start():child.start() + 2] == b"</":
            info["element"] = child.group(1).decode("ascii", "replace")
    return info
