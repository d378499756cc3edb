#!/usr/bin/env python3
"""./surge keep DIR/seed-S NAME: a hunt's finding kept as a regression
scenario, tests/scenarios/NAME.json, which ./surge test then runs with
--check natively and under Wine (hunt/CMakeLists.txt makes a test of every
file of that folder).

The file is the finding's scenario.json as the hunt left it, with its
description saying what failed: the finding's message and the plugin that
failed it. Exit status: 0 kept, 2 refused (a bad name, a name already kept,
a folder that is no finding); nothing is written when refused.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shrink  # noqa: E402

NAME = "surge keep"
USAGE = "usage: ./surge keep DIR/seed-S NAME  (NAME: lower-case letters, digits and hyphens)"
# A name is also a file name and part of a test's name: nothing that a shell,
# ctest or another system reads otherwise.
_GOOD_NAME = re.compile(r"^[a-z0-9]+(?:-[a-z0-9]+)*$")
MAX_NAME = 64


class Refused(Exception):
    pass


def finding_fields(folder):
    """The lines of finding.txt by their label: seed, plugin, message, ..."""
    path = os.path.join(folder, "finding.txt")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Refused("%s: not a hunt's finding (%s)" % (folder, e.strerror or e))
    fields = {}
    for line in lines:
        label, sep, value = line.partition(": ")
        if sep and label not in fields:
            fields[label] = value
    for label in ("seed", "plugin", "message"):
        if label not in fields:
            raise Refused("%s: not a hunt's finding (finding.txt has no \"%s:\" line)" % (folder, label))
    return fields


def plugin_of(text):
    """The plugin as finding.txt names it, without the folder it was in: a
    kept file names no place of the machine it was found on."""
    digest, _, where = text.partition(" ")
    if where.startswith("("):
        return "%s %s" % (digest, where)
    return "%s (%s)" % (digest, os.path.basename(where)) if where else digest


def description(fields):
    # A hunt that shrank gives the small scenario's own message; one that
    # could not, the seed's.
    message = fields.get("message of scenario.json") or fields["message"]
    return "Kept from a hunt's finding, seed %s: %s; it failed the plugin %s" % (
        fields["seed"], message, plugin_of(fields["plugin"]))


def keep(folder, name, scenarios):
    if len(name) > MAX_NAME or not _GOOD_NAME.match(name):
        raise Refused("%s: not a name for a kept scenario: lower-case letters, digits and single hyphens, "
                      "at most %d characters" % (json.dumps(name), MAX_NAME))
    target = os.path.join(scenarios, name + ".json")
    if os.path.exists(target):
        raise Refused("%s is kept already (tests/scenarios/%s.json); choose another name" % (name, name))
    if not os.path.isdir(folder):
        raise Refused("%s: no such folder" % folder)
    fields = finding_fields(folder)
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
    kept = {"description": description(fields)}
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
