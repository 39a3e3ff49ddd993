#!/usr/bin/env python3
"""How Pemu10 starts and ends for a newcomer: the README's run command on a
machine without display or sound card, the window's explanation when the
settings give no lesson page, start-ups that cannot go on, and SIGTERM while
boxes are open. Runs under an X server (xvfb-run) except the run command,
which makes its own.

    pemu10_startup.py <build folder> <source folder> [unittest arguments]
"""

import base64
import html
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import uuid

from pemu10_support import (POLL_SCRIPT, RUN_MARK, QuietHandler, Reports, child_named, exit_status, make_authority,
                            make_certificate, marked_processes, read_boxes, serve_loopback, stop_program,
                            write_settings)

BUILD, SOURCE = (os.path.abspath(sys.argv.pop(1)) for _ in range(2))
PROGRAM = os.path.join(BUILD, "bin", "Pemu10")
RUN_COMMAND = os.path.join(SOURCE, "scripts", "run.sh")
NOCARD_CONF = os.path.join(SOURCE, "tests", "audio", "nocard.conf")
WAIT = 60.0  # longest wait for a start on a busy machine
IS_ALIVE = "<FlashGame Action='IS_ALIVE' />"
LOCAL_DATA_BOX = "Cannot determine the local application data directory (0x00000002)."


def base_env():
    """This environment without proxies and without the program's own variables."""
    return {k: v for k, v in os.environ.items()
            if not k.lower().endswith("_proxy") and not k.startswith(("PEMU_", "XDG_"))}


def local_command(port, cmd):
    """A command over the HTTP channel as a local tool sends it: no Origin."""
    url = "http://127.0.0.1:%d/?cb&%s&_=1" % (port, urllib.parse.quote(cmd, safe=""))
    with urllib.request.urlopen(url, timeout=20) as response:
        return response.read().decode()


class Lines:
    """The lines a process writes to a pipe, read as they come."""

    def __init__(self, pipe):
        self.lock = threading.Condition()
        self.lines = []
        threading.Thread(target=self.read, args=(pipe,), daemon=True).start()

    def read(self, pipe):
        for raw in pipe:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.lock.notify_all()

    def wait_for(self, pattern, timeout=WAIT):
        """The first match of pattern in a line, or None."""
        with self.lock:
            deadline = time.monotonic() + timeout
            while True:
                for line in self.lines:
                    found = re.search(pattern, line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def text(self):
        with self.lock:
            return "\n".join(self.lines)


class Started:
    """A process in its own session, its output kept: stdout read as it
    comes, stderr in a file."""

    def __init__(self, argv, env):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=self.errors,
                                        start_new_session=True)
        self.output = Lines(self.process.stdout)

    def wait(self, timeout):
        return exit_status(self.process, timeout)

    def error_text(self):
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", "replace")

    def report(self):
        return self.output.text() + "\n--- error stream ---\n" + self.error_text()[-4000:]

    def close(self):
        stop_program(self.process)
        self.process.stdout.close()
        self.errors.close()


class Case(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pemu10-startup-")
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home, mode=0o700)
        self.messages = os.path.join(self.folder, "messages.jsonl")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, argv, env):
        started = Started(argv, env)
        self.addCleanup(started.close)
        return started

    def program_env(self, settings, **more):
        env = base_env()
        env.update(HOME=self.home, PEMU_SETTINGS=settings, PEMU_AUDIO_BACKEND="virtual",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
        env.update(more)
        return env

    def boxes(self):
        return [box["text"] for box in read_boxes(self.messages)]

    def assert_ends(self, started, signal_number, timeout, status=0, group=False):
        """The process ends with status within timeout of the signal (sent to
        its whole process group, as a terminal's Ctrl-C is, when group)."""
        begun = time.monotonic()
        if group:
            os.killpg(started.process.pid, signal_number)
        else:
            started.process.send_signal(signal_number)
        self.assertEqual(started.wait(timeout), status, started.report())
        self.assertLess(time.monotonic() - begun, timeout)


class RunCommand(Case):
    """scripts/run.sh on the tree already built, as on a fresh machine
    without display and sound card."""

    def setUp(self):
        super().setUp()
        self.scratch = os.path.join(self.folder, "tmp")  # run.sh's TMPDIR
        os.mkdir(self.scratch)
        self.mark = uuid.uuid4().hex

    def run_env(self, **more):
        env = base_env()
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        env.update(HOME=self.home, ALSA_CONFIG_PATH=NOCARD_CONF, PEMU_RUN_BUILT=BUILD,
                   PEMU_SETTINGS=os.path.join(self.home, "Pemu10.settings.json"), TMPDIR=self.scratch)
        env[RUN_MARK] = self.mark
        env.update(more)
        return env

    def start(self, argv, env):
        started = super().start(argv, env)
        self.addCleanup(self.end_left_over, self.mark)  # before the output pipe is closed
        return started

    def end_left_over(self, mark):
        """Ends what run.sh left running (its Xvfb keeps the output pipe open)."""
        for pid in marked_processes(mark, grace=0, pids=True):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def ctrl_c(self, run):
        """Ctrl-C as a terminal sends it: to the foreground process group."""
        os.killpg(run.process.pid, signal.SIGINT)

    def assert_left_nothing(self, run):
        """Nothing run.sh started runs on, and its scratch folder is gone."""
        self.assertEqual(marked_processes(self.mark), [], run.report())
        self.assertEqual([n for n in os.listdir(self.scratch) if n.startswith("pemu10-run.")], [], run.report())

    def test_prints_where_it_listens_answers_and_ends_on_ctrl_c(self):
        run = self.start([RUN_COMMAND], self.run_env())
        ports = run.output.wait_for(r"^Pemu10: HTTP port (\d+), HTTPS port (\d+)$")
        self.assertIsNotNone(ports, run.report())
        http_port, https_port = int(ports.group(1)), int(ports.group(2))
        self.assertGreater(https_port, 0)
        said = run.output.text()
        self.assertIn("virtual audio device", said)
        self.assertIn("Pemu10: settings file %s not found" % self.run_env()["PEMU_SETTINGS"], said)
        self.assertIn("Ctrl-C ends it", said)
        display = re.search(r"virtual X server \(:(\d+)\)", said)
        self.assertIsNotNone(display, said)

        reply = local_command(http_port, IS_ALIVE)
        self.assertTrue(reply.startswith("cb(") and reply.endswith(")"), reply)
        self.assertIn("APReturn='IS_ALIVE' Port='%d'" % http_port, json.loads(reply[3:-1])["value"])

        self.assert_ends(run, signal.SIGINT, 15, group=True)
        # The virtual X server went with it.
        self.assertFalse(os.path.exists("/tmp/.X%s-lock" % display.group(1)), run.report())
        self.assert_left_nothing(run)

    def test_ctrl_c_pressed_again_ends_with_the_program_status(self):
        # A learner presses Ctrl-C again and again, also once the program has
        # ended: run.sh ends as the program did, whenever the presses come.
        def three_presses(run, program):
            for _ in range(3):
                self.ctrl_c(run)
                time.sleep(0.4)

        def again_once_ended(run, program):
            self.ctrl_c(run)
            deadline = time.monotonic() + 15
            while os.path.exists("/proc/%d" % program) and time.monotonic() < deadline:
                time.sleep(0.001)
            self.ctrl_c(run)

        def held_down(run, program):  # the key's repeat, until run.sh has ended
            deadline = time.monotonic() + 15
            while run.process.poll() is None and time.monotonic() < deadline:
                self.ctrl_c(run)
                time.sleep(0.03)

        # A press that comes just as run.sh collects the program's end meets
        # a narrow window: the rows that press then are tried more often.
        for name, presses, attempts in (("three presses 0.4 s apart", three_presses, 3),
                                        ("again as soon as the program has ended", again_once_ended, 6),
                                        ("held down", held_down, 6)):
            for attempt in range(attempts):
                with self.subTest(name, attempt=attempt):
                    # What one attempt leaves (the program's single
                    # instance, a scratch folder) must not fail the next.
                    self.mark = uuid.uuid4().hex
                    self.scratch = tempfile.mkdtemp(dir=self.folder)
                    run = self.start([RUN_COMMAND], self.run_env())
                    self.assertIsNotNone(run.output.wait_for(r"^Pemu10: HTTP port \d+"), run.report())
                    presses(run, child_named(run.process.pid, "Pemu10"))
                    self.assertEqual(run.wait(15), 0, run.report())
                    self.assertNotIn("exit status", run.error_text())
                    self.assert_left_nothing(run)
                self.end_left_over(self.mark)

    def test_ctrl_c_during_the_build_stops_it(self):
        # run.sh of a tree whose build takes long: ninja, run by build.sh,
        # runs one slow step. ninja catches Ctrl-C and ends with a status of
        # its own; the build stops all the same, and run.sh ends as an
        # interrupted command, not with "the build failed".
        tree = os.path.join(self.folder, "tree")
        os.makedirs(os.path.join(tree, "scripts"))
        os.symlink(RUN_COMMAND, os.path.join(tree, "scripts", "run.sh"))
        scripts = {
            "install-deps.sh": "#!/bin/sh\nexit 0\n",
            "build.sh": ("#!/usr/bin/env bash\nset -euo pipefail\nmkdir -p \"$1\"\n"
                         "printf 'rule step\\n  command = sleep 300 && touch $out\\nbuild slow.o: step\\n' >\"$1/build.ninja\"\n"
                         "ninja -C \"$1\"\n"),
        }
        for name, text in scripts.items():
            path = os.path.join(tree, "scripts", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        env = self.run_env()
        del env["PEMU_RUN_BUILT"]
        run = self.start([os.path.join(tree, "scripts", "run.sh")], env)
        deadline = time.monotonic() + WAIT
        while "sleep 300" not in marked_processes(self.mark, grace=0):
            self.assertLess(time.monotonic(), deadline, run.report())
            time.sleep(0.05)
        self.ctrl_c(run)
        status = run.wait(15)
        self.assertEqual(128 - status if status is not None and status < 0 else status, 130, run.report())
        self.assertNotIn("the build failed", run.error_text())
        self.assertFalse(os.path.exists(os.path.join(tree, "build", "slow.o")))
        self.assert_left_nothing(run)

    def test_a_start_that_cannot_go_on_ends_with_a_one_line_reason(self):
        env = self.run_env()
        del env["HOME"]
        run = self.start([RUN_COMMAND], env)
        self.assertEqual(run.wait(WAIT), 1, run.report())
        self.assertEqual(run.error_text().strip().splitlines()[-1],
                         "run.sh: Pemu10 could not start: " + LOCAL_DATA_BOX)


class Explanation(Case):
    """No lesson page to show: a box and the window name the settings file,
    why and the README section, and the standard output says why; the window
    is not left plain white."""

    FOLDER = object()  # the settings path is a folder
    FIFO = object()  # the settings path is a FIFO no one writes to
    CASES = [
        ("no file", None, "does not exist"),
        ("no lesson server", '{"supportAddress": "help@example.test"}', "does not name the lesson server"),
        ("lesson server only a slash", '{"lessonServer": "/"}', 'The lesson server ("lessonServer") in the settings file is "/"'),
        ("lesson server not a string", '{"lessonServer": 42}',
         'The lesson server ("lessonServer") in the settings file is a number; it must be a string'),
        ("a number too large for a double", '{"modelUpdateTimeoutMs":1e400}', "has a number too large (byte 29)"),
        ("cut short", '{"lessonServer": "https://lessons.test",', "is not valid JSON (byte 41)"),
        ("a folder", FOLDER, "The settings file is a folder"),
        ("a FIFO", FIFO, "The settings file is not a regular file"),
    ]

    def test_each_reason_is_shown_in_the_window(self):
        for name, text, reason in self.CASES:
            with self.subTest(name):
                settings = os.path.join(self.folder, name.replace(" ", "-") + ".json")
                if text is self.FOLDER:
                    os.mkdir(settings)
                elif text is self.FIFO:
                    os.mkfifo(settings)
                elif text is not None:
                    with open(settings, "w") as f:
                        f.write(text)
                if os.path.exists(self.messages):
                    os.remove(self.messages)
                program = self.start([PROGRAM], self.program_env(settings, PEMU_MESSAGE_LOG=self.messages))
                deadline = time.monotonic() + WAIT
                while not self.boxes() and time.monotonic() < deadline:
                    time.sleep(0.2)
                boxes = self.boxes()
                self.assertEqual(len(boxes), 1, program.report())
                self.assertIn("Settings file: " + settings, boxes[0])
                self.assertIn(reason, boxes[0])
                self.assertIn('See "Settings file" in README.md', boxes[0])
                self.assertIsNotNone(program.output.wait_for(
                    "^Pemu10: no lesson page: .*" + re.escape(reason), 5), program.report())
                self.assertGreaterEqual(self.share_of_notice_colour(program), 0.3)
                self.assert_ends(program, signal.SIGTERM, 10)

    def share_of_notice_colour(self, program, timeout=20.0):
        """The share of the screen in the notice page's colour (#fff8e0),
        once the page shows."""
        shot = os.path.join(self.folder, "shot.png")
        deadline = time.monotonic() + timeout
        share = 0.0
        while share < 0.3 and time.monotonic() < deadline:
            subprocess.run(["import", "-window", "root", shot], check=True)
            share = float(subprocess.run(
                ["convert", shot, "-fill", "black", "+opaque", "#fff8e0", "-fill", "white", "-opaque", "#fff8e0",
                 "-format", "%[fx:mean]", "info:"], check=True, capture_output=True, text=True).stdout)
            time.sleep(0.5)
        return share


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def shown_text(page):
    """The text a page's HTML shows."""
    return html.unescape(re.sub(r"<[^>]*>", " ", page))


class LessonPageFails(Case):
    """The lesson server named in the settings gives no page: the window's
    page and the standard output name the likely fix, not the settings file's
    rules."""

    def test_each_failure_names_its_likely_fix(self):
        authority = make_authority(self.folder, "/CN=Untrusted test CA")
        crt, key = make_certificate(self.folder, authority, "lessons", "/CN=127.0.0.1",
                                    "subjectAltName=IP:127.0.0.1\n")

        class Lesson(QuietHandler):
            def do_GET(self):
                self.reply(200, b"<!DOCTYPE html><html><body>lesson</body></html>")

        class NoPage(QuietHandler):
            def do_GET(self):
                self.reply(404, b"<!DOCTYPE html><html><body>not here</body></html>")

        untrusted = serve_loopback(Lesson, crt, key)
        self.addCleanup(untrusted.shutdown)
        missing = serve_loopback(NoPage)
        self.addCleanup(missing.shutdown)
        refused = "http://127.0.0.1:%d" % free_port()
        cases = [
            ("refused", refused, "check that the lesson server runs at " + refused),
            ("no start page", "http://127.0.0.1:%d" % missing.server_address[1],
             'answered HTTP 404 for the start page'),
            ("a port the browser refuses", "http://127.0.0.1:9", "never connects to port 9"),
            ("an untrusted certificate", "https://127.0.0.1:%d" % untrusted.server_address[1],
             'trust its certificate authority as "Serving the lesson page over https" in docs/lesson-page.md'),
        ]
        for name, server, fix in cases:
            with self.subTest(name):
                settings = os.path.join(self.folder, name.replace(" ", "-") + ".json")
                write_settings(settings, {"lessonServer": server})
                debugging = free_port()
                program = self.start([PROGRAM], self.program_env(
                    settings, QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debugging))
                try:
                    page = self.failed_page(debugging)
                    self.assertIn("Failed to download URL " + server + "/VardaWeb/default_modern.aspx?", page,
                                  program.report())
                    self.assertIn(fix, shown_text(page))
                    said = re.findall("^Pemu10: no lesson page: .*$", program.output.text(), re.M)
                    self.assertEqual(len(said), 1, program.report())
                    self.assertIn(fix, said[0])
                    self.assertIn(fix, program.error_text())
                    self.assert_no_markup(program, page, name)
                    self.assert_ends(program, signal.SIGTERM, 10)
                finally:
                    stop_program(program.process)

    def test_a_later_page_that_fails_is_named_as_itself(self):
        # The start page loads and goes on to a page of the lesson that the
        # server does not have.
        start = (b"<!DOCTYPE html><html><body>lesson<script>addEventListener('load', function () {"
                 b" location.href = '/lesson/unit2.html'; });</script></body></html>")

        class Lesson(QuietHandler):
            def do_GET(self):
                if self.path.startswith("/VardaWeb/default_modern.aspx"):
                    self.reply(200, start)
                else:
                    self.reply(404, b"<!DOCTYPE html><html><body>not here</body></html>")

        server = serve_loopback(Lesson)
        self.addCleanup(server.shutdown)
        lesson = "http://127.0.0.1:%d" % server.server_address[1]
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": lesson})
        debugging = free_port()
        program = self.start([PROGRAM], self.program_env(
            settings, QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debugging))
        page = self.failed_page(debugging)
        shown = shown_text(page)
        self.assertIn("Failed to download URL %s/lesson/unit2.html with error " % lesson, shown, program.report())
        self.assertIn("(404).", shown)
        self.assertIn("Failed to download URL %s/lesson/unit2.html" % lesson, program.error_text())
        self.assert_no_markup(program, page, "a later page")
        self.assert_ends(program, signal.SIGTERM, 10)
        for text in (shown, program.output.text(), program.error_text()):
            self.assertNotIn("start page", text)
            self.assertNotIn("lessonServer", text)

    def assert_no_markup(self, program, page, name):
        """None of the browser's error page markup in the window, on the
        standard output or on the error stream. The screen is kept (in
        PEMU_E2E_SHOT_DIR when set) for a look at the window."""
        time.sleep(1.0)  # the failed-load page is listed before it is drawn
        shot = os.path.join(os.environ.get("PEMU_E2E_SHOT_DIR", self.folder),
                            "pemu10-failed-load-%s.png" % name.replace(" ", "-"))
        subprocess.run(["import", "-window", "root", shot], check=True)
        self.assertNotRegex(shown_text(page), "[<>]")
        for text in (page, program.output.text(), program.error_text()):
            self.assertNotIn("jscontent", text, program.report())
            self.assertNotIn("<strong", text, program.report())

    @staticmethod
    def failed_page(debugging, timeout=WAIT):
        """The HTML of the failed-load page the window shows, read from the
        browser's list of its pages; empty when none shows in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json" % debugging, timeout=5) as response:
                    targets = json.load(response)
            except OSError:
                targets = []
            for target in targets:
                url = target.get("url", "")
                if url.startswith("data:text/html;base64,"):
                    page = base64.b64decode(url.split(",", 1)[1]).decode("utf-8")
                    if "Failed to download URL" in page:
                        return page
            time.sleep(0.3)
        return ""

class PageDialogs(Case):
    """A lesson page offers a file by <a download>: the save dialog asks
    where, the page's commands run while it is open, the answer saves the
    page's bytes or nothing. A termination signal ends the program in order
    whatever dialog is open, the save dialog or the page's own box (alert,
    confirm, prompt). The offered file is a blob: or data: URL, or one of
    the lesson server that comes slowly ("slow": its end waits for the
    test)."""

    BYTES = "Notes of unit 2: caf\u00e9, ni h\u01ceo, \u3053\u3093\u306b\u3061\u306f.\n".encode()
    SAVE_TITLE = "^Save the download as$"
    BOX_TITLE = "^Javascript (Alert|Confirm|Prompt) - "

    def serve(self, kind):
        """The lesson server of a page that, once loaded, offers BYTES as
        notes.txt through a `kind` URL or shows its box `kind`, runs what the
        test queues for it and posts each reply of the custom scheme back."""
        reports = Reports()
        self.release = threading.Event()
        release = self.release
        page = (("<!DOCTYPE html><html><body><p>lesson</p><script>"
                 "var WHO = 'lesson', KIND = '%s', BYTES = '%s';"
                 "function post(what) { fetch('/report', {method: 'POST', body: what}); }"
                 "function KivoProtocolRtn(reply) { post('reply:' + reply); }"
                 "function send(command) { location.href = 'quillonap:' + encodeURIComponent(command); }"
                 "function url() {"
                 " if (KIND === 'data') return 'data:text/plain;base64,' + BYTES;"
                 " if (KIND === 'slow') return '/notes.txt';"
                 " var bytes = Uint8Array.from(atob(BYTES), function (c) { return c.charCodeAt(0); });"
                 " return URL.createObjectURL(new Blob([bytes], {type: 'text/plain'})); }"
                 "function offer() {"
                 " if (window[KIND]) return window[KIND]('notes of unit 2');"
                 " var a = document.createElement('a'); a.download = 'notes.txt'; a.href = url();"
                 " document.body.appendChild(a); a.click(); }"
                 "addEventListener('load', function () { setTimeout(offer, 0); });"
                 + POLL_SCRIPT + "</script></body></html>")
                % (kind, base64.b64encode(self.BYTES).decode())).encode()
        data = self.BYTES

        class Lesson(QuietHandler):
            def do_GET(self):
                if self.path.startswith("/next"):
                    self.reply(200, reports.next_script("lesson").encode(), "text/javascript")
                elif self.path == "/notes.txt":
                    # Of a type the browser does not sniff, which would
                    # wait for more bytes before the download begins.
                    self.send_response(200)
                    self.send_header("Content-Type", "application/x-lesson-notes")
                    self.send_header("Content-Disposition", 'attachment; filename="notes.txt"')
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[:10])
                    self.wfile.flush()
                    release.wait(WAIT)
                    try:
                        self.wfile.write(data[10:])
                    except OSError:
                        pass  # the download was cancelled
                else:
                    self.reply(200, page)

            def do_POST(self):
                reports.add_report(self.rfile.read(int(self.headers.get("Content-Length", 0))).decode())
                self.reply(204)

        server = serve_loopback(Lesson)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.addCleanup(release.set)
        settings = os.path.join(self.folder, "settings-%s.json" % kind)
        write_settings(settings, {"lessonServer": "http://127.0.0.1:%d" % server.server_address[1]})
        return settings, reports

    def start_with_dialog(self, kind, temporary, title=SAVE_TITLE):
        """The program on the page of `kind`, its temporary files in the
        folder temporary, once a dialog titled as `title` shows: the program,
        the page's reports and the dialog's window."""
        settings, reports = self.serve(kind)
        program = self.start([PROGRAM], self.program_env(settings, TMPDIR=temporary))
        dialog = self.wait_for_dialog(title)
        if dialog is None:
            stop_program(program.process)  # the next start must find no instance
            self.fail("no dialog\n" + program.report())
        return program, reports, dialog

    def temporary_folder(self, other_file_system=False):
        """A folder for the program's temporary files: in the test's folder,
        or on another file system than it (/dev/shm) when asked and there is
        one, else None."""
        if not other_file_system:
            folder = os.path.join(self.folder, "tmp")
            os.makedirs(folder, exist_ok=True)
            return folder
        if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(self.folder).st_dev:
            return None
        folder = tempfile.mkdtemp(prefix="pemu10-startup-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    @staticmethod
    def dialogs(title=SAVE_TITLE):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                              capture_output=True, text=True).stdout.split()

    def wait_for_dialog(self, title, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.dialogs(title)
            if found:
                return found[0]
            time.sleep(0.2)
        return None

    def answer(self, dialog, key, text=None):
        """Types into the dialog as the learner does."""
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=True)
        if text is not None:
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=True)
            subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        subprocess.run(["xdotool", "key", key], check=True)

    def files_named_notes(self, *more):
        """Every file under the test's folder (HOME, the targets) and the
        folders more whose name begins as the offered file's does."""
        return sorted(os.path.join(root, name) for top in (self.folder,) + more for root, _, names in os.walk(top)
                      for name in names if name.startswith("notes"))

    def assert_nothing_left(self, program, temporary):
        """No process of the program's session lives on (the browser's own
        processes included), and nothing of a held download is left in its
        temporary folder."""
        session = program.process.pid
        deadline = time.monotonic() + 10
        left = []
        while time.monotonic() < deadline:
            left = []
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[3]) == session and fields[0] != "Z":
                    left.append(entry)
            if not left:
                break
            time.sleep(0.2)
        self.assertEqual(left, [], "still running\n" + program.report())
        self.assertEqual([name for name in os.listdir(temporary) if name.startswith("Pemu10")], [])

    def test_a_signal_while_a_dialog_is_open_ends_the_program(self):
        # SIGTERM to the program; SIGINT to its group, as a terminal's Ctrl-C.
        temporary = self.temporary_folder()
        kinds = [("blob", self.SAVE_TITLE), ("data", self.SAVE_TITLE), ("alert", self.BOX_TITLE),
                 ("confirm", self.BOX_TITLE), ("prompt", self.BOX_TITLE)]
        for kind, title in kinds:
            for name, number, group in (("SIGTERM", signal.SIGTERM, False), ("SIGINT", signal.SIGINT, True)):
                with self.subTest(kind=kind, signal=name):
                    program, _, _ = self.start_with_dialog(kind, temporary, title)
                    try:
                        self.assert_ends(program, number, 10, group=group)
                        self.assert_nothing_left(program, temporary)
                        self.assertNotIn("Download Complete!", program.output.text())
                        self.assertEqual(self.files_named_notes(), [])
                    finally:
                        stop_program(program.process)

    def test_the_page_commands_while_the_dialog_is_open_and_the_answer_decides(self):
        typed = os.path.join(self.folder, "kept", "notes of unit 2.txt")
        os.makedirs(os.path.dirname(typed))
        suggested = os.path.join(self.home, "notes.txt")  # HOME has no download folder
        # kind, the answer, the download held on another file system than the target
        cases = [("blob", "typed", False), ("data", "typed", True), ("slow", "typed", True),
                 ("data", "suggested", False), ("blob", "cancel", False), ("slow", "cancel", False)]
        for kind, answer, elsewhere in cases:
            with self.subTest(kind=kind, answer=answer, elsewhere=elsewhere):
                temporary = self.temporary_folder(elsewhere)
                if temporary is None:
                    self.skipTest("no second file system for temporary files")
                target = {"typed": typed, "suggested": suggested}.get(answer)
                program, reports, dialog = self.start_with_dialog(kind, temporary)
                try:
                    if answer == "typed" and kind != "slow":
                        shot = os.path.join(os.environ.get("PEMU_E2E_SHOT_DIR", self.folder),
                                            "pemu10-save-dialog-%s.png" % kind)
                        subprocess.run(["import", "-window", "root", shot], check=True)
                    # A command of the page runs while the dialog waits.
                    since = reports.mark()
                    reports.run("lesson", "send(\"<FlashGame Action='IS_ALIVE' />\")")
                    reply = reports.first_report(lambda report: report.startswith("reply:"), since, 15)
                    self.assertIsNotNone(reply, program.report())
                    self.assertIn("APReturn='IS_ALIVE'", reply)
                    self.assertEqual(self.dialogs(), [dialog])
                    if answer == "cancel":
                        self.answer(dialog, "Escape")
                    else:
                        self.answer(dialog, "Return", text=typed if answer == "typed" else None)
                    self.release.set()  # a slow file ends only after the answer
                    deadline = time.monotonic() + (15 if target else 3)
                    while not (target and os.path.exists(target)) and time.monotonic() < deadline:
                        time.sleep(0.2)
                    if target:
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), self.BYTES)
                    self.assertEqual(self.files_named_notes(temporary), [target] if target else [],
                                     program.report())
                    self.assertEqual(self.dialogs(), [])
                    self.assert_ends(program, signal.SIGTERM, 10)
                    self.assert_nothing_left(program, temporary)
                    self.assertEqual("Download Complete!" in program.output.text(), bool(target),
                                     program.report())
                finally:
                    stop_program(program.process)
                    if target and os.path.exists(target):
                        os.remove(target)


class Ending(Case):
    def visible_boxes(self):
        """The visible windows titled as a box without a caption is."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""],
                               capture_output=True, text=True).stdout.split()
        return [window for window in found
                if subprocess.run(["xdotool", "getwindowname", window],
                                  capture_output=True, text=True).stdout.strip() == "Pemu 10"]

    def wait_for_boxes(self, program, count):
        deadline = time.monotonic() + WAIT
        while len(self.visible_boxes()) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.visible_boxes()), count, program.report())

    def test_sigterm_closes_open_boxes_and_ends(self):
        # The explanation's box waits on the main thread; a command's box
        # from the HTTP channel opens beside it.
        program = self.start([PROGRAM], self.program_env(os.path.join(self.folder, "none.json")))
        ports = program.output.wait_for(r"^Pemu10: HTTP port (\d+)")
        self.assertIsNotNone(ports, program.report())
        self.wait_for_boxes(program, 1)
        local_command(int(ports.group(1)), "<FlashGame Action='NO_SUCH_ACTION' />")
        self.wait_for_boxes(program, 2)
        self.assert_ends(program, signal.SIGTERM, 10)

    def test_sigterm_during_a_page_commands_box_ends(self):
        # The lesson page sends a command over the custom scheme whose box
        # holds the command (and the window's close) until it is answered.
        page = (b"<!DOCTYPE html><html><body><script>addEventListener('load', function () {"
                b" setTimeout(function () { location.href = 'quillonap:' + "
                b"encodeURIComponent(\"<FlashGame Action='NO_SUCH_ACTION' />\"); }, 0); });</script></body></html>")

        class Lesson(QuietHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

        server = serve_loopback(Lesson)
        self.addCleanup(server.shutdown)
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": "http://127.0.0.1:%d" % server.server_address[1]})
        program = self.start([PROGRAM], self.program_env(settings))
        self.wait_for_boxes(program, 1)
        self.assert_ends(program, signal.SIGTERM, 10)

    def test_sigterm_early_in_the_start_does_not_wait_for_the_model_update(self):
        # The lesson server's answer to the model update trickles, a byte at a
        # time, so the update would hold the start for its whole time limit.
        authority = make_authority(self.folder, "/CN=Startup test CA")
        crt, key = make_certificate(self.folder, authority, "lessons", "/CN=127.0.0.1",
                                    "subjectAltName=IP:127.0.0.1\n")
        asked, stop = threading.Event(), threading.Event()

        class Lesson(QuietHandler):
            def do_GET(self):
                self.reply(200, b"<!DOCTYPE html><html><body>lesson</body></html>")

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                asked.set()
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                try:
                    while not stop.wait(0.2):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                except OSError:
                    pass  # the program has gone

        server = serve_loopback(Lesson, crt, key)
        self.addCleanup(server.shutdown)
        self.addCleanup(stop.set)
        settings = os.path.join(self.folder, "settings.json")
        write_settings(settings, {"lessonServer": "https://127.0.0.1:%d" % server.server_address[1],
                                  "caFile": authority[1], "modelUpdateChecksumFactor": 1,
                                  "modelUpdateChecksumOffset": 0})
        # Before the program takes SIGTERM, the signal's default action ends
        # it (while the loader still maps its libraries): each moment is
        # taken once the program catches it.
        moments = [("as soon as it takes the signal", lambda program: self.catches_sigterm(program)),
                   ("0.3 s after the start", lambda program: time.sleep(0.3) or self.catches_sigterm(program)),
                   ("while the update waits", lambda program: asked.wait(WAIT))]
        for name, moment in moments:
            with self.subTest(name):
                asked.clear()
                program = self.start([PROGRAM], self.program_env(settings))
                try:
                    self.assertTrue(moment(program), program.report())
                    self.assert_ends(program, signal.SIGTERM, 10)
                finally:
                    stop_program(program.process)  # the next start must find no instance

    @staticmethod
    def catches_sigterm(program):
        """Waits until the process has its own handler of SIGTERM; False when
        it never gets one."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open("/proc/%d/status" % program.process.pid) as f:
                caught = next(line for line in f if line.startswith("SigCgt:"))
            if int(caught.split()[1], 16) & (1 << (signal.SIGTERM - 1)):
                return True
            time.sleep(0.001)
        return False

    def test_unusable_local_data_folders_end_the_start_with_their_box_alone(self):
        blocker = os.path.join(self.folder, "file")
        with open(blocker, "w") as f:
            f.write("x")
        cases = [
            ("no HOME", {"HOME": None}, LOCAL_DATA_BOX),
            ("cache below a file", {"XDG_CACHE_HOME": os.path.join(blocker, "sub")},
             "Cannot create the cache directory (error 20):\n" + os.path.join(blocker, "sub", "Pemu10")),
        ]
        for name, changes, box in cases:
            with self.subTest(name):
                if os.path.exists(self.messages):
                    os.remove(self.messages)
                env = self.program_env(os.path.join(self.folder, "none.json"), PEMU_MESSAGE_LOG=self.messages)
                for key, value in changes.items():
                    if value is None:
                        env.pop(key)
                    else:
                        env[key] = value
                program = self.start([PROGRAM], env)
                self.assertEqual(program.wait(WAIT), 1, program.report())
                self.assertEqual(self.boxes(), [box])
                self.assertIsNotNone(program.output.wait_for(
                    "^Pemu10: cannot start: " + re.escape(box.replace("\n", " ")) + "$", 5), program.report())


if __name__ == "__main__":
    unittest.main(verbosity=2)
