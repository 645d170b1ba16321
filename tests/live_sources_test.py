"""mediafiles record, left alone with sources that come and go: cameras over RTSP, UDP, FIFOs, HTTP.

    live_sources_test.py --tool MEDIAFILES --media STREAMS [--soak SECONDS] [--seed N]

What is recorded must be frames of the source in their order, with gaps at faults alone. With --soak the class Soak runs:
a camera to which something happens every 20 s.
"""

import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import threading
import unittest

from support import judge

GIVEN = judge.given("tool", "media", soak=0, seed=0)
BASE, OTHER, AAC, HEVC = (GIVEN.media / name for name in (
    "h264_base_640x360_25.h264", "ext_MPS_MW_A_176x144_30.h264", "aac_lc_48000_2.aac", "h265_aud_sei_640x360_25.h265"))
CAMERA = pathlib.Path(__file__).parent / "support" / "rtsp-camera.py"
DONE, FAILED, LOST = 0, 1, 4


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(type=kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LiveTest(judge.Test):
    """Starts processes, which end with the test, and a recording whose messages are in a file."""

    def setUp(self):
        super().setUp()
        self.messages = self.directory / "messages"
        self.port = free_port()
        self.camera_url = f"rtsp://user:secret@127.0.0.1:{self.port}/cam"

    def spawn(self, *command, **options):
        process = subprocess.Popen([*map(str, command)], **options)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def camera(self, *streams):
        process = self.spawn(CAMERA, self.port, *streams, stdout=subprocess.PIPE)
        self.addCleanup(process.stdout.close)
        self.assertEqual(process.stdout.readline(), b"listening\n")
        return process

    def sender(self, *arguments):
        return self.spawn("ffmpeg", "-nostdin", "-v", "error", *arguments, stderr=subprocess.DEVNULL)

    def record(self, *arguments, output=None, under=()):
        with open(self.messages, "wb") as messages:
            self.recorder = self.spawn(*under, GIVEN.tool, "record", *arguments, "-o", output or self.directory / "{number:3}.mp4",
                                       "--json", "--sync", "0.2", stdout=subprocess.PIPE, stderr=messages)
        self.addCleanup(self.recorder.stdout.close)

    def said(self, text):
        return text in self.messages.read_text()

    def until_said(self, text, times=1):
        judge.wait_for(lambda: self.messages.read_text().count(text) >= times or self.recorder.poll() is not None)
        self.assertGreaterEqual(self.messages.read_text().count(text), times, self.messages.read_text())

    def samples(self, pattern="*.mp4"):
        """Video samples that finished files and journals name so far, roughly: bytes on the medium."""
        return sum(f.stat().st_size for f in self.directory.glob(pattern))

    def until_recorded(self, more=50_000):
        goal = self.samples() + more
        judge.wait_for(lambda: self.samples() >= goal or self.recorder.poll() is not None)
        self.assertIsNone(self.recorder.poll(), self.messages.read_text())

    def end(self, exit_code=DONE, by=signal.SIGTERM):
        if by:
            self.recorder.send_signal(by)
        out = self.recorder.stdout.read()
        self.assertEqual(self.recorder.wait(judge.PATIENCE), exit_code, self.messages.read_text())
        self.assertNotIn("secret", self.messages.read_text() + out.decode())
        return json.loads(out)

    def transport_stream(self, *arguments):
        path = self.directory / "in.ts"
        judge.run("ffmpeg", "-v", "error", "-y", "-framerate", "25", "-i", BASE, "-i", AAC, "-c", "copy", *arguments, path)
        return path

    def runs(self, summary, source=BASE, stream="v"):
        """The recorded frames of each file decode to frames of the source; lengths of runs without a gap."""
        order = {checksum: i for i, checksum in enumerate(judge.frame_checksums(source))}
        lengths, last = [], None
        for file in summary["files"]:
            for checksum in judge.frame_checksums(file["path"], stream):
                frame = order[checksum]
                if last is None or frame != (last + 1) % len(order):
                    lengths.append(0)
                lengths[-1] += 1
                last = frame
        return lengths


class Cameras(LiveTest):
    def test_comes_and_goes(self):
        """A camera that is not there yet, dies, freezes and comes back with another picture size."""
        self.record(self.camera_url, "--segment", "1s", "--timeout", "1s")
        self.until_said("it is tried again until it is there")
        camera = self.camera(BASE)
        self.until_recorded()
        camera.kill()
        camera.wait()
        self.until_said("connection closed by the sender")
        camera = self.camera(BASE)
        self.until_said("is back after")
        self.until_recorded()
        camera.send_signal(signal.SIGSTOP)
        self.until_said("no data for 1 s")
        camera.kill()
        camera.wait()
        self.camera(OTHER)
        self.until_said("is back after", 2)
        self.until_recorded(20_000)
        summary = self.end()
        self.assertEqual(summary["stopped_by"], "signal")
        self.assertEqual(self.messages.read_text().count("no data for"), 1)
        self.assertEqual([summary["sources"][0][k] for k in ("connections", "stalls", "steps")], [3, 1, 0])
        sizes = [judge.streams(f["path"])[0]["width"] for f in summary["files"]]
        self.assertEqual((set(sizes), sizes[-1]), ({640, 176}, 176))
        summary["files"] = [f for f, width in zip(summary["files"], sizes) if width == 640]
        self.assertLessEqual(len(self.runs(summary)), 2)

    def test_lost(self):
        camera = self.camera(BASE)
        self.record(self.camera_url, "--retry", "never", output=self.clip)
        self.until_recorded()
        camera.kill()
        summary = self.end(LOST, by=None)
        self.assertEqual((summary["stopped_by"], len(self.runs(summary))), ("lost", 1))
        self.assertIn(self.camera_url.replace("user:secret@", ""), summary["error"])

    def test_one_stays_away(self):
        """The others are recorded meanwhile, and it joins them when it comes; the duration ends by the clock."""
        fifo = self.directory / "fifo"
        os.mkfifo(fifo)
        self.record(self.camera_url, fifo, "-t", "13")
        self.sender("-re", "-stream_loop", "-1", "-i", self.transport_stream(), "-map", "0:v", "-c", "copy", "-f",
                    "mpegts", "-y", fifo)
        self.until_recorded()
        self.camera(BASE, AAC)
        summary = self.end(by=None)
        self.assertEqual(summary["stopped_by"], "duration")
        kinds = [[s["codec_type"] for s in judge.streams(f["path"])] for f in summary["files"]]
        self.assertEqual(kinds[0], ["video"])
        self.assertEqual(sorted(kinds[1]), ["audio", "video", "video"])
        self.assertEqual([len(t["source"]) > 0 and t["codec"] for t in summary["tracks"]], ["h264", "h264", "aac"])


class Streams(LiveTest):
    def test_reboots(self):
        """A sender over UDP that begins anew at its first time: one file without a hole in its frames' order."""
        port = free_port(socket.SOCK_DGRAM)
        send = ("-re", "-i", self.transport_stream("-t", "3"), "-c", "copy", "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316")
        self.record(f"udp://127.0.0.1:{port}", output=self.clip)
        self.sender(*send).wait()
        self.sender(*send).wait()
        self.until_said("time jump: ")
        self.until_recorded(1)
        summary = self.end()
        self.assertEqual([summary["sources"][0][k] for k in ("connections", "steps")], [1, 1])
        times = [p.ticks / 90000 for p in judge.packets(self.clip, "v")]
        self.assertGreater(times[-1], 4)
        self.assertLess(max(b - a for a, b in zip(times, times[1:])), 3)

    def test_joined(self):
        """What is joined from pieces has all frames, in one file or, with --segment, in one for each piece."""
        given = self.directory / "given.ts"
        given.write_bytes(self.transport_stream().read_bytes() * 3)
        for options, files in ((), 1), (("--segment", "1:00"), 3):
            with self.subTest(files=files):
                self.record(given, "--overwrite", *options, output=self.clip)
                summary = self.end(by=None)
                self.assertEqual((len(summary["files"]), summary["sources"][0]["steps"]), (files, 2))
                self.assertEqual(sum(self.runs(summary)), 300)
                self.assertAlmostEqual(summary["duration"], 3 * 5.04, delta=0.3)
                self.assertEqual([t["backwards"] for t in summary["tracks"]], [0, 0])

    def test_pauses_and_wraps(self):
        """Times that rest for eight hours or come to the end of their 33 bits lose no frame and no time; 3 s are a gap."""
        def pause(length):
            bits = rf"setts=ts=TS+gte(TS*TB\,2)*{length}/TB"
            return "-bsf:v", bits, "-bsf:a", bits
        whole = self.directory / "whole.mkv"
        judge.run("ffmpeg", "-v", "error", "-i", self.transport_stream(), "-c", "copy", whole)
        for name, steps, gap, options in (("mkv", 1, 0, pause(8 * 3600)), ("mkv", 0, 3, pause(3)),
                                          ("ts", 0, 0, ("-output_ts_offset", str(2**33 // 90000 - 2)))):
            with self.subTest(name, gap=gap):
                given = self.directory / f"given.{name}"
                judge.run("ffmpeg", "-v", "error", "-y", "-i", whole, "-c", "copy", *options, given)
                self.record(given, "--overwrite", output=self.clip)
                summary = self.end(by=None)
                source = summary["sources"][0]
                self.assertEqual((self.runs(summary), source["steps"], source["gaps"]), ([100], steps, gap // 3))
                self.assertAlmostEqual(source["gap_duration"], gap, delta=0.1)
                self.assertAlmostEqual(summary["duration"], 5.04 + gap, delta=0.1)

    def test_transports(self):
        """A sender that is asked over TCP, one over SRT, and one that publishes over RTMP, beside each other."""
        tcp, srt, rtmp = free_port(), free_port(socket.SOCK_DGRAM), free_port()
        send = ("-re", "-stream_loop", "-1", "-i", self.transport_stream(), "-c", "copy", "-f")
        self.sender(*send, "mpegts", f"tcp://127.0.0.1:{tcp}?listen=1")
        self.sender(*send, "mpegts", f"srt://127.0.0.1:{srt}?mode=listener")
        self.record(f"tcp://127.0.0.1:{tcp}", f"srt://127.0.0.1:{srt}", f"rtmp://127.0.0.1:{rtmp}/live/cam",
                    "--input-option", "2:listen=1", "--no-audio", "-t", "4", output=self.clip)
        while self.recorder.poll() is None and not self.said("recorded"):
            self.sender(*send, "flv", f"rtmp://127.0.0.1:{rtmp}/live/cam").wait()
        summary = self.end(by=None)
        self.assertEqual((summary["stopped_by"], [t["frames"] > 20 for t in summary["tracks"]]), ("duration", [True] * 3))
        order = "".join(judge.frame_checksums(BASE) * 3)
        for path in (f["path"] for f in summary["files"]):
            for i in range(len(judge.streams(path))):
                self.assertIn("".join(judge.frame_checksums(path, str(i))), order)

    def test_fifo(self):
        """Each program that writes to a FIFO is another connection; --retry never ends with the first."""
        fifo = self.directory / "fifo"
        os.mkfifo(fifo)
        self.record(fifo, output=self.clip)
        for turn in 1, 2:
            fifo.write_bytes(BASE.read_bytes())
            judge.wait_for(lambda: self.samples() > turn * 200_000)
        summary = self.end()
        self.assertEqual(self.runs(summary), [200])
        self.record(fifo, "--retry", "never", "--overwrite", output=self.clip)
        fifo.write_bytes(BASE.read_bytes())
        self.assertEqual(self.end(by=None)["stopped_by"], "end")

    def test_common_clock(self):
        """Sound and picture of one clock from two sources are as far apart as they were; --input-offset moves one."""
        both = self.transport_stream("-output_ts_offset", "5")
        ports = [free_port(socket.SOCK_DGRAM) for _ in range(2)]
        urls = [f"udp://127.0.0.1:{port}" for port in ports]
        pieces = [self.directory / f"{kind}.ts" for kind in "va"]
        for kind, piece in zip("va", pieces):
            judge.run("ffmpeg", "-v", "error", "-ss", "1" if kind == "a" else "0", "-copyts", "-i", both, "-map", f"0:{kind}",
                      "-c", "copy", "-muxdelay", "0", piece)
        for inputs, options, moved in (pieces, (), 0), (pieces, ("--input-offset", "0", "--input-offset", "0.5"), 0.5), (urls, (), 0):
            with self.subTest(inputs=inputs, moved=moved):
                self.record(*inputs, *options, "--overwrite", *(() if inputs == pieces else ("-t", "3")), output=self.clip)
                if inputs == urls:
                    self.sender("-re", "-i", both, *(a for kind, port in zip("va", ports) for a in (
                        "-map", f"0:{kind}", "-c", "copy", "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316")))
                self.end(by=None)
                self.assertAlmostEqual(self.lag(), moved, delta=0.03)

    def lag(self):
        """By how much a sample of sound is later after its picture than in the streams."""
        pictures, sounds = judge.packets(self.clip, "v"), judge.packets(self.clip, "a")
        picture = judge.frame_checksums(BASE).index(judge.frame_checksums(self.clip, "v")[10])
        sizes, known = [p.size for p in sounds[10:20]], [len(u.data) - 7 for u in judge.units(AAC)]
        sound = next(i for i in range(len(known)) if known[i:i + 10] == sizes)
        late = pictures[10].ticks / 90000 - judge.units(BASE)[picture].time_ns / 1e9
        return sounds[10].ticks / 48000 - judge.units(AAC)[sound].time_ns / 1e9 - late


class Network(LiveTest):
    def serve(self, **files):
        """A web server for the directory."""
        for name, data in files.items():
            (self.directory / name.replace("_", ".")).write_bytes(data)
        self.spawn(judge.sys.executable, "-m", "http.server", self.port, "--bind", "127.0.0.1", "-d", self.directory,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        judge.wait_for(self.answers)
        return f"http://127.0.0.1:{self.port}/"

    def answers(self):
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    def test_playlists(self):
        """A file on a server ends like a file; a playlist of a server opens no file of this machine."""
        stream = self.transport_stream()
        playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\n{}\n#EXT-X-ENDLIST\n"
        url = self.serve(own_m3u8=playlist.format("in.ts").encode(), foreign_m3u8=playlist.format(f"file://{stream}").encode())
        for name in "in.ts", "own.m3u8":
            self.record(url + name + "?token=secret", "--overwrite", output=self.clip)
            self.assertEqual((self.end(by=None)["stopped_by"], self.said("left out")), ("end", False))
            self.assertEqual(len(judge.packets(self.clip, "v")), 100)
        self.record(url + "foreign.m3u8", "--retry", "never", "--overwrite", output=self.clip)
        self.end(FAILED, by=None)

    def test_arrival(self):
        """Times by arrival: a file that is read at once lasts no time to speak of."""
        self.record(self.transport_stream(), "--timestamps", "arrival", output=self.clip)
        self.assertLess(self.end(by=None)["duration"], 3)


class Files(LiveTest):
    def test_signals(self):
        """SIGUSR2 begins a file, SIGUSR1 protects what is recorded, SIGHUP finishes."""
        self.record(BASE, "--realtime", "--protect-after", "1s")
        self.until_recorded(20_000)
        self.recorder.send_signal(signal.SIGUSR2)
        self.until_said("recording into", 2)
        self.recorder.send_signal(signal.SIGUSR1)
        self.until_said("protected: ")
        summary = self.end(by=signal.SIGHUP)
        self.assertEqual(summary["stopped_by"], "signal")
        modes = [os.stat(f["path"]).st_mode & 0o222 for f in summary["files"]]
        self.assertEqual((len(modes), modes[1]), (2, 0))
        self.assertEqual(len(self.runs(summary)), 1)

    def test_events(self):
        """With --pre-event there is a file for each event, from before it."""
        self.record(BASE, "--realtime", "--pre-event", "1s", "--protect-after", "0.5s", "-t", "3.5s")
        judge.wait_for(lambda: self.said("waits for events"))
        judge.time.sleep(1.5)  # of media
        self.assertEqual(list(self.directory.glob("*.mp4")), [])
        self.recorder.send_signal(signal.SIGUSR1)
        summary = self.end(by=None)
        self.assertEqual(len(summary["files"]), 1)
        self.assertGreaterEqual(summary["files"][0]["duration"], 1)
        self.assertEqual(len(self.runs(summary)), 1)


class Service(LiveTest):
    UNIT = pathlib.Path(__file__).parent.parent / "packaging/service/mediafiles-record@.service"

    def record_as_service(self, *arguments, **options):
        """As a service manager does: what is not taken holds the sender up. @return what it was told, in turn"""
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        manager.bind(str(self.directory / "notify"))
        self.addCleanup(manager.close)
        self.addCleanup(manager.shutdown, socket.SHUT_RDWR)
        told = []

        def listen():
            while message := manager.recv(4096).decode():
                told.append(message)

        os.environ.update(NOTIFY_SOCKET=str(self.directory / "notify"), WATCHDOG_USEC="500000")
        self.record(*arguments, **options)
        del os.environ["NOTIFY_SOCKET"], os.environ["WATCHDOG_USEC"]
        threading.Thread(target=listen, daemon=True).start()
        return told

    def test_watched(self):
        """Options from a file, none of them in the list of processes; what a watcher and the service manager are told."""
        config, status = self.directory / "camera.conf", self.directory / "status.json"
        config.write_text(f"# a camera\n{self.camera_url}\n--segment 1s\n--timeout=1s\n\n--status {status}\n"
                          "--status-interval 100ms\n")
        self.camera(BASE)
        told = self.record_as_service("--config", config)
        judge.wait_for(lambda: {"READY=1", "WATCHDOG=1", "STATUS=recording"} <= {each.split(" ")[0] for each in told})
        self.assertNotIn("secret", pathlib.Path(f"/proc/{self.recorder.pid}/cmdline").read_text())
        self.until_recorded()
        judge.wait_for(lambda: json.loads(status.read_text())["frames"] > 50)
        shown = json.loads(status.read_text())
        self.assertEqual((shown["state"], shown["sources"][0]["state"], shown["dropped"]), ("recording", "reading", 0))
        self.assertTrue(100_000 < shown["bit_rate"] < 2_000_000, shown)
        self.assertTrue(shown["lag_s"] < 2 and shown["file"].endswith(".mp4") and shown["free_bytes"] > 0, shown)
        self.assertNotIn("secret", status.read_text())
        summary = self.end()
        self.assertEqual(len(self.runs(summary)), 1)

    def test_watched_to_the_end(self):
        """A card that is slow to finish the file is waited for, and the watchdog is told so."""
        slow = ("env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync,fsync", "-e",
                "inject=fdatasync,fsync:delay_enter=700000")
        told = self.record_as_service(BASE, output=self.clip, under=slow)
        self.end(by=None)
        self.assertGreater(told[told.index("STOPPING=1"):].count("WATCHDOG=1"), 1)

    def test_unit(self):
        """systemd finds nothing wrong with the unit, and nothing that it exposes."""
        unit = self.directory / "mediafiles-record@front.service"
        unit.write_text(self.UNIT.read_text().replace("/usr/bin/mediafiles", str(GIVEN.tool.resolve())))
        judge.run("systemd-analyze", "verify", "--man=no", unit)
        judge.run("systemd-analyze", "security", "--offline=yes", "--threshold=30", "--no-pager", unit)


@unittest.skipUnless(GIVEN.soak, "without --soak")
class Soak(LiveTest):
    EVERY = 20  # seconds

    def usage(self):
        """Kilobytes of memory and open descriptors of the recorder."""
        process = pathlib.Path(f"/proc/{self.recorder.pid}")
        memory = next(line for line in (process / "status").read_text().splitlines() if line.startswith("VmRSS"))
        return int(memory.split()[1]), len(list((process / "fd").iterdir()))

    def test_faults(self):
        chance = random.Random(GIVEN.seed)
        camera = self.camera(BASE)
        self.record(self.camera_url, "--segment", "10s")
        self.until_recorded()
        faults, used = 0, []
        end = judge.time.monotonic() + GIVEN.soak
        while judge.time.monotonic() < end:
            judge.time.sleep(self.EVERY / 2)
            kind = chance.choice(("freeze", "die", "away", "split"))
            faults += kind != "split"
            if kind == "split":
                self.recorder.send_signal(signal.SIGUSR2)
            if kind == "freeze":
                camera.send_signal(signal.SIGSTOP)
                judge.time.sleep(chance.uniform(1, 12))
                camera.send_signal(signal.SIGCONT)
            if kind in ("die", "away"):
                camera.kill()
                camera.wait()
                judge.time.sleep(chance.uniform(0, 15) * (kind == "away"))
                camera = self.camera(BASE)
            judge.time.sleep(self.EVERY / 2)
            self.assertIsNone(self.recorder.poll(), self.messages.read_text())
            used.append(self.usage())
        summary = self.end()
        self.assertLessEqual(len(self.runs(summary)) - 1, faults)
        (first_memory, first_open), (last_memory, last_open) = used[len(used) // 4], used[-1]
        self.assertLess(last_memory, first_memory * 1.2 + 2048, used)
        self.assertLessEqual(last_open, first_open + 2, used)
        print(f"{GIVEN.soak} s: {len(used)} rounds, {faults} faults, {len(summary['files'])} files, {used[-1]}")


if __name__ == "__main__":
    unittest.main()
