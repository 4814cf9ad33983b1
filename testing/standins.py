#!/usr/bin/python3
"""Runs the relay and API stand-ins together on this machine, so that the application
can be used with no internet: prints their addresses and the environment that points the
engine at them, opens one room to join, and runs until Ctrl-C or until nothing has
happened for --idle seconds.

    standins.py [--relay-port 0] [--api-port 0] [--account NAME] [--room CODE]
                [--idle SECONDS] [--state-every-ms MS] [--verbose]

Both run in this one process and share their ticket book. For scripted use in tests,
start relay_standin.py and api_standin.py as child processes instead: they have the
JSON-line control interface.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_standin import ALPHABET, ApiServer  # noqa: E402
from relay_standin import Relay  # noqa: E402
from standin_tickets import TicketBook  # noqa: E402


def banner(relay_port: int, api_url: str, code: str, account: str, idle: float) -> str:
    lines = [
        "Vantrelo stand-ins (loopback only)",
        f"  relay  127.0.0.1:{relay_port} (UDP)",
        f"  API    {api_url}",
        f"  room   {code}",
        "Point the engine at them (sh):",
        f"  export VANTRELO_API_URL={api_url}",
        f"  export VANTRELO_DEV_ACCOUNT={account}",
        "(PowerShell):",
        f'  $env:VANTRELO_API_URL="{api_url}"; $env:VANTRELO_DEV_ACCOUNT="{account}"',
        "A second player on this machine uses another VANTRELO_DEV_ACCOUNT.",
    ]
    if idle > 0:
        lines.append(f"Stops after {idle:g} s without traffic, or on Ctrl-C.")
    else:
        lines.append("Stops on Ctrl-C.")
    return "\n".join(lines)


async def run(args) -> None:
    book = TicketBook()
    relay = Relay(book, args.relay_port, idle_s=0, verbose=args.verbose)
    relay.state_every_s = args.state_every_ms / 1000.0
    relay_port = await relay.start()
    api = ApiServer(book, args.api_port, f"127.0.0.1:{relay_port}", idle_s=0)
    api.start()
    for sig in (signal.SIGTERM, signal.SIGINT):  # both end it as Ctrl-C does
        asyncio.get_running_loop().add_signal_handler(sig, relay.stop)
    room = api.state.add_room(code=args.room, capacity=5, minutes=240)
    print(banner(relay_port, api.url, room.code, args.account, args.idle), flush=True)
    try:
        while not relay.stopped.is_set():
            await asyncio.sleep(0.5)
            last = max(relay.last_activity, api.state.last_activity)
            if args.idle > 0 and time.monotonic() - last >= args.idle:
                print("idle, stopping", flush=True)
                break
    finally:
        relay.stop()
        api.stop()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Relay and API stand-ins for one machine")
    parser.add_argument("--relay-port", type=int, default=0)
    parser.add_argument("--api-port", type=int, default=0)
    parser.add_argument("--account", default="player1",
                        help="the development account to print in the environment")
    parser.add_argument("--room", help="code of the room to open (six characters)")
    parser.add_argument("--idle", type=float, default=3600.0,
                        help="seconds without traffic before stopping (0: never)")
    parser.add_argument("--state-every-ms", type=float, default=5000.0,
                        help="period of the room state the relay sends to every member (0: never)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv[1:])
    if args.room is not None:
        args.room = args.room.strip().upper()
        if len(args.room) != 6 or any(c not in ALPHABET for c in args.room):
            parser.error(f"a room code is six of {ALPHABET}")
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
