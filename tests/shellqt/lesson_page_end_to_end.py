#!/usr/bin/env python3
"""A lesson page written from docs/lesson-page.md alone runs one exercise over
each command channel of the real Pemu10, under an X server (run by xvfb-run).

The page (tests/shellqt/lesson-page/lesson.html) is served over https by a
lesson server on loopback whose certificate authority the program's browser
trusts (an NSS database in the test's HOME). Its sentences are spoken by
espeak-ng and written by zwvtool's default; the models are the end-to-end
fixture's synthetic ones beside the English dictionary of the build. The
microphone is ALSA's file device, which hears the learner's take once per
start of the program, so every channel gets a program of its own, started
from the same calibration.

    lesson_page_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture>
                              <asound.conf> [unittest arguments]
"""

import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import wave
import xml.etree.ElementTree as ElementTree

from pemu10_support import (QuietHandler, Reports, fixture_data_files, learner_take, log_text, make_authority,
                            make_certificate, make_folders, program_env, read_boxes, sentence_file, serve_loopback,
                            start_program, stop_program, trust_in_nss, write_settings)

BIN, FIXTURE_TOOL, ASOUND_CONF = (os.path.abspath(sys.argv.pop(1)) for _ in range(3))
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lesson-page", "lesson.html")
SENTENCES = ["She sells sea shells.", "The cat sat on the mat."]
EXERCISE_LIMIT = 180.0  # longest wait for one whole exercise


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs)


class LessonServer(Reports):
    """The lesson server over https: the page, the sentence files, the channel
    the page is to use next and the page's reports."""

    def __init__(self, folder, files):
        Reports.__init__(self)  # reports: (kind, body as JSON)
        self.channels = []
        with open(PAGE, "rb") as f:
            page = f.read()
        server = self

        class Handler(QuietHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/VardaWeb/default_modern.aspx":
                    self.reply(200, page)
                elif path in files:
                    self.reply(200, files[path], "application/octet-stream")
                elif path == "/next":
                    with server.lock:
                        channel = server.channels.pop(0) if server.channels else ""
                    self.reply(200, channel.encode(), "text/plain")
                else:
                    self.reply(404)

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                kind = urllib.parse.parse_qs(url.query).get("kind", [""])[0]
                server.add_report((kind, json.loads(body)))
                self.reply(204)

        self.httpd = serve_loopback(Handler, os.path.join(folder, "lessons.crt"), os.path.join(folder, "lessons.key"))
        self.origin = "https://127.0.0.1:%d" % self.httpd.server_address[1]

    def wait_report(self, kinds, since, timeout):
        """The first report after `since` of one of kinds, or None."""
        return self.first_report(lambda report: report[0] in kinds, since, timeout)


def make_certificates(folder, home):
    """A certificate authority, the lesson server's certificate for 127.0.0.1,
    and an NSS database in home that trusts the authority."""
    authority = make_authority(folder, "/CN=Lesson test CA")
    make_certificate(folder, authority, "lessons", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1\n")
    trust_in_nss(home, authority[1], "lesson-test-ca")
    return authority[1]


def make_lesson(folder):
    """The sentence files, the DataFiles folder and the learner's take."""
    files = {"/lesson/s%d.vda" % index: sentence_file(folder, BIN, index, sentence)
             for index, sentence in enumerate(SENTENCES)}
    data = fixture_data_files(folder, BIN, FIXTURE_TOOL)
    # The learner says sentence 0 in another voice, 2 s of a quiet room
    # before and after.
    samples, levels = learner_take(folder, SENTENCES[0])
    take = os.path.join(folder, "take.raw")
    with open(take, "wb") as f:
        f.write(struct.pack("<%dh" % len(samples), *samples))
    return files, data, take, levels


class LessonPage(unittest.TestCase):
    """The same exercise over each channel, a program per channel."""

    results = {}  # channel -> the page's steps

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pemu10-page-")
        cls.home = os.path.join(cls.folder, "home")
        cls.runtime = os.path.join(cls.folder, "run")
        make_folders(cls.home, cls.runtime)
        ca = make_certificates(cls.folder, cls.home)
        files, data, take, cls.levels = make_lesson(cls.folder)
        cls.lesson = LessonServer(cls.folder, files)
        cls.settings = os.path.join(cls.folder, "Pemu10.settings.json")
        write_settings(cls.settings, {"lessonServer": cls.lesson.origin, "caFile": ca})
        env = program_env(cls.home, cls.runtime, cls.settings, os.path.join(cls.folder, "messages.jsonl"),
                          PEMU_DATA_DIR=data, PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                          PEMU_ALSA_CAPTURE_FILE=take, PEMU_ALSA_PLAYBACK_FILE="/dev/null")
        cls.env = env
        cls.cache = os.path.join(env["XDG_CACHE_HOME"], "Pemu10")

    @classmethod
    def tearDownClass(cls):
        cls.lesson.httpd.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def boxes(self):
        return [box["text"] for box in read_boxes(self.env["PEMU_MESSAGE_LOG"])]

    def exercise(self, channel):
        """Starts the program on the room's calibration, has the page run
        the exercise over channel, ends the program; the page's steps."""
        os.makedirs(self.cache, exist_ok=True)
        with open(os.path.join(self.cache, "userpref.json"), "w") as f:
            f.write(self.levels)
        output = tempfile.TemporaryFile()
        since = self.lesson.mark()
        program = start_program([os.path.join(BIN, "Pemu10")], self.env, output)

        def program_output():
            return log_text(output, 6000)

        try:
            loaded = self.lesson.wait_report({"loaded"}, since, 60)
            self.assertIsNotNone(loaded, program_output())
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(loaded[1]["url"]).query)
            with self.lesson.lock:
                self.lesson.channels.append(channel)
            found = self.lesson.wait_report({"done", "failed"}, since, EXERCISE_LIMIT)
            self.assertIsNotNone(found, program_output())
            kind, body = found
            self.assertEqual(kind, "done", json.dumps(body, indent=1)[-6000:] + program_output())
            program.send_signal(signal.SIGTERM)
            self.assertEqual(program.wait(15), 0, program_output())
        finally:
            stop_program(program)
            output.close()
        steps = [(step["command"], step["reply"], step["ms"]) for step in body["steps"]]
        LessonPage.results[channel] = steps
        return query, steps

    def check_exercise(self, channel, port_key):
        query, steps = self.exercise(channel)
        replies = iter(steps)

        def reply(action):
            command, text, ms = next(replies)
            self.assertIn("Action='%s'" % action, command)
            return text, ms

        port = query[port_key][0] if port_key else "0"
        self.assertRegex(reply("IS_ALIVE")[0], r"^<FlashGame APReturn='IS_ALIVE' Port='%s' ProcessID='\d+' />$" % port)
        self.assertEqual(reply("PRELOAD")[0], "<FlashGame APReturn='SENTENCES_READY' />")
        renew = reply("RENEW")[0]
        self.assertTrue(renew.startswith("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='0'> <t_wave_y>"), renew)
        tutor_samples = int(ElementTree.fromstring(renew).find("t_number_of_samples").text)
        with wave.open(os.path.join(self.folder, "s0.wav")) as w:
            self.assertEqual(tutor_samples, w.getnframes())

        first_word, first_ms = reply("PLAY_TEACHER_WAVE")
        whole, whole_ms = reply("PLAY_TEACHER_WAVE")
        self.assertEqual(first_word, "<FlashGame APReturn='PLAY_TEACHER_WAVE_OK' />")
        self.assertEqual(whole, "<FlashGame APReturn='PLAY_TEACHER_WAVE_OK' />")
        # Each reply waits for its playback: the whole sentence, then its first word.
        self.assertGreaterEqual(whole_ms, 1000 * tutor_samples / 22050 - 100)
        self.assertLess(first_ms, whole_ms)

        self.assertEqual(reply("STARTREC")[0], "<FlashGame APReturn='AUTO_REC_STATE' State='1' />")
        status = ""
        while True:
            command, status, _ = next(replies)
            if "GETSTATUS" not in command:
                break
            self.assertRegex(status, r"^<FlashGame APReturn='VOLUME' Value='\d\.\d{6}' Status='(-3|-1|0|1|2|4)' Type='1' />$")
            last_status = status
        self.assertIn("Status='-1'", last_status)
        self.assertIn("Action='GETSCORE'", command)
        score = ElementTree.fromstring(status)
        self.assertEqual(score.get("APReturn"), "SCORE")
        self.assertEqual(score.get("SentenceIdx"), "0")
        self.assertEqual(score.get("Crabby"), "5081726394")
        scores = [int(s) for s in score.get("Score").split(",")]
        self.assertEqual(len(scores), 5, status)
        self.assertTrue(all(0 <= s <= 100 for s in scores), status)
        self.assertEqual(score.find("sentence_text").text.upper().rstrip("."), SENTENCES[0].upper().rstrip("."))
        self.assertTrue(os.path.getsize(os.path.join(self.cache, "KivoAutoRecord0.wav")) > 44)

        self.assertEqual(reply("PLAY_STUDENT_WAVE")[0], "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />")
        self.assertEqual(reply("PLAY_STUDENT_WAVE")[0], "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />")
        self.assertEqual(self.boxes(), [])

    def test_custom_scheme(self):
        self.check_exercise("scheme", None)

    def test_post_to_the_http_port(self):
        self.check_exercise("post-http", "HPort")

    def test_jsonp_on_the_https_port(self):
        self.check_exercise("jsonp-https", "HSPort")

    # From an https page the browser sends this request with neither Origin
    # nor Referer: it is served because the program's browser vouches for the
    # scripts of its own page.
    def test_jsonp_on_the_http_port(self):
        self.check_exercise("jsonp-http", "HPort")

    def test_zz_the_same_take_scores_alike_on_every_channel(self):
        scores = {channel: [re.search(r"Score='([^']*)'", text).group(1)
                            for command, text, _ in steps if "GETSCORE" in command]
                  for channel, steps in LessonPage.results.items()}
        if len(scores) < 2:
            self.skipTest("fewer than two channels ran")
        self.assertEqual(len(set(map(tuple, scores.values()))), 1, scores)


if __name__ == "__main__":
    unittest.main(verbosity=2)
