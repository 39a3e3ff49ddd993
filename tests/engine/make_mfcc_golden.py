#!/usr/bin/python3
"""Regenerates tests/engine/data/MfccGolden.txt, the front end's golden features.

A reference computation of HTK's MFCC_E_D_A_Z written directly from the HTK
Book's formulas with numpy (vectorised, a filter-bank matrix built from the
triangle definitions), independent of the engine's code. Run it only to
regenerate the file:  /usr/bin/python3 tests/engine/make_mfcc_golden.py

File: a '#' comment line, "samples N", N integers (one a line), "frames T
39", then T lines of 39 values.
"""
import os
import numpy as np

FS = 22050.0
FRAME, STEP = 551, 220
NFFT = 1024
NCHANS, NCEPS, LIFTER = 26, 12, 22
PREEMPH = 0.95
SILFLOOR_DB, ESCALE = 50.0, 0.1
DELTAWIN, ACCWIN = 2, 2


def test_signal():
    """3300 samples: a silent stretch, faint noise, a voiced-like tone, noise."""
    rng = np.random.default_rng(1102)
    n = 3300
    t = np.arange(n) / FS
    x = np.zeros(n)
    x[600:1200] = rng.normal(0.0, 2.0, 600)  # faint: below the silence floor
    env = np.zeros(n)
    env[1200:2700] = np.sin(np.linspace(0.0, np.pi, 1500))
    f0 = 140.0 + 30.0 * t
    phase = 2 * np.pi * np.cumsum(f0) / FS
    voiced = sum(np.sin(h * phase) / h for h in range(1, 25))
    x += 6000.0 * env * voiced
    x[2700:] += rng.normal(0.0, 800.0, n - 2700)
    x += 37.0  # a DC offset, which each frame's mean removal takes off
    return np.clip(np.round(x), -32768, 32767).astype(np.int64)


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def filter_bank():
    # HTK sets the bank up with the sample period in whole 100 ns units.
    fs = 1.0e7 / np.floor(1.0e7 / FS)
    m = mel(np.arange(NFFT // 2 + 1) * fs / NFFT)
    edges = np.linspace(0.0, mel(fs / 2), NCHANS + 2)
    w = np.zeros((NCHANS, NFFT // 2 + 1))
    for c in range(NCHANS):
        lo, centre, hi = edges[c:c + 3]
        w[c] = np.clip(np.minimum((m - lo) / (centre - lo), (hi - m) / (hi - centre)), 0, None)
    w[:, 0] = 0.0          # the DC bin is not used
    w[:, NFFT // 2] = 0.0  # nor the Nyquist bin
    return w


def statics(x):
    nframes = (len(x) - FRAME) // STEP + 1
    frames = np.stack([x[i * STEP:i * STEP + FRAME] for i in range(nframes)]).astype(float)
    frames -= frames.mean(axis=1, keepdims=True)
    energy = (frames ** 2).sum(axis=1)
    pre = np.empty_like(frames)
    pre[:, 1:] = frames[:, 1:] - PREEMPH * frames[:, :-1]
    pre[:, 0] = frames[:, 0] * (1.0 - PREEMPH)
    power = np.abs(np.fft.rfft(pre * np.hamming(FRAME), NFFT, axis=1)) ** 2
    logbank = np.log(np.maximum(power @ filter_bank().T, 1.0))
    j = np.arange(1, NCEPS + 1)
    k = np.arange(1, NCHANS + 1)
    dct = np.sqrt(2.0 / NCHANS) * np.cos(np.pi * np.outer(j, k - 0.5) / NCHANS)
    ceps = (logbank @ dct.T) * (1.0 + LIFTER / 2.0 * np.sin(np.pi * j / LIFTER))
    loge = np.where(energy < 2.45e-308, -1.0e10, np.log(np.maximum(energy, 1e-300)))
    return np.column_stack([ceps, loge])


def regression(x, win):
    padded = np.concatenate([np.repeat(x[:1], win, axis=0), x, np.repeat(x[-1:], win, axis=0)])
    n = len(x)
    num = sum(t * (padded[win + t:win + t + n] - padded[win - t:win - t + n])
              for t in range(1, win + 1))
    return num / (2.0 * sum(t * t for t in range(1, win + 1)))


def features(x):
    s = statics(x)
    e = s[:, NCEPS]
    floor = e.max() - SILFLOOR_DB * np.log(10.0) / 10.0
    s[:, NCEPS] = 1.0 - (e.max() - np.maximum(e, floor)) * ESCALE
    d = regression(s, DELTAWIN)
    a = regression(d, ACCWIN)
    s[:, :NCEPS] -= s[:, :NCEPS].mean(axis=0)
    return np.column_stack([s, d, a])


def main():
    x = test_signal()
    f = features(x)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "MfccGolden.txt")
    with open(out, "w") as fh:
        fh.write("# MFCC_E_D_A_Z reference features; regenerate with make_mfcc_golden.py\n")
        fh.write("samples %d\n" % len(x))
        fh.writelines("%d\n" % v for v in x)
        fh.write("frames %d %d\n" % f.shape)
        for row in f:
            fh.write(" ".join("%.9g" % v for v in row) + "\n")


if __name__ == "__main__":
    main()
