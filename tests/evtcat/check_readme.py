#!/usr/bin/env python3
"""The README's evtcat examples, run as written on the samples.

Each indented command line of the README's evtcat section runs through
sh in a folder that holds what the examples name: an installation at
SystemRoot (the README's /mnt/win/Windows, written by mkinstall with the
real sample logs as its Security, System and CAPI2 channel logs),
./Security.evtx and a folder ./logs.  Each must end with status 0 and
print what it promises; the jq example finds every record that
evtcat --id finds, whatever the shape of its EventID; a timeline is in
time order, a table of counts largest first and adds up to the records,
times in a zone carry its offset.

    check_readme.py EVTCAT MKINSTALL README SHARED
Exit 77 (skipped) where the samples or jq are absent.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

evtcat, mkinstall, readme, shared = sys.argv[1:5]
samples = os.path.join(shared, "samples")
if not os.path.isfile(os.path.join(samples, "security.evtx")) or not shutil.which("jq"):
    print("skipped: no samples in", samples, "or no jq")
    sys.exit(77)

text = open(readme, encoding="utf-8").read()
section = text[text.index("## evtcat: every log, every field"):]
section = section[:section.index("\n## ", 10)]
examples = [l[4:] for l in section.splitlines() if l.startswith("    ") and "evtcat" in l]
assert len(examples) >= 8, examples

work = tempfile.mkdtemp(prefix="evtcat-readme-")
hive = os.path.join(work, "system.reg")
with open(hive, "w") as f:
    f.write('[Select]\n"Current"=dword:1\n'
            '[ControlSet001\\Services\\EventLog\\Security]\n'
            '"File"=expand:"%SystemRoot%\\\\System32\\\\winevt\\\\Logs\\\\Security.evtx"\n'
            '[ControlSet001\\Services\\EventLog\\System]\n'
            '"File"=expand:"%SystemRoot%\\\\System32\\\\winevt\\\\Logs\\\\System.evtx"\n')
logs = "System32/winevt/Logs/"
subprocess.run([mkinstall, os.path.join(work, "mnt"), "--hive", hive,
                "--copy", logs + "Security.evtx=" + os.path.join(samples, "security.evtx"),
                "--copy", logs + "System.evtx=" + os.path.join(samples, "system.evtx"),
                "--copy", logs + "Microsoft-Windows-CAPI2%4Operational.evtx=" +
                os.path.join(samples, "capi2-operational.evtx")], check=True)
shutil.copy(os.path.join(samples, "security.evtx"), os.path.join(work, "Security.evtx"))
os.makedirs(os.path.join(work, "logs", "dc1"))
shutil.copy(os.path.join(samples, "security.evtx"), os.path.join(work, "logs", "dc1", "sec"))
shutil.copy(os.path.join(samples, "system.evtx"), os.path.join(work, "logs", "System.evtx"))
root = os.path.join(work, "mnt", "WINDOWS")
env = dict(os.environ, PATH=os.path.dirname(evtcat) + os.pathsep + os.environ["PATH"], TZ="UTC")
env.pop("SystemRoot", None)


def run(command):
    command = command.replace("SystemRoot=/mnt/win/Windows", "SystemRoot=" + root)
    command = re.sub(r"\s+#[^']*$", "", command)  # the README's comments
    r = subprocess.run(["sh", "-c", command], cwd=work, env=env, capture_output=True)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def count(args):
    r = subprocess.run([evtcat, "--no-messages"] + args, cwd=work, env=dict(env, SystemRoot=root),
                       capture_output=True, check=True)
    return sum(1 for l in r.stdout.decode("utf-8", "replace").splitlines() if not l.startswith("\t"))


failed = 0
for example in examples:
    status, out, err = run(example)
    lines = [l for l in out.splitlines() if not l.startswith("\t")]
    problems = []
    if status != 0:
        problems.append("status %d" % status)
    if err:
        problems.append("stderr: " + err[:300])
    if not lines:
        problems.append("no output")
    if "jq " in example:
        # jq writes each object over several lines, its first "{".
        lines = [l for l in lines if l == "{"]
        want = count(["--id", "4624", "Security"])
        if len(lines) != want:
            problems.append("%d records, evtcat --id 4624 finds %d" % (len(lines), want))
    if "-n 20" in example and len(lines) != 20:
        problems.append("%d records, not 20" % len(lines))
    words = re.sub(r"\s+#[^']*$", "", example).split()
    if "--timeline" in words:
        times = [l.split(" ")[0] for l in lines]
        if times != sorted(times):
            problems.append("not in time order")
        if "-n" in words and len(lines) != int(words[words.index("-n") + 1]):
            problems.append("%d records, not %s" % (len(lines), words[words.index("-n") + 1]))
    if "--count" in words:
        counts = [int(l.split("\t")[0]) for l in lines]
        want = count([words[-1]])
        if counts != sorted(counts, reverse=True) or sum(counts) != want:
            problems.append("counts %s, not largest first or not the %d records" % (counts[:5], want))
    if "--tz" in words and not all(l.split(" ")[0].endswith("+00:00") for l in lines):
        problems.append("times not in the zone TZ names (UTC here): " + lines[0][:40])
    if example.split()[-1] == "./logs" and "-l" in example.split():
        if len(lines) != 2 or not all(len(l.split("\t")) == 8 for l in lines):
            problems.append("not a line of 8 fields for each of the 2 logs: " + out[:300])
    print(("ok: " if not problems else "FAILED: ") + example + ("" if not problems else " -- " + "; ".join(problems)))
    failed += bool(problems)

# The jq filter on a log whose EventIDs carry Qualifiers (objects in the
# JSON): it finds every record there too.
status, out, err = run("evtcat -o jsonl logs/System.evtx | jq -c 'select((.Event.System.EventID | .\"#text\"? // .) == 7036)'")
want = count(["--id", "7036", "logs/System.evtx"])
if status or len(out.splitlines()) != want or not want:
    print("FAILED: the jq filter on EventIDs with Qualifiers: %d of %d" % (len(out.splitlines()), want))
    failed += 1
shutil.rmtree(work)
print("%d passed, %d failed" % (len(examples) + 1 - failed, failed))
sys.exit(1 if failed else 0)
