#!/usr/bin/env python3
"""The shrinker's steps over scenario files, with a judge of its own instead
of a run and the simulator's edits: which failures count as the same, what
the shrinker asks of the simulator, and what a shrink keeps.

    shrink_test.py SIM
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shrink  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import tuning  # noqa: E402

# The toggle key, from the tuning table.
KEY = tuning.built()["ToggleKey"]

SIM = None


def edits():
    return shrink.Scenarios([SIM])


class Kind(unittest.TestCase):
    def test_the_rule_and_the_site_make_the_kind(self):
        speed = {"rule": "speed.floor", "site": "TrafficSurge.asi+0x17ac", "frame": 14, "call": 6,
                 "message": "expected setEntityVelocity(13, 50.0, ...)"}
        cases = [
            # failure B as changed from A, the same kind?
            ({"frame": 900, "call": 2, "entities": [30], "message": "another message"}, True),
            ({"site": "TrafficSurge.asi+0x17b0"}, False),
            ({"rule": "throw.velocity"}, False),
            ({"site": None}, False),
        ]
        for change, same in cases:
            with self.subTest(change=change):
                self.assertEqual(shrink.kind(speed) == shrink.kind(dict(speed, **change)), same)
        self.assertEqual(shrink.kind(speed), ("speed.floor", "TrafficSurge.asi+0x17ac"))

    def test_a_sanitizer_report_by_its_error_and_frame(self):
        report = {"tool": "asan", "kind": "heap-use-after-free", "function": "prune", "file": "effects.cpp",
                  "line": 80}
        failure = {"rule": "run.sanitizer", "site": None, "frame": 3, "sanitizer": report}
        cases = [({}, True), ({"line": 81}, False), ({"kind": "heap-buffer-overflow"}, False),
                 ({"tool": "ubsan"}, True)]
        for change, same in cases:
            with self.subTest(change=change):
                other = dict(failure, frame=9, sanitizer=dict(report, **change))
                self.assertEqual(shrink.kind(failure) == shrink.kind(other), same)


class TheSimulatorsEdits(unittest.TestCase):
    def test_each_edit_is_the_simulators(self):
        doc = {"frames": 100, "events": [{"frame": 3, "keyDown": KEY}, {"frame": 10, "every": 5, "until": 50,
                                                                       "clockJump": 1}, {"frame": 21, "keyUp": KEY}]}
        e = edits()
        cases = [
            (e.cut_after(doc, 20), {"frames": 21, "events": [{"frame": 3, "keyDown": KEY},
                                                             {"frame": 10, "every": 5, "until": 20, "clockJump": 1}]}),
            (e.cut_after(doc, 99), None),
            # Each key event keeps its clock: the press, at old frame 3, is at 4 steps; the release, at 21
            # (and 3 jumps), is at 24 (and 4 jumps, the first put back).
            (e.stretch(doc, 4)["events"], [{"frame": 1, "keyDown": KEY}, {"frame": 3, "every": 1, "until": 13,
                                                                          "clockJump": 1}, {"frame": 6, "keyUp": KEY},
                                           {"frame": 1, "clockJump": -166667}, {"frame": 6, "clockJump": -333335}]),
            (e.with_tap({"frames": 1})["events"], [{"frame": 0, "keyDown": KEY}, {"frame": 1, "keyUp": KEY}]),
            (e.without_entities({"frames": 1, "world": {"entities": [{"handle": 1}, {"handle": 2}]}}, [1]),
             {"frames": 1, "world": {"entities": [{"handle": 2}]}}),
            (e.fold(doc, 100), None),
        ]
        for made, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(made, expected)
        self.assertEqual(doc["frames"], 100, "the original is left alone")

    def test_a_scenario_the_simulator_refuses_is_an_error(self):
        with self.assertRaisesRegex(shrink.EditError, r"status 2: .*events\[0\]\.frame"):
            edits().stretch({"frames": 9, "events": [{"frame": 12, "keyDown": KEY}]}, 2)

    def test_the_fold_carries_the_events_into_the_world(self):
        doc = {"description": "d", "frames": 10, "clockStep": 10,
               "world": {"fileTime": 1000, "localCharacter": 1, "entities": [{"handle": 1, "health": 5}]},
               "events": [{"frame": 1, "clockJump": -500}, {"frame": 2, "entities": [{"handle": 3, "model": 7}]},
                          {"frame": 2, "remove": [1]}, {"frame": 4, "keyDown": 65}]}
        out = edits().fold(doc, 3)
        self.assertEqual(out["frames"], 7)
        self.assertEqual(out["world"]["fileTime"], 530)
        self.assertEqual(out["world"]["entities"], [{"handle": 3, "model": 7}])
        self.assertEqual(out["events"], [{"frame": 1, "keyDown": 65}])


class Time(unittest.TestCase):
    def test_the_longest_stretch_first(self):
        e = shrink._Edits(edits(), None)
        for frames, tries in ((2, 0), (3, 1), (21, 4), (300, 8)):
            with self.subTest(frames=frames):
                made = list(shrink._time({"frames": frames}, None, e))
                self.assertEqual(len(made), tries)
                self.assertTrue(all(d["frames"] < frames for d in made))

    def test_a_long_hold_shrinks_to_few_frames_of_a_longer_step(self):
        # Fails when the key is held for the tap window of the clock or more
        # (90 frames of the usual step for the shipped one), which no cut of
        # frames can shorten.
        def held_long(doc):
            down = [e["frame"] for e in doc.get("events", []) if e.get("keyDown") == KEY]
            up = [e["frame"] for e in doc.get("events", []) if e.get("keyUp") == KEY]
            step = doc.get("clockStep", shrink.DEFAULT_CLOCK_STEP)
            if not down or not up or not down[0] < up[0] < doc["frames"]:
                return None
            return up[0] if (up[0] - down[0]) * step >= tuning.tap_window_ticks() else None
        doc = street(300)
        doc["events"] = [e for e in doc["events"] if "keyDown" not in e and "keyUp" not in e]
        doc["events"] += [{"frame": 60, "keyDown": KEY}, {"frame": 160, "keyUp": KEY}]
        doc["events"].sort(key=lambda e: e["frame"])
        judge, _ = fake_judge(held_long)
        out, frame, _, stopped = shrink.shrink(doc, judge, WANT, 160, budget=5000, scenarios=edits())
        self.assertEqual(stopped, "")
        self.assertEqual(frame, held_long(out))
        self.assertLessEqual(out["frames"], 20)
        self.assertGreater(out["clockStep"], shrink.DEFAULT_CLOCK_STEP)

    def test_the_fold_given_is_used_and_a_failing_one_falls_back(self):
        # The failure needs what only the given fold carries into the world
        # (as a world the plugin changed: car 15's health of 1): without it
        # no cut of the frames before it is kept.
        def changed_by_the_run(doc):
            car = next((e for e in doc["world"].get("entities", []) if e["handle"] == 15), {})
            if car.get("health") == 1 or doc["frames"] > 30:
                return doc["frames"] - 1
            return None

        def fold(doc, k):
            if k % 2:
                return None  # as a fold that fails: the simulator's fold of the events instead
            out = edits().fold(doc, k)
            for e in out["world"]["entities"]:
                if e["handle"] == 15:
                    e["health"] = 1
            return out
        judge, _ = fake_judge(changed_by_the_run)
        doc = street(40)
        folded = shrink.shrink(doc, judge, WANT, 39, budget=5000, fold=fold, scenarios=edits())[0]
        self.assertLessEqual(folded["frames"], 2)
        self.assertEqual(folded["world"]["entities"][0]["health"], 1)
        alone = shrink.shrink(doc, judge, WANT, 39, budget=5000, scenarios=edits())[0]
        self.assertGreater(alone["frames"], 30)


def street(frames=40):
    """A world of ten cars, a tap at 5 and 7, and noise in every event."""
    entities = [{"handle": h, "model": 256, "velocity": [1.25 * h, 0.5, 0], "health": 1000, "note": "car %d" % h}
                for h in range(10, 20)]
    events = [{"frame": 5, "keyDown": KEY}, {"frame": 7, "keyUp": KEY}]
    events += [{"frame": f, "entities": [{"handle": 10 + f % 10, "velocity": [f + 0.123, 1, 2]}]}
               for f in range(8, frames)]
    return {"description": "a street", "frames": frames, "world": {"localCharacter": 1, "entities": [
        {"handle": 1, "inAnyVehicle": 1, "vehicle": 10}] + entities, "nearby": [
        {"character": 1, "handles": list(range(10, 20))}]}, "events": events}


WANT = ("r", None)


def fake_judge(fails):
    """A judge that 'runs' each scenario: fails(doc) gives the failing frame or None."""
    calls = []

    def judge(docs):
        calls.append(len(docs))
        out = []
        for d in docs:
            f = fails(d)
            out.append(None if f is None else {"rule": "r", "site": None, "frame": f})
        return out
    return judge, calls


def car_15_fast_when_on(doc):
    """Fails at the first frame from which the effect is on (a keyDown then a
    keyUp event of the toggle key) while car 15 is listed nearby and has a velocity
    above 10 in x; events and the world alike."""
    world = doc["world"]
    listed = any(15 in n.get("handles", []) for n in world.get("nearby", []))
    car = next((e for e in world.get("entities", []) if e["handle"] == 15), None)
    if not listed or car is None or not car.get("velocity") or car["velocity"][0] <= 10:
        return None
    down = [e["frame"] for e in doc.get("events", []) if e.get("keyDown") == KEY]
    up = [e["frame"] for e in doc.get("events", []) if e.get("keyUp") == KEY]
    if not down or not up or up[0] <= down[0] or up[0] >= doc["frames"]:
        return None
    return up[0]


class Shrinking(unittest.TestCase):
    def test_shrinks_to_what_the_failure_needs(self):
        judge, _ = fake_judge(car_15_fast_when_on)
        doc = street()
        self.assertEqual(car_15_fast_when_on(doc), 7)
        out, frame, attempts, stopped = shrink.shrink(doc, judge, WANT, 7, scenarios=edits(), budget=5000)
        self.assertEqual(stopped, "")
        self.assertEqual(frame, car_15_fast_when_on(out))
        # The tap, the car and its listing are all that is left.
        self.assertEqual(out["frames"], 2)
        self.assertEqual(out["events"], [{"frame": 0, "keyDown": KEY}, {"frame": 1, "keyUp": KEY}])
        self.assertEqual(shrink.entity_handles(out), {15})
        self.assertEqual(out["world"]["nearby"], [{"character": 1, "handles": [15]}])
        car = out["world"]["entities"][0]
        self.assertGreater(car["velocity"][0], 10)
        self.assertEqual(car["note"], "car 15", "notes are kept for people")
        self.assertLess(shrink.size_of(out), shrink.size_of(doc) / 5)

    def test_the_batch_changes_nothing_but_the_speed(self):
        results = []
        for batch in (1, 3, 16):
            judge, calls = fake_judge(car_15_fast_when_on)
            out = shrink.shrink(street(), judge, WANT, 7, scenarios=edits(), budget=5000, batch=batch)
            results.append((shrink.dump(out[0]), out[1], out[2], out[3]))
            self.assertLessEqual(max(calls), batch)
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], results[2])

    def test_another_failure_is_not_kept(self):
        # Any cut of the frames before 7 fails too, but elsewhere: never kept.
        def other(doc):
            f = car_15_fast_when_on(doc)
            return f if doc["frames"] >= 8 else None
        judge, _ = fake_judge(lambda d: other(d))
        wrapped = lambda docs: [None if v is None else dict(v, site=None if d["frames"] >= 8 else "elsewhere")
                                for d, v in zip(docs, judge(docs))]
        out, _, _, _ = shrink.shrink(street(), wrapped, WANT, 7, scenarios=edits(), budget=5000)
        self.assertEqual(out["frames"], 8)
        self.assertEqual(car_15_fast_when_on(out), 7)

    def test_budget_bounds_the_tries(self):
        for budget in (1, 7, 40):
            with self.subTest(budget=budget):
                judge, calls = fake_judge(car_15_fast_when_on)
                out, _, attempts, stopped = shrink.shrink(street(), judge, WANT, 7, scenarios=edits(), budget=budget, batch=4)
                self.assertEqual((attempts, stopped), (budget, "budget"))
                self.assertGreaterEqual(sum(calls), budget)
                self.assertIsNotNone(car_15_fast_when_on(out))

    def test_time_bounds_the_shrink(self):
        ticks = iter(range(0, 1000000, 30))
        judge, _ = fake_judge(car_15_fast_when_on)
        _, _, attempts, stopped = shrink.shrink(street(), judge, WANT, 7, scenarios=edits(), budget=5000, seconds=60.0,
                                                clock=lambda: next(ticks))
        self.assertEqual(stopped, "time")
        self.assertLess(attempts, 10)

    def test_layout_fits_short_things_on_a_line(self):
        text = shrink.dump({"frames": 2, "world": {"entities": [{"handle": 1, "velocity": [1.5, 0, 0]}]},
                            "events": [{"frame": 0, "keyDown": KEY}] * 8})
        self.assertEqual(text.splitlines()[:4], ['{', '  "frames": 2,',
                                                 '  "world": {"entities": [{"handle": 1, "velocity": [1.5, 0, 0]}]},',
                                                 '  "events": ['])
        self.assertEqual(shrink.json.loads(text)["events"][7], {"frame": 0, "keyDown": KEY})


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main()
