#!/usr/bin/env python3
"""Every record of every real sample log through every form of evtcat.

The JSON Lines are compared with what the evtx crate's dumper writes,
leaf by leaf, apart from the two notations evtcat writes as the platform
does: times to the 100 ns (the crate stops at the microsecond) and GUIDs
upper case in braces; and the elements whose content is an optional
substitution of no value, which evtcat leaves out as the platform does
and the crate writes (null, "", {"#text": ""}), their parent then null
when nothing else is left (counted, not failed).  Every JSON line must
parse with no key twice in an object and no NaN, every XML line too, as
XML 1.0 with namespaces, and the CSV must
read back as rows of twelve fields, one a record, whose Channel is the
JSON's (else the log's name), whose File is the log's path and whose
Data is the JSON's EventData (else UserData) as one object; the text
form's log column is that channel too, as one word. With
--recover, every form gives the same records and marks the same ones as
recovered (JSON "Recovered":true, a column of the text and the CSV, a
comment before the XML's element), and gives the records of the log
without it as they were.

Then all the logs in one --timeline (its runs spilled past 4 MiB): the
records of the run without it, each once, in time order.

Logs given after SHARED_DIR (fixtures the tests write) are checked the
same way, beside the samples.

usage: check_samples.py EVTCAT SHARED_DIR [LOG...]     (exit 77: nothing to check)
"""
import csv
import io
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

GUID = re.compile(r'^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$')
TIME6 = re.compile(r'^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z$')


def run(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode('utf-8'), p.stderr.decode('utf-8', 'replace')


def leaves(x, path, out):
    if isinstance(x, dict):
        if not x:
            out[path] = {}
        for k, v in x.items():
            leaves(v, path + '/' + k, out)
    elif isinstance(x, list):
        if not x:
            out[path] = []
        for i, v in enumerate(x):
            leaves(v, '%s[%d]' % (path, i), out)
    else:
        out[path] = x
    return out


def same(ours, theirs):
    if ours == theirs:
        return True
    if isinstance(ours, str) and isinstance(theirs, str):
        if GUID.match(theirs) and ours == '{' + theirs + '}':
            return True
        m = TIME6.match(theirs)
        if m and re.match(re.escape(m.group(1)) + r'\d{3}Z$', ours):
            return True
    return False


def strict(line):
    """A JSON line as any parser takes it: no key twice in an object, no
    NaN or Infinity, which python alone would take."""
    def once(pairs):
        keys = [k for k, _ in pairs]
        if len(set(keys)) != len(keys):
            raise ValueError('a key twice: %r' % keys)
        return dict(pairs)

    def constant(c):
        raise ValueError('not JSON: %s' % c)
    return json.loads(line, object_pairs_hook=once, parse_constant=constant)


def by_record(lines):
    out = {}
    for obj in lines:
        out[obj['Event']['System']['EventRecordID']] = obj
    return out


def check_recovered(evtcat, path, name, plain_jsonl):
    """The forms with --recover: 0 when they agree, else 1."""
    _, out, err = run([evtcat, '-o', 'jsonl', '--no-messages', '--recover', path])
    objs = [json.loads(line) for line in out.splitlines()]
    marks = [obj.get('Recovered') is True for obj in objs]
    bad = [obj for obj in objs if set(obj) - {'Event', 'Log', 'Recovered'} or obj.get('Recovered', True) is not True]
    kept = [line for line, m in zip(out.splitlines(), marks) if not m]
    _, xml_out, _ = run([evtcat, '-o', 'xml', '--no-messages', '--recover', path])
    xml_marks = [line.startswith('<!--recovered-->') for line in xml_out.splitlines()]
    _, csv_out, _ = run([evtcat, '-o', 'csv', '--no-messages', '--recover', path])
    rows = list(csv.reader(io.StringIO(csv_out, newline='')))
    csv_marks = [r[3] == 'true' for r in rows[1:]]
    _, text_out, _ = run([evtcat, '--no-messages', '--recover', path])
    text_marks = [l.split(' ')[3] == 'recovered' for l in text_out.split('\n') if l and not l.startswith('\t')]
    ok = (not bad and marks == xml_marks == csv_marks == text_marks and rows[0][3] == 'Recovered' and
          all(len(r) == 13 for r in rows) and all(r[3] in ('true', 'false') for r in rows[1:]) and
          kept == plain_jsonl.splitlines())
    if sum(marks):
        print('  with --recover: %d more, marked recovered' % sum(marks))
    if not ok:
        print(name, 'the forms with --recover disagree')
    return 0 if ok else 1


def data_of(obj):
    """What the CSV's Data cell holds of a JSON line: its EventData, else
    its UserData, as one object."""
    ev = obj['Event']
    d = ev['EventData'] if 'EventData' in ev else ev.get('UserData', {})
    if d is None:
        return {}
    return d if isinstance(d, dict) else {'#text': d}


def channel_of(obj, path):
    ch = obj['Event'].get('System', {}).get('Channel')
    if isinstance(ch, str) and ch:
        return ch
    base = os.path.basename(path)
    return base[:base.rindex('.')] if '.' in base[1:] else base


def check_columns(name, path, ours, rows, firsts):
    """The CSV's Channel, File and Data, and the text's log column,
    against the JSON lines: 0 when they agree."""
    if rows[0] != ['Time', 'Log', 'RecordID', 'EventID', 'Level', 'Provider', 'Computer', 'UserID', 'Message',
                   'Channel', 'File', 'Data']:
        print(name, 'CSV header:', rows[0])
        return 1
    bad = 0
    for obj, row, line in zip(ours, rows[1:], firsts):
        channel = channel_of(obj, path)
        try:
            data = json.loads(row[11], parse_constant=lambda c: c)
        except ValueError:
            data = None
        # The text line: time, log, number...; its log one word, blanks
        # and tabs in it escaped (MSExchange Management).
        word = channel.replace('\t', '\\x09').replace(' ', '\\x20')
        if (row[9] != channel or row[10] != path or row[1] != path or data != data_of(obj) or
                line.split(' ')[1] != word):
            bad += 1
            if bad <= 3:
                print(name, 'record', obj['Event']['System'].get('EventRecordID'), 'columns differ:',
                      row[9:12], 'text:', line[:100], 'want', channel, data_of(obj))
    if bad:
        print(name, '%d records whose Channel, File, Data or text log column differ' % bad)
    return 1 if bad else 0


def records_of(text):
    """The text form's records: each first line with its continuations."""
    out = []
    for line in text.split('\n'):
        if line.startswith('\t') and out:
            out[-1] += '\n' + line
        elif line:
            out.append(line)
    return out


def moment(record):
    """A text record's time, comparable: whole seconds as .0000000."""
    t = record.split(' ', 1)[0].rstrip('Z')
    return t if '.' in t else t + '.0000000'


def check_timeline(evtcat, logs):
    """All the logs in one timeline: the records of the run without it,
    each once, in time order; 0 when so."""
    _, plain, _ = run([evtcat, '--no-messages'] + logs)
    _, merged, _ = run([evtcat, '--no-messages', '--timeline', '-S', '4M'] + logs)
    a, b = records_of(plain), records_of(merged)
    times = [moment(r) for r in b]
    ok = sorted(a) == sorted(b) and times == sorted(times)
    print('the timeline of all %d logs: %d records%s' % (len(logs), len(b), '' if ok else ', NOT the run\'s in time order'))
    return 0 if ok else 1


def main():
    evtcat, shared = sys.argv[1], sys.argv[2]
    samples = os.path.join(shared, 'samples')
    dumper = os.path.join(shared, 'tools', 'evtx_dump')
    logs = list(sys.argv[3:])
    if not logs:
        if not os.path.isdir(samples):
            print('no samples at', samples)
            return 77
        logs = [os.path.join(samples, n) for n in sorted(os.listdir(samples)) if n.endswith('.evtx')]
    failures = 0
    for path in logs:
        name = os.path.basename(path)
        status, out, err = run([evtcat, '-o', 'jsonl', '--no-messages', path])
        ours = [strict(line) for line in out.splitlines()]
        for obj in ours:
            assert set(obj) == {'Event', 'Log'}, obj.keys()
        status_x, xml_out, _ = run([evtcat, '-o', 'xml', '--no-messages', path])
        xml_lines = xml_out.splitlines()
        for line in xml_lines:
            ET.fromstring(line)
        _, csv_out, _ = run([evtcat, '-o', 'csv', '--no-messages', path])
        rows = list(csv.reader(io.StringIO(csv_out, newline='')))
        _, text_out, _ = run([evtcat, '--no-messages', path])
        firsts = [l for l in text_out.split('\n') if l and not l.startswith('\t')]
        if not (len(xml_lines) == len(ours) == len(rows) - 1 == len(firsts)) or \
                any(len(r) != 12 for r in rows) or status_x != status:
            print(name, 'forms disagree:', len(ours), len(xml_lines), len(rows) - 1, len(firsts))
            failures += 1
        else:
            failures += check_columns(name, path, ours, rows, firsts)
        print('%s: %d records, status %d%s' % (name, len(ours), status,
                                              ', ' + err.strip().replace('\n', '; ') if err else ''))
        failures += check_recovered(evtcat, path, name, out)
        if not os.access(dumper, os.X_OK):
            continue
        p = subprocess.run([dumper, '-t', '1', '-o', 'jsonl', path], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        theirs = by_record(json.loads(l) for l in p.stdout.decode('utf-8').splitlines())
        mine = by_record(ours)
        only_theirs = sorted(set(theirs) - set(mine), key=str)
        only_mine = sorted(set(mine) - set(theirs), key=str)
        if only_theirs:
            print('  records only the crate reads:', only_theirs)
        if only_mine:
            print('  records only evtcat reads: %d (%s ... %s)' % (len(only_mine), only_mine[0], only_mine[-1]))
        differing = left_out = 0
        for rid in sorted(set(mine) & set(theirs), key=str):
            a = leaves(mine[rid]['Event'], '', {})
            b = leaves(theirs[rid]['Event'], '', {})
            bad = []
            for k in sorted(set(a) | set(b)):
                if k in a and k in b:
                    if not same(a[k], b[k]):
                        bad.append((k, a[k], b[k]))
                elif k in b and b[k] in (None, ''):
                    left_out += 1
                elif k in a and a[k] is None:
                    # A parent whose every element was left out.
                    below = [v for kk, v in b.items() if kk.startswith(k + '/')]
                    if not below or any(v not in (None, '') for v in below):
                        bad.append((k, a[k], None))
                else:
                    bad.append((k, a.get(k), b.get(k)))
            if bad:
                differing += 1
                if differing <= 3:
                    print('  record', rid, 'differs:', bad[:4])
        if left_out:
            print('  %d elements of no value left out that the crate writes' % left_out)
        if differing:
            print('  %d records differ' % differing)
            failures += 1
    if len(logs) > 1:
        failures += check_timeline(evtcat, logs)
    if not os.access(dumper, os.X_OK):
        print('no evtx_dump at', dumper, ': the JSON was checked for validity only')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
