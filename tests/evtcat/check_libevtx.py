#!/usr/bin/env python3
"""evtcat's XML view of every real sample log against libevtx's.

Each record that `evtxexport -m all -f xml` gives (the records of the
log and those it recovers from reused chunks) is matched with evtcat's
(`--recover`: the same two kinds) by its EventRecordID and compared
element by element: the name (with its namespace), the attributes and
their values, the text, the children in order.  A record evtcat marks as
recovered (an older record outside the log's span of numbers) must be
one that libevtx recovers too, not one of its records.  Allowed, as
differences of notation only:

  layout      libevtx indents and quotes with ", evtcat writes a record
              a line and quotes with ': both are read as XML, and text
              made only of blanks between elements is no content;
  hex         libevtx pads hex numbers with zeros to their type's width
              (0x0080000000000000, 0x00000000), evtcat writes them as the
              platform does (0x80000000000000, 0x0): equal by value;
  controls    characters XML 1.0 cannot carry (U+0001..U+001F but tab,
              line feed and carriage return) libevtx writes as they are,
              which leaves its document not well-formed, where evtcat
              writes U+FFFD; a carriage return libevtx writes raw, which
              an XML reader takes for a line break, evtcat as a
              character reference.  Read as the same.

Where libevtx is wrong: its binary XML reader (libfwevt) takes every
element token for one with a dependency id, so it cannot read an
element written outside a template (a record of plain elements, as
forwarded events are; a value of plain elements, as CAPI2 writes).  At
the first such record evtxexport says that it is unable to read the
binary XML document and gives no record after it.  Rule: where libevtx
says so and the records it gave are the first of evtcat's in file order,
the rest are not compared (their number is said); a record one reader
gives and the other does not is otherwise a failure.

An element whose content is an optional substitution given no value
(EventLog's 6005 and 6006 of no strings, a classic record of no binary
data) both leave out, as the platform does.

usage: check_libevtx.py EVTCAT SHARED_DIR     (exit 77: nothing to check)
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

OUR_REF = re.compile(r'&#x([0-9A-Fa-f]+);')
RAW_CONTROL = re.compile(r'[\x01-\x08\x0b\x0c\x0e-\x1f]')
HEX = re.compile(r'^0x[0-9a-fA-F]+$')
# Where the characters XML cannot carry stand while both are parsed.
MARK = 0xE000


def run(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode('utf-8', 'replace'), p.stderr.decode('utf-8', 'replace')


def ours(line):
    # A reference to a carriage return becomes the mark for it; the
    # others are XML's own.
    def mark(m):
        c = int(m.group(1), 16)
        return chr(MARK + c) if c == 0x0d else m.group(0)
    return ET.fromstring(OUR_REF.sub(mark, line))


def theirs_docs(text):
    docs, cur = [], None
    for line in text.split('\n'):
        if line.startswith('<Event '):
            cur = [line]
        elif cur is not None:
            cur.append(line)
            if line == '</Event>':
                docs.append('\n'.join(cur))
                cur = None
    return docs


def theirs(doc, notes):
    doc, n = RAW_CONTROL.subn('\ufffd', doc.replace('\r', chr(MARK + 0x0d)))
    n += doc.count(chr(MARK + 0x0d))
    if n:
        notes['controls'] = notes.get('controls', 0) + n
    return ET.fromstring(doc)


def record_id(e):
    return e.find('{*}System/{*}EventRecordID').text


def content(e):
    """The element's text, its blank text between children dropped."""
    text = e.text or ''
    if len(e) and not text.strip():
        text = ''
    return text


def same_value(a, b, notes):
    if a == b:
        return True
    if HEX.match(a) and HEX.match(b) and int(a, 16) == int(b, 16):
        notes['hex'] = notes.get('hex', 0) + 1
        return True
    return False


def differences(a, b, path, notes, out):
    """The differences of element a (evtcat's) from b (libevtx's)."""
    name = path + '/' + a.tag.split('}')[-1]
    if a.tag != b.tag:
        out.append('%s: element %s, libevtx %s' % (path, a.tag, b.tag))
        return
    for k in sorted(set(a.attrib) | set(b.attrib)):
        if k not in a.attrib or k not in b.attrib or not same_value(a.attrib[k], b.attrib[k], notes):
            out.append('%s@%s: %r, libevtx %r' % (name, k, a.attrib.get(k), b.attrib.get(k)))
    if not same_value(content(a), content(b), notes):
        out.append('%s: text %r, libevtx %r' % (name, content(a), content(b)))
    # The children in order.
    ka, kb = list(a), list(b)
    if len(ka) != len(kb):
        out.append('%s: children %s, libevtx %s' % (name, [x.tag.split('}')[-1] for x in a],
                                                    [x.tag.split('}')[-1] for x in b]))
        return
    for i, (x, y) in enumerate(zip(ka, kb)):
        if (x.tail or '').strip() != (y.tail or '').strip():
            out.append('%s: text after %s %r, libevtx %r' % (name, x.tag, x.tail, y.tail))
        differences(x, y, '%s[%d]' % (name, i), notes, out)


def main():
    evtcat, shared = sys.argv[1], sys.argv[2]
    samples = os.path.join(shared, 'samples')
    if not os.path.isdir(samples):
        print('no samples at', samples)
        return 77
    if not shutil.which('evtxexport'):
        print('no evtxexport (libevtx-utils)')
        return 77
    failures = 0
    for name in sorted(os.listdir(samples)):
        if not name.endswith('.evtx'):
            continue
        path = os.path.join(samples, name)
        _, out, _ = run([evtcat, '-o', 'xml', '--no-messages', '--recover', path])
        mine = [ours(line) for line in out.splitlines()]
        marked = [record_id(e) for line, e in zip(out.splitlines(), mine) if line.startswith('<!--recovered-->')]
        _, text, err = run(['evtxexport', '-m', 'all', '-f', 'xml', path])
        _, items_text, _ = run(['evtxexport', '-f', 'xml', path])
        items = set(re.findall(r'<EventRecordID>(\d+)</EventRecordID>', items_text))
        notes, failed, detail = {}, 0, []
        try:
            given = [theirs(d, notes) for d in theirs_docs(text)]
        except ET.ParseError as e:
            print(name, ': libevtx wrote XML that cannot be read even with its notation allowed:', e)
            failures += 1
            continue
        mine_ids = [record_id(e) for e in mine]
        given_ids = [record_id(e) for e in given]
        by_id = dict(zip(mine_ids, mine))
        only_theirs = [r for r in given_ids if r not in by_id]
        if only_theirs:
            detail.append('  records only libevtx gives: %s' % only_theirs[:10])
            failed += 1
        untold = len(mine) - len(given)
        stopped = 'unable to read binary XML document' in err and mine_ids[:len(given_ids)] == given_ids
        if untold and not stopped:
            detail.append('  records only evtcat gives: %s' % [r for r in mine_ids if r not in set(given_ids)][:10])
            failed += 1
        wrongly_marked = [r for r in marked if r in items or r not in given_ids]
        if wrongly_marked:
            detail.append('  marked recovered, not recovered by libevtx: %s' % wrongly_marked[:10])
            failed += 1
        differing = 0
        for rid, b in zip(given_ids, given):
            if rid not in by_id:
                continue
            diff = []
            differences(by_id[rid], b, '', notes, diff)
            if not diff:
                continue
            differing += 1
            if differing <= 3:
                detail.append('  record %s differs: %s' % (rid, '; '.join(diff[:4])))
        if differing:
            detail.append('  %d records differ' % differing)
            failed += 1
        print('%s: %d records (%d recovered), %d compared%s%s' % (
            name, len(mine), len(marked), len(given),
            ', the rest not (libevtx cannot read record %s: plain elements)' % mine_ids[len(given)]
            if untold and stopped else '',
            ''.join(', %d %s' % (n, k) for k, n in sorted(notes.items()))))
        for line in detail:
            print(line)
        failures += failed
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
