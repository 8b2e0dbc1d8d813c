#!/usr/bin/env python3
"""The watch road under a bandwidth limit, as the operator sees it: qz-uploader-core agent sends a
card to moto_server through a loopback proxy that counts the bytes on the wire, with credentials
and reports from the Varnex stand-in. The core is killed (SIGKILL) at a random moment of the card's
sending and started again, which resumes the card.

It prints, for each run of the card (before the kill, after it):
  - every `progress` sample after the first 5 s of sending: its rate against the limit and, on the
    run that ends, its time left ((total - done) / rate) against the time that really remained
    until the card's last byte was counted; those within 10 % and 20 %, and the worst ones;
  - the same for the samples within 3 s of a clip's end (file boundaries);
and for the whole road: the bytes the proxy carried to storage against the card's bytes, so the
bytes sent again because of the kill.

moto_server keeps every byte in memory and is slow: keep the card small and the limit at what it
sustains (50 Mbps, 6.25 MB/s, holds on a loaded machine).

  bench/upload_limit.py --core build/qz-uploader-core --varnex build/standins/qz-varnex-standin \\
      [--limit 6.25MB/s] [--clips 3] [--clip-mb 200] [--seed N] [--dir PATH]
"""

import argparse
import asyncio
import hashlib
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CountingProxy:
    """TCP proxy on loopback counting the bytes clients send to the target."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.port = free_port()
        self.sent = 0
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        threading.Thread(target=self._run, daemon=True).start()
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        server = self._loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", self.port))
        self._loop.run_until_complete(server.serve_forever())

    async def _pipe(self, reader, writer, count):
        try:
            while True:
                data = await reader.read(1 << 16)
                if not data:
                    break
                if count:
                    with self._lock:
                        self.sent += len(data)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def _serve(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(self._pipe(reader, up_writer, True), self._pipe(up_reader, writer, False))

    def total(self):
        with self._lock:
            return self.sent


def write_card(day, card, clips, clip_bytes, seed):
    root = os.path.join(day, card)
    os.makedirs(root, exist_ok=True)
    rng = random.Random(seed)
    entries = []
    for i in range(clips):
        name = f"{card}C{i + 1:03d}.mov"
        path = os.path.join(root, name)
        md5 = hashlib.md5()
        block = rng.randbytes(1 << 20)
        with open(path, "wb") as out:
            left = clip_bytes
            while left > 0:
                piece = block[: min(left, len(block))]
                out.write(piece)
                md5.update(piece)
                left -= len(piece)
        entries.append((name, clip_bytes, md5.hexdigest()))
    doc = '<?xml version="1.0" encoding="UTF-8"?>\n<hashlist version="1.1">\n'
    for name, size, digest in entries:
        doc += f"  <hash>\n    <file>{name}</file>\n    <size>{size}</size>\n    <md5>{digest}</md5>\n  </hash>\n"
    doc += "</hashlist>\n"
    with open(os.path.join(root, card + ".mhl"), "w") as out:
        out.write(doc)
    old = time.time() - 7200
    for name in [n for n, _, _ in entries] + [card + ".mhl"]:
        os.utime(os.path.join(root, name), (old, old))


class Core:
    """qz-uploader-core agent over pipes; events kept with their arrival time."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program, "agent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda e: e.get("event") == "ready", 30)

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append((time.monotonic(), event))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def send(self, command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()

    def wait(self, match, limit, start=0):
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                for i in range(start, len(self.events)):
                    if match(self.events[i][1]):
                        return i, self.events[i]
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and start >= len(self.events):
                    raise RuntimeError("no such event in time")
                self.cond.wait(min(left, 1.0))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def quit(self):
        try:
            self.send({"id": 999, "cmd": "quit"})
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()


def run(core, start, card, stop_after=None):
    """Sends `start`; gives (uploading time, [(time, progress)], end time or None)."""
    core.send(start)
    i, (began, _) = core.wait(lambda e: e.get("event") == "card" and e.get("card") == card and
                              e.get("status") == "uploading", 3600)
    samples = []
    seen = i
    while True:
        if stop_after is not None and time.monotonic() >= stop_after(began):
            return began, samples, None
        try:
            seen, (at, event) = core.wait(lambda e: e.get("event") == "progress", 1.0, seen + 1)
        except RuntimeError:
            continue
        samples.append((at, event))
        if event["done"] >= event["total"]:
            return began, samples, at


def clip_ends(core, began):
    """When each clip's upload ended, as its `file` event arrived."""
    with core.cond:
        return [at for at, e in core.events
                if at >= began and e.get("event") == "file" and e.get("status") == "done"]


def report(title, began, samples, end, limit, clip_ends):
    rows = []
    for at, e in samples:
        sending = at - began
        if sending < 5.0:
            continue
        rate = e["rate"]
        left = (e["total"] - e["done"]) / rate if rate > 0 else None
        remained = end - at if end is not None else None
        near_end = any(abs(at - c) <= 3.0 for c in clip_ends)
        rows.append((sending, rate, left, remained, near_end))

    def summary(chosen, label):
        if not chosen:
            print(f"  {label}: no samples")
            return
        rates_ok = sum(1 for r in chosen if abs(r[1] - limit) <= 0.1 * limit)
        worst_rate = max(chosen, key=lambda r: abs(r[1] - limit))
        line = (f"  {label}: {len(chosen)} samples, rate within 10 %: {rates_ok}; worst "
                f"{worst_rate[1] * 8 / 1e6:.1f} Mbps at {worst_rate[0]:.1f} s")
        timed = [r for r in chosen if r[2] is not None and r[3] is not None and r[3] >= 1.0]
        if timed:
            lefts_ok = sum(1 for r in timed if abs(r[2] - r[3]) <= 0.2 * r[3])
            worst = max(timed, key=lambda r: abs(r[2] - r[3]) / r[3])
            line += (f"; time left within 20 %: {lefts_ok} of {len(timed)}; worst {worst[2]:.1f} s shown for "
                     f"{worst[3]:.1f} s left at {worst[0]:.1f} s")
        print(line)

    print(title)
    summary(rows, "every sample after 5 s")
    summary([r for r in rows if r[4]], "within 3 s of a clip's end")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--varnex", required=True)
    parser.add_argument("--limit", default="6.25MB/s")
    parser.add_argument("--clips", type=int, default=3)
    parser.add_argument("--clip-mb", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--dump", default=None, help="writes every sample and file event of both runs here")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    limit = float(args.limit.lower().replace("mb/s", "")) * 1e6
    clip_bytes = args.clip_mb * 1000 * 1000
    card_bytes = clip_bytes * args.clips
    work = args.dir or f"/tmp/qz-upload-limit-{os.getpid()}"
    day = os.path.join(work, "offload")
    os.makedirs(day, exist_ok=True)
    write_card(day, "C001_BIG", args.clips, clip_bytes, seed)

    moto_port = free_port()
    moto = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(moto_port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    varnex = None
    cores = []
    try:
        for _ in range(300):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{moto_port}/moto-api/data.json", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{moto_port}/qz-ingest", method="PUT"))
        proxy = CountingProxy(moto_port)
        endpoint = f"http://127.0.0.1:{proxy.port}"
        varnex = subprocess.Popen([args.varnex, "--token", "t0", "--bucket", "qz-ingest", "--s3-endpoint", endpoint,
                                   "--access-key", "testing", "--secret-key", "testing"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        server = varnex.stdout.readline().split()[-1]
        env = dict(os.environ, QZ_S3_ENDPOINT=endpoint, QZ_STS_ENDPOINT=endpoint, AWS_EC2_METADATA_DISABLED="true")
        start = {"id": 1, "cmd": "start", "watch": "DAY01", "offload": day, "server": server, "token": "t0",
                 "project": "p1", "day": "DAY01", "concurrency": 8, "limit": args.limit, "interval": 1,
                 "settle": 60}

        expected = card_bytes / limit
        kill_after = rng.uniform(0.1, 0.9) * expected
        print(f"card: {args.clips} clips of {args.clip_mb} MB; limit {args.limit} ({limit * 8 / 1e6:.0f} Mbps); "
              f"seed {seed}; kill after {kill_after:.1f} s of sending (of about {expected:.0f} s)")
        core = Core(args.core, env)
        cores.append(core)
        began, first, _ = run(core, start, "C001_BIG", stop_after=lambda b: b + kill_after)
        sent_at_kill = proxy.total()
        core.kill()
        done_sent = (first[-1][1]["done"] - card_bytes) if first else 0
        report("run 1 (killed)", began, first, None, limit, clip_ends(core, began))
        print(f"  sent when killed: {sent_at_kill / 1e6:.1f} MB on the wire, {done_sent / 1e6:.1f} MB counted")

        core = Core(args.core, env)
        cores.append(core)
        began2, second, end = run(core, start, "C001_BIG")
        core.wait(lambda e: e.get("event") == "card_done", 600)
        held = [e.get("message", "") for _, e in core.events if e.get("event") == "log" and "already in S3" in
                e.get("message", "")]
        report("run 2 (resumed)", began2, second, end, limit, clip_ends(core, began2))
        print("  its first samples: " + ", ".join(
            f"{at - began2:.1f} s: {e['rate'] * 8 / 1e6:.0f} Mbps" for at, e in second[:4]))
        for line in held:
            print("  core:" + line)
        if args.dump:
            with open(args.dump, "w") as out:
                for c, b in zip(cores, (began, began2)):
                    for at, e in c.events:
                        if e.get("event") in ("progress", "file", "log"):
                            out.write(f"{at - b:9.3f} {json.dumps(e)}\n")
                    out.write("----\n")
        total = proxy.total()
        print(f"on the wire: {total / 1e6:.1f} MB for a card of {card_bytes / 1e6:.1f} MB: "
              f"{(total - card_bytes) / 1e6:.1f} MB sent again (requests' headers and reports included)")
        core.quit()
    finally:
        for c in cores:
            if c.proc.poll() is None:
                c.proc.kill()
        if varnex:
            varnex.send_signal(signal.SIGTERM)
            varnex.wait()
        os.killpg(moto.pid, signal.SIGTERM)
        moto.wait()


if __name__ == "__main__":
    sys.exit(main())
