"""Uploading a large file with FileUploadClient to a local server.

The file is sparse, so making it costs nothing; the server runs in its own
process and discards the body as it arrives. Each upload runs in a fresh
interpreter that reports its own peak resident memory; times are medians
of alternating runs. The baseline is the
plain-Python way of sending the same form (httpx.post with the open file),
and the floor is the same interpreter that imports everything and sends
nothing. The upload must stay under 100 MB of peak memory at 1 GiB: the
file is streamed, never read into memory.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

MiB = 1024 * 1024
SIZES = [16 * MiB, 128 * MiB, 1024 * MiB]
LIMIT_MB = 100
ROUNDS = 3

SERVER = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        body = json.dumps({"code": 0, "data": {"url": "http://127.0.0.1/f"}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""

CLIENT = r"""
import json, resource, sys, time
import httpx
from quarlo.shared import dromet
kind, url, path = sys.argv[1:4]
start = time.perf_counter()
if kind == "client":
    result = dromet.FileUploadClient(endpoint=url, jwt="bench").upload(path, purpose="bench")
    assert result.url
elif kind == "httpx":
    with open(path, "rb") as fh:
        r = httpx.post(url, headers={"Authorization": "Bearer bench"},
                       data={"folder": "uploads", "public": "0", "purpose": "bench"},
                       files={"file": ("f.bin", fh, "application/octet-stream")}, timeout=60)
    assert r.json()["code"] == 0
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def measure(kind, url, path):
    out = subprocess.run([sys.executable, "-c", CLIENT, kind, url, str(path)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def alternate(url, path):
    """Median time and highest peak of each way, the two taking turns."""
    runs = {"client": [], "httpx": []}
    for _ in range(ROUNDS):
        for kind in runs:
            runs[kind].append(measure(kind, url, path))
    return [{"seconds": statistics.median(r["seconds"] for r in rs), "peak_mb": max(r["peak_mb"] for r in rs)}
            for rs in runs.values()]


def main():
    server = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SERVER)], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/v1/file/upload"
        floor = measure("floor", url, os.devnull)
        print(f"floor (interpreter and imports, no upload): peak {floor['peak_mb']:.1f} MB")
        print(f"{'size':>9} {'client s':>9} {'httpx s':>8} {'time ratio':>10} {'MB/s':>7} "
              f"{'client MB':>10} {'httpx MB':>9} {'over floor':>10}")
        rows = []
        with tempfile.TemporaryDirectory() as tmp:
            for size in SIZES:
                path = Path(tmp) / f"sparse-{size}"
                with open(path, "wb") as f:
                    f.truncate(size)
                client, baseline = alternate(url, path)
                rows.append((size, client))
                print(f"{size // MiB:>5} MiB {client['seconds']:>9.2f} {baseline['seconds']:>8.2f} "
                      f"{client['seconds'] / baseline['seconds']:>10.2f} {size / MiB / client['seconds']:>7.0f} "
                      f"{client['peak_mb']:>10.1f} {baseline['peak_mb']:>9.1f} "
                      f"{client['peak_mb'] - floor['peak_mb']:>+10.1f}")
                path.unlink()
        (small, s), (large, l) = rows[0], rows[-1]
        print(f"growth {small // MiB} MiB -> {large // MiB} MiB ({large // small}x input): "
              f"time x{l['seconds'] / s['seconds']:.1f}, peak memory x{l['peak_mb'] / s['peak_mb']:.2f}")
        verdict = "within" if l["peak_mb"] < LIMIT_MB else "OVER"
        print(f"peak memory at {large // MiB} MiB: {l['peak_mb']:.1f} MB, {verdict} the {LIMIT_MB} MB limit")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
