#!/usr/bin/env python3
"""Takes of silence in the real Pemu10, under an X server (run by xvfb-run):
a learner who said nothing gets Score='-1', keeps the calibration of the take
before, and never hears an older take as this one; a spoken take is graded.

The sentence is spoken by espeak-ng and written by zwvtool, the models are the
end-to-end fixture's beside the English dictionary of the build, as
docs/lesson-page.md describes. Commands go to the program's HTTP port as a
local tool sends them. The microphone is ALSA's file device (asound.conf) or
the virtual device's silence.

    silent_take_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture>
                              <asound.conf> [unittest arguments]
"""

import json
import math
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
import wave
import xml.etree.ElementTree as ElementTree

from pemu10_support import (BlankLessonServer, fixture_data_files, learner_take, log_text, make_folders,
                            program_env, read_boxes, sentence_file, start_program, stop_program,
                            write_settings)

BIN, FIXTURE_TOOL, ASOUND_CONF = (os.path.abspath(sys.argv.pop(1)) for _ in range(3))
SENTENCE = "She sells sea shells."
WAIT = 60.0  # longest wait for the program or a take
FAILED = "<FlashGame APReturn='SCORE' Score='-1' />"


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def command(action, **attributes):
    return "<FlashGame Action='%s'%s />" % (action, "".join(" %s='%s'" % kv for kv in attributes.items()))


class SilentTakes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pemu10-silent-")
        folder = cls.folder
        cls.lesson = BlankLessonServer({"/lesson/s0.vda": sentence_file(folder, BIN, 0, SENTENCE)})
        cls.data = fixture_data_files(folder, BIN, FIXTURE_TOOL)
        cls.speech, cls.levels = learner_take(folder, SENTENCE)

    @classmethod
    def tearDownClass(cls):
        cls.lesson.http.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start(self, name, **audio):
        """A program of its own, on the room's calibration; its cache folder."""
        home = os.path.join(self.folder, name, "home")
        runtime = os.path.join(self.folder, name, "run")
        make_folders(home, runtime)
        settings = os.path.join(self.folder, name, "settings.json")
        write_settings(settings, {"lessonServer": self.lesson.origin})
        self.messages = os.path.join(self.folder, name, "messages.jsonl")
        env = program_env(home, runtime, settings, self.messages, PEMU_DATA_DIR=self.data, **audio)
        cache = os.path.join(env["XDG_CACHE_HOME"], "Pemu10")
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "userpref.json"), "w") as f:
            f.write(self.levels)
        self.lesson.loaded.clear()
        loads = len(self.lesson.loads)
        self.output = tempfile.TemporaryFile()
        self.program = start_program([os.path.join(BIN, "Pemu10")], env, self.output)
        self.addCleanup(self.output.close)
        self.addCleanup(stop_program, self.program)
        deadline = time.monotonic() + WAIT
        while len(self.lesson.loads) <= loads:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            self.lesson.loaded.wait(1)
        self.port = int(self.lesson.loads[loads]["HPort"][0])
        while self.send(command("IS_ALIVE"), timeout=2) is None:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            time.sleep(0.2)
        return cache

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

    def exercise(self):
        """PRELOAD and RENEW of the sentence with the right session value."""
        alive = self.send(command("IS_ALIVE"))
        session = (int(re.search(r"ProcessID='(\d+)'", alive).group(1)) * 7919 + 104729) % 1000003
        preload = ("<FlashGame Action='PRELOAD'><List UrlPrefix='%s/lesson/'><S Index='0' ZWVUrl='s0.vda'/>"
                   "</List></FlashGame>" % self.lesson.origin)
        self.assertEqual(self.send(preload), "<FlashGame APReturn='SENTENCES_READY' />", self.program_output())
        renew = self.send("<FlashGame Action='RENEW' SentenceIdxArray='0' APSessionID='%d'/>" % session)
        self.assertTrue(renew.startswith("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='0'>"), renew)

    def take(self, seconds):
        """STARTREC, then status polls until the take ends by itself or
        `seconds` have passed; the GETSCORE reply."""
        self.assertEqual(self.send(command("STARTREC")), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            status = self.send(command("GETSTATUS"))
            self.assertIn("APReturn='VOLUME'", status)
            if "Status='-1'" in status:
                break
            time.sleep(0.2)
        return self.send(command("GETSCORE"))

    def assert_graded(self, score, cache):
        element = ElementTree.fromstring(score)
        self.assertEqual(element.get("APReturn"), "SCORE", score)
        self.assertEqual(element.get("SentenceIdx"), "0", score)
        scores = [int(s) for s in element.get("Score").split(",")]
        self.assertEqual(len(scores), 5, score)
        self.assertTrue(all(0 <= s <= 100 for s in scores), score)
        self.assertEqual(element.find("sentence_text").text.upper().rstrip("."), SENTENCE.upper().rstrip("."))
        self.assertGreater(os.path.getsize(os.path.join(cache, "KivoAutoRecord0.wav")), 44)

    def test_zeros_after_a_spoken_take_through_alsa(self):
        # The microphone hears the spoken sentence, then 10 s of zeros (and
        # zeros after the file's end). Before the program starts, a take that
        # matched nothing is left from an earlier run.
        capture = os.path.join(self.folder, "speech-then-zeros.raw")
        with open(capture, "wb") as f:
            f.write(struct.pack("<%dh" % len(self.speech), *self.speech))
            f.write(bytes(2 * 22050 * 10))
        played = os.path.join(self.folder, "played.raw")
        cache = self.start("alsa", PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                           PEMU_ALSA_CAPTURE_FILE=capture, PEMU_ALSA_PLAYBACK_FILE=played)
        older = os.path.join(cache, "KivoAutoRecord-1.wav")
        tone = [int(8000 * math.sin(2 * math.pi * 440 * i / 22050)) for i in range(22050)]
        write_wav(older, tone)
        self.exercise()

        spoken = self.take(WAIT)
        self.assert_graded(spoken, cache)
        with open(os.path.join(cache, "userpref.json")) as f:
            calibrated = f.read()
        self.assertNotEqual(calibrated, self.levels)  # the spoken take recalibrated

        self.assertEqual(self.take(12), FAILED)
        with open(os.path.join(cache, "userpref.json")) as f:
            self.assertEqual(f.read(), calibrated)
        self.assertFalse(os.path.exists(older))

        # The whole last take is the silent one, which has no file: nothing plays.
        self.assertEqual(self.send(command("PLAY_STUDENT_WAVE", WordIdx="-1")),
                         "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />")
        # The device's file holds what it recorded and what it played.
        with open(played, "rb") as f:
            sound = f.read()
        self.assertNotIn(struct.pack("<200h", *tone[5000:5200]), sound, "the older take was played")
        self.assertEqual([box["text"] for box in read_boxes(self.messages)], [])

    def test_the_virtual_devices_silence(self):
        cache = self.start("virtual", PEMU_AUDIO_BACKEND="virtual")
        self.exercise()
        self.assertEqual(self.take(12), FAILED, self.program_output())
        self.assertFalse(os.path.exists(os.path.join(cache, "KivoAutoRecord0.wav")))
        self.assertFalse(os.path.exists(os.path.join(cache, "KivoAutoRecord-1.wav")))
        self.assertEqual([box["text"] for box in read_boxes(self.messages)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
