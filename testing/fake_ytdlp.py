#!/usr/bin/python3
"""A stand-in of yt-dlp for the YouTube downloader's tests.

It records how it was started (its arguments and its whole environment) as JSON in
"fake-record.json" beside itself, then does what "fake-script.json" beside it says:

    {"stdout": [lines], "stderr": "text", "exit": 0, "sleep": seconds, "audio": true}

Lines may hold {file} (the audio file's path: the -o template filled with the video id from the
watch address and the extension m4a), {tab} and {ff} (the byte 0xFF, which is no UTF-8). With "audio" it first writes a short WAV file
(one second of a 440 Hz tone at 48 kHz, whatever the extension) at {file}. Lines are written in
bytes.
"""
import json
import math
import os
import struct
import sys
import time
import wave

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "fake-record.json"), "w", encoding="utf-8") as f:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, f, ensure_ascii=False)

try:
    with open(os.path.join(here, "fake-script.json"), encoding="utf-8") as f:
        script = json.load(f)
except FileNotFoundError:
    script = {}

args = sys.argv[1:]
template = args[args.index("-o") + 1] if "-o" in args else ""
video = args[-1].split("v=", 1)[-1] if args else ""
audio = template.replace("%(id)s", video).replace("%(ext)s", "m4a")

if script.get("audio"):
    with wave.open(audio, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 48000)))
                               for i in range(48000)))



def raw(text):
    text = text.replace("{file}", audio).replace("{tab}", "\t")
    return b"\xff".join(part.encode("utf-8") for part in text.split("{ff}"))


out = sys.stdout.buffer
for line in script.get("stdout", []):
    out.write(raw(line) + b"\n")
    out.flush()
sys.stderr.buffer.write(raw(script.get("stderr", "")))
sys.stderr.buffer.flush()
time.sleep(script.get("sleep", 0))
sys.exit(script.get("exit", 0))
