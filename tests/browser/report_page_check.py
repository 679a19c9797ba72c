#!/usr/bin/env python3
"""Opens size reports in a real browser (headless Chromium): each page loads
with no request outside its file and no console error, its script runs, the
DOM holds the totals and the heat map, and a screenshot is not blank.

Usage: report_page_check.py VEL_BINARY SOURCE_DIR
Exits 77 (skipped) when no Chromium is installed."""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

SKIP = 77


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def png_colours(path, limit=64):
    """Distinct pixel colours of a PNG (8-bit RGB or RGBA), up to limit."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            assert body[8] == 8 and body[9] in (2, 6), "unexpected PNG format"
            channels = 3 if body[9] == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    colours = set()
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        if y % 8 == 0:
            for x in range(0, width, 7):
                colours.add(bytes(line[x * channels:x * channels + 3]))
            if len(colours) >= limit:
                return len(colours)
        prev = line
    return len(colours)


def run_browser(exe, profile, args):
    cmd = [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--user-data-dir=" + profile,
           # Nothing can be fetched: any request outside the file fails and is logged.
           "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
           "--enable-logging=stderr", "--v=0"] + args
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def check_page(exe, work, page):
    problems = []
    profile = tempfile.mkdtemp(dir=work)
    dom = run_browser(exe, profile, ["--dump-dom", "file://" + page])
    log = dom.stderr
    for line in log.splitlines():
        low = line.lower()
        if "console" in low and ("error" in low or "uncaught" in low or "refused" in low):
            problems.append("console: " + line)
        if "net::err" in low or "content security policy" in low:
            problems.append("request: " + line)
    html = dom.stdout
    if 'data-report-ready="' not in html:
        problems.append("the page's script did not run to its end")
    for needle in ("original size", "packed size", "<svg id=\"heat\"", "vel-report-data"):
        if needle not in html:
            problems.append("the DOM lacks " + needle)
    shot = os.path.join(work, os.path.basename(page) + ".png")
    run_browser(exe, profile, ["--screenshot=" + shot, "--window-size=1000,1200", "file://" + page])
    if not os.path.exists(shot):
        problems.append("no screenshot")
    elif png_colours(shot) < 8:
        problems.append("the screenshot is nearly blank")
    return problems


def main():
    vel, source = sys.argv[1], sys.argv[2]
    exe = browser()
    if not exe:
        print("SKIPPED: no Chromium on this machine (apt-get install chromium)")
        return SKIP
    work = tempfile.mkdtemp()
    try:
        files = []
        for name in ("README.TXT", "SINE.TAB"):
            shutil.copy(os.path.join(source, "examples", name), work)
            files.append((name, []))
        # A small DOS program: the pc test programs' sources are assembled by the
        # unit tests; here a COM image of text is enough for the page's parts.
        with open(os.path.join(work, "TOOL.COM"), "wb") as f:
            f.write(b"\xeb\x10" + open(os.path.join(source, "examples", "README.TXT"), "rb").read())
        files.append(("TOOL.COM", ["-fp"]))
        failed = False
        for name, opts in files:
            r = subprocess.run([vel, "p", "-zc"] + opts + [name], cwd=work, capture_output=True, text=True)
            page = os.path.join(work, name + ".html")
            if r.returncode != 0 or not os.path.exists(page):
                print("FAIL %s: vel p -zc did not write the page\n%s%s" % (name, r.stdout, r.stderr))
                failed = True
                continue
            problems = check_page(exe, work, page)
            for p in problems:
                print("FAIL %s: %s" % (name, p))
            failed = failed or bool(problems)
            if not problems:
                print("ok %s" % name)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
