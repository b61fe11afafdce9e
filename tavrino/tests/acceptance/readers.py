"""Every file the headless self-test wrote, read by programs that share no
code with ours: sox for WAV, mido for MIDI, rsvg-convert for the SVG sheet,
html5lib (strict) for the HTML sheet and Python's json for every receipt.
The folder must also keep to its budget: at most 256 files and 256 MiB, and
no links."""
import json
import os
import re
import subprocess
import sys
import tempfile

import html5lib
import mido

RECEIPTS = ["report.json", "guitar-pcm.json", "physical-guitar-pcm.json", "musical-constraints.json", "phrase.json",
            "composition/receipt.json", "string-context/receipt.json", "performance/receipt.json"]


def main(folder):
    failures = []
    files, total = [], 0
    for root, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                failures.append("link in the output: " + path)
        for name in names:
            path = os.path.join(root, name)
            files.append(path)
            total += os.lstat(path).st_size
    if len(files) > 256 or total > 256 * 1024 * 1024:
        failures.append("output exceeds its budget: %d files, %d bytes" % (len(files), total))
    counts = {}
    for path in files:
        rel = os.path.relpath(path, folder)
        ext = os.path.splitext(path)[1]
        counts[ext] = counts.get(ext, 0) + 1
        try:
            if ext == ".wav":
                info = subprocess.run(["soxi", path], capture_output=True, text=True)
                if info.returncode != 0 or "Channels       : 2" not in info.stdout or \
                        "32-bit Floating Point PCM" not in info.stdout:
                    failures.append("sox: %s: %s%s" % (rel, info.stdout, info.stderr))
            elif ext == ".mid":
                mido.MidiFile(path)
            elif ext == ".svg":
                with tempfile.TemporaryDirectory() as tmp:
                    drawn = subprocess.run(["rsvg-convert", "-o", os.path.join(tmp, "sheet.png"), path],
                                           capture_output=True, text=True)
                    if drawn.returncode != 0:
                        failures.append("rsvg-convert: %s: %s" % (rel, drawn.stderr))
            elif ext == ".html":
                with open(path, "rb") as f:
                    html5lib.HTMLParser(strict=True).parse(f)
            elif ext == ".json":
                with open(path, encoding="utf-8") as f:
                    value = json.load(f)
                if rel in RECEIPTS and not re.fullmatch(r"tavrino\.[a-z0-9.-]+\.v1", str(value.get("schema"))):
                    failures.append("receipt without its schema: " + rel)
        except Exception as error:  # a reader's refusal is the finding
            failures.append("%s: %s: %s" % (rel, type(error).__name__, error))
    for rel in RECEIPTS:
        if not os.path.isfile(os.path.join(folder, rel)):
            failures.append("missing receipt: " + rel)
    for ext in (".wav", ".mid", ".svg", ".html", ".json"):
        if counts.get(ext, 0) == 0:
            failures.append("no %s file was written" % ext)
    if failures:
        print("\n".join(failures))
        return 1
    print("acceptance readers: %d files, %d bytes, by kind %s" % (len(files), total, counts))
    return 0


sys.exit(main(sys.argv[1]))
