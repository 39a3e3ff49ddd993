"""What the end-to-end programs share: the program's private environment, its
start and end, the loopback servers that play the lesson server, and the test
certificate authority a page's https server is trusted through."""

import contextlib
import glob
import json
import math
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import tempfile
import time
import urllib.parse
import urllib.request
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# The end of a test page's script: it runs what its server queues for it
# (GET /next?who=WHO) and says it has loaded. The page defines WHO and post().
POLL_SCRIPT = """function poll() {
  fetch('/next?who=' + WHO).then(function (r) { return r.text(); }).then(function (code) {
    if (code) { try { eval(code); } catch (e) { post('error:' + e); } }
  }).catch(function () {}).finally(function () { setTimeout(poll, 100); });
}
post('loaded:' + location.href);
poll();
"""


def make_folders(*paths):
    """Creates each folder, readable by the user alone (as HOME and XDG_RUNTIME_DIR must be)."""
    for path in paths:
        os.makedirs(path, mode=0o700)


def write_settings(path, values):
    """Writes the program's settings file."""
    with open(path, "w") as f:
        json.dump(values, f)


def program_env(home, runtime, settings, messages, flags="--disable-gpu", **more):
    """The program's environment: its own HOME and XDG folders, no proxies,
    virtual audio, boxes written to `messages`; `more` adds or replaces variables."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({
        "HOME": home,
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_RUNTIME_DIR": runtime,
        "PEMU_SETTINGS": settings,
        "PEMU_AUDIO_BACKEND": "virtual",
        "PEMU_MESSAGE_LOG": messages,
        "QTWEBENGINE_CHROMIUM_FLAGS": flags,
    })
    env.update(more)
    return env


def start_program(argv, env, log):
    """Starts argv in a session of its own, stdout and stderr into the file log."""
    return subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def stop_program(process):
    """Kills the process and all it started, if it still runs."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def session_threads(session):
    """The ids of the threads of the processes of a session."""
    tids = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == session:  # the session id, after state, ppid and pgrp
                tids.extend(int(tid) for tid in os.listdir("/proc/%s/task" % entry))
        except (OSError, IndexError, ValueError):
            continue  # not a process, or it has ended
    return tids


@contextlib.contextmanager
def busy_processor(session, spinners=3):
    """Runs the threads of a session (a program started in a session of its
    own), and those they start, on one processor, which `spinners` busy loops
    share with them: a machine far slower than this one."""
    cpu = min(os.sched_getaffinity(0))
    everywhere = os.sched_getaffinity(0)

    def pin(cpus):
        for tid in session_threads(session):
            try:
                os.sched_setaffinity(tid, cpus)
            except OSError:
                pass  # it has ended
    pin({cpu})
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu})) for _ in range(spinners)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        pin(everywhere)


def exit_status(process, timeout):
    """The process's exit status once it ends within timeout, else None."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


# A variable that marks a command's environment, and so that of everything it
# starts (scripts/run.sh: Xvfb, the output copier, Pemu10 and its browser
# processes; a build's tools).
RUN_MARK = "PEMU_E2E_RUN_MARK"


def marked_processes(mark, grace=2.0, pids=False):
    """The command lines (or pids) of the processes still running with
    RUN_MARK=mark in their environment, once grace seconds have passed or
    none is left."""
    wanted = ("%s=%s" % (RUN_MARK, mark)).encode()
    deadline = time.monotonic() + grace
    while True:
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if wanted not in f.read().split(b"\0"):
                        continue
                if pids:
                    found.append(int(entry))
                    continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    found.append(f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip())
            except OSError:
                continue
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)


def child_named(parent, name):
    """The pid of parent's child process of that name."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == parent and comm == name:
            return int(entry)
    raise AssertionError("no %s started by pid %d" % (name, parent))


def log_text(log, tail=None):
    """What was written to the file log, or its last `tail` characters."""
    log.seek(0)
    text = log.read().decode("utf-8", "replace")
    return text if tail is None else text[-tail:]


def read_boxes(messages):
    """The boxes the program wrote to its message log, oldest first."""
    try:
        with open(messages, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Reports:
    """What pages post back to their server, in order, and the scripts each
    page is to run next; a server keeps its state in one of these."""

    def __init__(self):
        self.lock = threading.Condition()
        self.reports = []
        self.scripts = {}  # who -> [script]

    def add_report(self, report):
        """Keeps a report and wakes whoever waits for one."""
        with self.lock:
            self.reports.append(report)
            self.lock.notify_all()

    def mark(self):
        """The count of reports so far, to wait for later ones."""
        with self.lock:
            return len(self.reports)

    def wait_for(self, predicate, timeout):
        """Whether predicate, called under the lock, held within timeout."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def first_report(self, accepts, since, timeout):
        """The first report after `since` that accepts takes, or None after timeout."""
        found = []

        def seen():
            found[:] = [report for report in self.reports[since:] if accepts(report)][:1]
            return bool(found)
        return found[0] if self.wait_for(seen, timeout) else None

    def run(self, who, script):
        """Queues a script for the page `who`."""
        with self.lock:
            self.scripts.setdefault(who, []).append(script)

    def next_script(self, who):
        """The next script queued for `who`, or an empty one."""
        with self.lock:
            queue = self.scripts.get(who, [])
            return queue.pop(0) if queue else ""


class QuietHandler(BaseHTTPRequestHandler):
    """A request handler that logs nothing and replies uncached."""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", kind="text/html; charset=utf-8", headers=()):
        """Sends a whole response that no cache keeps."""
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def serve_loopback(handler, crt=None, key=None):
    """A server of handler on 127.0.0.1 at a free port, over TLS when given a
    certificate, serving on a thread of its own."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if crt is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(crt, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def openssl(*args):
    """Runs openssl; fails the test on an error."""
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_authority(folder, subject, *extensions):
    """A test certificate authority in folder (ca.key, ca.crt)."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    added = [arg for extension in extensions for arg in ("-addext", extension)]
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject, *added,
            "-keyout", ca_key, "-out", ca_crt)
    return ca_key, ca_crt


def make_certificate(folder, authority, stem, subject, extensions):
    """A key and a certificate the authority signs, <stem>.key and <stem>.crt
    in folder; extensions is the text of its extensions file."""
    ca_key, ca_crt = authority
    key, csr, crt, ext = (os.path.join(folder, stem + "." + e) for e in ("key", "csr", "crt", "ext"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write(extensions)
    openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", crt)
    return crt, key


def trust_in_nss(home, ca_crt, nickname):
    """The authority, trusted for servers in $HOME/.pki/nssdb, as the browser reads it."""
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb, mode=0o700)
    subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", nickname, "-t", "C,,", "-i", ca_crt],
                   check=True, capture_output=True)


def make_test_sites_certificates(folder):
    """A test authority and a certificate it signs for lessons.test and
    evil.test, in folder: (the authority's certificate, crt, key)."""
    authority = make_authority(folder, "/CN=Pemu10 test authority", "basicConstraints=critical,CA:TRUE",
                               "keyUsage=critical,keyCertSign,cRLSign")
    crt, key = make_certificate(folder, authority, "site", "/CN=lessons.test",
                                "subjectAltName=DNS:lessons.test,DNS:evil.test\nextendedKeyUsage=serverAuth\n"
                                "basicConstraints=CA:FALSE\n")
    return authority[1], crt, key


def poll_until(predicate, timeout=20.0):
    """Whether predicate held within timeout, asked every 100 ms."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class HttpsLessonProgram:
    """One running Pemu10 for a test case class, on a lesson page of
    https://lessons.test:<port>. The server is cls.sites, made by
    make_sites(crt, key) with a certificate for lessons.test and evil.test
    that a test authority signs; the program trusts that authority through
    the NSS database in its HOME, and *.test names reach 127.0.0.1. The
    server has `lesson` (its origin), `server` and report(who, prefix)."""

    @classmethod
    def start_https_lesson(cls, bin_dir, prefix, make_sites, loaded=""):
        """Starts the program (cls.program, its environment cls.env, its
        command log cls.command_log) and returns the lesson page's first
        report that begins with `loaded`; raises when none comes."""
        cls.folder = tempfile.mkdtemp(prefix=prefix)
        home = os.path.join(cls.folder, "home")
        runtime = os.path.join(cls.folder, "run")
        make_folders(home, runtime)
        ca_crt, crt, key = make_test_sites_certificates(cls.folder)
        trust_in_nss(home, ca_crt, "pemu10-test-ca")
        cls.sites = make_sites(crt, key)
        settings = os.path.join(cls.folder, "Pemu10.settings.json")
        write_settings(settings, {"lessonServer": cls.sites.lesson})
        cls.env = program_env(home, runtime, settings, os.path.join(cls.folder, "messages.jsonl"),
                              flags='--disable-gpu --host-resolver-rules="MAP *.test 127.0.0.1"')
        cls.command_log = os.path.join(home, ".cache", "Pemu10", "Kivo10Log.txt")
        cls.output = tempfile.TemporaryFile()
        cls.program = start_program([os.path.join(bin_dir, "Pemu10")], cls.env, cls.output)
        report = cls.sites.report("main", loaded)
        if report is None:
            cls.stop()
            raise AssertionError("the lesson page never loaded:\n" + cls.program_output())
        return report

    @classmethod
    def stop(cls):
        stop_program(cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        cls.output.close()
        cls.sites.server.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def program_output(cls):
        return log_text(cls.output, 4000)

    def commands_run(self):
        """The tags of the commands the program logged."""
        try:
            with open(self.command_log, encoding="utf-8", errors="replace") as f:
                lines = [line for line in f if " Web to App: " in line]
        except FileNotFoundError:
            return set()
        tags = set()
        for line in lines:
            text = urllib.parse.unquote(line)
            start = text.find("Tag='")
            if start >= 0:
                tags.add(text[start + 5:text.index("'", start + 5)])
        return tags


def run_tool(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs)


def frame_level(samples, percent):
    """The level below which `percent` of the 220-sample frames lie."""
    levels = sorted(math.sqrt(sum(s * s for s in samples[i:i + 220]) / 220)
                    for i in range(0, len(samples) - 219, 220))
    return levels[int(len(levels) * percent / 100)]


def wav_samples(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
    return list(struct.unpack("<%dh" % (len(frames) // 2), frames))


def sentence_file(folder, bin_dir, index, sentence):
    """Sentence `index` spoken by espeak-ng and written by zwvtool: the
    file's bytes."""
    spoken, vda = os.path.join(folder, "s%d.wav" % index), os.path.join(folder, "s%d.vda" % index)
    run_tool("espeak-ng", "-v", "en", "-w", spoken, sentence)
    run_tool(os.path.join(bin_dir, "zwvtool"), "write", vda, "--wav", spoken, "--sentence", sentence)
    with open(vda, "rb") as f:
        return f.read()


def fixture_data_files(folder, bin_dir, fixture_tool):
    """A DataFiles folder with the fixture's models and the English
    dictionary."""
    fixture = os.path.join(folder, "fixture")
    run_tool(fixture_tool, fixture)
    data = os.path.join(folder, "DataFiles")
    os.makedirs(data)
    for model in glob.glob(os.path.join(fixture, "DataFiles", "*.mdl")):
        shutil.copy(model, data)
    shutil.copy(os.path.join(bin_dir, "DataFiles", "QEN-UTF8Order.txt"), data)
    return data


def learner_take(folder, sentence):
    """The learner saying sentence in another voice, 2 s of a quiet room
    before and after: its samples and the calibration they give
    (userpref.json's text)."""
    said, padded = os.path.join(folder, "said.wav"), os.path.join(folder, "padded.wav")
    noise, heard = os.path.join(folder, "noise.wav"), os.path.join(folder, "heard.wav")
    run_tool("espeak-ng", "-v", "en-us", "-s", "150", "-w", said, sentence)
    run_tool("sox", said, padded, "pad", "2", "2")
    run_tool("sox", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16", noise, "synth", "30", "whitenoise", "vol", "0.003")
    run_tool("sox", "-R", "-m", padded, noise, heard, "trim", "0", str(len(wav_samples(padded)) / 22050))
    samples = wav_samples(heard)
    levels = json.dumps({"AutoRecBgNoiseLevel": frame_level(samples, 15),
                         "AutoRecSignalLevel": frame_level(samples, 95), "PreScaleNormalize": 1.0})
    return samples, levels


def pcm(samples):
    return struct.pack("<%dh" % len(samples), *samples)


class Microphone:
    """A FIFO that ALSA's file device reads as the microphone. Each take
    hears its own sound, then its filler for as long as it records; between
    takes the program reads nothing and what is left of the take before is
    drained, so no take hears another's sound."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        # Read and write: opening never waits, and the test can drain it.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.writer = None
        self.stop = threading.Event()

    def close(self):
        self.hush()
        os.close(self.fd)

    def hush(self):
        """Stops writing and drains what the program has not read."""
        if self.writer:
            self.stop.set()
            self.writer.join()
            self.writer = None
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def hear(self, sound, filler):
        """The next take hears sound (samples), then filler over and over."""
        self.hush()
        self.stop.clear()
        self.writer = threading.Thread(target=self._write, args=(pcm(sound), pcm(filler)), daemon=True)
        self.writer.start()

    def _write(self, data, filler):
        while not self.stop.is_set():
            if not data:
                data = filler
            if not select.select([], [self.fd], [], 0.05)[1]:
                continue
            try:
                data = data[os.write(self.fd, data[:65536]):]
            except BlockingIOError:
                pass


class BlankLessonServer:
    """A blank lesson page (or the given page) and the given files, on
    loopback; keeps the query of each page load."""

    PAGE = "/VardaWeb/default_modern.aspx"

    def __init__(self, files=None, page=b"<!DOCTYPE html><html><body>lesson</body></html>"):
        files = files or {}
        self.loads = []
        self.loaded = threading.Event()
        server = self

        class Handler(QuietHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == BlankLessonServer.PAGE:
                    server.loads.append(urllib.parse.parse_qs(url.query, keep_blank_values=True))
                    server.loaded.set()
                    self.reply(200, page)
                elif url.path in files:
                    self.reply(200, files[url.path], "application/octet-stream")
                else:
                    self.reply(404)

        self.http = serve_loopback(Handler)
        self.origin = "http://127.0.0.1:%d" % self.http.server_address[1]


class RawServer:
    """A server on 127.0.0.1 that hands each connection, once its request head
    has arrived, to self.handle(connection, data) on a thread of its own."""

    def __init__(self, path="/", backlog=4):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.url = "http://127.0.0.1:%d%s" % (self.listener.getsockname()[1], path)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.take, args=(connection,), daemon=True).start()

    def take(self, connection):
        with connection:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                data += chunk
            self.handle(connection, data)

    def close(self):
        self.listener.close()


class TricklingServer(RawServer):
    """A sentence server that answers every request with a byte every
    `interval` seconds until `count` bytes have gone, as a server at its
    slowest; it notes when its first byte went."""

    def __init__(self, interval=5.0, count=20):
        self.interval, self.count = interval, count
        self.first_byte = threading.Event()
        self.closed = threading.Event()
        super().__init__()

    def handle(self, connection, data):
        try:
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               b"Content-Length: %d\r\n\r\n" % self.count)
            for _ in range(self.count):
                connection.sendall(b"v")
                self.first_byte.set()
                if self.closed.wait(self.interval):
                    return
        except OSError:
            pass

    def close(self):
        self.closed.set()
        super().close()


def command(action, **attributes):
    return "<FlashGame Action='%s'%s />" % (action, "".join(" %s='%s'" % kv for kv in attributes.items()))


class LessonProgram:
    """A test case's own Pemu10 on the blank lesson page, with the room's
    calibration, and the commands it is sent. The test case class calls
    set_up_lesson from its setUpClass."""

    WAIT = 60.0  # longest wait for the program

    @classmethod
    def set_up_lesson(cls, bin_dir, fixture_tool, prefix, sentence, files):
        """The class's scratch folder, the lesson server of files(folder) (path:
        bytes), the fixture's DataFiles and the learner's take of sentence
        (cls.speech, with the room's calibration cls.levels)."""
        cls.bin = bin_dir
        cls.folder = tempfile.mkdtemp(prefix=prefix)
        cls.lesson = BlankLessonServer(files(cls.folder))
        cls.data = fixture_data_files(cls.folder, bin_dir, fixture_tool)
        cls.speech, cls.levels = learner_take(cls.folder, sentence)

    @classmethod
    def tearDownClass(cls):
        cls.lesson.http.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def program_env_extra(self, cache):
        """Variables to add to the program's environment, given its cache folder."""
        return {}

    def start(self, name, calibrated=True, argv=None, prepare_cache=None, **more):
        """A program of its own, on the room's calibration unless calibrated is
        false (a new HOME), started by argv (default: Pemu10 itself); its cache
        folder (ending in '/'). prepare_cache(folder) runs once the cache
        folder exists, before anything is written to it."""
        home = os.path.join(self.folder, name, "home")
        runtime = os.path.join(self.folder, name, "run")
        make_folders(home, runtime)
        settings = os.path.join(self.folder, name, "settings.json")
        write_settings(settings, {"lessonServer": self.lesson.origin})
        self.messages = os.path.join(self.folder, name, "messages.jsonl")
        cache = os.path.join(home, ".cache", "Pemu10") + "/"
        more.update(self.program_env_extra(cache))
        env = program_env(home, runtime, settings, self.messages, PEMU_DATA_DIR=self.data, **more)
        os.makedirs(cache, exist_ok=True)
        if prepare_cache:
            prepare_cache(cache)
        if calibrated:
            with open(os.path.join(cache, "userpref.json"), "w") as f:
                f.write(self.levels)
        self.lesson.loaded.clear()
        loads = len(self.lesson.loads)
        self.output = tempfile.TemporaryFile()
        self.program = start_program(argv or [os.path.join(self.bin, "Pemu10")], env, self.output)
        self.addCleanup(self.output.close)
        self.addCleanup(stop_program, self.program)
        deadline = time.monotonic() + self.WAIT
        while len(self.lesson.loads) <= loads:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            self.lesson.loaded.wait(1)
        self.port = int(self.lesson.loads[loads]["HPort"][0])
        while self.send(command("IS_ALIVE"), timeout=2) is None:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            time.sleep(0.2)
        return cache

    def renew(self, indexes):
        """RENEW of the comma-separated sentence indexes, with this run's session."""
        alive = self.send(command("IS_ALIVE"))
        session = (int(re.search(r"ProcessID='(\d+)'", alive).group(1)) * 7919 + 104729) % 1000003
        last = indexes.split(",")[-1]
        renew = self.send("<FlashGame Action='RENEW' SentenceIdxArray='%s' APSessionID='%d'/>" % (indexes, session))
        self.assertTrue(renew.startswith("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='%s'>" % last), renew)

    def scored_take(self):
        """A take of what the microphone gives until the recorder ends it, and GETSCORE's reply."""
        self.assertEqual(self.send(command("STARTREC")), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />")
        deadline = time.monotonic() + self.WAIT
        while time.monotonic() < deadline and "Status='-1'" not in self.send(command("GETSTATUS")):
            time.sleep(0.2)
        return self.send(command("GETSCORE"))

    def program_output(self):
        return log_text(self.output, 6000)

    def send(self, text, timeout=WAIT):
        """The handler's reply to a command, or None when none came."""
        url = "http://127.0.0.1:%d/?cb&%s&_=1" % (self.port, urllib.parse.quote(text, safe=""))
        request = urllib.request.Request(url, headers={"Host": "localhost:%d" % self.port})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                body = answer.read().decode("utf-8")
        except OSError:
            return None
        self.assertTrue(body.startswith("cb(") and body.endswith(")"), body)
        return json.loads(body[3:-1])["value"]
