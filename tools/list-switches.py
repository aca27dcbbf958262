#!/usr/bin/env python3
"""The index of every environment switch the runtime reads, for docs/diagnostics.md.

Every name of the form KESTRION_..., VOVODEDUV_... or XBOX_... that the sources of runtime/ and
dsp/ name in a string is a row: the switch, what its family (or, for the few outside the
families, its own line below) does, and the files that read it.

  tools/list-switches.py            prints the index
  tools/list-switches.py --write    rewrites the index in docs/diagnostics.md
  tools/list-switches.py --check    exits 1 when docs/diagnostics.md holds another index
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOC = os.path.join(ROOT, "docs", "diagnostics.md")
BEGIN = "<!-- switch index: written by tools/list-switches.py --write -->"
END = "<!-- end of the switch index -->"
NAME = re.compile(r'"((?:KESTRION|VOVODEDUV|XBOX)_[A-Z0-9_]+)"')

# Names in strings that are not switches.
NOT_SWITCHES = {"KESTRION_PLUGINS_1"}  # the plugin list file's first line

FAMILIES = [
    ("KESTRION_TRACE_", "diagnostic lines on standard error (or the preview log), capped"),
    ("KESTRION_TRACK_", "diagnostic lines on standard error, capped"),
    ("KESTRION_CAPTURE_", "pictures (BMP) or their selection: which draw, frame or moment"),
    ("KESTRION_DUMP_", "raw data written to files"),
    ("KESTRION_TEST_", "test automation: scripted input, timetables, forced failures"),
    ("KESTRION_DEBUG_", "changes what is drawn or run, to isolate a fault"),
    ("KESTRION_DISABLE_", "turns a part off"),
    ("KESTRION_ENABLE_", "turns an optional part on"),
    ("KESTRION_WATCH_", "a watch that ends the process with its own exit code when it fires"),
    ("VOVODEDUV_TRACE_", "diagnostic lines of the guest heap"),
]

# The switches outside the families, one line each.
OWN = {
    "KESTRION_GAME_DIR": "the game folder (the program's argument sets it)",
    "KESTRION_SAVE_DIR": "the save folder, in place of saves\\kestrion beside the installation",
    "KESTRION_CONFIG_ROOT": "the folder of kestrion_velko.ini and developer.ini",
    "KESTRION_MOD_OVERLAY": "the overlay index (MOD1) the setup program prepared",
    "KESTRION_MOD_CACHE": "the mod storage folder (Cache and System below it)",
    "KESTRION_MOD_BOOTSTRAPPED": "set by the setup program: no hand-off back to the mod selector",
    "KESTRION_PLUGIN_LIST": "the plugin selection list the setup program prepared",
    "KESTRION_PLUGIN_SETTINGS": "the plugins' settings root (plugins.log, one folder a plugin)",
    "KESTRION_PREVIEW_LOG_DIR": "the preview logs' folder (260 characters or more: no preview log)",
    "KESTRION_HIDE_WINDOW": "keeps the main window hidden (non-empty)",
    "KESTRION_DIAGNOSTIC_BUFFERED_LOGS": "standard output and error fully buffered",
    "KESTRION_RUNTIME_MOVIE_CLOSED": "set by the runtime when the retail movie closed; gates the "
                                     "rain traces",
    "KESTRION_COLLISION_WRITE_SLOT": "the red-scene write watch follows its slot and ignores hits "
                                     "after the slot is released",
    "KESTRION_SCAN_SKY_VERTICES": "one scan of the sky's vertices, printed",
    "KESTRION_STRICT_SCREEN_ROUNDING": "translated vertex programs round every screen position "
                                       "to 1/16 pixel",
    "KESTRION_VALIDATE_STATIC_TEXTURES": "swizzled and compressed textures are hashed at every "
                                         "request, not once a frame generation",
    "VOVODEDUV_VIDEO_WIDESCREEN": "the console's video flags report widescreen",
    "VOVODEDUV_TEST_RENDERER_OOM_ONCE": "the first device creation (not without multisampling) "
                                        "fails as out of memory, once a run",
    "VOVODEDUV_TEST_RENDERER_OOM_MULTISAMPLE": "that failure only at this multisample type",
    "VOVODEDUV_TEST_RENDERER_OOM_GATE": "that failure only while the file it names opens",
    "VOVODEDUV_VIDEO_HDTV": "the console's AV pack and video flags report HDTV",
    "XBOX_LOG_LEVEL": "the kernel log's threshold, 0..4 (default 2)",
}


def switches():
    """{switch: set of files that name it}, over runtime/ and dsp/."""
    found = {}
    for top in ("runtime", "dsp"):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".cpp", ".h", ".def", ".inc", ".c")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for switch in NAME.findall(text):
                    if switch not in NOT_SWITCHES:
                        found.setdefault(switch, set()).add(os.path.relpath(path, ROOT))
    return found


def effect(switch):
    if switch in OWN:
        return OWN[switch]
    for prefix, text in FAMILIES:
        if switch.startswith(prefix):
            return text
    return "read by the files named"


def index():
    rows = ["| Switch | Effect | Read in |", "|---|---|---|"]
    for switch, files in sorted(switches().items()):
        where = ", ".join("`%s`" % f for f in sorted(files))
        rows.append("| `%s` | %s | %s |" % (switch, effect(switch), where))
    return "\n".join(rows) + "\n"


def documented():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    start, stop = text.find(BEGIN), text.find(END)
    if start < 0 or stop < start:
        return text, None
    return text, text[start + len(BEGIN):stop].strip("\n") + "\n"


def main(argv):
    if len(argv) == 1:
        sys.stdout.write(index())
        return 0
    text, current = documented()
    if argv[1:] == ["--check"]:
        if current != index():
            sys.stderr.write("docs/diagnostics.md: the switch index is not the sources' "
                             "(run tools/list-switches.py --write)\n")
            return 1
        return 0
    if argv[1:] == ["--write"]:
        if current is None:
            sys.stderr.write("docs/diagnostics.md has no switch index markers\n")
            return 2
        start, stop = text.find(BEGIN), text.find(END)
        text = text[:start + len(BEGIN)] + "\n" + index() + text[stop:]
        with open(DOC, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
