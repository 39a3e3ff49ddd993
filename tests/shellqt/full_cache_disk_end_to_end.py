#!/usr/bin/env python3
"""The real Pemu10, under an X server (run by xvfb-run), with its cache folder
on a small disk of its own (a tmpfs mounted there; the test skips where it
may not mount) that fills up: a sentence that cannot be written, a package
whose cut cannot be written, a take that cannot be saved and an upload whose
MP3 cannot be written give the replies they give today, each box they cause
says that the disk holding the cache folder has no space left, and nothing of
the failed work is left in the folder.

    full_cache_disk_end_to_end.py <folder of Pemu10 and zwvtool> <pemu10_lesson_fixture> <asound.conf>
                                  [unittest arguments]
"""

import errno
import os
import random
import struct
import subprocess
import sys
import time
import unittest
import wave

from pemu10_support import LessonProgram, Microphone, command, read_boxes, sentence_file

BIN, FIXTURE_TOOL, ASOUND_CONF = (os.path.abspath(sys.argv.pop(1)) for _ in range(3))
SENTENCE = "She sells sea shells."
WAIT = 60.0
READY = "<FlashGame APReturn='SENTENCES_READY' />"
FAILED = "<FlashGame APReturn='SYS_ERROR' ErrCode='0' ErrMsg='-1' />"
NO_SPACE = "The disk holding the cache folder has no space left (No space left on device).\n"
CONVERSION_BOX = "Error: Cannot convert student's audio to MP3. \n" + NO_SPACE
DISK_SIZE = "64m"


def package(entries):
    """A sentence package of (bytes, indexes) entries."""
    out = struct.pack("<Bhh", 1, len(entries), 0)
    for data, indexes in entries:
        out += struct.pack("<i", len(data)) + data + struct.pack("<h%dh" % len(indexes), len(indexes), *indexes)
    return out


def free_bytes(folder):
    volume = os.statvfs(folder)
    return volume.f_bavail * volume.f_frsize


def fill(folder, leave=0):
    """Fills the disk of folder with one file until at most `leave` bytes are free."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for chunk in (1 << 20, 4096):
            while free_bytes(folder) - leave >= chunk:
                try:
                    os.write(fd, b"f" * chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
        if leave == 0:  # what is left of the last page
            try:
                while os.write(fd, b"f" * 512):
                    pass
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    finally:
        os.close(fd)


class FullCacheDisk(LessonProgram, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        def files(folder):
            cls.sentence = sentence_file(folder, BIN, 0, SENTENCE)
            return {
                "/lesson/s0.vda": cls.sentence,
                "/lesson/s1.vda": sentence_file(folder, BIN, 1, SENTENCE),
                "/lesson/big.vdas": package([(cls.sentence, [0, 1])]),
            }
        cls.set_up_lesson(BIN, FIXTURE_TOOL, "pemu10-full-disk-", SENTENCE, files)

    def mount_small_disk(self, cache):
        """A tmpfs of DISK_SIZE at the cache folder."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small disk needs root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % DISK_SIZE, "tmpfs", cache],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("mount is not permitted here: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", cache], check=False)

    def upload(self):
        self.assertEqual(self.send("<FlashGame Action='UPLOAD_STUDENT_AUDIO' URL='%s/upload' FilePrefix='s' "
                                   "SentenceIdxArray='0'/>" % self.lesson.origin),
                         "<FlashGame APReturn= 'UPLOAD_STUDENT_AUDIO_OK' />")

    def wait_for_boxes(self, count):
        deadline = time.monotonic() + WAIT
        while len(read_boxes(self.messages)) < count:
            self.assertLess(time.monotonic(), deadline, self.program_output())
            time.sleep(0.2)
        return [box["text"] for box in read_boxes(self.messages)]

    def played_bytes(self):
        return os.path.getsize(self.played) if os.path.exists(self.played) else 0

    def leftovers(self, cache, *stems):
        """Names of the failed work in the cache folder: its files and any temporary."""
        return [n for n in os.listdir(cache) if n.endswith(".part") or n.startswith(stems)]

    def test_every_box_a_full_disk_causes_names_it(self):
        capture = os.path.join(self.folder, "speech.raw")
        with open(capture, "wb") as f:
            f.write(struct.pack("<%dh" % len(self.speech), *self.speech))
        self.played = os.path.join(self.folder, "played.raw")
        cache = self.start("full", PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                           PEMU_ALSA_CAPTURE_FILE=capture, PEMU_ALSA_PLAYBACK_FILE=self.played,
                           prepare_cache=self.mount_small_disk)
        preload = "<FlashGame Action='PRELOAD'><List UrlPrefix='%s/lesson/'><S Index='0' ZWVUrl='%s'/></List></FlashGame>"
        self.assertEqual(self.send(preload % (self.lesson.origin, "s0.vda")), READY, self.program_output())
        self.renew("0")
        # An older take of the sentence, saved while there was room.
        with wave.open(os.path.join(cache, "KivoAutoRecord0.wav"), "wb") as older:
            older.setnchannels(1)
            older.setsampwidth(2)
            older.setframerate(22050)
            older.writeframes(struct.pack("<%dh" % len(self.speech), *self.speech))

        fill(cache)
        # The saved take cannot become an MP3.
        self.upload()
        self.assertEqual(self.wait_for_boxes(1), [CONVERSION_BOX])
        # A take that cannot be saved is graded; no older take is played or
        # uploaded as this one.
        self.assertRegex(self.scored_take(), r"^<FlashGame APReturn='SCORE' SentenceIdx='0' Score='\d+", self.program_output())
        self.assertFalse(os.path.exists(os.path.join(cache, "KivoAutoRecord0.wav")))
        played = self.played_bytes()
        self.assertEqual(self.send(command("PLAY_STUDENT_WAVE", WordIdx="-1")),
                         "<FlashGame APReturn= 'PLAY_STUDENT_WAVE_OK' />")
        time.sleep(0.5)  # a sound would be half a second into the device's file
        self.assertEqual(self.played_bytes(), played, "an older take was played")
        self.upload()
        self.assertEqual(self.wait_for_boxes(2), [CONVERSION_BOX] * 2)
        # A sentence that cannot be written (the older take's room taken again).
        fill(cache)
        self.assertEqual(self.send(preload % (self.lesson.origin, "s1.vda")), FAILED)
        boxes = self.wait_for_boxes(3)
        self.assertTrue(boxes[2].startswith('Error: Not able to download "%s/lesson/s1.vda" \n\n%s'
                                            % (self.lesson.origin, NO_SPACE)), boxes[2])
        self.assertEqual(self.leftovers(cache, "-lesson-s1", "KivoAutoRecord0"), [])

        # A package that arrives whole, but whose sentence file cannot be cut.
        os.remove(os.path.join(cache, "filler"))
        package_size = len(package([(self.sentence, [0, 1])]))
        fill(cache, leave=package_size + 8192)
        self.assertEqual(self.send("<FlashGame Action='PRELOAD'><List Ext='rezi' UrlPrefix='%s/lesson/'>"
                                   "<P IdxS='0' IdxE='1' ZWVUrl='big.vdas'/></List></FlashGame>"
                                   % self.lesson.origin), FAILED, self.program_output())
        self.assertRegex(self.program_output(), r"-lesson-big_.vdas\" are not kept: .*No space left on device")
        self.assertEqual(self.leftovers(cache, "-lesson-big", "-lesson-s1", "KivoAutoRecord0"), [])
        self.assertEqual(len(read_boxes(self.messages)), 3)

    def test_a_take_that_cannot_be_saved_leaves_no_earlier_take(self):
        """A take saved while there was room, then one that cannot be saved:
        neither the sentence's take nor origStudent.wav holds the earlier one."""
        microphone = Microphone(os.path.join(self.folder, "microphone.fifo"))
        self.addCleanup(microphone.close)
        self.played = os.path.join(self.folder, "take-played.raw")
        cache = self.start("take", PEMU_AUDIO_BACKEND="alsa", ALSA_CONFIG_PATH=ASOUND_CONF,
                           PEMU_ALSA_CAPTURE_FILE=microphone.path, PEMU_ALSA_PLAYBACK_FILE=self.played,
                           prepare_cache=self.mount_small_disk)
        preload = "<FlashGame Action='PRELOAD'><List UrlPrefix='%s/lesson/'><S Index='0' ZWVUrl='s0.vda'/></List></FlashGame>"
        self.assertEqual(self.send(preload % self.lesson.origin), READY, self.program_output())
        self.renew("0")
        room = self.speech[:22050]
        scored = r"^<FlashGame APReturn='SCORE' SentenceIdx='0' Score='\d+"
        microphone.hear(self.speech, room)
        self.assertRegex(self.scored_take(), scored, self.program_output())
        earlier = {}
        for name in ("KivoAutoRecord0.wav", "origStudent.wav"):
            with open(os.path.join(cache, name), "rb") as f:
                earlier[name] = f.read()

        # The learner again, every sample a little off the first take's.
        jitter = random.Random(5)
        again = [max(-32768, min(32767, s + jitter.randint(-20, 20))) for s in self.speech]
        fill(cache)
        microphone.hear(again, room)
        self.assertRegex(self.scored_take(), scored, self.program_output())
        for name, data in earlier.items():
            with self.subTest(name):
                path = os.path.join(cache, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        self.assertNotEqual(f.read(), data, "the earlier take is left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
