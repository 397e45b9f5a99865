// .evtx logs built to attack the reader, each from a readable recipe: a
// record list for the writer, or, where a list cannot say it, binary XML
// put together here by hand.  For the tests, the fuzz seeds and
// `mkevtx --hostile NAME OUT`, which writes one for measuring.
#ifndef TESTS_EVTX_HOSTILE_H
#define TESTS_EVTX_HOSTILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// fan-out            one record whose Data is a template instance fanned
//                    out five ways through six nested templates over a
//                    30 000-character text (5^6 copies of it)
// fragment-headers   a 40 000-byte binary XML value of fragment headers
//                    only, substituted 1 200 times, in the template of
//                    80 records in one chunk
// repeated-text      the same with a 20 000-character text for the value,
//                    in 16 chunks (1 MiB)
// forged-first       records 1 to 1000 and, first in the first chunk,
//                    one numbered 2^32 + 5
// forged-last        the same with, last in the last chunk, one numbered
//                    1000 + 2^32 - 2
// lost-newest        records 1 to 6, the 6th cut
// lost-oldest        records 1 to 6, the 1st cut
// empty-fragment     records whose EventData value is an empty fragment,
//                    and one whose value is empty
// forged-names       names that are no XML names (a b, 1x, a<b, empty, an
//                    unbound x: prefix, reserved prefixes and URIs), the
//                    JSON shape's own keys (#attributes, #text; Log and
//                    Message beside Event), attributes named twice (two
//                    Provider Names), texts XML cannot hold (controls,
//                    U+FFFE, a lone surrogate), NULs inside strings,
//                    NaN and infinities, in templates and in plain
//                    elements
// instance-in-definition
//                    the same rules where a template's definition holds
//                    a template instance (read anew for each record):
//                    elements of an optional NULL or empty value, an
//                    attribute named twice, an array as an element's
//                    content
// long-name-arrays   1 MiB of records of an array of 20 000 items under
//                    a 15 000-character element name
// shared-long-names  2 000 records of a template of 300 elements that
//                    all name one 10 000-character name, stored once a
//                    chunk
// shared-names       the same with a 50-character name: each record
//                    within what it may cost, 30 KB of XML from 40 bytes
std::vector<std::string> hostile_evtx_names();
// Throws std::runtime_error on a name not above.
std::vector<uint8_t> hostile_evtx(const std::string &name);

// The fan-out with `levels` templates below the event's (fan-out has 5),
// 5^(levels + 1) copies of a text of `chars` characters.
std::vector<uint8_t> fan_out_evtx(int levels, int chars);

} // namespace fixture

#endif
