#!/usr/bin/env python3
"""The shrinker's steps over scenario files, with a judge of its own instead
of a run: which failures count as the same, how frames are cut on either
side of the failure, and what a shrink keeps."""
import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shrink  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import tuning  # noqa: E402

# The toggle key, from the tuning table.
KEY = tuning.built()["ToggleKey"]

SEAT = ("--check: (frame {f}, call {c}) expected seatCheck(0x{a:016X}, 0x0000000000000000) (seat pass: every listed "
        "vehicle, newest first; argument {n} differs), got seatCheck(0x{b:016X}, 0x0000000000000000) -> 0x0")
SPEED = ("--check: (frame {f}, call {c}) expected setEntityVelocity(0x{a:016X}, 50 (0x42480000), 0 (0x00000000), "
         "nan (0x7FC00000)) (the speed-up: x and y scaled to abs(x) + abs(y) = 50, z as read; argument {n} differs), "
         "got setEntityVelocity(0x{b:016X}, 1.5 (0x3FC00000), 0 (0x00000000), 0 (0x00000000))")


class Signature(unittest.TestCase):
    def test_same_rule_same_signature_whatever_the_values(self):
        cases = [
            # message A, message B, the same failure?
            (SEAT.format(f=14, c=6, a=21, b=10, n=1), SEAT.format(f=3, c=40, a=7, b=99, n=1), True),
            (SEAT.format(f=14, c=6, a=21, b=10, n=1), SEAT.format(f=14, c=6, a=21, b=10, n=2), False),
            (SEAT.format(f=14, c=6, a=21, b=10, n=1), SPEED.format(f=14, c=6, a=21, b=10, n=1), False),
            (SPEED.format(f=1, c=2, a=3, b=4, n=2), SPEED.format(f=900, c=2000, a=30, b=40, n=2), True),
            (SPEED.format(f=1, c=2, a=3, b=4, n=2), SPEED.format(f=1, c=2, a=3, b=4, n=12), False),
            ("(frame 2, call 1) expected GetSystemTimeAsFileTime (the clock, read once first in every frame), got "
             "scriptWait(0)",
             "(frame 9, call 1) expected GetSystemTimeAsFileTime (the clock, read once first in every frame), got "
             "GetAsyncKeyState(107) -> 0", False),
        ]
        for a, b, same in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(shrink.signature(a) == shrink.signature(b), same)

    def test_failing_frame(self):
        cases = [(SEAT.format(f=14, c=6, a=1, b=2, n=1), 14), ("x.jsonl:12: (frame 7) expected a", 7),
                 ("the script stopped after 3 of 9 frames", None), ("frame 5: the plugin called a native", 5)]
        for message, frame in cases:
            with self.subTest(message=message):
                self.assertEqual(shrink.failing_frame(message), frame)


class Frames(unittest.TestCase):
    def test_cut_after_drops_later_events_and_clamps_repeats(self):
        doc = {"frames": 100, "events": [{"frame": 3, "keyDown": KEY}, {"frame": 10, "every": 5, "until": 50,
                                                                       "clockJump": 1}, {"frame": 21, "keyUp": KEY}]}
        out = shrink.cut_after(doc, 20)
        self.assertEqual(out, {"frames": 21, "events": [{"frame": 3, "keyDown": KEY},
                                                        {"frame": 10, "every": 5, "until": 20, "clockJump": 1}]})
        self.assertEqual(doc["frames"], 100, "the original is left alone")

    def test_cut_before_folds_the_world(self):
        step = 10
        base = {"frames": 10, "clockStep": step, "world": {"fileTime": 1000, "localCharacter": 1, "keyDown": [65],
                                                           "entities": [{"handle": 1, "health": 5},
                                                                        {"handle": 2, "answers": {"entityExists":
                                                                                                  [1, 0]}}]}}
        cases = [
            # events, k, the world expected, the events expected
            ([], 3, {"localCharacter": 1, "keys": [{"vk": 65, "state": -32768}], "fileTime": 1030,
                     "entities": [{"handle": 1, "health": 5}, {"handle": 2, "answers": {"entityExists": [1, 0]}}]}, []),
            ([{"frame": 1, "clockJump": -500}, {"frame": 2, "entities": [{"handle": 1, "health": 0},
                                                                         {"handle": "0x3", "model": 7}]},
              {"frame": 2, "remove": [2]}, {"frame": 4, "keyUp": 65}],
             3, {"localCharacter": 1, "keys": [{"vk": 65, "state": -32768}], "fileTime": 530,
                 "entities": [{"handle": 1, "health": 0}, {"handle": "0x3", "model": 7}]}, [{"frame": 1, "keyUp": 65}]),
            ([{"frame": 0, "every": 2, "until": 8, "clockJump": 1}, {"frame": 1, "keyUp": 65},
              {"frame": 2, "entities": [{"handle": 2, "answers": {"entityExists": []}}]}],
             5, {"localCharacter": 1, "keys": [{"vk": 65, "state": 0}], "fileTime": 1053,
                 "entities": [{"handle": 1, "health": 5}, {"handle": 2}]},
             [{"frame": 1, "every": 2, "until": 3, "clockJump": 1}]),
            ([{"frame": 0, "nearby": [{"character": 1, "handles": [2]}]},
              {"frame": 1, "nearby": [{"character": 1, "handles": [1, 2], "count": 9}], "fileTime": 7}], 2,
             {"localCharacter": 1, "keys": [{"vk": 65, "state": -32768}], "fileTime": 17,
              "entities": [{"handle": 1, "health": 5}, {"handle": 2, "answers": {"entityExists": [1, 0]}}],
              "nearby": [{"character": 1, "handles": [1, 2], "count": 9}]}, []),
            ([{"frame": 0, "answers": {"localCharacter": [1, 0]}},
              {"frame": 1, "entities": [{"handle": 2, "answers": {"entityHealth": [5]}}]},
              {"frame": 3, "answers": {"localCharacter": []}}], 2,
             {"localCharacter": 1, "keys": [{"vk": 65, "state": -32768}], "fileTime": 1020,
              "answers": {"localCharacter": [1, 0]},
              "entities": [{"handle": 1, "health": 5},
                           {"handle": 2, "answers": {"entityExists": [1, 0], "entityHealth": [5]}}]},
             [{"frame": 1, "answers": {"localCharacter": []}}]),
        ]
        for events, k, world, kept in cases:
            with self.subTest(events=events, k=k):
                doc = dict(copy.deepcopy(base), events=events)
                out = shrink.cut_before(doc, k)
                self.assertEqual(out["frames"], 10 - k)
                self.assertEqual(out["world"], world)
                self.assertEqual(out["events"], kept)

    def test_cut_before_refuses_what_it_cannot_fold(self):
        doc = {"frames": 10, "world": {}, "events": [{"frame": 1, "someNewField": 3}]}
        cases = [(doc, 2, None), (doc, 0, None), (doc, 10, None)]
        for d, k, expected in cases:
            with self.subTest(k=k):
                self.assertEqual(shrink.cut_before(d, k), expected)
        # An unknown field after the cut is only carried along.
        self.assertEqual(shrink.cut_before(doc, 1)["events"], [{"frame": 0, "someNewField": 3}])

    def test_with_tap_shifts_everything_by_two(self):
        doc = {"frames": 5, "events": [{"frame": 0, "every": 2, "until": 4, "clockJump": 1}]}
        self.assertEqual(shrink.with_tap(doc), {"frames": 7, "events": [
            {"frame": 0, "keyDown": KEY}, {"frame": 1, "keyUp": KEY},
            {"frame": 2, "every": 2, "until": 6, "clockJump": 1}]})


class Time(unittest.TestCase):
    def test_stretch_maps_frames_clock_and_motion(self):
        motion = {"frameSeconds": 0.016666668, "ground": {"first": 1, "last": 9, "drag": [0.5, 1, 0.75]}}
        cases = [
            # frames, events, m; the frames, the events, the step and the motion expected
            (9, [{"frame": 1, "clockJump": 5}, {"frame": 2, "clockJump": 7}, {"frame": 8, "remove": [3]}], 2,
             5, [{"frame": 1, "clockJump": 5}, {"frame": 1, "clockJump": 7}, {"frame": 4, "remove": [3]}],
             333334, {"frameSeconds": 0.03333333507180214, "ground": {"first": 1, "last": 9,
                                                                       "drag": [0.25, 1.0, 0.5625]}}),
            # Keys a frame apart stay a frame apart; the run grows to hold them.
            (10, [{"frame": 8, "keyDown": KEY}, {"frame": 9, "keyUp": KEY}], 4,
             4, [{"frame": 2, "keyDown": KEY}, {"frame": 3, "keyUp": KEY}], 666668, None),
            (100, [{"frame": 5, "every": 10, "until": 95, "keyDown": 65}], 4,
             26, [{"frame": 2, "every": 2, "until": 24, "keyDown": 65}], 666668, None),
        ]
        for frames, events, m, want_frames, want_events, step, want_motion in cases:
            with self.subTest(events=events, m=m):
                doc = {"frames": frames, "events": copy.deepcopy(events)}
                if want_motion:
                    doc["motion"] = copy.deepcopy(motion)
                out = shrink.stretch(doc, m)
                self.assertEqual(out["frames"], want_frames)
                self.assertEqual(out["events"], want_events)
                self.assertEqual(out["clockStep"], step)
                self.assertEqual(out.get("motion"), want_motion)
                self.assertEqual(doc["events"], events, "the original is left alone")

    def test_nothing_to_stretch(self):
        for doc, m in (({"frames": 2}, 2), ({"frames": 50}, 1), ({"frames": 9, "clockStep": 1 << 63}, 2)):
            with self.subTest(doc=doc, m=m):
                self.assertIsNone(shrink.stretch(doc, m))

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
        out, frame, _, stopped = shrink.shrink(doc, judge, "sig", 160, budget=5000)
        self.assertEqual(stopped, "")
        self.assertEqual(frame, held_long(out))
        self.assertLessEqual(out["frames"], 20)
        self.assertGreater(out["clockStep"], shrink.DEFAULT_CLOCK_STEP)

    def test_the_fold_given_is_used_and_a_failing_one_falls_back(self):
        # The failure needs what only the given fold carries into the world
        # (a velocity the world reached by moving): without it no cut of the
        # frames before it is kept.
        def moved_far(doc):
            car = next((e for e in doc["world"].get("entities", []) if e["handle"] == 15), {})
            if car.get("moved") or doc["frames"] > 30:
                return doc["frames"] - 1
            return None

        def fold(doc, k):
            if k % 2:
                return None  # as a fold that fails: the events are folded instead
            out = shrink.cut_before(doc, k)
            for e in out["world"]["entities"]:
                if e["handle"] == 15:
                    e["moved"] = True
            return out
        judge, _ = fake_judge(moved_far)
        doc = street(40)
        folded = shrink.shrink(doc, judge, "sig", 39, budget=5000, fold=fold)[0]
        self.assertLessEqual(folded["frames"], 2)
        self.assertTrue(folded["world"]["entities"][0]["moved"])
        alone = shrink.shrink(doc, judge, "sig", 39, budget=5000)[0]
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


def fake_judge(fails):
    """A judge that 'runs' each scenario: fails(doc) gives the failing frame or None."""
    calls = []

    def judge(docs):
        calls.append(len(docs))
        out = []
        for d in docs:
            f = fails(d)
            out.append(None if f is None else ("sig", f))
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
        out, frame, attempts, stopped = shrink.shrink(doc, judge, "sig", 7, budget=5000)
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
            out = shrink.shrink(street(), judge, "sig", 7, budget=5000, batch=batch)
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
        wrapped = lambda docs: [None if v is None else (("sig" if d["frames"] >= 8 else "other"), v[1])
                                for d, v in zip(docs, judge(docs))]
        out, _, _, _ = shrink.shrink(street(), wrapped, "sig", 7, budget=5000)
        self.assertEqual(out["frames"], 8)
        self.assertEqual(car_15_fast_when_on(out), 7)

    def test_budget_bounds_the_tries(self):
        for budget in (1, 7, 40):
            with self.subTest(budget=budget):
                judge, calls = fake_judge(car_15_fast_when_on)
                out, _, attempts, stopped = shrink.shrink(street(), judge, "sig", 7, budget=budget, batch=4)
                self.assertEqual((attempts, stopped), (budget, "budget"))
                self.assertGreaterEqual(sum(calls), budget)
                self.assertIsNotNone(car_15_fast_when_on(out))

    def test_time_bounds_the_shrink(self):
        ticks = iter(range(0, 1000000, 30))
        judge, _ = fake_judge(car_15_fast_when_on)
        _, _, attempts, stopped = shrink.shrink(street(), judge, "sig", 7, budget=5000, seconds=60.0,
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
    unittest.main()
