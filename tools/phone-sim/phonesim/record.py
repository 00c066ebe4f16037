"""The record of a run: one JSON object per line, flushed as it is written."""

import json
import threading
import time


class Recorder:
    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8") if path else None
        self._lock = threading.Lock()
        self._start = time.monotonic()

    def write(self, event, **fields):
        if self._file is None:
            return
        entry = {"t": round(time.time(), 6),
                 "elapsed": round(time.monotonic() - self._start, 6),
                 "event": event}
        entry.update(fields)
        line = json.dumps(entry, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            with self._lock:
                self._file.close()
                self._file = None
