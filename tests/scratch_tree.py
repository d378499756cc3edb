"""A scratch copy of the checkout, for the tests that change the tree as a
modder would: a shared clone of HEAD (its own repository, whose commits stay
in it), with the checkout's uncommitted changes to tracked files and its new
untracked files laid on it and committed there, so that the copy is clean and
its HEAD is the tree under test. Nothing of the checkout is written: a test
killed half-way leaves its copy behind in its own folder, which the next run
removes first.

Its build trees are its own (build/ inside the copy); its Wine prefix is a
link to the test run's, whose server the run has started: no second prefix.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import tuning  # noqa: E402  the one reader of the table in Python

IDENTITY = ["-c", "user.name=scratch", "-c", "user.email=scratch@localhost"]


def git(cwd, *args, **kwargs):
    return subprocess.run(["git", "-C", cwd] + list(args), check=True, capture_output=True, timeout=120,
                          **kwargs)


def make(source, folder, wine_prefix=None):
    """The copy of source in folder/tree (folder emptied first); its path."""
    source = os.path.abspath(source)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    copy = os.path.join(folder, "tree")
    git(folder, "clone", "--quiet", "--shared", "--no-checkout", source, copy)
    git(copy, "checkout", "--quiet", "--detach", git(source, "rev-parse", "HEAD").stdout.decode().strip())
    changes = git(source, "diff", "--binary", "HEAD").stdout
    if changes:
        subprocess.run(["git", "-C", copy, "apply", "--whitespace=nowarn"], input=changes, check=True,
                       capture_output=True, timeout=120)
    for path in git(source, "ls-files", "-z", "--others", "--exclude-standard").stdout.decode().split("\0"):
        if path:
            os.makedirs(os.path.dirname(os.path.join(copy, path)) or copy, exist_ok=True)
            shutil.copy2(os.path.join(source, path), os.path.join(copy, path))
    git(copy, "add", "--all")
    if git(copy, "status", "--porcelain").stdout:
        git(copy, *IDENTITY, "commit", "--quiet", "--no-verify", "-m", "the checkout's uncommitted changes")
    if wine_prefix:
        os.makedirs(os.path.join(copy, "build"))
        os.symlink(wine_prefix, os.path.join(copy, "build", "wine-prefix"))
    return copy


def commit(copy, message):
    """The copy's changes committed, if it has any: a release is made from a
    clean tree."""
    if git(copy, "status", "--porcelain").stdout:
        git(copy, *IDENTITY, "commit", "--quiet", "--all", "--no-verify", "-m", message)


def built_text(copy, name):
    """The text of entry name's built value in the copy's table."""
    with open(os.path.join(copy, "plugin", "tuning.h")) as f:
        for row in tuning.rows(f.read()):
            if row["name"] == name:
                return row["text"]
    raise AssertionError("plugin/tuning.h has no row X(%s, ...)" % name)


def retune(copy, name, value_text):
    """Entry name's built value made value_text in the copy's table, as a
    modder changes it: that one text and nothing else."""
    path = os.path.join(copy, "plugin", "tuning.h")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(tuning.with_built(text, name, value_text))


def surge(copy, args, timeout, **kwargs):
    """./surge ARGS in the copy, its build trees the copy's own."""
    env = dict(os.environ, SURGE_BUILD_DIR=os.path.join(copy, "build"))
    return subprocess.run([os.path.join(copy, "surge")] + list(args), cwd=copy, env=env, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL, **kwargs)
