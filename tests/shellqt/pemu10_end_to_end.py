#!/usr/bin/env python3
"""The program Pemu10 as a user meets it, under an X server (run by xvfb-run).

A lesson page served on loopback drives the program: it polls its server for
scripts to run and posts back every reply KivoProtocolRtn gets. The program
runs with virtual audio, a private HOME/XDG tree, a settings file and a message
log (PEMU_MESSAGE_LOG) instead of boxes.

    pemu10_end_to_end.py <folder of Pemu10> <pemu10_lesson_fixture> <asound.conf>
                         [unittest arguments]

The lesson case records through ALSA's file device (asound.conf): the
microphone hears the take the fixture tool made.
"""

import fcntl
import html
import io
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import wave
import xml.etree.ElementTree as ElementTree

from pemu10_support import (POLL_SCRIPT, QuietHandler, RawServer, Reports, TricklingServer, exit_status, log_text,
                            make_folders, program_env, read_boxes, serve_loopback, start_program, stop_program,
                            write_settings)

BIN, FIXTURE_TOOL, ASOUND_CONF = (os.path.abspath(sys.argv.pop(1)) for _ in range(3))
SCHEME = "quillonap:"
WAIT = 20.0  # longest wait for anything the program or page does

# The lesson page: runs what its server hands it, posts back every reply.
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Lesson</title></head>
<body style="margin:0;background:#3060c0">
<a id="ext" href="someapp:open" style="display:block;width:400px;height:300px;background:#20a040"
   onclick="post('clicked')">someapp link</a>
<script>
var WHO = %(who)s;
function post(text) {
  return fetch('/report?who=' + WHO, {method: 'POST', body: text});
}
function KivoProtocolRtn(reply) { post('reply:' + reply); }
function send(command) { location.href = '%(scheme)s' + encodeURIComponent(command); }
%(poll)s</script></body></html>"""

# A frame of another origin that sends a command as soon as it loads.
FRAME = """<!DOCTYPE html><html><body><script>
fetch('/report?who=frame', {method: 'POST', body: 'loaded'});
location.href = '%s' + encodeURIComponent("<FlashGame Action='IS_ALIVE' />");
</script></body></html>""" % SCHEME

# A page that tells its server whether it is a secure context.
SECURE = """<!DOCTYPE html><html><body><script>
fetch('/report?who=secure', {method: 'POST', body: location.host + ' ' + window.isSecureContext});
</script></body></html>"""


def sine_wav(seconds):
    """A 16 kHz mono 440 Hz tone."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 16000)))
                               for i in range(int(16000 * seconds))))
    return out.getvalue()


class Lesson(Reports):
    """The lesson server: pages, a sound, the scripts to run and the reports
    (who, text)."""

    def __init__(self, folder):
        Reports.__init__(self)
        self.page_loads = []     # the query of each load of the lesson page
        self.deep_link_answers = []  # bodies the deep-link service gives, one per request
        self.deep_link_requests = []
        self.files = {}          # path -> bytes, served as they are
        self.held = {}           # path -> HeldFile, served half, then the rest once released
        wav = os.path.join(folder, "one.wav")
        with open(wav, "wb") as f:
            f.write(sine_wav(1.0))
        subprocess.run(["lame", "--quiet", wav, os.path.join(folder, "one.mp3")], check=True)
        with open(os.path.join(folder, "one.mp3"), "rb") as f:
            self.mp3 = f.read()
        lesson = self

        class Handler(QuietHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                who = urllib.parse.parse_qs(url.query).get("who", [""])[0]
                if url.path == "/VardaWeb/default_modern.aspx":
                    with lesson.lock:
                        lesson.page_loads.append(url.query)
                    self.reply(200, (PAGE % {"poll": POLL_SCRIPT, "who": json.dumps("main"), "scheme": SCHEME}).encode())
                elif url.path == "/popup":
                    self.reply(200, (PAGE % {"poll": POLL_SCRIPT, "who": json.dumps("popup"), "scheme": SCHEME}).encode())
                elif url.path == "/frame":
                    self.reply(200, FRAME.encode())
                elif url.path == "/secure":
                    self.reply(200, SECURE.encode())
                elif url.path in lesson.files:
                    self.reply(200, lesson.files[url.path], "application/octet-stream")
                elif url.path in lesson.held:
                    lesson.held[url.path].serve(self)
                elif url.path == "/one.mp3":
                    self.reply(200, lesson.mp3, "audio/mpeg")
                elif url.path == "/next":
                    self.reply(200, lesson.next_script(who).encode(), "text/plain")
                else:
                    self.reply(404)

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if url.path == "/report":
                    who = urllib.parse.parse_qs(url.query).get("who", [""])[0]
                    lesson.add_report((who, body.decode("utf-8", "replace")))
                    self.reply(204)
                elif url.path == "/deeplink":
                    with lesson.lock:
                        lesson.deep_link_requests.append(body)
                        answer = lesson.deep_link_answers.pop(0) if lesson.deep_link_answers else "{}"
                    self.reply(200, answer.encode(), "application/json")
                else:
                    self.reply(404)

        self.server = serve_loopback(Handler)
        self.port = self.server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port

    def wait_report(self, predicate, since=0, timeout=WAIT):
        """The first report after `since` that predicate accepts, or None."""
        return self.first_report(lambda report: predicate(*report), since, timeout)

    def reports_since(self, since):
        with self.lock:
            return list(self.reports[since:])


class HeldFile:
    """A file the lesson server sends half of, then holds until released."""

    def __init__(self, body):
        self.body = body
        self.started = threading.Event()
        self.release = threading.Event()

    def serve(self, handler):
        half = len(self.body) // 2
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(self.body)))
        handler.end_headers()
        handler.wfile.write(self.body[:half])
        handler.wfile.flush()
        self.started.set()
        self.release.wait(2 * WAIT)
        handler.wfile.write(self.body[half:])


class TlsPeer:
    """An HTTPS server on another host name with a self-signed certificate."""

    def __init__(self, folder):
        key, crt = os.path.join(folder, "peer.key"), os.path.join(folder, "peer.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=peer.test", "-addext", "subjectAltName=DNS:peer.test",
                        "-keyout", key, "-out", crt], check=True, capture_output=True)

        class Handler(QuietHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"peer")

        self.server = serve_loopback(Handler, crt, key)
        self.port = self.server.server_address[1]


class SlowReceiver(RawServer):
    """An upload server that answers each whole request a second late and
    notes whether the client was still there to hear it."""

    def __init__(self):
        self.lock = threading.Condition()
        self.outcomes = []  # "answered" or "left early", one per request
        self.receiving = threading.Event()
        super().__init__("/upload")

    def handle(self, connection, data):
        self.receiving.set()
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        while len(body) < length:
            chunk = connection.recv(65536)
            if not chunk:
                return self.note("left early")
            body += chunk
        connection.settimeout(1.0)
        try:
            if connection.recv(1) == b"":
                return self.note("left early")
        except socket.timeout:
            pass
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n1")
        self.note("answered")

    def note(self, outcome):
        with self.lock:
            self.outcomes.append(outcome)
            self.lock.notify_all()

    def wait_outcomes(self, count, timeout):
        with self.lock:
            self.lock.wait_for(lambda: len(self.outcomes) >= count, timeout)
            return list(self.outcomes)


class Program:
    """Pemu10 started with the test's environment."""

    started = []

    @classmethod
    def close_all(cls):
        for program in cls.started:
            program.close()
        cls.started.clear()

    def __init__(self, env, args=(), log=None):
        self.log = log or tempfile.TemporaryFile()
        Program.started.append(self)
        self.process = start_program([os.path.join(BIN, "Pemu10"), *args], env, self.log)

    def wait(self, timeout):
        return exit_status(self.process, timeout)

    def close(self):
        self.kill()
        self.log.close()

    def kill(self):
        stop_program(self.process)

    def output(self):
        return log_text(self.log)


def scheme_command(lesson, cmd, timeout=WAIT):
    """Sends cmd from the main page over the custom scheme; the reply text."""
    since = lesson.mark()
    lesson.run("main", "send(%s)" % json.dumps(cmd))
    found = lesson.wait_report(lambda who, text: who == "main" and text.startswith("reply:"), since, timeout)
    return None if found is None else found[1][len("reply:"):]


def command(action, **attributes):
    parts = "".join(" %s='%s'" % (k, html.escape(v, quote=True)) for k, v in attributes.items())
    return "<FlashGame Action='%s'%s />" % (action, parts)


class EndToEnd(unittest.TestCase):
    """One running program for all cases, in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pemu10-e2e-")
        home = os.path.join(cls.folder, "home")
        runtime = os.path.join(cls.folder, "run")
        tools = os.path.join(cls.folder, "tools")
        make_folders(home, runtime, tools)
        # A fake xdg-open: the program must never hand a link to it.
        cls.xdg_marker = os.path.join(cls.folder, "xdg-open-ran")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % cls.xdg_marker)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)

        cls.lesson = Lesson(cls.folder)
        cls.peer = TlsPeer(cls.folder)
        cls.secure_origin = "http://lesson.test:%d" % cls.lesson.port
        settings = {
            "lessonServer": cls.lesson.origin,
            "secureOrigins": [cls.secure_origin],
            "deepLinkAddress": cls.lesson.origin + "/deeplink",
            "deepLinkKey": "e2e-key",
        }
        cls.settings = os.path.join(cls.folder, "Pemu10.settings.json")
        write_settings(cls.settings, settings)
        cls.messages = os.path.join(cls.folder, "messages.jsonl")
        # Prior switches the program must keep; *.test names reach the lesson server.
        env = program_env(home, runtime, cls.settings, cls.messages,
                          flags='--disable-gpu --host-resolver-rules="MAP *.test 127.0.0.1"')
        env["PATH"] = tools + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        cls.env = env
        cls.runtime = os.path.join(runtime, "Pemu10")
        # The first session's answer carries launch data.
        cls.lesson.deep_link_answers.append(json.dumps(
            {"data": json.dumps({"LaunchKivoArg": "a b&HPort=1#x"})}))
        cls.program = Program(env)
        # The cases talk to the page the launch data reloaded.
        loaded = cls.lesson.wait_report(
            lambda who, text: who == "main" and text.startswith("loaded:") and "LaunchKivoArg" in text)
        if loaded is None:
            Program.close_all()
            raise AssertionError("the lesson page never loaded with the launch data:\n" + cls.program.output())

    @classmethod
    def tearDownClass(cls):
        Program.close_all()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def boxes(self):
        return read_boxes(self.messages)

    def ask(self, who, script, predicate, timeout=WAIT):
        since = self.lesson.mark()
        self.lesson.run(who, script)
        return self.lesson.wait_report(predicate, since, timeout)

    def scheme(self, cmd, timeout=WAIT):
        return scheme_command(self.lesson, cmd, timeout)

    def start_url(self):
        with self.lesson.lock:
            return urllib.parse.parse_qs(self.lesson.page_loads[0], keep_blank_values=True)

    def http_command(self, port, cmd):
        url = "http://127.0.0.1:%d/?cb&%s&_=1" % (port, urllib.parse.quote(cmd, safe=""))
        request = urllib.request.Request(url, headers={"Origin": self.lesson.origin})
        with urllib.request.urlopen(request, timeout=WAIT) as response:
            body = response.read().decode()
        self.assertTrue(body.startswith("cb(") and body.endswith(")"), body)
        return json.loads(body[3:-1])["value"]

    def test_01_start_url_and_is_alive_on_both_channels(self):
        query = self.start_url()
        self.assertEqual(query["ContentProvider"], ["kivo"])
        self.assertEqual(query["OS"], ["WIN"])
        self.assertEqual(query["Prod"], ["Pemu"])
        http_port, https_port = int(query["HPort"][0]), int(query["HSPort"][0])
        self.assertGreater(http_port, 0)
        self.assertGreater(https_port, 0)
        over_http = self.http_command(http_port, command("IS_ALIVE"))
        self.assertIn("APReturn='IS_ALIVE' Port='%d'" % http_port, over_http)
        over_scheme = self.scheme(command("IS_ALIVE"))
        self.assertIsNotNone(over_scheme)
        self.assertIn("APReturn='IS_ALIVE' Port='0'", over_scheme)

    def test_02_unknown_action_gets_an_empty_reply_and_a_box(self):
        self.assertEqual(self.scheme(command("NO_SUCH_ACTION")), "")
        texts = [box["text"] for box in self.boxes() if box["kind"] == "box"]
        self.assertTrue(any("NO_SUCH_ACTION" in text for text in texts), texts)

    def test_03_play_sound_replies_after_the_sound_and_stop_sound_cancels_it(self):
        play = command("PLAY_SOUND", File="e2e/one.mp3", Url=self.lesson.origin + "/one.mp3")
        started = time.monotonic()
        self.assertEqual(self.scheme(play), "<FlashGame APReturn='PLAY_SOUND_OK' />")
        self.assertGreaterEqual(time.monotonic() - started, 1.0)

        # Again, stopped over HTTP: the held reply is dropped.
        since = self.lesson.mark()
        self.lesson.run("main", "send(%s)" % json.dumps(play))
        time.sleep(0.4)  # the command has reached the program and waits on its sound
        port = int(self.start_url()["HPort"][0])
        self.assertEqual(self.http_command(port, command("STOP_SOUND")), "<FlashGame APReturn='STOP_SOUND_OK' />")
        time.sleep(1.5)
        self.assertIsNotNone(self.scheme(command("IS_ALIVE")))
        replies = [text for who, text in self.lesson.reports_since(since) if text.startswith("reply:")]
        self.assertFalse(any("PLAY_SOUND" in text for text in replies), replies)

    def test_04_a_frame_of_another_origin_is_not_answered_but_a_popup_is(self):
        since = self.lesson.mark()
        self.lesson.run("main", "var f = document.createElement('iframe');"
                                "f.src = 'http://other.test:%d/frame'; document.body.appendChild(f);"
                        % self.lesson.port)
        self.assertIsNotNone(self.lesson.wait_report(lambda who, text: who == "frame", since))
        time.sleep(1.5)
        replies = [text for who, text in self.lesson.reports_since(since) if text.startswith("reply:")]
        self.assertEqual(replies, [])

        self.lesson.run("main", "window.open('/popup', 'lessonPopup');")
        self.assertIsNotNone(self.lesson.wait_report(
            lambda who, text: who == "popup" and text.startswith("loaded:"), since))
        since = self.lesson.mark()
        self.lesson.run("popup", "send(%s)" % json.dumps(command("IS_ALIVE")))
        answer = self.lesson.wait_report(lambda who, text: text.startswith("reply:"), since)
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0], "main")
        self.lesson.run("popup", "window.close();")

    def test_05_a_link_of_an_unknown_scheme_is_not_handed_to_the_desktop(self):
        # The link fills the page's top left corner, below the tool bar; a
        # busy machine may lose a click before the window takes it.
        for attempt in range(3):
            since = self.lesson.mark()
            subprocess.run(["xdotool", "mousemove", "200", "200", "click", "1"], check=True, env=self.env)
            if self.lesson.wait_report(lambda who, text: text == "clicked", since, timeout=5):
                break
        else:
            self.fail("the link was never clicked")
        time.sleep(1.0)
        self.assertFalse(os.path.exists(self.xdg_marker))

    def test_06_deep_link_launch_data_reload_the_page_with_it_exact(self):
        # The class's set-up waited for the reload.
        with self.lesson.lock:
            loads = [urllib.parse.parse_qs(q, keep_blank_values=True) for q in self.lesson.page_loads
                     if "LaunchKivoArg" in q]
            request = json.loads(self.lesson.deep_link_requests[0])
        self.assertEqual(len(loads), 1)
        self.assertEqual(loads[0]["LaunchKivoArg"], ["a b&HPort=1#x"])
        self.assertEqual(len(loads[0]["HPort"]), 1)
        self.assertEqual(request["key"], "e2e-key")

    def test_07_listed_origins_are_secure_contexts(self):
        since = self.lesson.mark()
        self.lesson.run("main", "window.open(%s); window.open(%s);" % (
            json.dumps(self.secure_origin + "/secure"),
            json.dumps("http://unlisted.test:%d/secure" % self.lesson.port)))
        results = {}
        deadline = time.monotonic() + WAIT
        while len(results) < 2 and time.monotonic() < deadline:
            for who, text in self.lesson.reports_since(since):
                if who == "secure":
                    host, secure = text.split(" ")
                    results[host.split(":")[0]] = secure
            time.sleep(0.1)
        self.assertEqual(results, {"lesson.test": "true", "unlisted.test": "false"})

    def test_08_https_channel_trusts_only_the_local_certificate(self):
        https_port = int(self.start_url()["HSPort"][0])
        script = """
          fetch('https://localhost:%d/?cb&' + encodeURIComponent(%s) + '&_=1')
            .then(function (r) { return r.text(); })
            .then(function (t) { post('https:' + t); }, function (e) { post('https-failed:' + e); });
          fetch('https://peer.test:%d/')
            .then(function (r) { return r.text(); })
            .then(function (t) { post('peer:' + t); }, function (e) { post('peer-failed:' + e); });
        """ % (https_port, json.dumps(command("IS_ALIVE")), self.peer.port)
        since = self.lesson.mark()
        self.lesson.run("main", script)
        local = self.lesson.wait_report(lambda who, text: text.startswith("https"), since)
        peer = self.lesson.wait_report(lambda who, text: text.startswith("peer"), since)
        self.assertIsNotNone(local)
        self.assertIn("APReturn='IS_ALIVE' Port='%d'" % https_port, local[1])
        self.assertIsNotNone(peer)
        self.assertTrue(peer[1].startswith("peer-failed:"), peer[1])

    def test_09_a_deep_link_start_hands_over_and_a_plain_one_is_refused(self):
        loads_before = len(self.lesson.page_loads)
        boxes_before = len(self.boxes())
        second = Program(self.env, ["myapp://x"])
        self.assertEqual(second.wait(10), 0, second.output())
        time.sleep(0.5)
        self.assertEqual(len(self.boxes()), boxes_before)
        self.assertEqual(len(self.lesson.page_loads), loads_before)  # the page was kept
        self.assertIsNotNone(self.scheme(command("IS_ALIVE")))

        third = Program(self.env)
        self.assertNotEqual(third.wait(10), None, third.output())
        boxes = self.boxes()[boxes_before:]
        self.assertEqual([box["text"] for box in boxes], ["Another instance is already running."])

    def test_09_a_second_start_hands_over_before_it_looks_at_its_folders(self):
        # Its cache folder cannot be made (a file stands where it would be):
        # the running instance is found first, so no cache box is shown.
        blocker = os.path.join(self.folder, "cache-blocker")
        with open(blocker, "w") as f:
            f.write("x")
        boxes_before = len(self.boxes())
        env = dict(self.env, XDG_CACHE_HOME=os.path.join(blocker, "sub"))
        second = Program(env, ["myapp://x"])
        self.assertEqual(second.wait(10), 0, second.output())
        time.sleep(0.5)
        self.assertEqual(self.boxes()[boxes_before:], [])
        self.assertIsNotNone(self.scheme(command("IS_ALIVE")))

    def test_10_screenshot_shows_the_page(self):
        shot = os.path.join(os.environ.get("PEMU_E2E_SHOT_DIR", self.folder), "pemu10-e2e.png")
        subprocess.run(["import", "-window", "root", shot], check=True, env=self.env)
        # The share of pixels of the page's colour (#3060c0).
        histogram = subprocess.run(["convert", shot, "-fill", "black", "+opaque", "#3060c0", "-fill", "white",
                                    "-opaque", "#3060c0", "-format", "%[fx:mean]", "info:"],
                                   check=True, capture_output=True, text=True, env=self.env).stdout
        self.assertGreaterEqual(float(histogram), 0.30, shot)

    def test_99_sigterm_during_a_sound_ends_cleanly(self):
        play = command("PLAY_SOUND", File="e2e/one.mp3", Url=self.lesson.origin + "/one.mp3")
        self.lesson.run("main", "send(%s)" % json.dumps(play))
        time.sleep(0.3)
        started = time.monotonic()
        self.program.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(10), 0, self.program.output()[-4000:])
        self.assertLess(time.monotonic() - started, 10)


class Starts(unittest.TestCase):
    """Starts of their own: second starts against a lock and socket the test
    itself holds, a killed instance, an unreachable lesson server."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pemu10-single-")
        runtime = os.path.join(self.folder, "run")
        make_folders(os.path.join(runtime, "Pemu10"))
        self.runtime = os.path.join(runtime, "Pemu10")
        self.messages = os.path.join(self.folder, "messages.jsonl")
        self.env = program_env(self.folder, runtime, os.path.join(self.folder, "none.json"), self.messages)

    def tearDown(self):
        Program.close_all()
        shutil.rmtree(self.folder, ignore_errors=True)

    def hold_lock(self):
        fd = os.open(os.path.join(self.runtime, "Pemu10.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        self.addCleanup(os.close, fd)

    def box_texts(self):
        return [box["text"] for box in read_boxes(self.messages)]

    def test_no_listener_or_no_deep_link_gets_a_box(self):
        self.hold_lock()
        for args in (["myapp://x"], []):
            with self.subTest(args=args):
                program = Program(self.env, args)
                self.assertEqual(program.wait(10), 1, program.output())
        self.assertEqual(self.box_texts(), ["Another instance is already running."] * 2)

    def test_a_mute_listener_hangs_nobody(self):
        self.hold_lock()
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(self.runtime, "Pemu10.socket"))
        listener.listen(1)
        self.addCleanup(listener.close)
        # A hand-over bigger than the socket buffers: the sender must give up on its own.
        program = Program(self.env, ["myapp://" + "x" * 60000])
        started = time.monotonic()
        self.assertIsNotNone(program.wait(10), program.output())
        self.assertLess(time.monotonic() - started, 10)

    def test_a_lesson_over_the_scheme_then_sigterm_during_a_take_and_an_upload(self):
        fixture = os.path.join(self.folder, "fixture")
        subprocess.run([FIXTURE_TOOL, fixture], check=True, capture_output=True)
        lesson = Lesson(self.folder)
        self.addCleanup(lesson.server.shutdown)
        for name in ("s0.vda", "s1.vda"):
            with open(os.path.join(fixture, "lesson", name), "rb") as f:
                lesson.files["/lesson/" + name] = f.read()
        cache = os.path.join(self.env["XDG_CACHE_HOME"], "Pemu10")
        os.makedirs(cache, exist_ok=True)
        shutil.copy(os.path.join(fixture, "userpref.json"), cache)
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": lesson.origin})
        env = dict(self.env, PEMU_SETTINGS=settings, PEMU_DATA_DIR=os.path.join(fixture, "DataFiles") + "/",
                   PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                   PEMU_ALSA_CAPTURE_FILE=os.path.join(fixture, "take.raw"), PEMU_ALSA_PLAYBACK_FILE="/dev/null")
        program = Program(env)
        self.assertIsNotNone(lesson.wait_report(lambda who, text: text.startswith("loaded:")), program.output())

        preload = ("<FlashGame Action='PRELOAD'><List UrlPrefix='%s/lesson/'><S Index='0' ZWVUrl='s0.vda'/>"
                   "<S Index='1' ZWVUrl='s1.vda'/></List></FlashGame>" % lesson.origin)
        self.assertEqual(scheme_command(lesson, preload), "<FlashGame APReturn='SENTENCES_READY' />",
                         program.output()[-4000:])
        renew = scheme_command(lesson, "<FlashGame Action='RENEW' SentenceIdxArray='0,1' APSessionID='1'/>")
        self.assertTrue(renew.startswith("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='1'>"), renew)
        self.assertEqual(scheme_command(lesson, command("STARTREC")),
                         "<FlashGame APReturn='AUTO_REC_STATE' State='1' />")
        deadline = time.monotonic() + 3 * WAIT
        status = ""
        while "Status='-1'" not in status and time.monotonic() < deadline:
            status = scheme_command(lesson, command("GETSTATUS")) or ""
            self.assertIn("APReturn='VOLUME'", status)
        self.assertIn("Status='-1'", status)

        score = scheme_command(lesson, command("GETSCORE"))
        element = ElementTree.fromstring(score)  # the body parses
        self.assertEqual(element.get("APReturn"), "SCORE")
        self.assertEqual(element.get("SentenceIdx"), "0")
        scores = [int(value) for value in element.get("Score").split(",")]
        self.assertEqual(len(scores), 5, score)
        self.assertTrue(all(0 <= value <= 100 for value in scores), score)

        # SIGTERM while the take uploads to a slow server and the next take is
        # being recorded: the upload may finish, and the program ends.
        receiver = SlowReceiver()
        self.addCleanup(receiver.close)
        upload = "<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='%s' FilePrefix='s' SentenceIdxArray='0'/>" % receiver.url
        self.assertEqual(scheme_command(lesson, upload), "<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_OK' />")
        self.assertEqual(scheme_command(lesson, command("STARTREC")),
                         "<FlashGame APReturn='AUTO_REC_STATE' State='1' />")
        self.assertTrue(receiver.receiving.wait(WAIT), "the upload never began")
        started = time.monotonic()
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(10), 0, program.output()[-4000:])
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(receiver.wait_outcomes(1, WAIT), ["answered"])

    def test_sigterm_during_a_scheme_preload_from_a_trickling_server(self):
        """The command waiting for its download returns at once, nothing runs
        after the signal, and the program ends within 10 s with status 0."""
        lesson = Lesson(self.folder)
        self.addCleanup(lesson.server.shutdown)
        sentences = TricklingServer(interval=5.0, count=20)  # 100 s in all
        self.addCleanup(sentences.close)
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": lesson.origin})
        program = Program(dict(self.env, PEMU_SETTINGS=settings))
        self.assertIsNotNone(lesson.wait_report(lambda who, text: text.startswith("loaded:")), program.output())
        port = int(re.search(r"HTTP port (\d+)", program.output()).group(1))
        command_log = os.path.join(self.env["XDG_CACHE_HOME"], "Pemu10", "Kivo10Log.txt")

        def http_is_alive():
            request = urllib.request.Request("http://127.0.0.1:%d/?cb&%s&_=1" % (
                port, urllib.parse.quote(command("IS_ALIVE"), safe="")), headers={"Origin": lesson.origin})
            with urllib.request.urlopen(request, timeout=5) as response:
                return response.read().decode()

        def commands_logged():
            with open(command_log, encoding="utf-8", errors="replace") as f:
                return [line for line in f if " Web to App: " in line]

        preload = ("<FlashGame Action='PRELOAD'><List UrlPrefix='%s'><S Index='0' ZWVUrl='s0.vda'/></List>"
                   "</FlashGame>" % sentences.url)
        since = lesson.mark()
        lesson.run("main", "send(%s)" % json.dumps(preload))
        self.assertTrue(sentences.first_byte.wait(WAIT), program.output()[-4000:])
        self.assertIn("IS_ALIVE", http_is_alive())  # the port serves while the download trickles
        before = commands_logged()

        started = time.monotonic()
        program.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        lesson.run("main", "send(%s)" % json.dumps(command("IS_ALIVE")))
        try:
            late = http_is_alive()
        except (OSError, urllib.error.URLError) as refused:  # refused, 503 or reset: not served
            late = str(refused)
        status = program.wait(10)
        ended = time.monotonic() - started
        print("SIGTERM to exit during a trickling PRELOAD: %.2f s" % ended, file=sys.stderr)
        self.assertEqual(status, 0, program.output()[-4000:])
        self.assertLess(ended, 10)
        self.assertNotIn("APReturn='IS_ALIVE'", late)

        # Only the PRELOAD under way finished after the signal, with its failure reply.
        after = commands_logged()[len(before):]
        self.assertEqual(len(after), 1, after)
        self.assertIn("Action='PRELOAD'", urllib.parse.unquote(after[0]))
        self.assertFalse(any("SENTENCES_READY" in reply for _, reply in lesson.reports_since(since)))

    def test_a_second_start_on_the_same_cache_spares_a_running_download(self):
        # Two instances share the cache folder when their runtime folders
        # differ (one started with XDG_RUNTIME_DIR, one without): the second's
        # start-up sweep must leave the first's download alone.
        lesson = Lesson(self.folder)
        self.addCleanup(lesson.server.shutdown)
        sentence = HeldFile(os.urandom(300000))
        lesson.held["/slow/s0.vda"] = sentence
        self.addCleanup(sentence.release.set)
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": lesson.origin})
        first = Program(dict(self.env, PEMU_SETTINGS=settings))
        self.assertIsNotNone(lesson.wait_report(lambda who, text: text.startswith("loaded:")), first.output())

        since = lesson.mark()
        lesson.run("main", "send(%s)" % json.dumps(
            "<FlashGame Action='PRELOAD'><List UrlPrefix='%s/slow/'><S Index='0' ZWVUrl='s0.vda'/></List>"
            "</FlashGame>" % lesson.origin))
        self.assertTrue(sentence.started.wait(WAIT), first.output()[-4000:])
        cache = os.path.join(self.env["XDG_CACHE_HOME"], "Pemu10")

        def temporaries():
            return [name for name in os.listdir(cache) if name.startswith(".-slow-s0.vda.") and name.endswith(".part")]
        deadline = time.monotonic() + WAIT
        while not temporaries() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(temporaries()), 1, os.listdir(cache))

        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        unreachable = "http://127.0.0.1:%d" % closed.getsockname()[1]
        closed.close()
        second_settings = os.path.join(self.folder, "second.json")
        write_settings(second_settings, {"lessonServer": unreachable})
        second_env = dict(self.env, PEMU_SETTINGS=second_settings,
                          PEMU_MESSAGE_LOG=os.path.join(self.folder, "second-messages.jsonl"))
        del second_env["XDG_RUNTIME_DIR"]  # its instance lock lies in the cache folder's run/
        second = Program(second_env)
        deadline = time.monotonic() + WAIT
        while "HTTP port" not in second.output() and time.monotonic() < deadline:
            self.assertIsNone(second.process.poll(), second.output())
            time.sleep(0.1)
        self.assertIn("HTTP port", second.output())  # its start-up sweep is done
        self.assertEqual(len(temporaries()), 1, second.output())
        self.assertNotIn("left unfinished", second.output())

        sentence.release.set()
        reply = lesson.wait_report(lambda who, text: who == "main" and text.startswith("reply:"), since)
        self.assertIsNotNone(reply, first.output()[-4000:])
        self.assertEqual(reply[1], "reply:<FlashGame APReturn='SENTENCES_READY' />", first.output()[-4000:])
        with open(os.path.join(cache, "-slow-s0.vda"), "rb") as f:
            self.assertEqual(f.read(), sentence.body)
        self.assertEqual(temporaries(), [])
        for program in (second, first):
            program.process.send_signal(signal.SIGTERM)
            self.assertEqual(program.wait(10), 0, program.output()[-4000:])

    def lock_is_free(self):
        fd = os.open(os.path.join(self.runtime, "Pemu10.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def wait_for_lock_held(self, program):
        deadline = time.monotonic() + WAIT
        while self.lock_is_free():
            self.assertLess(time.monotonic(), deadline, program.output())
            time.sleep(0.1)

    def test_a_killed_instance_leaves_no_lock(self):
        first = Program(self.env)
        self.wait_for_lock_held(first)
        first.kill()
        self.assertTrue(self.lock_is_free())
        again = Program(self.env)
        try:
            self.wait_for_lock_held(again)
            # The new instance listens again: a deep-link start hands over to it.
            deadline = time.monotonic() + WAIT
            while True:
                handed = Program(self.env, ["myapp://x"])
                if handed.wait(10) == 0:
                    break
                self.assertLess(time.monotonic(), deadline, again.output())
                time.sleep(0.5)
            self.assertIsNone(again.process.poll())
        finally:
            again.kill()

if __name__ == "__main__":
    unittest.main(verbosity=2)
