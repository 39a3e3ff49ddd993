#!/usr/bin/env python3
"""Loud, quiet and silent takes in the real Pemu10, under an X server (run by
xvfb-run): a learner is graded however quiet the take, and each take
calibrates the recorder; a learner who said nothing (no six frames in a row
with two samples beyond 8 steps of zero, so a click or a pop is nothing) gets
Score='-1', leaves the calibration and userpref.json as they were, and never
hears an older take as this one.

The sentence is spoken by espeak-ng and written by zwvtool, the models are the
end-to-end fixture's beside the English dictionary of the build, as
docs/lesson-page.md describes. Commands go to the program's HTTP port as a
local tool sends them. The microphone is ALSA's file device (asound.conf)
reading a FIFO that the test fills take by take, or the virtual device's
silence. Levels are set with sox.

    silent_take_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture>
                              <asound.conf> [unittest arguments]
"""

import json
import math
import os
import random
import re
import struct
import sys
import time
import unittest
import wave
import xml.etree.ElementTree as ElementTree

from pemu10_support import (LessonProgram, Microphone, command, read_boxes, run_tool, sentence_file,
                            wav_samples)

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


def louder(folder, samples, db):
    """samples with sox's gain of db decibels (no dither)."""
    source, target = os.path.join(folder, "level-in.wav"), os.path.join(folder, "level-out.wav")
    write_wav(source, samples)
    run_tool("sox", "-D", source, target, "vol", "%gdB" % db)
    return wav_samples(target)


def zeros_with(sound, at, seconds=10):
    """seconds of zeros with sound `at` samples in."""
    samples = [0] * (22050 * seconds)
    samples[at:at + len(sound)] = sound
    return samples


def pop(frames, peak):
    """A pop that rings down from peak to 4 within `frames` frames of 220
    samples, as a microphone plugged in or knocked makes."""
    n = frames * 220
    decay = n / math.log(peak / 4.0)
    return [int(peak * math.exp(-i / decay) * math.cos(2 * math.pi * 180 * i / 22050)) for i in range(n)]


class SilentTakes(LessonProgram, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.set_up_lesson(BIN, FIXTURE_TOOL, "pemu10-silent-", SENTENCE,
                          lambda folder: {"/lesson/s0.vda": sentence_file(folder, BIN, 0, SENTENCE)})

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

    def start_with_microphone(self, name, calibrated=True):
        """A program whose microphone is a Microphone; its cache folder."""
        self.microphone = Microphone(os.path.join(self.folder, name + ".fifo"))
        self.addCleanup(self.microphone.close)
        self.played = os.path.join(self.folder, name + "-played.raw")
        return self.start(name, calibrated, PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                          PEMU_ALSA_CAPTURE_FILE=self.microphone.path, PEMU_ALSA_PLAYBACK_FILE=self.played)

    def take_of(self, sound, filler, seconds=WAIT):
        self.microphone.hear(sound, filler)
        return self.take(seconds)

    def played_bytes(self):
        return os.path.getsize(self.played) if os.path.exists(self.played) else 0

    def assert_nothing_played(self):
        """PLAY_STUDENT_WAVE of the last take plays no sound."""
        before = self.played_bytes()
        self.assertEqual(self.send(command("PLAY_STUDENT_WAVE", WordIdx="-1")),
                         "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />")
        time.sleep(0.5)  # a sound would be half a second into the device's file
        self.assertEqual(self.played_bytes(), before, "a take was played")

    def userpref(self, cache):
        with open(os.path.join(cache, "userpref.json"), "rb") as f:
            return f.read()

    def test_a_learner_at_every_level_and_the_takes_of_nothing(self):
        # A take that matched nothing is left from an earlier run.
        cache = self.start_with_microphone("levels")
        older = os.path.join(cache, "KivoAutoRecord-1.wav")
        write_wav(older, [int(8000 * math.sin(2 * math.pi * 440 * i / 22050)) for i in range(22050)])
        self.exercise()
        room = self.speech[:22050]  # the room before the learner speaks

        # The learner, then the learner moved back from the microphone. The
        # first quieter take is heard on the loud take's calibration until
        # its first recalibration, 6 s in, after the sentence: it calibrates
        # the recorder, and every take after it is graded.
        for db, graded in ((0, True), (-20, False), (-20, True), (-30, True)):
            with self.subTest(db=db, graded=graded):
                before = self.userpref(cache)
                score = self.take_of(louder(self.folder, self.speech, db), louder(self.folder, room, db))
                if graded:
                    self.assert_graded(score, cache)
                self.assertNotEqual(self.userpref(cache), before, "the take did not calibrate")
        self.assertFalse(os.path.exists(older))  # the graded takes are the latest

        # Takes of nothing: digital silence and a device's last bits.
        calibrated = self.userpref(cache)
        noise = random.Random(3)
        faint = [noise.choice((-3, -2, -1, 1, 2, 3)) for _ in range(22050)]
        for name, sound in (("zeros", [0] * 22050 * 10), ("noise of amplitude 1 to 3", faint * 10)):
            with self.subTest(name):
                self.assertEqual(self.take_of(sound, sound[:22050]), FAILED, self.program_output())
                self.assertEqual(self.userpref(cache), calibrated)
                self.assert_nothing_played()

        # Half speech, half zeros.
        said = louder(self.folder, self.speech[len(room):], 0)
        self.assert_graded(self.take_of(said + [0] * len(said), [0] * 22050), cache)

        # A speech-to-text take that kept nothing after the graded sentence 0.
        take0 = os.path.join(cache, "KivoAutoRecord0.wav")
        with open(take0, "rb") as f:
            graded0 = f.read()
        self.microphone.hear([0] * 22050, [0] * 22050)
        self.assertIn("State='1'", self.send(command("STARTSTT")))
        self.assertEqual(self.send(command("GETSTTRESULT")),
                         "<FlashGame APReturn='STTRESULT' Score='-1,-1,-1,-1,-1'><sentence_text></sentence_text>"
                         "</FlashGame>")
        self.assert_nothing_played()
        with open(take0, "rb") as f:
            self.assertEqual(f.read(), graded0)
        self.assertEqual([box["text"] for box in read_boxes(self.messages)], [])

    def test_a_click_or_a_pop_in_silence_is_silence(self):
        """One HOME: zeros with a click or a pop of up to three frames are a
        silent take, which is not graded, plays nothing and leaves the
        calibration; a learner 20 dB down is heard on the loud calibration
        first (no score, but it calibrates), then graded."""
        cache = self.start_with_microphone("click")
        self.exercise()
        room = self.speech[:22050]
        spoken = louder(self.folder, self.speech, 0), louder(self.folder, room, 0)
        self.assert_graded(self.take_of(*spoken), cache)
        calibrated = self.userpref(cache)
        silent = (("a click of 3000 in zeros", zeros_with([3000], 2205)),
                  ("zeros", [0] * 22050 * 10),
                  ("a click of two samples of 3000, 1.4 s in", zeros_with([3000, 3000], 30870)),
                  ("a pop of three frames of 3000", zeros_with(pop(3, 3000), 2205 + 97)),
                  ("a pop of one frame of 3000, 1.4 s in", zeros_with(pop(1, 3000), 30870 + 97)),
                  ("the pop of one frame again", zeros_with(pop(1, 3000), 30870 + 97)))
        for name, sound in silent:
            with self.subTest(name):
                self.assertEqual(self.take_of(sound, [0] * 22050), FAILED, self.program_output())
                self.assertEqual(self.userpref(cache), calibrated)
                self.assert_nothing_played()
        self.assertIn("the take held no sound", self.program_output())
        self.assert_graded(self.take_of(*spoken), cache)

        # The learner 20 dB down, and the microphone's zeros once the sentence
        # has been said.
        quieter = louder(self.folder, self.speech, -20), [0] * 22050
        before = self.userpref(cache)
        self.assertEqual(self.take_of(*quieter), FAILED, self.program_output())
        self.assertNotEqual(self.userpref(cache), before, "the take did not calibrate")
        self.assert_graded(self.take_of(*quieter), cache)
        self.assert_graded(self.take_of(*spoken), cache)

    def test_one_short_word(self):
        """One HOME: the learner says one short word, at the level of the
        room's calibration and, once a quiet sentence has calibrated the
        recorder, 20 dB down: both are graded."""
        cache = self.start_with_microphone("word")
        self.exercise()
        room = self.speech[:22050]
        said, trimmed = os.path.join(self.folder, "word.wav"), os.path.join(self.folder, "word-trimmed.wav")
        run_tool("espeak-ng", "-v", "en-us", "-s", "150", "-w", said, "she")
        run_tool("sox", said, trimmed, "silence", "1", "0.005", "0.5%", "reverse", "silence", "1", "0.005", "0.5%",
                 "reverse")
        word = wav_samples(trimmed)
        self.assertLess(abs(len(word) / 22050 - 0.3), 0.1, len(word))
        heard = room + [max(-32768, min(32767, s + room[i % len(room)])) for i, s in enumerate(word)]
        self.assert_graded(self.take_of(heard, room), cache)

        before = self.userpref(cache)
        self.take_of(louder(self.folder, self.speech, -20), louder(self.folder, room, -20))
        self.assertNotEqual(self.userpref(cache), before, "the quiet sentence did not calibrate")
        self.assert_graded(self.take_of(louder(self.folder, heard, -20), louder(self.folder, room, -20)), cache)

    def test_loud_speech_over_a_noise_floor_in_a_new_home(self):
        cache = self.start_with_microphone("new-home", calibrated=False)
        self.exercise()
        # The spoken sentence over noise of RMS 6 (sox's white noise is even
        # in [-vol, vol]), padded with that noise.
        said, noise = os.path.join(self.folder, "said.wav"), os.path.join(self.folder, "floor.wav")
        padded, floor = os.path.join(self.folder, "said-padded.wav"), os.path.join(self.folder, "over-floor.wav")
        run_tool("sox", "-D", said, padded, "pad", "2", "3")
        run_tool("sox", "-D", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16", noise, "synth", "8", "whitenoise",
                 "vol", str(6 * math.sqrt(3) / 32768))
        run_tool("sox", "-D", "-m", "-v", "1", padded, "-v", "1", noise, floor, "trim", "0",
                 str(len(wav_samples(padded)) / 22050))
        sound = wav_samples(floor)
        self.assert_graded(self.take_of(sound, sound[:22050]), cache)
        levels = json.loads(self.userpref(cache))
        self.assertNotEqual(levels, {"PreScaleNormalize": 1.0, "AutoRecSignalLevel": 1000.0,
                                     "AutoRecBgNoiseLevel": 200.0}, "no calibration was written")
        self.assertLessEqual(levels["AutoRecBgNoiseLevel"], 10.0)
        self.assertGreater(levels["AutoRecSignalLevel"], 20 * levels["AutoRecBgNoiseLevel"])

    def test_the_virtual_devices_silence(self):
        cache = self.start("virtual", PEMU_AUDIO_BACKEND="virtual")
        self.exercise()
        self.assertEqual(self.take(12), FAILED, self.program_output())
        self.assertFalse(os.path.exists(os.path.join(cache, "KivoAutoRecord0.wav")))
        self.assertFalse(os.path.exists(os.path.join(cache, "KivoAutoRecord-1.wav")))
        self.assertEqual([box["text"] for box in read_boxes(self.messages)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
