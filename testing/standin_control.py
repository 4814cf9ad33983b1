"""The control side shared by the small HTTP stand-ins: the ready line, the idle exit and the
JSON-lines command loop on stdin (one answer line each on stdout; "stop" ends it)."""

from __future__ import annotations

import json
import os
import sys
import threading
import time
from typing import Any, Callable


def serve(server: Any, name: str, idle_s: float, command: Callable[[Any, dict], dict]) -> None:
    """Prints {"ready": name, "port", "url"}, ends the process after `idle_s` without activity
    (server.state.last_activity) and answers commands until "stop" or the end of stdin."""
    port = server.server_address[1]
    print(json.dumps({"ready": name, "port": port, "url": f"http://127.0.0.1:{port}"}), flush=True)

    def idle_watch() -> None:
        while True:
            time.sleep(0.5)
            if time.monotonic() - server.state.last_activity >= idle_s:
                server.shutdown()
                sys.stdout.flush()
                os._exit(0)

    threading.Thread(target=idle_watch, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd: dict = {}
        try:
            cmd = json.loads(line)
            server.state.last_activity = time.monotonic()
            if cmd.get("cmd") == "stop":
                print(json.dumps({"ok": True, "id": cmd.get("id")}), flush=True)
                break
            answer = {"ok": True, **command(server, cmd)}
        except (ValueError, KeyError, TypeError) as e:
            answer = {"ok": False, "error": str(e)}
        if isinstance(cmd, dict) and "id" in cmd:
            answer["id"] = cmd["id"]
        print(json.dumps(answer, ensure_ascii=False), flush=True)
    server.shutdown()
