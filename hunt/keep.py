#!/usr/bin/env python3
"""./surge keep DIR/seed-S NAME: a hunt's finding kept as a regression
scenario, tests/scenarios/NAME.json, which ./surge test then runs with
--check natively and under Wine (hunt/CMakeLists.txt makes a test of every
file of that folder).

The file is the finding's scenario.json as the hunt left it, with its
description saying what failed: the rule and the message of the finding's
failure record (finding.json) and the plugin that failed it. Exit status: 0
kept, 2 refused (a bad name, a name already kept,
a folder that is no finding); nothing is written when refused.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shrink  # noqa: E402
from hunt import PATH_WORDS  # noqa: E402

NAME = "surge keep"
USAGE = "usage: ./surge keep DIR/seed-S NAME  (NAME: lower-case letters, digits and hyphens)"
# A name is also a file name and part of a test's name: nothing that a shell,
# ctest or another system reads otherwise.
_GOOD_NAME = re.compile(r"^[a-z0-9]+(?:-[a-z0-9]+)*$")
MAX_NAME = 64


class Refused(Exception):
    pass


def finding_record(folder):
    """The finding as the hunt wrote it for tools, finding.json: its seed,
    its plugin, its kind and failure records."""
    path = os.path.join(folder, "finding.json")
    try:
        with open(path) as f:
            finding = json.load(f)
    except OSError as e:
        raise Refused("%s: not a hunt's finding (%s)" % (folder, e.strerror or e))
    except ValueError as e:
        raise Refused("%s: not a hunt's finding (finding.json: %s)" % (folder, e))
    for field in ("seed", "frames", "path", "plugin", "failure"):
        if not isinstance(finding, dict) or field not in finding:
            raise Refused("%s: not a hunt's finding (finding.json has no \"%s\")" % (folder, field))
    return finding


def plugin_of(finding):
    """The plugin as the finding names it, without the folder it was in: a
    kept file names no place of the machine it was found on."""
    where = finding.get("pluginFile")
    return "%s (%s)" % (finding["plugin"], os.path.basename(where) if where else "the simulator program")


def description(finding):
    # A hunt that shrank gives the small scenario's own failure; one that
    # could not, the seed's.
    failure = finding.get("scenarioFailure") or finding["failure"]
    rule = failure.get("rule") or finding.get("rule")
    return "Kept from a hunt's finding, seed %s (%s frames, %s)%s: %s; it failed the plugin %s" % (
        finding["seed"], finding["frames"], PATH_WORDS.get(finding["path"], finding["path"]),
        ", rule %s" % rule if rule else "", failure.get("message", ""), plugin_of(finding))


def keep(folder, name, scenarios):
    if len(name) > MAX_NAME or not _GOOD_NAME.match(name):
        raise Refused("%s: not a name for a kept scenario: lower-case letters, digits and single hyphens, "
                      "at most %d characters" % (json.dumps(name), MAX_NAME))
    target = os.path.join(scenarios, name + ".json")
    if os.path.exists(target):
        raise Refused("%s is kept already (tests/scenarios/%s.json); choose another name" % (name, name))
    if not os.path.isdir(folder):
        raise Refused("%s: no such folder" % folder)
    finding = finding_record(folder)
    scenario = os.path.join(folder, "scenario.json")
    try:
        with open(scenario) as f:
            doc = json.load(f)
    except OSError:
        raise Refused("%s: the finding has no scenario.json (a run that hung or could not be exported "
                      "is kept as its seed alone)" % folder)
    except ValueError as e:
        raise Refused("%s: not a scenario: %s" % (scenario, e))
    if not isinstance(doc, dict) or "frames" not in doc:
        raise Refused("%s: not a scenario: no \"frames\"" % scenario)
    kept = {"description": description(finding)}
    kept.update((k, v) for k, v in doc.items() if k != "description")
    os.makedirs(scenarios, exist_ok=True)
    # Written whole, beside its place, then moved in: never half a file.
    staging = target + ".%d.tmp" % os.getpid()
    with open(staging, "w") as f:
        f.write(shrink.dump(kept))
    os.rename(staging, target)
    return target, kept


def main(argv):
    # ./surge passes its root and the folder it was started in first.
    if any(a in ("-h", "--help") for a in argv[2:]):
        print(USAGE)
        return 0
    if len(argv) != 4:
        sys.stderr.write("%s: expected a finding's folder and a name\n%s\n" % (NAME, USAGE))
        return 2
    root, here, folder, name = argv
    folder = folder if os.path.isabs(folder) else os.path.join(here, folder)
    try:
        target, kept = keep(os.path.normpath(folder), name, os.path.join(root, "tests", "scenarios"))
    except Refused as e:
        sys.stderr.write("%s: %s\n" % (NAME, e))
        return 2
    print("%s: kept as tests/scenarios/%s.json (%d frames); ./surge test runs it with --check, natively and "
          "under Wine" % (NAME, os.path.basename(target)[:-5], kept["frames"]))
    print("%s: %s" % (NAME, kept["description"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
