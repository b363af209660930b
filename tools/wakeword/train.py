#!/usr/bin/python3
"""Trains the "Torvane" wake phrase classifier (torvane_v8.onnx) from synthetic speech.

From a fresh clone, at its root (the setup installs the voices and tools and builds the feature
tool in build/wakeword; paths below are the defaults, relative to the checkout):

    tools/wakeword/setup.sh
    /usr/bin/python3 tools/wakeword/train.py all

    /usr/bin/python3 tools/wakeword/evaluate.py

Steps (each can be run alone): synth (WAV clips and window positions: voices of espeak-ng, flite,
MBROLA, festival, RHVoice and SVOX Pico, the phrase alone and inside sentences, near words, talk and
noise; whole voices and the whole festival, RHVoice and Pico synthesisers held out; ordinary talk
from every training voice and the phrase's sentence frame with a near word or a name in its place as
hard negatives), embed (classifier inputs of the detector's exact 2 s windows, through the
application's own mel and embedding stages), fit (numpy, fixed seeds: each classifier head fitted
WAKE_MEMBERS times on the training voices, WAKE_JOBS at once, the members' mean logit calibrated on
a validation split of training voices to at most WAKE_MAX_FALSE false detections per hour of talk,
the better head written as the ONNX graph). evaluate.py scores a model on the held-out voices.
Corpora are large: keep --work outside the checkout.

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
JOBS = int(os.environ.get("WAKE_JOBS", "2"))  # the machine is shared: two cores by default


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
    """Training and held-out voices: whole espeak-ng accents (with every variant), whole flite
    voices and the whole festival synthesiser are held out, never variants of a training voice."""
    variants = espeak_variants()
    train, test = [], []
    for base in corpus.ESPEAK_BASES:
        for variant in [""] + variants:
            voice = "espeak:" + base + ("+" + variant if variant else "")
            (test if base in corpus.HELD_OUT_BASES else train).append(voice)
    for name in corpus.FLITE_VOICES:
        (test if name in corpus.HELD_OUT_FLITE else train).append("flite:" + name)
    test += ["festival:" + name for name in corpus.FESTIVAL_VOICES]
    train += ["mbrola:" + name for name in corpus.MBROLA_VOICES]
    test += ["mbrola:" + name for name in corpus.HELD_OUT_MBROLA]
    return train, test


def synthesiser(voice):
    return voice.split(":")[0]


def speaker(voice):
    """The voice without its espeak-ng variant: the unit results are reported by."""
    return voice.split("+")[0]


def run_sox(args, stdin=None):
    return subprocess.run(["sox", "-V1"] + args, input=stdin, capture_output=True, check=True).stdout


def voice_params(voice, rng):
    """A speaking rate and pitch for one utterance (or one carrier sentence and its parts)."""
    if synthesiser(voice) in ("espeak", "mbrola"):
        return {"speed": int(rng.uniform(110, 230)), "pitch": int(rng.uniform(15, 85))}
    return {"tempo": float(rng.uniform(0.8, 1.3)), "cents": int(rng.uniform(-350, 350))}


FESTIVAL = None


def festival_say(voice, text, wav):
    """Speaks through one festival process per worker: starting festival costs seconds, an
    utterance a fraction of one. The file appears under its name only once it is whole."""
    global FESTIVAL
    if FESTIVAL is None or FESTIVAL.poll() is not None:
        FESTIVAL = subprocess.Popen(["festival", "--pipe"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, text=True)
    text = re.sub(r'["\\]', "", text)
    FESTIVAL.stdin.write('(voice_%s)\n(utt.save.wave (utt.synth (Utterance Text "%s")) "%s.part" \'riff)\n'
                         '(system "mv %s.part %s")\n' % (voice, text, wav, wav, wav))
    FESTIVAL.stdin.flush()
    deadline = time.time() + 120
    while not os.path.exists(wav):
        if FESTIVAL.poll() is not None or time.time() > deadline:
            raise RuntimeError("festival did not speak %r" % text)
        time.sleep(0.01)


# A change of speaker for every utterance of one clip (make_item sets it): a longer or shorter
# vocal tract (the spectral envelope warped, pitch and timing kept), pitch and speaking rate.
# Both phrase clips and hard negatives get it, so a changed voice does not mean "the phrase".
SPEAKER = None


def speaker_change(rng):
    change = {"formant": float(np.exp(rng.uniform(np.log(0.82), np.log(1.24)))),
              "cents": int(rng.uniform(-300, 300)), "tempo": float(rng.uniform(0.8, 1.25))}
    if rng.random() < 0.3:  # resampled: pitch, formants and rate move together
        change.update(cents=0, tempo=1.0, speed=float(rng.uniform(0.88, 1.14)))
    return change


def tts(voice, text, rng=None, params=None):
    """One utterance at 16 kHz as float32 in 16-bit scale."""
    params = params or voice_params(voice, rng)
    engine, name = voice.split(":", 1)
    with tempfile.TemporaryDirectory() as tmp:
        wav, effects = os.path.join(tmp, "out.wav"), []
        cents, tempo = 0, 1.0
        if engine in ("espeak", "mbrola"):
            subprocess.run(["espeak-ng", "-v", "mb-" + name if engine == "mbrola" else name,
                            "-s", str(params["speed"]), "-p", str(params["pitch"]), "-w", wav, text],
                           capture_output=True, check=True)
        else:
            if engine == "flite":
                subprocess.run(["flite", "-voice", name, "-t", text, "-o", wav], capture_output=True, check=True)
            elif engine == "rhvoice":
                subprocess.run(["RHVoice-test", "-p", name, "-o", wav], input=text.encode(), capture_output=True,
                               check=True)
            elif engine == "pico":
                subprocess.run(["pico2wave", "-l", name, "-w", wav, "--", text], capture_output=True, check=True)
            else:
                festival_say(name, text, wav)
            cents, tempo = params["cents"], params["tempo"]
        if SPEAKER:
            cents, tempo = cents + SPEAKER["cents"], tempo * SPEAKER["tempo"]
            if "speed" in SPEAKER:
                effects += ["speed", "%.4f" % SPEAKER["speed"]]
        if cents:
            effects += ["pitch", str(cents)]
        if abs(tempo - 1.0) > 1e-3:
            effects += ["tempo", "-s", "%.3f" % tempo]
        raw = run_sox([wav, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-"] +
                      (effects + ["rate", str(RATE)] if effects else []))
    x = np.frombuffer(raw, dtype=np.int16).astype(np.float32)
    if SPEAKER and abs(SPEAKER["formant"] - 1.0) > 1e-3:
        x = formant_warp(x, SPEAKER["formant"])
    return x


def formant_warp(x, alpha, n=512, hop=128, lifter=28):
    """Moves the spectral envelope (cepstrally smoothed log spectrum) by the factor alpha, keeping
    the harmonics, so pitch and timing stay: alpha > 1 sounds like a shorter vocal tract."""
    if len(x) < n:
        return x
    win = np.hanning(n + 1)[:n].astype(np.float32)
    count = (len(x) + n) // hop + 1
    padded = np.pad(x, (n, count * hop + n - len(x)))
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    spec = np.fft.rfft(padded[idx] * win, axis=1)
    cep = np.fft.irfft(np.log(np.abs(spec) + 1e-2), n, axis=1)
    cep[:, lifter:n - lifter + 1] = 0
    env = np.fft.rfft(cep, axis=1).real
    bins = np.arange(n // 2 + 1, dtype=np.float64)
    src = np.minimum(bins / alpha, bins[-1])
    lo = np.floor(src).astype(int)
    hi = np.minimum(lo + 1, len(bins) - 1)
    frac = src - lo
    warped = env[:, lo] * (1 - frac) + env[:, hi] * frac
    spec *= np.exp(np.clip(warped - env, -5, 5))
    frames = np.fft.irfft(spec, n, axis=1) * win
    out = np.zeros(len(padded))
    norm = np.zeros(len(padded))
    np.add.at(out, idx, frames)
    np.add.at(norm, idx, np.broadcast_to(win * win, frames.shape))
    y = out / np.maximum(norm, 1e-3)
    return y[n:n + len(x)].astype(np.float32)


def breath(rng):
    """A breath-like noise burst before speaking: band-limited noise rising and falling."""
    n = int(rng.uniform(0.2, 0.5) * RATE)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum *= np.exp(-((f - rng.uniform(900, 2500)) / rng.uniform(600, 1800)) ** 2)
    y = np.fft.irfft(spectrum, n) * np.sin(np.linspace(0, np.pi, n)) ** 1.5
    return (y / (np.sqrt(np.mean(y ** 2)) + 1e-9)).astype(np.float32)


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
    return reverb(x, rng) if rng.random() < (0.5 if SPEAKER else 0.3) else x


def phrase_clip(voice, text, rng, pre, post):
    word = with_room(trim(tts(voice, text, rng)), rng)
    a, b = speech_bounds(word.astype(np.float32))
    if SPEAKER and rng.random() < 0.4:  # a breath and a pause before it
        rms = np.sqrt(np.mean(word[a:b] ** 2) + 1e-9)
        lead = np.concatenate([breath(rng) * rms * 10 ** (-rng.uniform(12, 30) / 20),
                               silence(int(rng.uniform(0.05, 0.35) * RATE), rng)])
        word, a, b = np.concatenate([lead, word]), a + len(lead), b + len(lead)
    before = context(pre, voice, rng)
    after = context(post, voice, rng, after=True)
    start = len(before)
    x = finish(np.concatenate([before, word, after]), rng)
    return x, start + a, start + b


def carrier_clip(voice, rng, phrase):
    """A greeting or word, the phrase and a command said as one sentence. The phrase's bounds come
    from the same voice at the same rate saying the sentence up to the phrase: every synthesiser
    here speaks a comma-separated clause the same way whatever follows it."""
    prefix, command = str(rng.choice(corpus.PREFIXES)), str(rng.choice(corpus.COMMANDS))
    comma = rng.random() < 0.6
    head = "%s, %s" % (prefix, phrase) if comma else "%s %s" % (prefix, phrase)
    text = "%s, %s." % (head, command) if rng.random() < 0.75 else "%s %s." % (head, command)
    params = voice_params(voice, rng)
    said = tts(voice, text, params=params)
    lead = speech_bounds(said)[0]
    s0 = speech_bounds(tts(voice, prefix + ",", params=params))
    s1 = speech_bounds(tts(voice, head + ",", params=params))
    utterance = with_room(said[max(0, lead - 160):], rng)
    before = context(rng.uniform(1.7, 2.3), voice, rng)
    after = silence(int(rng.uniform(0.6, 1.2) * RATE), rng)
    x = finish(np.concatenate([before, utterance, after]), rng)
    start = len(before) + min(lead, 160)
    return x, start + s0[1] - s0[0], start + s1[1] - s1[0], start + len(trim(said))


def sentence_clip(voice, rng, seconds, texts=None):
    texts = texts or ORDINARY
    parts, total = [silence(int(rng.uniform(0.3, 2.0) * RATE), rng)], 0
    while total < seconds * RATE:
        s = with_room(trim(tts(voice, str(rng.choice(texts)), rng)), rng)
        parts += [s * rng.uniform(0.7, 1.3), silence(int(rng.uniform(0.2, 1.2) * RATE), rng)]
        total += len(s)
    return finish(np.concatenate(parts), rng)


# Ordinary talk: sentences, the commands a person gives and the greetings before them.
ORDINARY = corpus.SENTENCES + [c[0].upper() + c[1:] + "." for c in corpus.COMMANDS] + \
    ["%s, %s." % (p, c) for p, c in zip(corpus.PREFIXES, corpus.COMMANDS)]


def near_split(work):
    """Words close to the phrase: the hand lists and dictionary words found by their phonemes.
    Every fifth is kept for evaluation and never trained on."""
    import near_words
    found = near_words.cached(corpus.WAKE_PHRASE, os.path.join(work, "near-words.txt"))
    words = list(dict.fromkeys(corpus.NEAR_WORDS + corpus.CONFUSABLES + found))
    return [w for i, w in enumerate(words) if i % 5 != 2], [w for i, w in enumerate(words) if i % 5 == 2]


def near_text(word, rng):
    """A near word alone, in a pair, or in a carrier sentence."""
    r = rng.random()
    if r < 0.4:
        return word
    carrier = str(rng.choice(corpus.CARRIERS + ["%s, " + c for c in corpus.COMMANDS[:8]] +
                             [p + " %s." for p in corpus.PREFIXES[:10]]))
    return carrier % tuple([word] * carrier.count("%s"))


def near_stream(voice, rng, seconds, words):
    """Talk crowded with words close to the phrase."""
    parts, total = [silence(int(rng.uniform(0.3, 2.0) * RATE), rng)], 0
    while total < seconds * RATE:
        text = near_text(str(rng.choice(words)), rng) if rng.random() < 0.75 else str(rng.choice(ORDINARY))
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


def around(a, b, x, every=800, after=RATE):
    """Every step from a phrase's start until `after` past its end, as the detector runs."""
    return [e for e in range(a - a % every, b + after, every) if WINDOW <= e <= len(x)]


def make_item(job):
    """Synthesises one clip and decides its window ends and labels; a job whose extra is a
    {"speaker": ...} record is spoken by a changed speaker."""
    global SPEAKER
    kind, split, voice, seed, path, extra = job
    done = made_before(job)
    if done:
        return done
    rng = np.random.default_rng(seed)
    info = {}
    if isinstance(extra, dict):
        SPEAKER, extra = speaker_change(rng), extra["extra"]
        info["speaker"] = SPEAKER
    try:
        return clip_item(kind, split, voice, rng, path, extra, info)
    finally:
        SPEAKER = None


def clip_item(kind, split, voice, rng, path, extra, info):
    if kind == "alone":
        x, a, b = phrase_clip(voice, str(rng.choice(corpus.WAKE_TEXTS)), rng,
                              pre=rng.uniform(1.7, 2.5), post=rng.uniform(0.9, 1.3))
        if split == "train":
            ends = [b + int(rng.uniform(0.02, 0.9) * RATE) for _ in range(5)]
            partial = [a + int(rng.uniform(0.08, 1.0) * (b - a - 0.25 * RATE)) for _ in range(2)]
            ends += [p for p in partial if p > a]
            labels = [1] * 5 + [0] * (len(ends) - 5)
        else:
            ends = around(a, b, x)
            labels = [1] * len(ends)
    elif kind == "carrier":
        x, a, b, end = carrier_clip(voice, rng, str(rng.choice(corpus.WAKE_TEXTS)).rstrip(".!?,"))
        info["phrase"] = [a, b]
        if split == "train":
            ends = [b + int(rng.uniform(0.05, 0.9) * RATE) for _ in range(6)]
            labels = [1] * 6
            early = [e for e in range(a - 6400, b - 4000, 1280)]  # the greeting and part of the phrase
            late = [e for e in range(b + int(2.0 * RATE), len(x) + 1, 2560)]  # the command alone
            ends += early + late
            labels += [0] * (len(early) + len(late))
        else:
            ends = around(a, b, x, after=int(1.2 * RATE))
            labels = [1] * len(ends)
    elif kind == "near":  # one near word alone or in a sentence
        word = extra
        x, a, b = phrase_clip(voice, near_text(word, rng), rng, pre=rng.uniform(1.7, 2.3), post=rng.uniform(0.9, 1.3))
        info["word"] = word
        ends = around(a, b, x, every=1280 if split == "train" else 800)
        labels = [0] * len(ends)
    elif kind == "nearstream":
        x = near_stream(voice, rng, rng.uniform(6, 10) if split == "train" else 90, extra)
        ends = steps(len(x), 1280)
        labels = [0] * len(ends)
    elif kind == "lookalike":  # a greeting, a near word or another name, a command: no phrase
        x, a, _, end = carrier_clip(voice, rng, extra)
        ends = around(a - int(0.6 * RATE), end, x, every=1280, after=int(1.2 * RATE))
        labels = [0] * len(ends)
    elif kind == "speech":
        x = sentence_clip(voice, rng, rng.uniform(4, 9) if split == "train" else float(extra))
        ends = steps(len(x), (1280 if extra == "dense" else 2560) if split == "train" else 1280)
        labels = [0] * len(ends)
    else:  # noise
        x = noise_clip(rng, rng.uniform(3, 6) if split == "train" else float(extra))
        ends = steps(len(x), 6400 if split == "train" else 1280)
        labels = [0] * len(ends)
    keep = [k for k, e in enumerate(ends) if WINDOW <= e <= len(x)]
    ends, labels = [int(ends[k]) for k in keep], [labels[k] for k in keep]
    write_wav(path, x)
    item = dict(info, kind=kind, split=split, voice=voice, wav=path, ends=ends, labels=labels,
                seconds=len(x) / RATE)
    with open(path + ".json", "w") as f:
        json.dump(item, f)
    return item


def made_before(job):
    """The item of a clip an interrupted run already made: its record, or for a held-out stream
    (scored at every 80 ms step, all negative) a whole WAV file."""
    kind, split, voice, _, path, _ = job
    if os.path.exists(path + ".json"):
        return json.load(open(path + ".json"))
    if split == "train" or kind not in ("speech", "noise") or not os.path.exists(path):
        return None
    try:
        with wave.open(path) as w:
            n = w.getnframes()
        if os.path.getsize(path) != 44 + 2 * n:
            return None
    except (wave.Error, EOFError):
        return None
    ends = steps(n, 1280)
    return {"kind": kind, "split": split, "voice": voice, "wav": path, "ends": ends, "labels": [0] * len(ends),
            "seconds": n / RATE}


def synth(work, scale=1.0, held_out_scale=1.0):
    train_voices, test_voices = voice_pools()
    train_near, test_near = near_split(work)
    rng = np.random.default_rng(SEED)
    jobs = []

    def add(kind, split, voice, count, extra=None):
        for _ in range(count):
            i = len(jobs)
            jobs.append((kind, split, voice, int(rng.integers(2 ** 31)),
                         os.path.join(work, "wav", "%s-%s-%06d.wav" % (split, kind, i)), extra))

    # Validation voices: a tenth of the training voices, whose clips calibrate the threshold.
    order = np.random.default_rng(SEED + 1).permutation(len(train_voices))
    val_voices = {train_voices[i] for i in order[:len(train_voices) // 10]}
    for k, voice in enumerate(train_voices):
        # Of espeak-ng's hundreds of accent-variant pairs every other one is used.
        many = rounds(voice, flite=12, mbrola=4)
        if many == 1 and k % 2:
            continue
        if voice in val_voices and many == 1:
            add("alone", "val", voice, 1)
            add("carrier", "val", voice, 1)
            continue
        add("alone", "train", voice, 2 * many)
        add("carrier", "train", voice, 3 * many)
        for _ in range(many):
            add("near", "train", voice, 1, str(rng.choice(train_near)))
        if many > 1 or k % 6 == 0:
            add("nearstream", "train", voice, 2 * many, train_near)
            add("speech", "train", voice, 2 * many)
        if many > 1:
            add("alone", "val", voice, 6)
            add("carrier", "val", voice, 6)
    add("noise", "train", "", 300)
    val_streams = sorted(val_voices)[::max(1, len(val_voices) // 6)]
    for voice in val_streams + ["flite:kal", "flite:rms"]:
        add("speech", "val", voice, 1, 120)
        add("nearstream", "val", voice, 1, train_near)

    # Held out: every festival voice, flite slt and MBROLA us3 in full, and a quarter of each
    # held-out espeak-ng accent's variants (all of them unheard in training).
    held = [v for v in test_voices if synthesiser(v) != "espeak" or "+" not in v or
            hash_pick(v, 4)]
    for voice in held:
        many = 3 if synthesiser(voice) == "espeak" else 25
        add("alone", "test", voice, many)
        add("carrier", "test", voice, many)
    # Near words, each said by six held-out voices: two of each synthesiser.
    picks = [v for v in held if synthesiser(v) != "espeak"][:4] + \
        [v for v in held if synthesiser(v) == "espeak"][::17][:2]
    for word in test_near:
        for voice in picks:
            add("near", "test", voice, 1, word)
    # About an hour of ordinary held-out speech and an hour of noise for false detections per hour.
    stream_voices = [v for v in held if synthesiser(v) != "espeak"] + \
        [held[i] for i in np.random.default_rng(SEED + 2).permutation(len(held))[:6]]
    for voice in stream_voices:
        add("speech", "test", voice, 1, 300)
    add("noise", "test", "", 12, 300)

    if scale < 1 or held_out_scale < 1:
        # A spread share of the short clips; the long streams stay whole. Every clip keeps its
        # name and seed, so a run at another scale reuses the clips already made.
        fraction = {"train": scale, "val": min(1.0, 1.6 * scale), "test": min(1.0, 1.6 * held_out_scale)}
        jobs = [job for i, job in enumerate(jobs)
                if not isinstance(job[5], (list, str, type(None))) or (job[0] == "nearstream" and job[1] == "val")
                or (i * 2654435761 % 4294967296) / 4294967296 < fraction[job[1]]]
    # Hard negatives, all of them at any scale (added after the others so those keep their names
    # and seeds): ordinary talk from every training voice at its own rates, and the phrase's
    # sentence frame with a near word or another name where the phrase would be.
    first = len(jobs)
    unheard = {w.lower() for w in test_near}
    names = [n for n in corpus.NAMES if n.lower() not in unheard]
    for voice in train_voices:
        if voice in val_voices:
            continue
        many = rounds(voice, flite=20, mbrola=6)
        add("speech", "train", voice, many, "dense")
        for _ in range(many):
            add("lookalike", "train", voice, 1, str(rng.choice(train_near + names)))
    for voice in sorted(val_voices)[3::max(1, len(val_voices) // 8)] + ["flite:kal16", "flite:awb"]:
        add("speech", "val", voice, 1, 120)
    # Changed speakers (WAKE_SPEAKERS rounds per training voice): the phrase alone and in a
    # sentence, and as many hard negatives in the same changed voices.
    for _ in range(int(os.environ.get("WAKE_SPEAKERS", "1"))):
        for k, voice in enumerate(train_voices):
            if voice in val_voices:
                continue
            many = rounds(voice, flite=12, mbrola=4)
            changed = lambda extra=None: {"speaker": True, "extra": extra}
            add("alone", "train", voice, many * (1 + k % 2), changed())
            add("carrier", "train", voice, many, changed())
            for _ in range(many):
                add("lookalike", "train", voice, 1, changed(str(rng.choice(train_near + names))))
            if many > 1 or k % 3 == 0:
                add("near", "train", voice, 1, changed(str(rng.choice(train_near))))
            if many > 1 or k % 4 == 0:
                add("speech", "train", voice, max(1, many // 3), changed())
    # More validation talk: two minutes from every validation voice and changed speakers of the
    # flite voices, so the threshold rests on several false detections, not on whether one happens.
    for voice in sorted(val_voices):
        add("speech", "val", voice, 1, 120)
    for voice in [v for v in train_voices if synthesiser(v) == "flite"]:
        add("speech", "val", voice, 2, {"speaker": True, "extra": 120})
    # More held-out talk: four more five-minute streams from each held-out festival and flite voice
    # and one from each of 24 more held-out espeak-ng variants, so false detections per hour are
    # counted in several detections, not in one or two.
    more = [v for v in held if synthesiser(v) != "espeak"] * 4 + \
        [held[i] for i in np.random.default_rng(SEED + 3).permutation(len(held))
         if synthesiser(held[i]) == "espeak" and held[i] not in stream_voices][:24]
    for voice in more:
        add("speech", "test", voice, 1, 300)
    # Two more synthesisers' statistical voices, all held out (last, so every clip above keeps its
    # name and seed): training on some of them did not help the other unheard voices, while hearing
    # all of them widens the evaluation, with four more female voices.
    for voice in corpus.HELD_OUT_VOICES:
        add("alone", "test", voice, 25)
        add("carrier", "test", voice, 25)
        add("speech", "test", voice, 2, 300)
    hard = {job[4] for job in jobs[first:]}
    os.makedirs(os.path.join(work, "wav"), exist_ok=True)
    started = time.time()
    # Clips already made by an earlier run of the same jobs are kept.
    path = os.path.join(work, "items.json")
    known = {i["wav"]: i for i in json.load(open(path))} if os.path.exists(path) else {}
    todo = [job for job in jobs if job[4] not in known or not os.path.exists(job[4])]
    # The long streams first, so no worker is left with one at the end; then the hard negatives.
    todo.sort(key=lambda job: -float(job[5]) if isinstance(job[5], (int, float)) else (-1 if job[4] in hard else 0))
    print("synth: %d clips to make of %d" % (len(todo), len(jobs)), flush=True)
    with Pool(JOBS) as pool:
        made = {i["wav"]: i for i in pool.imap_unordered(make_item, todo, chunksize=4)}
    items = [made.get(job[4]) or known[job[4]] for job in jobs]
    with open(path, "w") as f:
        json.dump(items, f)
    print("synth: %d clips, %d windows in %.0f s" % (len(items), sum(len(i["ends"]) for i in items),
                                                   time.time() - started))


def rounds(voice, **per_synthesiser):
    """How many clips of a kind a training voice gets: flite and MBROLA have a few voices each
    against espeak-ng's hundreds of accent-variant pairs."""
    return per_synthesiser.get(synthesiser(voice), 1)


def hash_pick(name, every):
    """A fixed, spread choice of one name in `every` (independent of Python's hash seed)."""
    h = 0
    for c in name.encode():
        h = (h * 131 + c) % 1000003
    return h % every == 0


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
    ready = [i for i in items if os.path.exists(i["wav"][:-4] + ".emb")]
    if len(ready) < len(items):
        print("load: %d of %d %s clips not embedded yet, left out" % (len(items) - len(ready), len(items), split))
    for item in ready:
        item["x"] = np.fromfile(item["wav"][:-4] + ".emb", dtype=np.float32).reshape(-1, 16, 96)
        assert len(item["x"]) == len(item["ends"]), item["wav"]
    return ready


# ---------------------------------------------------------------------------------------------
# Classifier over the standardised embeddings, trained with Adam on weighted log loss. Two heads:
# "dense" (the 16 embeddings flattened, two hidden layers) and "shared" (each embedding through one
# shared layer, then one hidden layer over the 16 results: a convolution of width one over time,
# with far fewer weights to fit to the training voices).

HIDDEN = 64
SHARED = 24
MAX_FALSE = float(os.environ.get("WAKE_MAX_FALSE", "1.0"))  # per hour of validation talk


class Net:
    def __init__(self, rng, mean, std, head="dense"):
        self.head = head
        self.mean, self.scale = mean.astype(np.float32), (1.0 / std).astype(np.float32)
        he = lambda i, o: (rng.standard_normal((i, o)) * np.sqrt(2.0 / i)).astype(np.float32)
        if head == "dense":
            self.p = {"w1": he(1536, HIDDEN), "b1": np.zeros(HIDDEN, np.float32),
                      "w2": he(HIDDEN, HIDDEN), "b2": np.zeros(HIDDEN, np.float32),
                      "w3": he(HIDDEN, 1), "b3": np.zeros(1, np.float32)}
        else:
            self.p = {"wp": he(96, SHARED), "bp": np.zeros(SHARED, np.float32),
                      "w2": he(16 * SHARED, HIDDEN), "b2": np.zeros(HIDDEN, np.float32),
                      "w3": he(HIDDEN, 1), "b3": np.zeros(1, np.float32)}
        self.m = {k: np.zeros_like(v) for k, v in self.p.items()}
        self.v = {k: np.zeros_like(v) for k, v in self.p.items()}
        self.t = 0

    def forward(self, x, keep=None):
        p = self.p
        z0 = (x.reshape(len(x), -1) - self.mean) * self.scale
        if self.head == "dense":
            h1 = np.maximum(z0 @ p["w1"] + p["b1"], 0)
        else:
            h1 = np.maximum(z0.reshape(-1, 96) @ p["wp"] + p["bp"], 0).reshape(len(x), -1)
        h2 = np.maximum(h1 @ p["w2"] + p["b2"], 0)
        if keep is not None:  # dropout while training
            h2 = h2 * keep
        logit = (h2 @ p["w3"] + p["b3"])[:, 0]
        return logit, (z0, h1, h2)

    def logit(self, x, batch=8192):
        out = [self.forward(x[k:k + batch])[0] for k in range(0, len(x), batch)]
        return np.concatenate(out) if out else np.zeros(0, np.float32)

    def score(self, x):
        return 1 / (1 + np.exp(-np.clip(self.logit(x), -30, 30)))

    def step(self, x, y, w, lr, rng, decay=3e-4, dropout=0.2):
        p = self.p
        keep = ((rng.random((len(x), HIDDEN)) >= dropout) / (1 - dropout)).astype(np.float32)
        logit, (z0, h1, h2) = self.forward(x, keep)
        prob = 1 / (1 + np.exp(-np.clip(logit, -30, 30)))
        g = ((prob - y) * w / w.sum())[:, None].astype(np.float32)
        grads = {"w3": h2.T @ g, "b3": g.sum(0)}
        d2 = (g @ p["w3"].T) * (h2 > 0) * keep
        grads.update(w2=h1.T @ d2, b2=d2.sum(0))
        d1 = (d2 @ p["w2"].T) * (h1 > 0)
        if self.head == "dense":
            grads.update(w1=z0.T @ d1, b1=d1.sum(0))
        else:
            d1 = d1.reshape(-1, SHARED)
            grads.update(wp=z0.reshape(-1, 96).T @ d1, bp=d1.sum(0))
        self.t += 1
        for k in p:
            gk = grads[k] + (decay * p[k] if k.startswith("w") else 0)
            self.m[k] = 0.9 * self.m[k] + 0.1 * gk
            self.v[k] = 0.999 * self.v[k] + 0.001 * gk * gk
            mh = self.m[k] / (1 - 0.9 ** self.t)
            vh = self.v[k] / (1 - 0.999 ** self.t)
            p[k] -= lr * mh / (np.sqrt(vh) + 1e-8)


def training_set(work):
    items = load(work, "train")
    x = np.concatenate([i["x"] for i in items])
    y = np.concatenate([np.array(i["labels"], np.float32) for i in items])
    return x, y


def standardisation(x):
    """Mean and spread of each input over the training set (computed in slices: a whole-set
    temporary would be as large as the set)."""
    flat = x.reshape(len(x), -1)
    total, squares = np.zeros(flat.shape[1]), np.zeros(flat.shape[1])
    for k in range(0, len(flat), 65536):
        part = flat[k:k + 65536].astype(np.float64)
        total += part.sum(0)
        squares += (part * part).sum(0)
    mean = total / len(flat)
    return mean.astype(np.float32), np.sqrt(np.maximum(squares / len(flat) - mean * mean, 0)) + 1e-3


def train_head(x, y, head, seed, scaling, epochs=int(os.environ.get("WAKE_EPOCHS", "36"))):
    rng = np.random.default_rng(seed)
    mean, std = scaling
    net = Net(rng, mean, std, head)
    jitter = (float(os.environ.get("WAKE_JITTER", "0.1")) * std).reshape(16, 96).astype(np.float32)
    # False alarms cost more than a missed 50 ms step: weight negatives up.
    base = np.where(y > 0, 1.0, 2.0).astype(np.float32)
    w, batch = base, 512
    for epoch in range(epochs):
        lr = 2e-3 * (0.5 * (1 + np.cos(np.pi * epoch / epochs))) + 5e-5
        if epoch >= epochs // 4 and epoch % 4 == 0:
            # Hard negatives: the negative windows the partly trained model scores highest.
            s = net.score(x)
            hard = (y == 0) & (s > 0.1)
            w = np.where(hard, 10.0, base).astype(np.float32)
            print("fit %s seed %d: epoch %2d  recall %.4f  hard negatives %d" % (
                head, seed, epoch, np.mean(s[y > 0] >= 0.5), int(hard.sum())), flush=True)
        order = rng.permutation(len(x))
        for k in range(0, len(order), batch):
            idx = order[k:k + batch]
            # Small feature noise keeps it from memorising the training voices.
            xb = x[idx] + rng.standard_normal(x[idx].shape).astype(np.float32) * jitter
            net.step(xb, y[idx], w[idx], lr, rng)
    s = net.score(x)
    print("fit %s seed %d: recall %.4f  negatives >= 0.5: %d" % (
        head, seed, np.mean(s[y > 0] >= 0.5), int(np.sum(s[y == 0] >= 0.5))), flush=True)
    return net


class Ensemble:
    """Heads fitted alike from different seeds, scoring by their mean logit. Fits differ by several
    points on unheard voices with the seed alone; the mean of a few is steadier and better than any
    one of them."""

    def __init__(self, nets):
        self.nets = nets
        self.head = nets[0].head

    def logit(self, x):
        return np.mean([net.logit(x) for net in self.nets], axis=0)

    def score(self, x):
        return 1 / (1 + np.exp(-np.clip(self.logit(x), -30, 30)))

    def shift(self, by):
        for net in self.nets:
            net.p["b3"] = (net.p["b3"] - by).astype(np.float32)

    def arrays(self):
        """Every member's weights under the names the exported graph gives them."""
        return {name + member_suffix(k, len(self.nets)): v for k, net in enumerate(self.nets)
                for name, v in net.p.items()}


def member_suffix(k, members):
    """A member's weights and values are named with its number when there are several."""
    return "_%d" % k if members > 1 else ""


MEMBERS = int(os.environ.get("WAKE_MEMBERS", "8"))
FITTING = None  # the training set, shared with the fitting workers through fork


def fit_member(job):
    head, seed = job
    x, y, scaling = FITTING
    return train_head(x, y, head, seed, scaling)


def fit_ensemble(x, y, head):
    """MEMBERS fits of one head from consecutive seeds (WAKE_FIT_SEED the first), WAKE_JOBS at once."""
    global FITTING
    first = int(os.environ.get("WAKE_FIT_SEED", SEED))
    jobs = [(head, first + k) for k in range(MEMBERS)]
    scaling = standardisation(x)
    if MEMBERS == 1 or JOBS == 1:
        return Ensemble([train_head(x, y, head, seed, scaling) for _, seed in jobs])
    FITTING = (x, y, scaling)
    try:
        with Pool(min(JOBS, MEMBERS)) as pool:
            return Ensemble(pool.map(fit_member, jobs, chunksize=1))
    finally:
        FITTING = None


def save_npz(model, path):
    np.savez(path, mean=model.nets[0].mean, scale=model.nets[0].scale, **model.arrays())


def fit(work, out, heads=("dense", "shared")):
    """Fits each head on the training voices, calibrates each on the validation split (training
    voices only) and keeps the one with the fewer validation false detections."""
    x, y = training_set(work)
    print("fit: %d windows, %d positive" % (len(x), int(y.sum())), flush=True)
    best = None
    for head in heads:
        model = fit_ensemble(x, y, head)
        shift, false, detected = calibrate(work, model)
        print("fit %s: shift %+.2f  validation false per hour %.2f  detected %.4f" % (head, shift, false, detected))
        model.shift(shift)
        save_npz(model, os.path.join(work, "net-%s.npz" % head))
        if best is None or (max(false, MAX_FALSE), -detected) < (max(best[1], MAX_FALSE), -best[2]):
            best = (model, false, detected)
    print("fit: keeping the %s head" % best[0].head)
    export(best[0], out)
    if len(heads) > 1:  # one head alone may be fitted beside another run: each keeps its own file
        save_npz(best[0], os.path.join(work, "net.npz"))


def recalibrate(work, model, out):
    """Moves an exported model's threshold to the validation split of this work directory (after
    more validation talk was made, or for another WAKE_MAX_FALSE) and writes it to out."""
    net = load_net(model=model)
    shift, false, detected = calibrate(work, net)
    print("recal %s: shift %+.2f  validation false per hour %.2f  detected %.4f" % (model, shift, false, detected))
    net.shift(shift)
    export(net, out)


def calibrate(work, net):
    """Logit shift that puts the detector's fixed threshold 0.5 where the validation split (training
    voices only, never the held-out ones) wants it."""
    alone = np.array([np.max(net.logit(i["x"])) for i in load(work, "val", {"alone"})])
    carrier = np.array([np.max(net.logit(i["x"])) for i in load(work, "val", {"carrier"})])
    talk = load(work, "val", {"speech"})
    crowded = load(work, "val", {"nearstream"})

    def per_hour(streams, logits, shift):
        hours = sum((i["ends"][-1] - i["ends"][0]) / RATE for i in streams) / 3600
        return sum(detections(i["ends"], l, shift) for i, l in zip(streams, logits)) / max(hours, 1e-9)

    talk_logits = [net.logit(i["x"]) for i in talk]
    crowded_logits = [net.logit(i["x"]) for i in crowded]
    print("calibrate: %d + %d phrase clips, %.2f h of talk" % (
        len(alone), len(carrier), sum((i["ends"][-1] - i["ends"][0]) / RATE for i in talk) / 3600))
    # False detections in ordinary talk matter first: the lowest shift whose false detections stay
    # within MAX_FALSE per hour, which leaves the most room for unheard voices; if none does, the
    # one with the fewest. Talk crowded with near words is shown beside it.
    best = None
    for shift in np.arange(-6.0, 12.01, 0.25):
        detected = (float(np.mean(alone >= shift)), float(np.mean(carrier >= shift)))
        false = per_hour(talk, talk_logits, shift)
        print("calibrate: shift %+.2f  alone %.4f  carrier %.4f  false per hour %.1f  (near-word talk %.1f)"
              % (shift, *detected, false, per_hour(crowded, crowded_logits, shift)))
        if best is None or (max(false, MAX_FALSE) < max(best[1], MAX_FALSE)):
            best = (float(shift), false, detected[0] + detected[1])
    return best


def export(model, path):
    """Writes the model as the detector's ONNX graph: the embeddings standardised once, each member
    head on them, their mean logit through a sigmoid."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    first = model.nets[0]
    for net in model.nets[1:]:  # members fitted on one training set share its standardisation
        assert np.array_equal(net.mean, first.mean) and np.array_equal(net.scale, first.scale)
    weights = model.arrays()
    if first.head == "dense":
        arrays = {"mean": first.mean, "scale": first.scale, "flat_shape": np.array([1, 1536], np.int64)}
        nodes = [helper.make_node("Reshape", ["embeddings", "flat_shape"], ["flat"])]
        standardised = "flat"
    else:
        arrays = {"mean": first.mean.reshape(16, 96), "scale": first.scale.reshape(16, 96),
                  "flat_shape": np.array([1, 16 * SHARED], np.int64)}
        nodes, standardised = [], "embeddings"
    nodes += [helper.make_node("Sub", [standardised, "mean"], ["centred"]),
              helper.make_node("Mul", ["centred", "scale"], ["z0"])]
    logits = []
    for k in range(len(model.nets)):
        t = member_suffix(k, len(model.nets))
        if first.head == "dense":
            nodes += [helper.make_node("Gemm", ["z0", "w1" + t, "b1" + t], ["a1" + t]),
                      helper.make_node("Relu", ["a1" + t], ["h1" + t])]
        else:
            nodes += [helper.make_node("MatMul", ["z0", "wp" + t], ["ap" + t]),
                      helper.make_node("Add", ["ap" + t, "bp" + t], ["ap_b" + t]),
                      helper.make_node("Relu", ["ap_b" + t], ["hp" + t]),
                      helper.make_node("Reshape", ["hp" + t, "flat_shape"], ["h1" + t])]
        nodes += [helper.make_node("Gemm", ["h1" + t, "w2" + t, "b2" + t], ["a2" + t]),
                  helper.make_node("Relu", ["a2" + t], ["h2" + t]),
                  helper.make_node("Gemm", ["h2" + t, "w3" + t, "b3" + t], ["logit" + t])]
        logits.append("logit" + t)
    if len(logits) > 1:
        arrays["members"] = np.array([1.0 / len(logits)], np.float32)
        nodes += [helper.make_node("Sum", logits, ["logit_sum"]),
                  helper.make_node("Mul", ["logit_sum", "members"], ["logit"])]
    nodes.append(helper.make_node("Sigmoid", ["logit"], ["score"]))
    arrays.update(weights)
    inits = [numpy_helper.from_array(np.asarray(a), name) for name, a in sorted(arrays.items())]
    graph = helper.make_graph(
        nodes, "torvane_v8",
        [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [1, 16, 96])],
        [helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, 1])], inits)
    onnx_model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                                   producer_name="torvane tools/wakeword/train.py")
    onnx_model.ir_version = 7
    onnx.checker.check_model(onnx_model)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # Build trees link the committed resource: never let a test load a half-written file.
    onnx.save(onnx_model, path + ".tmp")
    os.replace(path + ".tmp", path)
    print("fit: wrote %s (%d bytes, %d member heads)" % (path, os.path.getsize(path), len(model.nets)))


def load_net(work=None, model=None):
    """The last fitted model, or the one inside an exported model file (e.g. the committed one)."""
    if model:
        import onnx
        from onnx import numpy_helper
        d = {t.name: numpy_helper.to_array(t) for t in onnx.load(model).graph.initializer}
    else:
        d = dict(np.load(os.path.join(work, "net.npz")))
    head = "shared" if any(k.startswith("wp") for k in d) else "dense"
    mean = d["mean"].reshape(-1)
    members = sum(1 for k in d if k.startswith("w3_")) or 1
    nets = []
    for k in range(members):
        t = member_suffix(k, members)
        net = Net(np.random.default_rng(0), mean, np.ones_like(mean), head)
        net.scale = d["scale"].reshape(-1)
        net.p = {name: d[name + t] for name in net.p}
        nets.append(net)
    return Ensemble(nets)


def detections(ends, scores, threshold=0.5, debounce=2.0):
    """Detections as the detector counts them: a score at or over the threshold, at most one per
    debounce interval."""
    last, count = -1e9, 0
    for e, s in zip(ends, scores):
        t = e / RATE
        if s >= threshold and t - last >= debounce:
            last, count = t, count + 1
    return count


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("step", choices=["synth", "embed", "fit", "recal", "all"])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--work", default=os.path.join(root, "build/wakeword/training"))
    ap.add_argument("--tool", default=os.path.join(root, "build/wakeword/bin/torvane-wakeword-features"))
    ap.add_argument("--out", default=os.path.join(root, "resources/models/torvane_v8.onnx"))
    ap.add_argument("--scale", type=float, default=1.0, help="synth: a fraction of the clips, for a quick trial")
    ap.add_argument("--head", action="append", choices=["dense", "shared"], help="fit: only this head")
    ap.add_argument("--model", help="recal: the exported model to recalibrate (written to --out)")
    ap.add_argument("--held-out-scale", type=float, help="synth: the share of held-out clips (default: --scale)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if args.step in ("synth", "all"):
        synth(args.work, args.scale, args.scale if args.held_out_scale is None else args.held_out_scale)
    if args.step in ("embed", "all"):
        embed(args.work, args.tool)
    if args.step in ("fit", "all"):
        fit(args.work, args.out, tuple(args.head or ("dense", "shared")))
    if args.step == "recal":
        recalibrate(args.work, args.model or args.out, args.out)


if __name__ == "__main__":
    main()
