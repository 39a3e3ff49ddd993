#!/usr/bin/env python3
"""The real Pemu10, under an X server (run by xvfb-run), with its cache folder
on a file system that keeps no mode, gives no lock, has no hard links and
reports one 512-byte block for every file (FAT through FUSE, exFAT, a network
home without a lock manager; a shim loaded into the program plays it for the
files of the cache folder): a lesson works and leaves no temporary file; a
package whose copies would fill the disk is refused and leaves nothing; a
termination signal, or Ctrl-C to scripts/run.sh (pressed three times), during
the cut of a package whose every copy takes a second ends the program within
seconds, in order, and run.sh with the program's status.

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
import uuid

from pemu10_support import (RUN_MARK, LessonProgram, child_named, command, exit_status, marked_processes,
                            read_boxes, sentence_file)

BIN, FIXTURE_TOOL, ASOUND_CONF, SHIM = (os.path.abspath(sys.argv.pop(1)) for _ in range(4))
RUN_COMMAND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run.sh")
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
                "/lesson/p.vdas": package([(cls.sentence, [0, 1, 2]), (cls.sentence, [3, 4, 5])]),
                "/lesson/all.vdas": package([(b"s" * 16, list(range(ALL_INDEXES)))]),
                "/lesson/many.vdas": package([(b"s" * 16, list(range(5000)))]),
            }
        cls.set_up_lesson(BIN, FIXTURE_TOOL, "pemu10-limited-", SENTENCE, files)

    def program_env_extra(self, cache):
        return {"LD_PRELOAD": SHIM, "PEMU_TEST_LIMITED_FOLDER": cache}

    @staticmethod
    def sentence_files(cache, stem):
        return [n for n in os.listdir(cache) if n.startswith(stem) and n.endswith(".vda")]

    def bytes_written(self):
        """What the program has sent to the disk so far (a page for every small copy)."""
        with open("/proc/%d/io" % self.program.pid) as f:
            return int(re.search(r"^write_bytes: (\d+)$", f.read(), re.M).group(1))

    def cut_and_interrupt(self, cache, interrupt):
        """PRELOAD of a package of 5,000 copies, each taking a second; once a
        few are made, interrupt(); the program's exit status within 10 s."""
        replies = []
        preload = threading.Thread(target=lambda: replies.append(
            self.send(package_preload(self.lesson.origin, "many.vdas", 4999))))
        preload.start()
        deadline = time.monotonic() + WAIT
        while len(self.sentence_files(cache, "-lesson-many")) < 3:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            time.sleep(0.05)
        signalled = time.monotonic()
        interrupt()
        status = exit_status(self.program, 10)
        print("ended %.2f s after the signal" % (time.monotonic() - signalled))
        self.assertIsNotNone(status, "still running 10 s after the signal\n" + self.program_output())
        preload.join(WAIT)
        self.assertNotIn(READY, replies)
        self.assertEqual([n for n in os.listdir(cache) if n.startswith("-lesson-many")], [], self.program_output())
        self.assert_no_temporary(cache)
        return status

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
        score = self.scored_take()
        self.assertRegex(score, r"^<FlashGame APReturn='SCORE' SentenceIdx='0' Score='\d+(, \d+){4}'")
        self.assertEqual(self.send(package_preload(self.lesson.origin, "p.vdas", 5)), READY, self.program_output())
        self.renew("0,5")
        for index in range(6):  # copies: the folder has no links
            self.assertEqual(os.stat(os.path.join(cache, "-lesson-p__%d.vda" % index)).st_nlink, 1)

        # One 16-byte sentence named by every index: a copy per index would
        # take 32,767 blocks, though each says it takes one of 512 bytes.
        written = self.bytes_written()
        started = time.monotonic()
        self.assertEqual(self.send(package_preload(self.lesson.origin, "all.vdas", ALL_INDEXES - 1)),
                         "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />")
        print("refused in %.2f s, %d bytes written" % (time.monotonic() - started, self.bytes_written() - written))
        self.assertLess(self.bytes_written() - written, 80 << 20)
        self.assertEqual([n for n in os.listdir(cache) if n.startswith("-lesson-all")], [])
        self.assertIn("bytes on disk", self.program_output())
        taken = sum(os.stat(os.path.join(cache, n)).st_blocks * 512 for n in self.sentence_files(cache, "-lesson-"))
        self.assertLessEqual(taken, MIN_BOUND)
        self.assert_no_temporary(cache)
        self.assertEqual([box["text"] for box in read_boxes(self.messages)], [])

    def test_a_termination_signal_during_a_cut(self):
        cache = self.start("signal", PEMU_TEST_SYNC_DELAY_MS="1000")
        status = self.cut_and_interrupt(cache, lambda: os.kill(self.program.pid, signal.SIGTERM))
        self.assertEqual(status, 0, self.program_output())

    def test_ctrl_c_to_run_sh_during_a_cut(self):
        # As a terminal sends it: to the script's process group; the script
        # asks the program to end with SIGTERM. A learner waiting for the end
        # presses it three times, 0.4 s apart, or on and on, and once more as
        # soon as the program has ended: run.sh ends with the program's status.
        for name, presses in (("three presses 0.4 s apart", 3), ("again until the program has ended, and once more", None)):
            for attempt in range(3):
                with self.subTest(name, attempt=attempt):
                    self.interrupt_run_sh("%s%d" % ("on" if presses is None else "three", attempt), presses)

    def interrupt_run_sh(self, name, presses):
        scratch = os.path.join(self.folder, name + "-tmp")  # run.sh's TMPDIR
        os.makedirs(scratch)
        mark = uuid.uuid4().hex
        # No display, as on a newcomer's machine: run.sh runs its own X server.
        cache = self.start(name, argv=[RUN_COMMAND], PEMU_RUN_BUILT=os.path.dirname(BIN), DISPLAY="",
                           PEMU_TEST_SYNC_DELAY_MS="1000", TMPDIR=scratch, **{RUN_MARK: mark})
        run = self.program
        program = child_named(run.pid, "Pemu10")

        def ctrl_c():
            try:
                os.killpg(run.pid, signal.SIGINT)
            except ProcessLookupError:
                pass  # run.sh has ended

        def impatient():
            ctrl_c()

            def again():
                if presses is not None:
                    for _ in range(presses - 1):
                        time.sleep(0.4)
                        ctrl_c()
                    return
                while os.path.exists("/proc/%d" % program):  # until run.sh has collected it
                    ctrl_c()
                    time.sleep(0.4 if os.path.exists("/proc/%d/exe" % program) else 0.001)
                ctrl_c()
            threading.Thread(target=again, daemon=True).start()

        status = self.cut_and_interrupt(cache, impatient)
        self.assertEqual(status, 0, self.program_output())
        self.assertNotIn("exit status", self.program_output())
        self.assertEqual(marked_processes(mark), [], self.program_output())
        self.assertEqual([n for n in os.listdir(scratch) if n.startswith("pemu10-run.")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
