#!/usr/bin/python3
"""Scores a wake phrase model on the held-out voices of a training work directory (train.py synth
and embed make them), with the detector's rule: a score at or over 0.5, at most one detection per
2 s. Reported per held-out synthesiser and per voice (an espeak-ng accent with all its variants):

  alone      the phrase said alone: share of clips detected from its start until 1 s after it
  carrier    a greeting or word before it and a command after it, in one sentence: share detected
             from the phrase's start until 1.2 s after its end
  speech     false detections per hour of ordinary held-out talk
  noise      false detections per hour of noise
  near       words close to the phrase that training never saw, each said by six held-out voices
             alone or in a sentence: share of clips with a detection, per word

    /usr/bin/python3 tools/wakeword/evaluate.py [--model resources/models/torvane_v8.onnx] [--work DIR]
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402

THRESHOLD = 0.5


def group(voice):
    return train.synthesiser(voice), train.speaker(voice)


def evaluate(work, model=None):
    net = train.load_net(work, model)
    items = train.load(work, "test")
    report = {"model": model or os.path.join(work, "net.npz"), "threshold": THRESHOLD,
              "synthesisers": {}, "voices": {}, "near_words": {}}
    table = {}

    def cell(voice):
        s, v = group(voice)
        for key in (s, s + " " + v):
            table.setdefault(key, {"alone": [], "carrier": [], "speech": [0, 0.0], "noise": [0, 0.0]})
        return [table[s], table[s + " " + v]]

    near = {}
    noise = [0, 0.0]
    for item in items:
        scores = net.score(item["x"])
        if item["kind"] in ("alone", "carrier"):
            for c in cell(item["voice"]):
                c[item["kind"]].append(bool(np.max(scores) >= THRESHOLD))
        elif item["kind"] == "near":
            near.setdefault(item["word"], []).append(train.detections(item["ends"], scores, THRESHOLD) > 0)
        elif item["kind"] in ("speech", "noise"):
            false = train.detections(item["ends"], scores, THRESHOLD)
            hours = (item["ends"][-1] - item["ends"][0]) / train.RATE / 3600
            if item["kind"] == "noise":
                noise[0] += false
                noise[1] += hours
                continue
            for c in cell(item["voice"]):
                c["speech"][0] += false
                c["speech"][1] += hours

    def summary(c):
        out = {}
        for kind in ("alone", "carrier"):
            if c[kind]:
                out[kind] = {"detected": round(float(np.mean(c[kind])), 4), "clips": len(c[kind])}
        if c["speech"][1]:
            out["speech"] = {"false_per_hour": round(c["speech"][0] / c["speech"][1], 2),
                             "false": c["speech"][0], "hours": round(c["speech"][1], 3)}
        return out

    all_speech = [0, 0.0]
    for key, c in sorted(table.items()):
        if " " in key:
            report["voices"][key] = summary(c)
        else:
            report["synthesisers"][key] = summary(c)
            all_speech[0] += c["speech"][0]
            all_speech[1] += c["speech"][1]
    alone = [x for k, c in table.items() if " " not in k for x in c["alone"]]
    carrier = [x for k, c in table.items() if " " not in k for x in c["carrier"]]
    report["all"] = {
        "alone": round(float(np.mean(alone)), 4) if alone else None,
        "carrier": round(float(np.mean(carrier)), 4) if carrier else None,
        "speech_false_per_hour": round(all_speech[0] / all_speech[1], 2) if all_speech[1] else None,
        "speech_hours": round(all_speech[1], 3),
        "noise_false_per_hour": round(noise[0] / noise[1], 2) if noise[1] else None,
        "noise_hours": round(noise[1], 3),
        "near_clips_fired": round(float(np.mean([x for v in near.values() for x in v])), 4) if near else None,
    }
    report["near_words"] = {w: {"fired": int(sum(v)), "clips": len(v), "rate": round(float(np.mean(v)), 3)}
                            for w, v in sorted(near.items(), key=lambda kv: (-np.mean(kv[1]), kv[0]))}
    return report


def show(report):
    print("model %s, threshold %.2f" % (report["model"], report["threshold"]))
    a = report["all"]
    print("all held out: alone %s  carrier %s  speech %s/h (%.2f h)  noise %s/h (%.2f h)  near-word clips fired %s"
          % (a["alone"], a["carrier"], a["speech_false_per_hour"], a["speech_hours"], a["noise_false_per_hour"],
             a["noise_hours"], a["near_clips_fired"]))
    print("%-40s %16s %16s %18s" % ("synthesiser / voice", "alone", "carrier", "speech false/h"))
    for title, rows in (("", report["synthesisers"]), ("  ", report["voices"])):
        for key, r in rows.items():
            cells = []
            for kind in ("alone", "carrier"):
                cells.append("%.1f%% of %d" % (100 * r[kind]["detected"], r[kind]["clips"]) if kind in r else "-")
            sp = "%.2f (%.2f h)" % (r["speech"]["false_per_hour"], r["speech"]["hours"]) if "speech" in r else "-"
            print("%-40s %16s %16s %18s" % (title + key, cells[0], cells[1], sp))
    print("near words (clips with a detection / clips):")
    words = list(report["near_words"].items())
    for k in range(0, len(words), 4):
        print("   " + "  ".join("%-18s %d/%d" % (w, r["fired"], r["clips"]) for w, r in words[k:k + 4]))


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(root, "build/wakeword/training"))
    ap.add_argument("--model", help="an exported model file (the committed one, say) instead of the last fitted net")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()
    report = evaluate(args.work, args.model)
    show(report)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
