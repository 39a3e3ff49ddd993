#!/usr/bin/env python3
"""The real Pemu10, under an X server (run by xvfb-run), with its cache folder
on a file system that keeps no mode, gives no lock and has no hard links (FAT,
exFAT, a network home without a lock manager; a shim loaded into the program
plays it for the files of the cache folder): a lesson works and leaves no
temporary file; a package whose copies would fill the disk is refused and
leaves nothing; a termination signal during the cut of a package ends the
program within seconds.

    limited_cache_folder_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture>
                                       <asound.conf> <the shim> [unittest arguments]
"""

import os
import re
import signal
import struct
import sys
import threading
import time
import unittest

from pemu10_support import LessonProgram, command, exit_status, read_boxes, sentence_file

BIN, FIXTURE_TOOL, ASOUND_CONF, SHIM = (os.path.abspath(sys.argv.pop(1)) for _ in range(4))
SENTENCE = "She sells sea shells."
WAIT = 60.0  # longest wait for the program or a take
READY = "<FlashGame APReturn='SENTENCES_READY' />"
ALL_INDEXES = 32767
MIN_BOUND = 64 << 20  # what a package's copies may take on disk, at least


def package(entries):
    """A sentence package of (bytes, indexes) entries."""
    out = struct.pack("<Bhh", 1, len(entries), 0)
    for data, indexes in entries:
        out += struct.pack("<i", len(data)) + data + struct.pack("<h%dh" % len(indexes), len(indexes), *indexes)
    return out


def package_preload(origin, name, last):
    return ("<FlashGame Action='PRELOAD'><List Ext='rezi' UrlPrefix='%s/lesson/'>"
            "<P IdxS='0' IdxE='%d' ZWVUrl='%s'/></List></FlashGame>" % (origin, last, name))


class LimitedCacheFolder(LessonProgram, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        def files(folder):
            cls.sentence = sentence_file(folder, BIN, 0, SENTENCE)
            return {
                "/lesson/s0.vda": cls.sentence,
                "/lesson/p.vdas": package([(cls.sentence, [0, 1])]),
                "/lesson/all.vdas": package([(b"s" * 16, list(range(ALL_INDEXES)))]),
                "/lesson/many.vdas": package([(b"s" * 16, list(range(5000)))]),
            }
        cls.set_up_lesson(BIN, FIXTURE_TOOL, "pemu10-limited-", SENTENCE, files)

    def program_env_extra(self, cache):
        return {"LD_PRELOAD": SHIM, "PEMU_TEST_LIMITED_FOLDER": cache}

    def renew(self, indexes):
        alive = self.send(command("IS_ALIVE"))
        session = (int(re.search(r"ProcessID='(\d+)'", alive).group(1)) * 7919 + 104729) % 1000003
        last = indexes.split(",")[-1]
        renew = self.send("<FlashGame Action='RENEW' SentenceIdxArray='%s' APSessionID='%d'/>" % (indexes, session))
        self.assertTrue(renew.startswith("<FlashGame APReturn='TEACHER_WAVE' SentenceIdx='%s'>" % last), renew)

    def take(self):
        self.assertEqual(self.send(command("STARTREC")), "<FlashGame APReturn='AUTO_REC_STATE' State='1' />")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and "Status='-1'" not in self.send(command("GETSTATUS")):
            time.sleep(0.2)
        return self.send(command("GETSCORE"))

    @staticmethod
    def sentence_files(cache, stem):
        return [n for n in os.listdir(cache) if n.startswith(stem) and n.endswith(".vda")]

    def assert_no_temporary(self, cache):
        self.assertEqual([n for n in os.listdir(cache) if n.endswith(".part")], [])

    def test_a_lesson_and_a_package_that_would_fill_the_disk(self):
        capture = os.path.join(self.folder, "speech.raw")
        with open(capture, "wb") as f:
            f.write(struct.pack("<%dh" % len(self.speech), *self.speech))
        cache = self.start("lesson", PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                           PEMU_ALSA_CAPTURE_FILE=capture,
                           PEMU_ALSA_PLAYBACK_FILE=os.path.join(self.folder, "played.raw"))
        self.assertEqual(self.send("<FlashGame Action='PRELOAD'><List UrlPrefix='%s/lesson/'>"
                                   "<S Index='0' ZWVUrl='s0.vda'/></List></FlashGame>" % self.lesson.origin),
                         READY, self.program_output())
        self.renew("0")
        score = self.take()
        self.assertRegex(score, r"^<FlashGame APReturn='SCORE' SentenceIdx='0' Score='\d+(, \d+){4}'")
        self.assertEqual(self.send(package_preload(self.lesson.origin, "p.vdas", 1)), READY, self.program_output())
        self.renew("0,1")
        for index in (0, 1):  # copies: the folder has no links
            self.assertEqual(os.stat(os.path.join(cache, "-lesson-p__%d.vda" % index)).st_nlink, 1)

        # One 16-byte sentence named by every index: a copy per index would
        # take 32,767 blocks.
        started = time.monotonic()
        self.assertEqual(self.send(package_preload(self.lesson.origin, "all.vdas", ALL_INDEXES - 1)),
                         "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />")
        print("refused in %.2f s" % (time.monotonic() - started))
        self.assertEqual(self.sentence_files(cache, "-lesson-all"), [])
        self.assertIn("bytes on disk", self.program_output())
        taken = sum(os.stat(os.path.join(cache, n)).st_blocks * 512 for n in self.sentence_files(cache, "-lesson-"))
        self.assertLessEqual(taken, MIN_BOUND)
        self.assert_no_temporary(cache)
        self.assertEqual([box["text"] for box in read_boxes(self.messages)], [])

    def test_a_termination_signal_during_a_cut(self):
        cache = self.start("signal", PEMU_TEST_LINK_DELAY_MS="2")
        replies = []
        preload = threading.Thread(target=lambda: replies.append(
            self.send(package_preload(self.lesson.origin, "many.vdas", 4999))))
        preload.start()
        deadline = time.monotonic() + WAIT
        while len(self.sentence_files(cache, "-lesson-many")) < 20:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            time.sleep(0.01)
        signalled = time.monotonic()
        os.kill(self.program.pid, signal.SIGTERM)
        status = exit_status(self.program, 10)
        ended = time.monotonic() - signalled
        print("ended %.2f s after SIGTERM" % ended)
        self.assertIsNotNone(status, "still running 10 s after SIGTERM\n" + self.program_output())
        preload.join(WAIT)
        self.assertNotIn(READY, replies)
        self.assertEqual(self.sentence_files(cache, "-lesson-many"), [], self.program_output())
        self.assert_no_temporary(cache)


if __name__ == "__main__":
    unittest.main(verbosity=2)
