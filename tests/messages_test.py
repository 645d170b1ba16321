"""Every message of a failure: what is typed, and all that then stands on standard error.

    messages_test.py --tool MEDIAFILES --media STREAMS --source ROOT

The files that the lines name are in FILES, which says what each is. Each line of a message begins with the command, as
"mediafiles: record: ", which the tables leave out, as they do "Try 'mediafiles record --help'." after wrong usage. {n}
is a number; a line in brackets may be missing. What is only information is not printed here (--quiet). A row may end
with what else happens: a program under which the command runs, or a function that prepares and then acts meanwhile.
"""

import concurrent.futures
import fcntl
import http.server
import itertools
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from support import judge

GIVEN = judge.given("tool", "media", "source")
BASE, REORDERED, AAC, HEVC = (GIVEN.media / name for name in (
    "h264_base_640x360_25.h264", "ext_intel_176x96_30.h264", "aac_lc_48000_2.aac", "h265_aud_sei_640x360_25.h265"))
DONE, FAILED, USAGE, LOST = 0, 1, 2, 4
ENVIRONMENT = {**os.environ, "PATH": f"{GIVEN.tool.resolve().parent}:{os.environ['PATH']}",
               "ASAN_OPTIONS": "detect_leaks=0"}
STRACE = "strace", "-f", "-D", "-qq", "-o", "/dev/null"


def made(source, *options, inputs=(), name="made.mkv"):
    """What ffmpeg makes of a stream."""
    with tempfile.TemporaryDirectory(dir=judge.MEMORY) as directory:
        path = pathlib.Path(directory, name)
        judge.run("ffmpeg", "-v", "error", "-framerate", "25", "-i", source, *inputs, "-c", "copy", *options, path)
        return path.read_bytes()


def sound(config):
    """MP4 whose sound has another AudioSpecificConfig."""
    data = made(BASE, "-map", "1", "-t", "1", inputs=("-i", AAC), name="sound.mp4")
    at = data.index(b"\2\x11\x90")
    return data[:at + 1] + bytes(config) + data[at + 3:]


def other_header(byte):
    return AAC.read_bytes().replace(b"\xff\xf1\x4c", b"\xff\xf1" + byte)


def two_blocks():
    """ADTS frames of two raw data blocks each."""
    pairs = [u.data for u in judge.units(AAC)]
    return b"".join(a[:3] + struct.pack(">I", int.from_bytes(a[3:7], "big") + (len(b) - 7 << 13) + 1) + a[7:] + b[7:]
                    for a, b in zip(pairs[::2], pairs[1::2]))


def without_start_code():
    """A container in which one frame is changed."""
    unit = judge.units(BASE)[6].data
    return made(BASE, name="in.nut").replace(unit, b"U" * 8 + unit[8:])


AV = judge.record(GIVEN.tool, BASE, AAC)
FRAME = next(s for s in AV.samples[60:] if s.track == 0)
OTHER = judge.record(GIVEN.tool, HEVC)
FAST = made(BASE, "-movflags", "faststart", name="fast.mp4")


def damaged_journal():
    at = FRAME.record_end - 24
    return AV.journal[:at] + struct.pack("<I", FRAME.begin + 4) + AV.journal[at + 4:]


FILES = {
    "camera.h264": BASE.read_bytes, "b-frames.h264": REORDERED.read_bytes,
    "nested.conf": lambda: b"--config other.conf", "one-line.conf": lambda: b"# a camera\ncamera.h264 -o out.mp4",
    "remark.conf": lambda: b"-o out.mp4 # a card", "quotes.conf": lambda: b"-o \"out.mp4\"",
    "empty.ts": bytes, "empty.h264": bytes,
    "zeros.mp4": lambda: bytes(5000), "text.ts": lambda: b"text, not media",
    "96000.aac": lambda: other_header(b"\x40"), "main.aac": lambda: other_header(b"\x0c"), "two-blocks.aac": two_blocks,
    "mono-config.mp4": lambda: sound((0x11, 0x88)), "960.mp4": lambda: sound((0x11, 0x94)),
    "7.1.mp4": lambda: sound((0x11, 0xB8)), "scalable.mp4": lambda: sound((0x31, 0x90)),
    "only-mp3.mkv": lambda: made(
        BASE, "-map", "1", "-c:a", "libmp3lame", inputs=("-f", "lavfi", "-i", "sine=duration=1")),
    "nine.mkv": lambda: made(BASE, *("-map", "1") * 9, "-t", "1", inputs=("-i", AAC)),
    "short.mp4": lambda: FAST[:100_000], "short.mkv": lambda: made(BASE)[:100_000],
    "short.ts": lambda: made(BASE, name="short.ts")[:100_000],
    "short.avi": lambda: made(BASE, "-fflags", "+genpts", name="short.avi")[:100_000],
    "joined.ts": lambda: made(BASE, "-frames", "20", name="one.ts") * 2,
    "cut-nal.h264": lambda: BASE.read_bytes() + b"\0\0\0\1\x09\x30\0\0\0\1",
    "no-start-code.nut": without_start_code,
    "bad-set.h264": lambda: BASE.read_bytes() + b"\0\0\0\1\x67\0\0\0\1\x65\x88\x80",
    "done.mp4": lambda: AV.file, "cut.mp4": lambda: (AV.open, AV.journal), "alone.mp4": lambda: AV.open,
    "no-frame.mp4": lambda: (AV.file[:AV.samples[-1].end], AV.journal[:56]),
    "damaged-journal.mp4": lambda: (AV.open, damaged_journal()), "long.mp4": lambda: (AV.open, b"\0\0\xff\xff"),
    "damaged.mp4": lambda: (AV.open[:FRAME.begin] + bytes(FRAME.size) + AV.open[FRAME.end:], AV.journal),
    "foreign.mp4": lambda: (AV.open, OTHER.journal), "all-lost.mp4": lambda: (AV.open[:32], AV.journal),
    "one-frame.mp4": lambda: (AV.open[:40], AV.journal), "beside-text.mp4": lambda: (AV.open, b"text"),
    "fast-cut.mp4": lambda: FAST[:-100], "orphan.mp4": lambda: (None, AV.journal),
}

URL, TCP, UDP = (f"{scheme}://127.0.0.1:{{port}}" for scheme in ("http", "tcp", "udp"))
MORE = " (later ones are only counted)"
SLOW_TO_OPEN = f"[no data for 0.5 s: {TCP}: it is waited for; check that it sends]\n"
REST = "; what is there was recorded"
NO_FILE = "stopped by a signal: out.mp4: no frame had been recorded yet, so there is no file"
NO_USE = "nothing was recorded: out.mp4: no frame could be used, so there is no file"
NO_REPORT = "cannot write the report: standard output: No space left on device; the files are not affected"
UNWRITTEN = "{n} frames lost: camera.h264: stream 0: they could not be written]"
COMMANDS = {}
COMMANDS["mediafiles"] = (
    ("", USAGE, "a command is missing: record, repair or inspect"),
    ("recrod camera.h264 -o out.mp4", USAGE, "there is no command recrod. Did you mean record?"),
    ("help recrod", USAGE, "there is no command recrod. Did you mean record?"),
    ("--verison", USAGE, "there is no option --verison. Did you mean --version?"),
)
COMMANDS["mediafiles record"] = (
    # the line
    ("-o out.mp4", USAGE, "INPUT is missing"),
    ("camera.h264 -o out.mp4 -q", USAGE, "there is no option -q. Did you mean --quota?"),
    ("camera.h264", USAGE, "--output is missing"),
    ("camera.h264 -o", USAGE, "--output needs a value: OUT.mp4"),
    ("camera.h264 -o out.mp4 --segmnt 5", USAGE, "there is no option --segmnt. Did you mean --segment?"),
    ("camera.h264 -o %Y.mp4", USAGE,
     "--output: '%Y.mp4' has %Y, but no {number}; fields are for numbered files"),
    ("camera.h264 -o -", USAGE, "--output: an MP4 file cannot be written to standard output; name a file"),
    ("- - -o out.mp4", USAGE, "INPUT: standard input (-) can be read by one input only"),
    ("camera.h264 -o out.mp4 --no-audio --no-video", USAGE,
     "--no-audio: with --no-video as well nothing is left to record"),
    ("camera.h264 -o out.mp4 --quota 20GB", USAGE,
     "--quota: only numbered files are deleted; write {number} into the name of --output"),
    ("camera.h264 -o {number}.mp4 -y", USAGE,
     "--overwrite: numbered files never replace others; leave it out, or name one file without {number}"),
    ("camera.h264 -o out.mp4 --journal other", USAGE,
     "--journal: this option no longer exists; the journal is always OUT.mp4.journal"),
    ("camera.h264 -o out.mp4 --no-journal", USAGE,
     "--no-journal: this option no longer exists; the journal is removed when the recording is finished; a longer "
     "--sync writes it less often"),
    ("camera.h264 -o out.mp4 --buffer 1M", USAGE,
     "--buffer: this option no longer exists; the write cache has a fixed size; --queue sets the memory for frames "
     "that wait, --sync how much a power cut may cost"),
    ("camera.h264 -o out.mp4 --duration 1:70", USAGE, "--duration: '1:70' is not a time; write 90, 90s, 2m or 1:30"),
    ("camera.h264 -o out.mp4 --sync=-1", USAGE, "--sync: '-1' is too little; at least 0 s"),
    ("camera.h264 -o out.mp4 --queue 1T", USAGE, "--queue: '1T' is too much; at most 1024M"),
    ("camera.h264 -o out.mp4 --segment soon", USAGE, "--segment: 'soon' is not a time (60s) or a size (500MB)"),
    ("camera.h264 -o out.mp4 --segment 0", USAGE, "--segment: '0' is too little; more than 0"),
    ("camera.h264 -o out.mp4 --segment-bytes 1X", USAGE,
     "--segment-bytes: '1X' is not a size; write 20000000, 512M, 500MB, 20GB or 512MiB"),
    ("camera.h264 -o out.mp4 --retry often", USAGE, "--retry: 'often' is not one of forever, never"),
    ("camera.h264 -o out.mp4 --format vhs", USAGE,
     "--format: 'vhs' is not an input format of libavformat; examples: h264, hevc, aac, mpegts"),
    ("camera.h264 -o out.mp4 --fps quick", USAGE, "--fps: 'quick' is not a frame rate; write 25, 29.97 or 30000/1001"),
    ("camera.h264 -o out.mp4 --fps 25 --fps 30", USAGE,
     "--fps: 2 values for 1 input; give it once for all, or once for each in turn"),
    ("camera.h264 -o out.mp4 --rtsp-transport tpc", USAGE, "--rtsp-transport: 'tpc' is not one of tcp, udp, http"),
    ("camera.h264 -o out.mp4 --timestamps now", USAGE, "--timestamps: 'now' is not one of input, arrival"),
    ("camera.h264 -o out.mp4 --input-option fast", USAGE,
     "--input-option: 'fast' is not KEY=VALUE; write it as rtsp_flags=prefer_tcp"),
    ("camera.h264 -o out.mp4 --map x", USAGE, "--map: 'x' is not a stream; write its number, v, a, v:0 or a:0"),
    ("camera.h264 -o out.mp4 --map 3:v", USAGE, "--map: '3:v' is for input 3; the last one is 0"),
    ("--config none.conf", FAILED, "cannot read the configuration: none.conf: No such file or directory"),
    ("--config nested.conf", USAGE,
     "wrong configuration: nested.conf: line 1: --config stands in it; only the command line may have that"),
    ("--config one-line.conf", USAGE,
     "wrong configuration: one-line.conf: line 2: each option needs a line of its own"),
    ("--config remark.conf", USAGE,
     "wrong configuration: remark.conf: line 1: a comment needs a line of its own"),
    ("--config quotes.conf", USAGE, "wrong configuration: quotes.conf: line 1: values stand without quotes"),
    # sources that cannot be opened or recorded
    ("none.h264 -o out.mp4", FAILED, "cannot open: none.h264: No such file or directory"),
    ("foo://host -o out.mp4", FAILED,
     "cannot open: foo://host: there is no protocol of this name; write an address as rtsp://HOST/..., a file as "
     "./NAME"),
    ("camera.h264 -o out.mp4 --input-option fast=1", FAILED,
     "cannot open: camera.h264: it takes no option fast; check --input-option"),
    ("text.ts -o out.mp4", FAILED, "cannot open: text.ts: no known format; raw streams need --format"),
    ("text.ts -o out.mp4 --format mpegts", FAILED,
     "cannot read: text.ts: no frame found in it; --format mpegts may be wrong"),
    ("rtsp://host/cam -o out.mp4 --format h264", FAILED,
     "cannot open: rtsp://host/cam: this protocol cannot be read with --format; leave that out"),
    ("empty.h264 -o out.mp4", FAILED, "cannot read: empty.h264: it is empty"),
    ("camera.h264 -o out.mp4 --map 7", FAILED,
     "nothing to record: camera.h264: --map 7 leaves none of its streams (0: video, h264)"),
    ("only-mp3.mkv -o out.mp4", FAILED,
     "left out: only-mp3.mkv: stream 0 (audio, mp3): only H.264, H.265 and AAC-LC can be recorded\n"
     "nothing to record: only-mp3.mkv: none of its streams can be recorded"),
    ("nine.mkv -o out.mp4", DONE, "left out: nine.mkv: stream 8: a file has at most eight tracks; --map chooses"),
    ("camera.h264 96000.aac -o out.mp4", DONE,
     "left out: 96000.aac: stream 0 (audio, aac): 96000 Hz; only 7350 to 64000 Hz can be recorded"),
    ("camera.h264 main.aac -o out.mp4", DONE,
     "left out: main.aac: stream 0 (audio, aac): profile Main; only AAC-LC can be recorded"),
    ("camera.h264 mono-config.mp4 -o out.mp4", DONE, "left out: mono-config.mp4: stream 0 (audio, aac): "
     "channel configuration 1 in its AudioSpecificConfig, but 2 channels in the container; encode it anew"),
    ("camera.h264 960.mp4 -o out.mp4", DONE,
     "left out: 960.mp4: stream 0 (audio, aac): frames of 960 samples; only 1024 can be recorded"),
    ("camera.h264 7.1.mp4 -o out.mp4", DONE,
     "left out: 7.1.mp4: stream 0 (audio, aac): 8 channels; only 1 to 6 can be recorded"),
    ("camera.h264 scalable.mp4 -o out.mp4", DONE,
     "left out: scalable.mp4: stream 0 (audio, aac): audio object type 6; only AAC-LC can be recorded"),
    ("camera.h264 -o out.mp4 --format aac", FAILED,
     "left out: camera.h264: stream 0 (audio, aac): no AAC frame found in it\n"
     "nothing to record: camera.h264: none of its streams can be recorded"),
    ("b-frames.h264 -o out.mp4", FAILED, "cannot record: b-frames.h264: stream 0: with B-frames it would play wrongly; "
     "encode without (x264, x265: --bframes 0; ffmpeg: -bf 0)"),
    (f"{URL}/401 -o out.mp4 --retry never", FAILED, f"cannot open: {URL}/401: user and password are missing or "
     "wrong (401); write SCHEME://USER:PASSWORD@HOST/...", "serve"),
    (f"{URL}/403 -o out.mp4 --retry never", FAILED,
     f"cannot open: {URL}/403: the server forbids it (403); try another user, or change the rights there", "serve"),
    (f"{URL}/404 -o out.mp4 --retry never", FAILED,
     f"cannot open: {URL}/404: the server has nothing of that name (404); check the path", "serve"),
    (f"{URL}/500 -o out.mp4 --retry never", FAILED,
     f"cannot open: {URL}/500: an error within the server (5xx); look into its log, or restart it", "serve"),
    (f"{URL}/list.m3u8 -o out.mp4 --retry never", FAILED, f"cannot open: {URL}/list.m3u8: the playlist is damaged, or "
     "leads to a protocol that is not allowed; if you trust it: --input-option protocol_whitelist=http,https,tcp,tls,"
     "crypto,file", "serve"),
    (f"{TCP} -o out.mp4", FAILED, f"cannot open: {TCP}: nothing listens there (Connection refused); check host and "
     "port; it is tried again until it is there\n" + NO_FILE, "away"),
    ("tcp://nowhere.invalid:1 -o out.mp4 --retry never", FAILED, "cannot open: tcp://nowhere.invalid:1: no answer from "
     "this host, or there is none of that name; check name and network"),
    # sources that end, or send nothing
    ("short.mp4 -o out.mp4", FAILED,
     "reading stopped: short.mp4: 49 frames of stream 0 are missing at its end" + REST + "\n"
     "frame dropped: short.mp4: stream 0: damaged (its framing is broken)" + MORE),
    ("short.mkv -o out.mp4", FAILED, "reading stopped: short.mkv: it is cut off: 2.0 of 4.0 s are there" + REST),
    ("short.avi -o out.mp4", FAILED,
     "reading stopped: short.avi: it is cut off: 100000 of {n} bytes are there" + REST + "\n"
     "damaged frame: short.avi: stream 0: recorded as it is" + MORE),
    ("short.ts -o out.mp4", FAILED, "reading stopped: short.ts: it is cut off within a packet" + REST),
    (f"{TCP} -o out.mp4 --format h264 --retry never --timeout 0.5", LOST,
     SLOW_TO_OPEN + f"no data for 0.5 s: {TCP}: given up (--retry never); --timeout sets how long it is waited for",
     "silent"),
    (f"{TCP} -o out.mp4 --format h264 --timeout 0.5", DONE,
     SLOW_TO_OPEN + f"no data for 0.5 s: {TCP}: it is opened again", "silent"),
    (f"{TCP} -o out.mp4 --format h264", DONE,
     f"connection closed by the sender: {TCP}; it is tried again until it is there", "ends"),
    (f"{UDP} -o out.mp4 --timeout 0.2", FAILED,
     f"no data for 0.2 s: {UDP}: it is waited for; check that it sends\n" + NO_FILE, "away"),
    ("fifo -o out.mp4 --timeout 0.2", FAILED,
     "no data for 0.2 s: fifo: nothing writes to it; it is waited for\n" + NO_FILE, "fifo"),
    # frames
    ("cut-nal.h264 -o out.mp4", DONE,
     "frame dropped: cut-nal.h264: stream 0: damaged (a NAL unit header is cut off)" + MORE),
    ("no-start-code.nut -o out.mp4", DONE,
     "frame dropped: no-start-code.nut: stream 0: damaged (it has no start code)" + MORE),
    ("bad-set.h264 -o out.mp4", DONE,
     "frame dropped: bad-set.h264: stream 0: damaged (a parameter set has no valid number)" + MORE),
    ("two-blocks.aac -o out.mp4", FAILED, "frame dropped: two-blocks.aac: stream 0: its ADTS header has another "
     "profile, rate or channel count than the track, or several AAC blocks" + MORE + "\n" + NO_USE),
    ("camera.h264 -o out.mp4 --queue 4K", FAILED,
     "frame dropped: camera.h264: stream 0: its {n} bytes do not fit into --queue; make that larger" + MORE + "\n" +
     NO_USE),
    ("joined.ts -o out.mp4", DONE, "damaged frame: joined.ts: stream 0: recorded as it is" + MORE + "\n"
     "time jump: joined.ts: stream 0: -0.760 s: recorded without a gap"),
    ("joined.ts -o {number}.mp4", DONE, "damaged frame: joined.ts: stream 0: recorded as it is" + MORE + "\n"
     "time jump: joined.ts: stream 0: -0.760 s: recorded without a gap, in a new file from the next key frame on"),
    # the output
    ("camera.h264 -o no/out.mp4", FAILED, "cannot record: no/out.mp4: its directory does not exist; make it first"),
    ("camera.h264 -o /tmp", FAILED, "cannot record: /tmp: it is a directory; write DIRECTORY/NAME.mp4"),
    ("camera.h264 -o .", FAILED, "cannot record: .: it is not the name of a file; write DIRECTORY/NAME.mp4"),
    ("camera.h264 -o %T{number}.mp4", FAILED, "cannot record: %T{number}.mp4: it is not a pattern; "
     "write {number} or {number:DIGITS}, %Y %m %d %H %M %S, and .mp4 at the end"),
    ("camera.h264 -o camera.h264 -y", FAILED,
     "cannot record: camera.h264: it is an input, too; choose another --output"),
    ("camera.h264 -o done.mp4", FAILED,
     "cannot record: done.mp4: it exists; choose another --output; --overwrite replaces it"),
    ("camera.h264 -o cut.mp4", FAILED, "cannot record: cut.mp4: it exists with a journal, so it may have been cut off; "
     "repair it, or choose another --output; --overwrite replaces both"),
    ("camera.h264 -o orphan.mp4", FAILED, "cannot record: orphan.mp4.journal: it exists, and a repair may need it; "
     "move it, or choose another --output; --overwrite replaces it"),
    ("camera.h264 -o done.mp4 -y", FAILED,
     "cannot record: done.mp4: another process records it; choose another --output", "locked"),
    ("camera.h264 -o done.mp4 -y", FAILED,
     "cannot record: done.mp4: it is write-protected; choose another --output", "read_only"),
    ("camera.h264 -o {number}.mp4", FAILED,
     "cannot record: {number}.mp4: another process records numbered files in this directory; choose another one",
     "numbering"),
    ("camera.h264 -o out.mp4 --status no/status", DONE,
     "cannot write the status: no/status: No such file or directory; the recording goes on"),
    ("camera.h264 -o out.mp4", FAILED, NO_REPORT, "full"),
    # the medium
    ("camera.h264 -o out.mp4", FAILED, "cannot write: out.mp4: File too large: a limit of the system (ulimit -f) or of "
     "the file system; --segment makes smaller files; the recording ends\n[" + UNWRITTEN, "prlimit --fsize=100000"),
    ("camera.h264 -o {number}.mp4 --keep-free 1000T --realtime -t 0.3", FAILED, "cannot write: ./: no room: {n}.{n} MB "
     "are free, --keep-free is 1099511627.8 MB; delete files, or change that; the recording goes on as soon "
     "as it can\n" + UNWRITTEN),
    ("camera.h264 -o {number}.mp4 --realtime -t 0.3", FAILED, "cannot write: 00000001.mp4: Input/output error; the "
     "card may be failing; the recording goes on as soon as it can\n[" + UNWRITTEN, "strace fdatasync:error=EIO"),
    ("camera.h264 -o card/{number}.mp4 --realtime -t 1", FAILED, "cannot record: card/: the directory is gone; check "
     "that the card is inserted and mounted; the recording goes on as soon as it can\n[" + UNWRITTEN, "card_goes"),
    ("camera.h264 -o {number}.mp4 -t 0.2", DONE,
     "cannot complete an earlier file: 00000001.mp4: its audio or video data is damaged; the recording goes on; "
     "'mediafiles repair 00000001.mp4' says what helps", "old_file"),
    ("camera.h264 -o {number}.mp4 --realtime -t 1 --protect-after 0.1", DONE, "cannot protect: 00000001.mp4: Operation "
     "not permitted; it may be deleted to make room: copy it to a safe place", "protects"),
    (f"{UDP} -o out.mp4 --format h264 --queue 60K --sync 0.05", DONE,
     "[the medium is slow: out.mp4: frames wait in memory; when --queue is full, they are lost: a faster card "
     "helps, or a larger --queue]\n"
     f"[cannot read: {UDP}: no frame found in it; --format h264 may be wrong; it is tried again until it is "
     f"there]\n[frame dropped: {UDP}: stream 0: damaged (it has no start code){MORE}]\n"
     f"[{{n}} frames lost: {UDP}: stream 0: the medium did not take them in time]", "slow"),
)
COMMANDS["mediafiles repair"] = (
    ("", USAGE, "PATH is missing"),
    (". --journal orphan.mp4.journal", USAGE, "--journal: it is for one file; give one PATH, which is not a directory"),
    ("cut.mp4 --output no", USAGE, "--output: 'no' is not a directory; make it first"),
    ("none.mp4", FAILED, "cannot repair: none.mp4: No such file or directory"),
    ("alone.mp4", FAILED, "cannot repair: alone.mp4: it was cut off, and there is no journal that names its frames; "
     "if you have its journal elsewhere: --journal FILE"),
    ("no-frame.mp4", FAILED,
     "cannot repair: no-frame.mp4: its journal lists no frame; if you have a more complete one: --journal FILE"),
    ("long.mp4", FAILED, "cannot repair: long.mp4: its journal is damaged from the start; "
     "if you have an intact copy: --journal FILE"),
    ("damaged-journal.mp4", FAILED, "cannot repair: damaged-journal.mp4: its journal is damaged after {n} of {n} "
     "bytes; --salvage keeps what stands before that"),
    ("damaged.mp4", FAILED, "cannot repair: damaged.mp4: its audio or video data is damaged; --keep-damaged keeps all "
     "frames and lists the damaged ones; --salvage keeps what stands before the damage"),
    ("foreign.mp4", FAILED, "cannot repair: foreign.mp4: its journal is of another recording, or its data is damaged "
     "from the first frame on; if you have its own elsewhere: --journal FILE; --keep-damaged keeps all frames that "
     "this one lists"),
    ("all-lost.mp4", FAILED,
     "cannot repair: all-lost.mp4: it ends before its first frame: nothing can be kept; is there a copy?"),
    ("one-frame.mp4 --drop-last-frame", FAILED, "cannot repair: one-frame.mp4: nothing would be left without the last "
     "frame; without --drop-last-frame all frames are kept"),
    ("cut.mp4", FAILED, "cannot repair: cut.mp4: its journal lists less than half of it: {n}.{n} of 209.7 MB; --force "
     "cuts off the rest (try it with --output DIR first)", "grown"),
    ("cut.mp4", FAILED, "cannot repair: cut.mp4: it is larger than a recording can be (4 GiB); is it the right file?",
     "huge"),
    ("cut.mp4", FAILED,
     "cannot repair: cut.mp4: another process is recording or repairing it; repeat when that has ended", "locked"),
    ("cut.mp4 --output other", FAILED,
     "cannot repair: other/cut.mp4: the output exists already; choose another directory, or remove that file", "there"),
    ("orphan.mp4.journal", FAILED,
     "cannot repair: orphan.mp4.journal: its media file is missing; put the two beside each other"),
    ("link", FAILED, "cannot repair: link: it is a link; give what it leads to", "linked"),
    ("cut.mp4", FAILED, "cannot repair: cut.mp4: Input/output error; the card fails: copy the file and its .journal "
     "elsewhere, then repair the copy", "strace cut.mp4 pread64:error=EIO"),
    ("cut.mp4", FAILED,
     "cannot repair: cut.mp4: No space left on device; --output DIR repairs a copy on another medium",
     "strace cut.mp4 pwrite64:error=ENOSPC"),
    ("cut.mp4", FAILED, "cannot repair: cut.mp4: Operation not permitted; check owner and write protection, or use "
     "--output DIR", "strace cut.mp4 pwrite64:error=EPERM"),
    ("done.mp4", FAILED, NO_REPORT, "full"),
)
COMMANDS["mediafiles inspect"] = (
    ("", USAGE, "PATH is missing"),
    ("none.mp4", FAILED, "cannot read: none.mp4: No such file or directory"),
    ("empty.ts", FAILED, "cannot read: empty.ts: it is empty"),
    ("zeros.mp4", FAILED, "cannot read: zeros.mp4: it begins with zeros, as a file does that a power cut has emptied; "
     "is there a copy?"),
    ("text.ts", FAILED,
     "cannot read: text.ts: it begins neither as an MP4 file nor as a journal; is it the right file?"),
    ("/dev/null", FAILED, "cannot read: /dev/null: it is not a regular file"),
    ("done.mp4", FAILED, NO_REPORT, "full"),
    ("done.mp4", FAILED, "cannot read: done.mp4: Input/output error; the card may be failing",
     "strace done.mp4 pread64:error=EIO"),
)
# Texts that no row has, by what it would take.
UNCAUSED = {
    "only information": (
        ": holds no frame, can be removed", ": held no frame, removed",
        "; left as it is", "not a recording of libmediafiles, or its beginning is lost",
        "it is on another file system; name it as a PATH to search it",
        "it is more than 8 directories deep; name it as a PATH to search it", ": finished properly, left as it is",
        "; the journal beside it is of another recording, or damaged, and is kept",
        "left out what comes before the first key frame: ", "the recording goes on: ",
        "Make recordings that were cut off play again"),
    "part of other messages, or not shown": (
        "a file begins with a key frame", "a system call failed", "nothing was recorded yet",
        "it is a link, has several hard links, or is not a regular file"),
    "a stream that libavformat does not read, or mends": (
        "damaged (its ADTS header is cut, or states another length)", "no parameter set (SPS) before it says its size",
        "its parameter sets cannot be read: ", "no frame with a picture size has come", "the frame lasts no time",
        " Hz) in the container; encode it anew",
        "an attached picture is no video", "; up to 65535x65535 can be recorded", "HE-AAC; only AAC-LC can be recorded",
        "its time is more than 146 years from 0"),
    "ten seconds": ("no answer, or no media; check that it sends",),
    "hundreds of megabytes": ("its journal lists more than twice what is there",
                              "; --force fills up with zeros (try it with --output DIR first)",
                              "it has 2 GiB or more"),
    "a fault at one moment": (
        "it became shorter while it was read", "it changed while it was read", "there is not enough memory for it",
        "no movie can be made of the frames that its journal lists", "; 'mediafiles inspect' shows its journal",
        "cannot begin another file", "it has several hard links; give a copy of it",
        "stopped by a signal: it can be repeated; what was repaired stays so"),
}
# What stands below the first line of what is shown.
CUT_OFF = "It was interrupted: the movie header (moov), without which it does not play, is missing or incomplete. "
FROM_ELSEWHERE = ("Only a journal lists where the frames are. If you have it elsewhere: 'mediafiles repair {} "
                  "--journal FILE'.")
ADVICE = (
    ("done.mp4", ""),
    ("cut.mp4", CUT_OFF + "Its journal stands beside it: 'mediafiles repair cut.mp4' makes it play, and with --dry-run "
     "says what will be kept."),
    ("alone.mp4", CUT_OFF + "There is no journal alone.mp4.journal beside it. " + FROM_ELSEWHERE.format("alone.mp4")),
    ("beside-text.mp4", CUT_OFF + "beside-text.mp4.journal stands beside it, but is no journal. " +
     FROM_ELSEWHERE.format("beside-text.mp4")),
    ("fast-cut.mp4", "Its end is missing: copy it again from where it came."),
    ("cut.mp4", "It is being recorded or repaired right now.", "locked"),
)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # pylint: disable=invalid-name
        is_list = self.path == "/list.m3u8"
        self.send_response(200 if is_list else int(self.path[1:]))
        self.end_headers()
        self.wfile.write(b"#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\nfile:///etc/passwd\n" * is_list)

    def log_message(self, *_):
        pass


class Run:
    """A command in a directory of its own, with the files that its line names."""

    def __init__(self, command, line, code, text, under=""):
        self.command, self.line, self.code, self.text, self.under = command, line, code, text, under
        self.directory = pathlib.Path(tempfile.mkdtemp(dir=judge.MEMORY))
        self.printed, self.out = self.directory / "printed", subprocess.PIPE
        self.port, self.process, self.shown = 0, None, None
        for name in re.findall(r"[\w.-]+", line):
            given = FILES.get(name.removesuffix(".journal"), lambda: (None, None))()
            for end, data in zip(("", ".journal"), given if isinstance(given, tuple) else (given,)):
                if data is not None:
                    (self.directory / (name.removesuffix(".journal") + end)).write_bytes(data)

    def run(self):
        words, acting = [], None
        if self.under.startswith("strace "):
            words = [*STRACE, *(f"-einject={w}" if ":" in w else f"-P{self.directory / w}"
                                for w in self.under.split()[1:])]
        elif " " in self.under:
            words = self.under.split()
        elif self.under:
            acting = getattr(self, self.under)()
            words = next(acting) or []
        what = self.command.split()
        what += ["--json", "--quiet"] if what[1:] in (["record"], ["repair"]) else []
        words += [*what, *self.line.replace("{port}", str(self.port)).split()]
        with open(self.printed, "wb") as printed:
            self.process = subprocess.Popen(words, cwd=self.directory, env=ENVIRONMENT, stdout=self.out, stderr=printed,
                                            stdin=subprocess.DEVNULL)
        if acting:
            next(acting, None)
        self.shown = self.process.communicate(timeout=judge.PATIENCE)[0]
        self.lines = self.printed.read_text().splitlines()
        shutil.rmtree(self.directory)
        return self

    def until_printed(self, text):
        judge.wait_for(lambda: text in self.printed.read_text() or self.process.poll() is not None)

    # What else happens: prepared before the command starts and, after the yield, done while it runs.

    def serve(self):
        with http.server.HTTPServer(("127.0.0.1", 0), Handler) as server:
            self.port = server.socket.getsockname()[1]
            threading.Thread(target=server.handle_request, daemon=True).start()
            yield
            self.process.wait(judge.PATIENCE)

    def away(self):
        with socket.socket() as bound:
            bound.bind(("127.0.0.1", 0))
            self.port = bound.getsockname()[1]
            yield
            self.until_printed("\n")
            self.process.terminate()

    def sends(self, what):
        with socket.create_server(("127.0.0.1", 0)) as server:
            self.port = server.getsockname()[1]
            yield
            with server.accept()[0] as connection:
                connection.sendall(BASE.read_bytes() * 3)
                if what != "closed":
                    self.until_printed(what)
            self.until_printed(what)
        self.process.terminate()

    def ends(self):
        return self.sends("closed")

    def silent(self):
        return self.sends("given up" if "never" in self.line else "opened again")

    def fifo(self):
        os.mkfifo(self.directory / "fifo")
        yield
        self.until_printed("no data")
        self.process.terminate()

    def locked(self):
        with open(self.directory / re.search(r"(done|cut).mp4", self.line)[0], "rb") as other:
            fcntl.flock(other, fcntl.LOCK_EX)
            yield
            self.process.wait(judge.PATIENCE)

    def read_only(self):
        (self.directory / "done.mp4").chmod(0o444)
        yield

    def numbering(self):
        with subprocess.Popen(["mediafiles", "record", "-", "--format", "h264", "-o", "{number}.mp4"], bufsize=0,
                              stdin=subprocess.PIPE, cwd=self.directory, env=ENVIRONMENT,
                              stderr=subprocess.DEVNULL) as other:
            other.stdin.write(BASE.read_bytes())  # whose end it waits for
            judge.wait_for(lambda: list(self.directory.glob("*.mp4")))
            yield
            self.process.wait(judge.PATIENCE)
            other.terminate()

    def full(self):
        with open("/dev/full", "wb") as self.out:
            yield

    def card_goes(self):
        (self.directory / "card").mkdir()
        yield
        judge.wait_for(lambda: list(self.directory.glob("card/*.mp4")))
        (self.directory / "card").rename(self.directory / "gone")
        self.until_printed("cannot record")
        self.process.terminate()

    def old_file(self):
        for end, data in zip(("", ".journal"), FILES["damaged.mp4"]()):
            (self.directory / f"00000001.mp4{end}").write_bytes(data)
        yield

    def protects(self):
        yield [*STRACE, "-einject=fchmod,fchmodat:error=EPERM"]
        judge.wait_for(lambda: list(self.directory.glob("*.mp4")))
        time.sleep(0.3)
        self.process.send_signal(signal.SIGUSR1)

    def slow(self):
        """Datagrams while each sync takes a while."""
        with socket.socket(type=socket.SOCK_DGRAM) as sender:
            sender.bind(("127.0.0.1", 0))
            self.port = sender.getsockname()[1]
        with socket.socket(type=socket.SOCK_DGRAM) as sender:
            yield [*STRACE, "-einject=fdatasync:delay_enter=200000"]
            data, end = BASE.read_bytes(), time.monotonic() + judge.PATIENCE
            for at in itertools.cycle(range(0, len(data), 1316)):
                sender.sendto(data[at:at + 1316], ("127.0.0.1", self.port))
                time.sleep(0.001)
                if "slow" in self.printed.read_text():
                    end = min(end, time.monotonic() + 0.3)
                if time.monotonic() > end:
                    break
        self.process.terminate()

    def grown(self, size=200 << 20):
        os.truncate(self.directory / "cut.mp4", size)
        yield

    def huge(self):
        return self.grown(5 << 30)

    def linked(self):
        (self.directory / "link").symlink_to(self.directory)
        yield

    def there(self):
        (self.directory / "other").mkdir()
        (self.directory / "other/cut.mp4").touch()
        yield


def texts_of_failures():
    """The longest piece without a value of each text that the sources report, throw, or have in a table of reasons."""
    sources = [*GIVEN.source.glob("tools/*.cpp"), *GIVEN.source.glob("tools/re[cp]*/*.cpp"),
               GIVEN.source / "tools/inspect/inspect-command.cpp"]
    text = "\n".join(re.sub(r"//.*|/\*(.|\n)*?\*/", "", path.read_text()) for path in sources)
    for path, name in ("recovery/plan", "reason"), ("recording/recorder", "refused"):
        text += re.search(f"mediafiles_{name}_text(.|\n)*?}};", (GIVEN.source / f"recorder/{path}.cpp").read_text())[0]
    literal = r'"(?:[^"\\\n]|\\.)*"'
    rest = f'(?:{literal}|[^;"])*;'
    calls = "failure|silence|ValidationError|problem|complain|leave_out|report_first|invalid_argument|end_early"
    wanted = (rf"(?:{calls})\({rest}", f"return {rest}", rf"\{{\w+(?:\(\w+\))?,\s*{literal}", rf"texts\[\] = {rest}")
    for statement in re.findall("|".join(wanted), re.sub(r'R"\((.|\n)*?\)"', "", text)):
        for each in re.findall(f"(?:{literal}\\s*)+", statement):
            whole = "".join(each[1:-1] for each in re.findall(literal, each))
            piece = max(re.split(r"%[-+.\d]*j?z?[a-z]|\\n", whole), key=len)
            if piece.count(" ") > 2:
                yield piece


def is_printed(lines, expected):
    """Whether the lines are those that are expected, in any order; those in brackets may be missing."""
    left = [line.replace("1 frame lost", "1 frames lost") for line in lines]
    for text in expected:
        pattern = re.escape(text.strip("[]")).replace(re.escape("{n}"), r"\d+")
        found = [line for line in left if re.fullmatch(pattern, line)]
        if not found and not text.startswith("["):
            return False
        left = [line for line in left if line not in found]
    return not left


class Messages(unittest.TestCase):
    @staticmethod
    def runs(rows):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:  # they wait most of the time
            return list(pool.map(lambda row: Run(*row).run(), rows))

    def test_failures(self):
        for run in self.runs((command, *row) for command, rows in COMMANDS.items() for row in rows):
            with self.subTest(run.line, command=run.command, under=run.under):
                self.check(run)

    def check(self, run):
        name, usage = run.command.replace(" ", ": ") + ": ", f"Try '{run.command} --help'."
        lines = [line.removeprefix(name) for line in run.lines if run.code != USAGE or line != usage]
        self.assertEqual([line for line in run.lines if not line.startswith(name)], [usage] * (run.code == USAGE))
        self.assertTrue(is_printed(lines, run.text.replace("{port}", str(run.port)).splitlines()), "\n".join(lines))
        self.assertEqual(run.process.returncode, run.code)
        for error in re.findall(r'"error": "(.*)"', (run.shown or b"").decode()):
            self.assertIn(error, lines)

    def test_advice(self):
        for run in self.runs(("mediafiles inspect", line, DONE, text, *under) for line, text, *under in ADVICE):
            with self.subTest(run.line):
                self.assertEqual(run.shown.decode().splitlines()[1], run.text)

    def test_nothing_is_missing(self):
        """Each text of a failure in the sources is caused above, or UNCAUSED says why not."""
        caused = "\n".join(row[2] for rows in COMMANDS.values() for row in rows)
        left = {text for text in texts_of_failures() if text not in caused}
        self.assertEqual(left, {text for texts in UNCAUSED.values() for text in texts})


if __name__ == "__main__":
    unittest.main()
