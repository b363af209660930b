#!/usr/bin/python3
"""Trains the "Torvane" wake phrase classifier (torvane_v8.onnx) from synthetic speech.

From a fresh clone, at its root (the setup installs the voices and tools and builds the feature
tool in build/wakeword; paths below are the defaults, relative to the checkout):

    tools/wakeword/setup.sh
    /usr/bin/python3 tools/wakeword/train.py all

Steps (each can be run alone): synth (WAV clips and window positions), embed (classifier inputs of
the detector's exact 2 s windows, through the application's own mel and embedding stages),
fit (numpy, fixed seed: a first stage on the first three rounds' clips, then refine), refine
(continues the first stage's net, kept in the work directory, on all training clips, calibrates
the decision on a validation split of training voices and writes the ONNX graph), eval (held-out
voices: detection rate and false detections per hour with the detector's threshold 0.5 and 2 s
debounce; --model scores a model file, such as the committed one, instead of the last fitted net).

The classifier sees what the detector hands it: the 16 embeddings (80 ms apart, each over 760 ms)
of the newest 2 s of audio, scored every 50 ms. It is trained to fire once the phrase has ended
inside the window, and to stay low on partial phrases, other speech, confusable words and noise.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import wave
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

RATE = 16000
WINDOW = 32000          # the detector's ring: 2 s
SEED = 20261217
JOBS = 3                # the machine is shared: at most 3 cores for generation and embedding


# ---------------------------------------------------------------------------------------------
# Speech synthesis and augmentation

def espeak_variants():
    out = subprocess.run(["espeak-ng", "--voices=variant"], capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines()[1:]:
        m = re.search(r"!v/(\S+)\s*(\(|$)", line.strip())
        if m and " " not in m.group(1):
            names.append(m.group(1))
    return sorted(set(names))


def voice_pools():
    variants = espeak_variants()
    held_variants = {v for i, v in enumerate(variants) if i % 7 == 3}
    train, test = [], []
    for base in corpus.ESPEAK_BASES:
        for variant in [""] + variants:
            voice = "espeak:" + base + ("+" + variant if variant else "")
            (test if base in corpus.HELD_OUT_BASES or variant in held_variants else train).append(voice)
    for name in corpus.FLITE_VOICES:
        (test if name in corpus.HELD_OUT_FLITE else train).append("flite:" + name)
    return train, test


def run_sox(args, stdin=None):
    return subprocess.run(["sox", "-V1"] + args, input=stdin, capture_output=True, check=True).stdout


def tts(voice, text, rng):
    """One utterance at 16 kHz as float32 in 16-bit scale."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        effects = []
        if voice.startswith("flite:"):
            subprocess.run(["flite", "-voice", voice[6:], "-t", text, "-o", tmp.name],
                           capture_output=True, check=True)
            effects = ["pitch", str(int(rng.uniform(-350, 350))), "tempo", "-s", "%.3f" % rng.uniform(0.8, 1.3)]
        else:
            subprocess.run(["espeak-ng", "-v", voice[7:], "-s", str(int(rng.uniform(110, 230))),
                            "-p", str(int(rng.uniform(15, 85))), "-w", tmp.name, text],
                           capture_output=True, check=True)
        raw = run_sox([tmp.name, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-"] + effects)
    return np.frombuffer(raw, dtype=np.int16).astype(np.float32)


def speech_bounds(x):
    """First and last sample of the voiced part (10 ms frames above -30 dB of the loudest)."""
    frames = len(x) // 160
    if frames == 0:
        return 0, len(x)
    rms = np.sqrt(np.mean(x[:frames * 160].reshape(frames, 160) ** 2, axis=1) + 1e-9)
    voiced = np.nonzero(rms > rms.max() * 0.03)[0]
    return int(voiced[0] * 160), int((voiced[-1] + 1) * 160)


def trim(x):
    a, b = speech_bounds(x)
    return x[max(0, a - 160):b + 160]


def reverb(x, rng):
    raw = run_sox(["-t", "raw", "-r", str(RATE), "-e", "float", "-b", "32", "-c", "1", "-",
                   "-t", "raw", "-e", "float", "-b", "32", "-",
                   "reverb", str(int(rng.uniform(10, 80))), str(int(rng.uniform(20, 80))),
                   str(int(rng.uniform(20, 100)))], stdin=(x / 32768.0).astype(np.float32).tobytes())
    y = np.frombuffer(raw, dtype=np.float32) * 32768.0
    return y[:len(x)] if len(y) >= len(x) else np.pad(y, (0, len(x) - len(y)))


def noise(n, rng, kind=None):
    kind = kind or rng.choice(["white", "pink", "brown", "hum", "babble-free"])
    white = rng.standard_normal(n).astype(np.float32)
    if kind == "white":
        y = white
    elif kind == "pink":
        spectrum = np.fft.rfft(white)
        f = np.arange(len(spectrum)) + 1.0
        y = np.fft.irfft(spectrum / np.sqrt(f), n).astype(np.float32)
    elif kind == "brown":
        y = np.cumsum(white).astype(np.float32)
        y -= np.convolve(y, np.ones(801) / 801, mode="same")
    elif kind == "hum":
        t = np.arange(n) / RATE
        base = rng.choice([50.0, 60.0])
        y = sum(np.sin(2 * np.pi * base * h * t + rng.uniform(0, 6.28)) / h for h in range(1, 6))
        y = y.astype(np.float32) + 0.05 * white
    else:  # fan-like band noise
        spectrum = np.fft.rfft(white)
        f = np.fft.rfftfreq(n, 1 / RATE)
        spectrum *= np.exp(-((f - rng.uniform(200, 3000)) / rng.uniform(100, 1500)) ** 2)
        y = np.fft.irfft(spectrum, n).astype(np.float32)
    y /= (np.sqrt(np.mean(y ** 2)) + 1e-9)
    return y


def level(x, dbfs):
    """Scales to an RMS of dbfs over its voiced part."""
    a, b = speech_bounds(x)
    rms = np.sqrt(np.mean(x[a:b] ** 2) + 1e-9)
    return x * (32768.0 * 10 ** (dbfs / 20) / rms)


def finish(x, rng, background=True):
    """Background noise at a random SNR, overall level, 16-bit clipping."""
    x = level(x, rng.uniform(-38, -14))
    if background and rng.random() < 0.6:
        a, b = speech_bounds(x)
        speech_rms = np.sqrt(np.mean(x[a:b] ** 2) + 1e-9)
        x = x + noise(len(x), rng) * speech_rms * 10 ** (-rng.uniform(5, 35) / 20)
    else:
        x = x + rng.standard_normal(len(x)) * rng.uniform(0.5, 4)  # microphone floor
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def silence(n, rng):
    return rng.standard_normal(n).astype(np.float32) * rng.uniform(0.1, 3)


def context(seconds, voice, rng, after=False):
    """Audio that surrounds an utterance: quiet room, noise or other speech by the same voice."""
    n = int(seconds * RATE)
    kind = rng.choice(["quiet", "speech", "noise"], p=[0.5, 0.35, 0.15])
    if kind == "speech":
        s = trim(tts(voice, str(rng.choice(corpus.SENTENCES)), rng)) * rng.uniform(0.6, 1.2)
        gap = silence(int(rng.uniform(0.15, 0.6) * RATE), rng)
        if after:
            s = np.concatenate([gap, s])[:n]
            return np.concatenate([s, silence(n - len(s), rng)])
        s = np.concatenate([s, gap])[-n:]
        return np.concatenate([silence(n - len(s), rng), s])
    if kind == "noise":
        return noise(n, rng) * rng.uniform(20, 400)
    return silence(n, rng)


def with_room(x, rng):
    return reverb(x, rng) if rng.random() < 0.3 else x


def phrase_clip(voice, text, rng, pre, post):
    word = with_room(trim(tts(voice, text, rng)), rng)
    before = context(pre, voice, rng)
    after = context(post, voice, rng, after=True)
    start = len(before)
    x = finish(np.concatenate([before, word, after]), rng)
    a, b = speech_bounds(word.astype(np.float32))
    return x, start + a, start + b


def sentence_clip(voice, rng, seconds):
    parts, total = [silence(int(rng.uniform(0.3, 2.0) * RATE), rng)], 0
    while total < seconds * RATE:
        s = with_room(trim(tts(voice, str(rng.choice(corpus.SENTENCES + corpus.CONFUSABLES)), rng)), rng)
        parts += [s * rng.uniform(0.7, 1.3), silence(int(rng.uniform(0.2, 1.2) * RATE), rng)]
        total += len(s)
    return finish(np.concatenate(parts), rng)


VOCABULARY = sorted({w.strip(".,?!'").lower() for s in corpus.SENTENCES for w in s.split()} - {""})


def words_clip(voice, rng, count, confusable):
    parts = [silence(int(rng.uniform(1.6, 2.4) * RATE), rng)]
    for _ in range(count):
        if confusable:
            text = str(rng.choice(corpus.CONFUSABLES if rng.random() < 0.7 else VOCABULARY))
        else:
            text = " ".join(rng.choice(VOCABULARY, int(rng.integers(5, 13))))
        parts += [with_room(trim(tts(voice, text, rng)), rng) * rng.uniform(0.7, 1.3),
                  silence(int(rng.uniform(0.3, 1.2) * RATE), rng)]
    return finish(np.concatenate(parts), rng)


def near_clip(voice, rng, seconds):
    """Talk crowded with words close to the phrase: alone, in pairs, in carrier sentences."""
    parts, total = [silence(int(rng.uniform(0.3, 2.0) * RATE), rng)], 0
    while total < seconds * RATE:
        r = rng.random()
        near = lambda: str(rng.choice(corpus.NEAR_WORDS + corpus.CONFUSABLES))
        if r < 0.35:
            text = near()
        elif r < 0.7:
            carrier = str(rng.choice(corpus.CARRIERS))
            text = carrier % tuple(near() for _ in range(carrier.count("%s")))
        else:
            text = str(rng.choice(corpus.SENTENCES))
        s = with_room(trim(tts(voice, text, rng)), rng)
        parts += [s * rng.uniform(0.7, 1.3), silence(int(rng.uniform(0.15, 1.0) * RATE), rng)]
        total += len(s)
    return finish(np.concatenate(parts), rng)


def noise_clip(rng, seconds):
    x = noise(int(seconds * RATE), rng) * 1000
    return finish(x, rng, background=False)


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())


def steps(n, every, start=WINDOW):
    return list(range(start, n + 1, every))


def make_item(job):
    """Synthesises one clip and decides its window ends and labels."""
    kind, split, voice, seed, path = job
    rng = np.random.default_rng(seed)
    if kind == "wake":
        x, a, b = phrase_clip(voice, str(rng.choice(corpus.WAKE_TEXTS)), rng,
                              pre=rng.uniform(1.7, 2.5), post=rng.uniform(0.9, 1.3))
        if split == "train":
            ends = [b + int(rng.uniform(0.02, 0.9) * RATE) for _ in range(5)]
            labels = [1] * 5
            partial = [a + int(rng.uniform(0.08, 1.0) * (b - a - 0.25 * RATE)) for _ in range(2)]
            ends += [p for p in partial if p > a]
            labels += [0] * (len(ends) - 5)
        else:  # test and val: every 50 ms step from the phrase's start until 1 s after its end, as the detector runs
            ends = [e for e in range(a - a % 800, b + RATE, 800) if WINDOW <= e <= len(x)]
            labels = [1] * len(ends)
    elif kind == "confusable":
        x, a, b = phrase_clip(voice, str(rng.choice(corpus.CONFUSABLES)), rng,
                              pre=rng.uniform(1.7, 2.5), post=rng.uniform(0.9, 1.3))
        ends = [e for e in range(a, b + int(0.9 * RATE), 2560) if WINDOW <= e <= len(x)]
        labels = [0] * len(ends)
    elif kind == "speech":
        x = sentence_clip(voice, rng, rng.uniform(3, 8) if split == "train" else 120 if split == "val" else 300)
        ends = steps(len(x), 5120 if split == "train" else 1280)
        labels = [0] * len(ends)
    elif kind == "words":  # a few confusable or ordinary words with pauses, scored every 80 ms
        x = words_clip(voice, rng, int(rng.integers(1, 5)), confusable=True)
        ends = steps(len(x), 1280)
        labels = [0] * len(ends)
    elif kind == "stream":  # ordinary talk scored every 80 ms, as the held-out streams are
        x = sentence_clip(voice, rng, rng.uniform(8, 14))
        ends = steps(len(x), 1280)
        labels = [0] * len(ends)
    elif kind == "near":  # words close to the phrase, scored every 80 ms
        x = near_clip(voice, rng, rng.uniform(10, 16))
        ends = steps(len(x), 1280)
        labels = [0] * len(ends)
    elif kind == "babble":  # a run of random words: speech rhythm without the sentences' texts
        x = words_clip(voice, rng, 1, confusable=False)
        ends = steps(len(x), 2560)
        labels = [0] * len(ends)
    else:  # noise
        x = noise_clip(rng, rng.uniform(3, 6) if split == "train" else 300)
        ends = steps(len(x), 6400 if split == "train" else 1280)
        labels = [0] * len(ends)
    ends = [int(e) for e in ends if WINDOW <= e <= len(x)]
    labels = labels[:len(ends)]
    write_wav(path, x)
    return {"kind": kind, "split": split, "voice": voice, "wav": path, "ends": ends, "labels": labels,
            "seconds": len(x) / RATE}


def synth(work):
    train_voices, test_voices = voice_pools()
    rng = np.random.default_rng(SEED)
    jobs = []

    def add(kind, split, voice, count):
        for _ in range(count):
            i = len(jobs)
            jobs.append((kind, split, voice, int(rng.integers(2 ** 31)),
                         os.path.join(work, "wav", "%s-%s-%06d.wav" % (split, kind, i))))

    for voice in train_voices:
        flite = voice.startswith("flite:")
        add("wake", "train", voice, 60 if flite else 4)
        add("confusable", "train", voice, 25 if flite else 1)
        add("speech", "train", voice, 25 if flite else 2)
    add("noise", "train", "", 300)
    for voice in test_voices:
        add("wake", "test", voice, 20 if voice.startswith("flite:") else 2)
    # Continuous held-out streams for false detections per hour: about 1 h of speech, 20 min of noise.
    stream_voices = [test_voices[i] for i in np.random.default_rng(SEED + 1).permutation(len(test_voices))[:11]]
    if "flite:slt" in test_voices and "flite:slt" not in stream_voices:
        stream_voices[-1] = "flite:slt"
    for voice in stream_voices:
        add("speech", "test", voice, 1)
    add("noise", "test", "", 4)
    # Second round: many more negatives close to the phrase, drawn from their own seed sequence
    # (the first round alone left about 100 false detections per hour on held-out voices).
    rng = np.random.default_rng(SEED + 2)
    for voice in train_voices:
        flite = voice.startswith("flite:")
        add("words", "train", voice, 30 if flite else 3)
        add("babble", "train", voice, 15 if flite else 1)
    # Third round: every training voice talking for 8-14 s, scored at every 80 ms step (the second
    # round still left about 29 false detections per hour of held-out speech, spread over all voices).
    rng = np.random.default_rng(SEED + 3)
    for voice in train_voices:
        add("stream", "train", voice, 8 if voice.startswith("flite:") else 1)

    # Fourth round: talk crowded with words close to the phrase (the third round still left about
    # 19 false detections per hour of held-out speech, half of them from one Scottish voice), and a
    # validation split of training voices that the decision threshold is calibrated on.
    rng = np.random.default_rng(SEED + 4)
    for voice in train_voices:
        flite = voice.startswith("flite:")
        add("near", "train", voice, 10 if flite else 3 if "scotland" in voice else 1)
    for k, voice in enumerate(train_voices):
        if voice.startswith("flite:"):
            add("wake", "val", voice, 10)
        elif k % 3 == 0:
            add("wake", "val", voice, 1)
    val_voices = [train_voices[i] for i in np.random.default_rng(SEED + 5).permutation(len(train_voices))[:10]]
    for voice in val_voices:
        add("speech", "val", voice, 1)
        add("near", "val", voice, 2)

    os.makedirs(os.path.join(work, "wav"), exist_ok=True)
    started = time.time()
    # Clips already made by an earlier run of the same jobs are kept.
    path = os.path.join(work, "items.json")
    known = {i["wav"]: i for i in json.load(open(path))} if os.path.exists(path) else {}
    todo = [job for job in jobs if job[4] not in known or not os.path.exists(job[4])]
    with Pool(JOBS) as pool:
        made = {i["wav"]: i for i in pool.map(make_item, todo, chunksize=8)}
    items = [made.get(job[4]) or known[job[4]] for job in jobs]
    with open(os.path.join(work, "items.json"), "w") as f:
        json.dump(items, f)
    print("synth: %d clips, %d windows in %.0f s" % (len(items), sum(len(i["ends"]) for i in items),
                                                   time.time() - started))


# ---------------------------------------------------------------------------------------------
# Classifier inputs through the application's feature stages

def embed(work, tool):
    items = json.load(open(os.path.join(work, "items.json")))
    todo = []
    for item in items:
        item["emb"] = item["wav"][:-4] + ".emb"
        if item["ends"] and not os.path.exists(item["emb"]):
            todo.append(item)
    json.dump(items, open(os.path.join(work, "items.json"), "w"))
    # Longest first so the three shards finish together.
    todo.sort(key=lambda i: -len(i["ends"]))
    shards = [[] for _ in range(JOBS)]
    for k, item in enumerate(todo):
        shards[k % JOBS].append(item)
    procs = []
    started = time.time()
    for k, shard in enumerate(shards):
        path = os.path.join(work, "embed-%d.txt" % k)
        with open(path, "w") as f:
            for item in shard:
                f.write("%s %s %s\n" % (item["wav"], item["emb"], ",".join(map(str, item["ends"]))))
        procs.append(subprocess.Popen([tool, "embed", path]))
    if any(p.wait() for p in procs):
        sys.exit("embed: the feature tool failed")
    print("embed: %d clips in %.0f s" % (len(todo), time.time() - started))


def load(work, split, kinds=None):
    items = [i for i in json.load(open(os.path.join(work, "items.json")))
             if i["split"] == split and i["ends"] and (kinds is None or i["kind"] in kinds)]
    for item in items:
        item["x"] = np.fromfile(item["emb"], dtype=np.float32).reshape(-1, 16, 96)
        assert len(item["x"]) == len(item["ends"]), item["emb"]
    return items


# ---------------------------------------------------------------------------------------------
# Classifier: standardise, two hidden layers, sigmoid. Trained with Adam on weighted log loss.

HIDDEN = 64


class Net:
    def __init__(self, rng, mean, std):
        self.mean, self.scale = mean.astype(np.float32), (1.0 / std).astype(np.float32)
        he = lambda i, o: (rng.standard_normal((i, o)) * np.sqrt(2.0 / i)).astype(np.float32)
        self.p = {"w1": he(1536, HIDDEN), "b1": np.zeros(HIDDEN, np.float32),
                  "w2": he(HIDDEN, HIDDEN), "b2": np.zeros(HIDDEN, np.float32),
                  "w3": he(HIDDEN, 1), "b3": np.zeros(1, np.float32)}
        self.m = {k: np.zeros_like(v) for k, v in self.p.items()}
        self.v = {k: np.zeros_like(v) for k, v in self.p.items()}
        self.t = 0

    def forward(self, x, keep=None):
        p = self.p
        z0 = (x.reshape(len(x), -1) - self.mean) * self.scale
        h1 = np.maximum(z0 @ p["w1"] + p["b1"], 0)
        if keep is not None:  # dropout while training
            h1 = h1 * keep
        h2 = np.maximum(h1 @ p["w2"] + p["b2"], 0)
        logit = (h2 @ p["w3"] + p["b3"])[:, 0]
        return logit, (z0, h1, h2)

    def logit(self, x, batch=8192):
        out = [self.forward(x[k:k + batch])[0] for k in range(0, len(x), batch)]
        return np.concatenate(out) if out else np.zeros(0, np.float32)

    def score(self, x, batch=8192):
        out = []
        for k in range(0, len(x), batch):
            logit, _ = self.forward(x[k:k + batch])
            out.append(1 / (1 + np.exp(-np.clip(logit, -30, 30))))
        return np.concatenate(out) if out else np.zeros(0, np.float32)

    def step(self, x, y, w, lr, rng, decay=3e-4, dropout=0.2):
        p = self.p
        keep = ((rng.random((len(x), HIDDEN)) >= dropout) / (1 - dropout)).astype(np.float32)
        logit, (z0, h1, h2) = self.forward(x, keep)
        prob = 1 / (1 + np.exp(-np.clip(logit, -30, 30)))
        g = ((prob - y) * w / w.sum())[:, None].astype(np.float32)
        grads = {"w3": h2.T @ g, "b3": g.sum(0)}
        d2 = (g @ p["w3"].T) * (h2 > 0)
        grads.update(w2=h1.T @ d2, b2=d2.sum(0))
        d1 = (d2 @ p["w2"].T) * (h1 > 0) * keep
        grads.update(w1=z0.T @ d1, b1=d1.sum(0))
        self.t += 1
        for k in p:
            gk = grads[k] + (decay * p[k] if k.startswith("w") else 0)
            self.m[k] = 0.9 * self.m[k] + 0.1 * gk
            self.v[k] = 0.999 * self.v[k] + 0.001 * gk * gk
            mh = self.m[k] / (1 - 0.9 ** self.t)
            vh = self.v[k] / (1 - 0.999 ** self.t)
            p[k] -= lr * mh / (np.sqrt(vh) + 1e-8)


# The kinds of the first three rounds, which the first stage of fitting is trained on.
BASE_KINDS = {"wake", "confusable", "speech", "noise", "words", "babble", "stream"}


def training_set(work, kinds=None):
    items = load(work, "train", kinds)
    x = np.concatenate([i["x"] for i in items])
    y = np.concatenate([np.array(i["labels"], np.float32) for i in items])
    return x, y


def fit(work, out):
    """First stage on the first three rounds' data, then refine() with the rest."""
    rng = np.random.default_rng(SEED)
    x, y = training_set(work, BASE_KINDS)
    print("fit: %d windows, %d positive" % (len(x), int(y.sum())))
    flat = x.reshape(len(x), -1)
    std = flat.std(0) + 1e-3
    net = Net(rng, flat.mean(0), std)
    jitter = (0.1 * std).reshape(16, 96).astype(np.float32)
    # False alarms cost more than a missed 50 ms step: weight negatives up.
    base = np.where(y > 0, 1.0, 2.0).astype(np.float32)
    w = base
    epochs, batch = 30, 512
    for epoch in range(epochs):
        lr = 2e-3 * (0.5 * (1 + np.cos(np.pi * epoch / epochs))) + 5e-5
        if epoch in (epochs // 3, 2 * epochs // 3):
            # Hard negatives: the negative windows the partly trained model scores highest.
            s = net.score(x)
            hard = (y == 0) & (s > 0.1)
            w = np.where(hard, 10.0, base).astype(np.float32)
            print("fit: %d hard negatives" % int(hard.sum()))
        order = rng.permutation(len(x))
        for k in range(0, len(order), batch):
            idx = order[k:k + batch]
            # Small feature noise keeps it from memorising the training voices.
            xb = x[idx] + rng.standard_normal(x[idx].shape).astype(np.float32) * jitter
            net.step(xb, y[idx], w[idx], lr, rng)
        if epoch % 5 == 4:
            s = net.score(x)
            print("epoch %2d  recall %.4f  negatives >= 0.5: %d" % (epoch, np.mean(s[y > 0] >= 0.5),
                                                                     int(np.sum(s[y == 0] >= 0.5))))
    np.savez(os.path.join(work, "net-base.npz"), mean=net.mean, scale=net.scale, **net.p)
    del x, y, flat
    refine(work, out)


def refine(work, out):
    """Continues the first stage's net on all training windows, mining hard negatives among the
    fourth round's near words, then calibrates the decision on the validation voices."""
    rng = np.random.default_rng(SEED + 10)
    net = load_net(work, base=True)
    x, y = training_set(work)
    print("refine: %d windows, %d positive" % (len(x), int(y.sum())))
    jitter = (0.1 / net.scale).reshape(16, 96).astype(np.float32)
    base = np.where(y > 0, 1.0, 2.0).astype(np.float32)
    epochs, batch = REFINE_EPOCHS, 512
    for epoch in range(epochs):
        lr = 5e-4 * (0.5 * (1 + np.cos(np.pi * epoch / epochs))) + 2e-5
        if epoch % 3 == 0:
            s = net.score(x)
            hard = (y == 0) & (s > 0.05)
            w = np.where(hard, 10.0, base).astype(np.float32)
            print("refine: %d hard negatives, recall %.4f" % (int(hard.sum()), np.mean(s[y > 0] >= 0.5)))
        order = rng.permutation(len(x))
        for k in range(0, len(order), batch):
            idx = order[k:k + batch]
            xb = x[idx] + rng.standard_normal(x[idx].shape).astype(np.float32) * jitter
            net.step(xb, y[idx], w[idx], lr, rng)
    s = net.score(x)
    print("refine: recall %.4f  negatives >= 0.5: %d" % (np.mean(s[y > 0] >= 0.5), int(np.sum(s[y == 0] >= 0.5))))
    del x, y
    shift = calibrate(work, net)
    net.p["b3"] = (net.p["b3"] - shift).astype(np.float32)
    export(net, out)
    np.savez(os.path.join(work, "net.npz"), mean=net.mean, scale=net.scale, **net.p)


REFINE_EPOCHS = 6


def calibrate(work, net):
    """Logit shift that puts the detector's fixed threshold 0.5 where the validation split (training
    voices only, never the held-out ones) wants it."""
    wake = load(work, "val", {"wake"})
    streams = load(work, "val", {"speech", "near"})
    peaks = np.array([np.max(net.logit(i["x"])) for i in wake])
    logits = [net.logit(i["x"]) for i in streams]
    hours = sum((i["ends"][-1] - i["ends"][0]) / RATE for i in streams) / 3600
    print("calibrate: %d wake clips, %.2f h of speech" % (len(wake), hours))
    # Of the shifts that keep 95% of the validation phrases, the one with the fewest false
    # detections; on a tie the lowest, which leaves the most room for unheard voices.
    best = None
    for shift in np.arange(-2.0, 4.01, 0.25):
        detected = float(np.mean(peaks >= shift))
        false = sum(detections(i["ends"], l, shift) for i, l in zip(streams, logits))
        print("calibrate: shift %+.2f  detected %.4f  false per hour %.1f" % (shift, detected, false / hours))
        if detected >= 0.95 and (best is None or false < best[1]):
            best = (float(shift), false)
    shift = best[0] if best else 0.0
    print("calibrate: logit shift %+.2f" % shift)
    return shift


def export(net, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    p = net.p
    inits = [numpy_helper.from_array(a.astype(np.float32), name) for name, a in [
        ("mean", net.mean), ("scale", net.scale), ("w1", p["w1"]), ("b1", p["b1"]),
        ("w2", p["w2"]), ("b2", p["b2"]), ("w3", p["w3"]), ("b3", p["b3"])]]
    inits.append(numpy_helper.from_array(np.array([1, 1536], np.int64), "flat_shape"))
    nodes = [
        helper.make_node("Reshape", ["embeddings", "flat_shape"], ["flat"]),
        helper.make_node("Sub", ["flat", "mean"], ["centred"]),
        helper.make_node("Mul", ["centred", "scale"], ["z0"]),
        helper.make_node("Gemm", ["z0", "w1", "b1"], ["a1"]),
        helper.make_node("Relu", ["a1"], ["h1"]),
        helper.make_node("Gemm", ["h1", "w2", "b2"], ["a2"]),
        helper.make_node("Relu", ["a2"], ["h2"]),
        helper.make_node("Gemm", ["h2", "w3", "b3"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["score"]),
    ]
    graph = helper.make_graph(
        nodes, "torvane_v8",
        [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [1, 16, 96])],
        [helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, 1])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="torvane tools/wakeword/train.py")
    model.ir_version = 7
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # Build trees link the committed resource: never let a test load a half-written file.
    onnx.save(model, path + ".tmp")
    os.replace(path + ".tmp", path)
    print("fit: wrote %s (%d bytes)" % (path, os.path.getsize(path)))


def load_net(work, model=None, base=False):
    """The last fitted net, or the one inside an exported model file (e.g. the committed one)."""
    if model:
        import onnx
        from onnx import numpy_helper
        d = {t.name: numpy_helper.to_array(t) for t in onnx.load(model).graph.initializer}
    else:
        d = np.load(os.path.join(work, "net-base.npz" if base else "net.npz"))
    net = Net(np.random.default_rng(0), d["mean"], np.ones_like(d["mean"]))
    net.scale = d["scale"]
    net.p = {k: d[k] for k in ["w1", "b1", "w2", "b2", "w3", "b3"]}
    return net


# ---------------------------------------------------------------------------------------------
# Evaluation on held-out voices, with the detector's acceptance rule

def detections(ends, scores, threshold=0.5, debounce=2.0):
    last, count = -1e9, 0
    for e, s in zip(ends, scores):
        t = e / RATE
        if s >= threshold and t - last >= debounce:
            last, count = t, count + 1
    return count


def evaluate(work, model=None, threshold=0.5):
    net = load_net(work, model)
    wake = load(work, "test", {"wake"})
    hits = [np.max(net.score(i["x"])) >= threshold for i in wake]
    by_engine = {}
    for item, hit in zip(wake, hits):
        by_engine.setdefault(item["voice"].split(":")[0] + (":" + item["voice"].split(":")[1]
                             if item["voice"].startswith("flite") else ""), []).append(hit)
    streams = load(work, "test", {"speech", "noise"})
    report = {"model": model or "last fitted net", "threshold": threshold,
              "held_out_wake_clips": len(wake), "detected": int(sum(hits)),
              "detection_rate": float(np.mean(hits)),
              "by_engine": {k: float(np.mean(v)) for k, v in sorted(by_engine.items())}}
    for kind in ["speech", "noise"]:
        items = [i for i in streams if i["kind"] == kind]
        hours = sum((i["ends"][-1] - i["ends"][0]) / RATE for i in items) / 3600
        false = sum(detections(i["ends"], net.score(i["x"]), threshold) for i in items)
        report["%s_hours" % kind] = round(hours, 3)
        report["%s_false_detections" % kind] = int(false)
        report["%s_false_per_hour" % kind] = round(false / hours, 3) if hours else None
    print(json.dumps(report, indent=2))
    json.dump(report, open(os.path.join(work, "eval.json"), "w"), indent=2)
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("step", choices=["synth", "embed", "fit", "refine", "eval", "all"])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--work", default=os.path.join(root, "build/wakeword/training"))
    ap.add_argument("--tool", default=os.path.join(root, "build/wakeword/bin/torvane-wakeword-features"))
    ap.add_argument("--out", default=os.path.join(root, "resources/models/torvane_v8.onnx"))
    ap.add_argument("--model", help="eval: score this model file instead of the last fitted net")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if args.step in ("synth", "all"):
        synth(args.work)
    if args.step in ("embed", "all"):
        embed(args.work, args.tool)
    if args.step in ("fit", "all"):
        fit(args.work, args.out)
    if args.step == "refine":
        refine(args.work, args.out)
    if args.step in ("eval", "all"):
        evaluate(args.work, args.model)


if __name__ == "__main__":
    main()
