#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<name>.

The corpus is checked in; this script is how it was made, and remakes it (it first removes
the seeds it writes, not files added by hand, such as reproducers of findings). Run it from
anywhere: python3 fuzz/make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DECL = b'<?xml version="1.0" encoding="UTF-8"?>'


def msg(type_, key=b"", value=b"", message=b""):
    """A message text the way GenerateXML writes it."""
    body = b""
    if key:
        body = b"<Key>" + key + b"</Key>"
        if value:
            body += b"<Value>" + value + b"</Value>"
    else:
        body = b"<Message>" + message + b"</Message>"
    return DECL + b'<KVMessage type="' + type_ + b'">' + body + b"</KVMessage>"


def put(k, v=b""):
    return msg(b"putreq", k, v)


def get(k):
    return msg(b"getreq", k)


def delete(k):
    return msg(b"delreq", k)


def raw(body):
    return DECL + b'<KVMessage type="putreq">' + body + b"</KVMessage>"


def amplify_bytes(length):
    """The two bytes hi, lo that make the '*' of an amplified input `length` bytes long."""
    n = length - 255000
    assert 0 <= n < 20000
    return struct.pack(">H", n)


PARSE_XML = {
    "putreq": put(b"apple", b"red"),
    "getreq": get(b"apple"),
    "delreq": delete(b"apple"),
    "resp_status": msg(b"resp", message=b"Success"),
    "resp_pair": msg(b"resp", b"apple", b"red"),
    "empty_elements": raw(b"<Key></Key><Value></Value><Message></Message>"),
    "empty_type": DECL + b'<KVMessage type=""><Key>k</Key></KVMessage>',
    "long_type": DECL + b'<KVMessage type="averyverylongtype"><Key>k</Key></KVMessage>',
    "markers_in_key": raw(b"<Key>a<Key>b<Value>c</Key><Value>v</Value>"),
    "marker_in_value": raw(b"<Key>k</Key><Value>x</KVMessage><?xml y</Value>"),
    "close_before_open": raw(b"</Key>k<Key>v</Value>w<Value>"),
    "overlapping_markers": b"x<Key></Key>" + b"<Key>>",
    "marker_at_offset_0": b"<Key>k</Key><Value>v</Value>",
    "nul_in_key": raw(b"<Key>ab\x00cd</Key><Value>v</Value>"),
    "nul_before_value": raw(b"<Key>k</Key>\x00<Value>v</Value>"),
    "two_messages": put(b"a", b"1") + get(b"a"),
    "long_key": put(b"k" * 300, b"v"),
    "long_message": msg(b"resp", message=b"m" * 60),
    "fields_for_generate": b"key|value|message|type",
    "fields_empty_key": b"|value|hello|resp",
    "tag_from_input": raw(b"<Key>k</Key><Other>o</Other>") + b"\x10\x07\x1a\x08",
}

# Framer inputs: flags byte, count byte, size bytes, then the stream (see framer_fuzz.cc).
# '0' = 0x30: sizes in turn; '1' byte by byte; '2' sizes x 1031; '3' generated sizes;
# '4' sizes in turn, draining after each feed; '8'..';' the same four amplified.
A = put(b"apple", b"red")
B = get(b"apple")
FRAMER = {
    "one_message": b"03\x07\x0b\x05" + A,
    "two_messages_byte_by_byte": b"10" + A + B,
    "white_space_around": b"02\x01\x03" + b" \r\n\t" + A + b" \t\r\n" + B + b"\r\n",
    "end_markers_in_value": b"03\x0d\x01\x40"
    + put(b"k", b"a</KVMessage>b</KVMessage><x</KVMessage><? </KVMessage><?xm!</KVMessage>")
    + B,
    "marker_then_declaration_prefix": b"01" + bytes([len(A) + 3]) + A + b"<?x" + B[3:],
    "marker_ends_a_feed": b"01" + bytes([len(raw(b"<Key>k</Key><Value>a"))])
    + raw(b"<Key>k</Key><Value>a") + b"b</Value></KVMessage>",
    "foreign": b"00hello world\n" + A,
    "declaration_prefix_then_foreign": b"01\x09<?xml version=2 junk" + A,
    "foreign_after_message": b"40" + A + b"\nhello" + B,
    "closing_before_declaration": b"30</KVMessage>" + A,
    "nul_bytes": b"03\x05\x20\x01" + A.replace(b"red", b"r\x00d") + b"\x00" + B,
    "generated_sizes": b"31\x2a" + A + b" " + B + b"\n" + A,
    "amplified_value_in_pieces": b"81\x7f" + amplify_bytes(264100) + b"v"
    + raw(b"<Key>k</Key><Value>*</Value>") + B,
    "amplified_at_bound": b":1\x7f" + amplify_bytes(264000 - len(raw(b"<Key>k</Key><Value></Value>")))
    + b"v"
    + raw(b"<Key>k</Key><Value>*</Value>") + B,
    "amplified_foreign": b":2\x03\x05" + amplify_bytes(270000) + b"x" + b"junk*" + A,
}

RECORD_LINE = {
    "pair": b"k,v\n",
    "empty_value": b"k,",
    "empty_key": b",v",
    "no_comma": b"no comma",
    "value_with_commas": b"k,a,b\n",
    "leading_commas": b",,,a,b\n",
    "commas_only": b",,,",
    "line_feed_only": b"\n",
    "carriage_return": b"k,\r\n",
    "key_and_value_for_format": b"key\x01value",
    "nul_bytes": b"a\x00b,c\x00\n",
}

# Request handler inputs: control byte, then (amplified: hi, lo, filler) the requests.
# '0' = 0x30: 1 set, 1 way, framer; '5' 2 sets, 2 ways; '?' 4 sets, 4 ways; '@' pieces
# between "\n|\n"; 'P' framer amplified; '`' pieces amplified.
SEP = b"\n|\n"
REQUEST_HANDLER = {
    "put_get_del_get": b"5" + put(b"apple", b"red") + get(b"apple") + delete(b"apple")
    + get(b"apple"),
    "empty_value_leaves_cache": b"0" + put(b"m") + put(b"n", b"1") + get(b"m") + get(b"n")
    + delete(b"m") + get(b"m"),
    "replace_and_evict": b"1" + put(b"a", b"1") + put(b"bb", b"2") + get(b"a") + put(b"a", b"3")
    + put(b"c", b"4") + get(b"a") + get(b"c") + get(b"bb"),
    "invalid_key_and_value": b"?" + put(b"a,b", b"1") + put(b"a\nb", b"1") + put(b"k", b"x\ny")
    + put(b"", b"v") + get(b""),
    "unparseable": b"5" + msg(b"bogus", b"k", b"v") + b"PUT k v\n" + msg(b"resp", message=b"hi"),
    "oversized_key": b"5" + put(b"k" * 257, b"v") + get(b"k" * 256) + put(b"k" * 256, b"v")
    + get(b"k" * 256),
    "markers_in_key": b"5" + raw(b"<Key>a<Value>b</Key><Value>v</Value>") + get(b"a<Value>b")
    + raw(b"<Key>x</KVMessage>y</Key><Value>z</Value>") + get(b"x</KVMessage>y"),
    "nul_in_key": b"5" + put(b"ab\x00cd", b"v") + get(b"ab"),
    "close_before_open": b"5" + raw(b"</Key>k<Key>v</Value>w<Value>") + get(b"k"),
    "del_missing": b"5" + delete(b"nothing") + delete(b"") + get(b"nothing"),
    "many_keys": b"?" + b"".join(put(b"k" * i, b"v%d" % i) for i in range(1, 9))
    + b"".join(get(b"k" * i) for i in range(1, 9)),
    "pieces": b"@" + put(b"k", b"a</KVMessage> b") + SEP + get(b"k") + SEP + b"  " + get(b"k")
    + SEP + SEP + delete(b"k"),
    "value_at_limit": b"P" + amplify_bytes(262144) + b"v" + raw(b"<Key>k</Key><Value>*</Value>")
    + get(b"k"),
    "value_over_limit": b"P" + amplify_bytes(262145) + b"v" + raw(b"<Key>k</Key><Value>*</Value>")
    + get(b"k"),
    "oversized_message": b"P" + amplify_bytes(270000) + b"v" + raw(b"<Key>k</Key><Value>*</Value>")
    + get(b"k"),
    "oversized_unterminated_key": b"`" + amplify_bytes(270000) + b"k"
    + raw(b"<Key>*</Key><Value>v</Value>") + SEP + get(b"k"),
}


def main():
    for target, seeds in [("parse_xml_fuzz", PARSE_XML), ("framer_fuzz", FRAMER),
                          ("record_line_fuzz", RECORD_LINE),
                          ("request_handler_fuzz", REQUEST_HANDLER)]:
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
