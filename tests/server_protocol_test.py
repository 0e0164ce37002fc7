"""What the server answers, byte for byte: every kind of request, the size limits, put
validation, storage failures, and how a connection's byte stream is cut into messages."""

import os
import socket
import unittest

from server_harness import (
    INVALID_KEY, INVALID_VALUE, MAX_KEY, MAX_MESSAGE, MAX_VALUE, NOT_FOUND, OVERSIZED_KEY,
    OVERSIZED_VALUE, STORAGE_ERROR, SUCCESS, UNPARSEABLE, SharedServerTestCase,
    bytes_received, delete, element, get, kv_message, put, read_response, read_to_close,
    request, response, write_file)

LONGEST_VALUE = b"v" * MAX_VALUE
TOO_LONG_VALUE = b"v" * (MAX_VALUE + 1)


class RequestTest(SharedServerTestCase):
    """One server with the default geometry; every case uses keys of its own."""

    def run_cases(self, cases):
        for name, steps in cases:
            with self.subTest(name):
                self.roundtrip(steps, name)

    def test_example_messages(self):
        self.roundtrip([
            (b'<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq"><Key>apple</Key>'
             b'<Value>red</Value></KVMessage>',
             b'<?xml version="1.0" encoding="UTF-8"?><KVMessage type="resp">'
             b'<Message>Success</Message></KVMessage>'),
            (b'<?xml version="1.0" encoding="UTF-8"?><KVMessage type="getreq"><Key>apple</Key>'
             b'</KVMessage>',
             b'<?xml version="1.0" encoding="UTF-8"?><KVMessage type="resp"><Key>apple</Key>'
             b'<Value>red</Value></KVMessage>'),
        ])

    def test_request_types(self):
        self.run_cases([
            ("get of an absent key", [(get(b"t-absent"), NOT_FOUND)]),
            ("put then get", [(put(b"t-1", b"one"), SUCCESS),
                              (get(b"t-1"), response(b"t-1", b"one"))]),
            ("put replaces the value", [(put(b"t-2", b"old"), SUCCESS),
                                        (put(b"t-2", b"new"), SUCCESS),
                                        (get(b"t-2"), response(b"t-2", b"new"))]),
            ("delete, then delete again", [(put(b"t-3", b"x"), SUCCESS),
                                           (delete(b"t-3"), SUCCESS),
                                           (delete(b"t-3"), NOT_FOUND),
                                           (get(b"t-3"), NOT_FOUND)]),
            ("delete of an absent key", [(delete(b"t-absent"), NOT_FOUND)]),
            ("put after delete", [(put(b"t-4", b"first"), SUCCESS), (delete(b"t-4"), SUCCESS),
                                  (put(b"t-4", b"second"), SUCCESS),
                                  (get(b"t-4"), response(b"t-4", b"second"))]),
            ("no value: the answer carries the key alone",
             [(request(b"putreq", b"t-5"), SUCCESS), (get(b"t-5"), response(b"t-5"))]),
            ("empty value element", [(request(b"putreq", b"t-6", b""), SUCCESS),
                                     (get(b"t-6"), response(b"t-6"))]),
            ("the Message element of a request is ignored",
             [(request(b"putreq", b"t-7", b"v", note=b"Does not exist"), SUCCESS),
              (request(b"getreq", b"t-7", note=b"Success"), response(b"t-7", b"v"))]),
            ("the value of a get or delete is ignored",
             [(put(b"t-8", b"kept"), SUCCESS),
              (request(b"getreq", b"t-8", b"other"), response(b"t-8", b"kept")),
              (request(b"delreq", b"t-8", b"other"), SUCCESS), (get(b"t-8"), NOT_FOUND)]),
            ("elements in another order",
             [(kv_message(b"putreq", element(b"Value", b"v9") + element(b"Key", b"t-9")),
               SUCCESS), (get(b"t-9"), response(b"t-9", b"v9"))]),
            ("no type", [(kv_message(b"", element(b"Key", b"t-10")), UNPARSEABLE)]),
            ("type resp", [(kv_message(b"resp", element(b"Key", b"t-10")), UNPARSEABLE)]),
            ("type in capitals leaves the store untouched",
             [(request(b"PUTREQ", b"t-11", b"v"), UNPARSEABLE), (get(b"t-11"), NOT_FOUND)]),
            ("type differing in one letter's case", [(request(b"Getreq", b"t-1"), UNPARSEABLE)]),
            ("type with a suffix", [(put(b"t-12", b"kept"), SUCCESS),
                                    (request(b"delreqx", b"t-12"), UNPARSEABLE),
                                    (get(b"t-12"), response(b"t-12", b"kept"))]),
        ])

    def test_size_limits(self):
        self.run_cases([
            ("key of 256 bytes", [(put(b"a" * MAX_KEY, b"x"), SUCCESS),
                                  (get(b"a" * MAX_KEY), response(b"a" * MAX_KEY, b"x"))]),
            ("key of 257 bytes is not stored, not even cut",
             [(put(b"b" * (MAX_KEY + 1), b"x"), OVERSIZED_KEY),
              (get(b"b" * MAX_KEY), NOT_FOUND),
              (get(b"b" * (MAX_KEY + 1)), OVERSIZED_KEY),
              (delete(b"b" * (MAX_KEY + 1)), OVERSIZED_KEY)]),
            ("value of 262144 bytes", [(put(b"s-1", LONGEST_VALUE), SUCCESS),
                                       (get(b"s-1"), response(b"s-1", LONGEST_VALUE))]),
            ("value of 262145 bytes keeps the old value",
             [(put(b"s-2", b"old"), SUCCESS), (put(b"s-2", TOO_LONG_VALUE), OVERSIZED_VALUE),
              (get(b"s-2"), response(b"s-2", b"old"))]),
            ("oversized key and value", [(put(b"c" * (MAX_KEY + 1), TOO_LONG_VALUE),
                                          OVERSIZED_KEY)]),
            ("oversized key with an unknown type",
             [(request(b"bogus", b"c" * (MAX_KEY + 1)), OVERSIZED_KEY)]),
            ("oversized value in a get or delete",
             [(put(b"s-3", b"small"), SUCCESS),
              (request(b"getreq", b"s-3", TOO_LONG_VALUE), OVERSIZED_VALUE),
              (request(b"delreq", b"s-3", TOO_LONG_VALUE), OVERSIZED_VALUE),
              (get(b"s-3"), response(b"s-3", b"small"))]),
            ("oversized value without type or key",
             [(request(b"", value=TOO_LONG_VALUE), OVERSIZED_VALUE)]),
        ])

    def test_put_validation(self):
        self.run_cases([
            ("no key element", [(request(b"putreq", value=b"v"), INVALID_KEY)]),
            ("empty key, message element instead",
             [(request(b"putreq", note=b""), INVALID_KEY)]),
            ("empty key element", [(request(b"putreq", b"", b"v"), INVALID_KEY)]),
            ("comma in the key", [(put(b"v-comma,x", b"y"), INVALID_KEY),
                                  (get(b"v-comma"), NOT_FOUND),
                                  (get(b"v-comma,x"), NOT_FOUND),
                                  (delete(b"v-comma,x"), NOT_FOUND)]),
            ("line feed in the key", [(put(b"v-lf\nv-injected", b"y"), INVALID_KEY),
                                      (get(b"v-injected"), NOT_FOUND),
                                      (get(b"v-lf\nv-injected"), NOT_FOUND)]),
            ("line feed in the value", [(put(b"v-1", b"a\nv-smuggled,b"), INVALID_VALUE),
                                        (get(b"v-1"), NOT_FOUND),
                                        (get(b"v-smuggled"), NOT_FOUND)]),
            ("refused value keeps the old one", [(put(b"v-2", b"ok"), SUCCESS),
                                                 (put(b"v-2", b"x\ny"), INVALID_VALUE),
                                                 (get(b"v-2"), response(b"v-2", b"ok"))]),
            ("key judged before value", [(put(b"v-3,", b"1\n2"), INVALID_KEY)]),
            ("sizes judged before validity",
             [(put(b"v-4,", TOO_LONG_VALUE), OVERSIZED_VALUE),
              (put(b",\n" * 200, b"\n"), OVERSIZED_KEY)]),
        ])


class StoredBytesTest(SharedServerTestCase):
    """One set of one entry, so that nearly every get reads the record file. Written through:
    a write is answered once the record file holds it, so gets find it there and not among
    the writes waiting for a checkpoint, and the file can be read after each answer."""

    server_args = (1, 1, "--write-through")

    def test_keys_and_values_come_back_unchanged(self):
        pairs = [
            (b"markup<&\"'", b"\"&<>'"),
            (b"commas", b"a,b,,c,"),
            (b"carriage\r", b"line\rbreak\r"),
            (b" spaces ", b"  padded  "),
            (b"tab\tkey", b"\tvalue\t"),
            (b"utf-8 \xc3\xa9", b"\xe2\x80\x8b\xf0\x9f\x94\x91"),
            (b"\x01control", b"\x7f\x01"),
            (b"last", b"x"),
        ]
        for key, value in pairs:
            self.roundtrip([(put(key, value), SUCCESS)])
        for key, value in pairs:
            with self.subTest(key=key):
                self.roundtrip([(get(key), response(key, value))])

    def test_rewrite_of_an_evicted_key_leaves_one_record(self):
        self.roundtrip([(put(b"again", b"1"), SUCCESS), (put(b"other", b"2"), SUCCESS),
                        (put(b"again", b"3"), SUCCESS), (put(b"other", b"4"), SUCCESS),
                        (get(b"again"), response(b"again", b"3"))])
        lines = self.server.read_file("kvstore_setid_0.csv").split(b"\n")
        self.assertEqual([line for line in lines if line.startswith(b"again,")], [b"again,3"])


class StorageFailureTest(SharedServerTestCase):
    """Record files prepared before start-up, with the default four sets: set 0 holds
    values at and over the size limit, set 1 cannot get a temporary file, and the record
    file of set 2 is a directory."""

    @staticmethod
    def prepare(data_dir):
        write_file(os.path.join(data_dir, "kvstore_setid_0.csv"),
                   b"huge," + b"h" * (MAX_VALUE + 1) + b"\nedge," + b"e" * MAX_VALUE + b"\n")
        write_file(os.path.join(data_dir, "kvstore_setid_1.csv"), b"a,old\n")
        os.makedirs(os.path.join(data_dir, "temp_1.csv", "held"))  # not empty: it stays
        os.mkdir(os.path.join(data_dir, "kvstore_setid_2.csv"))

    def test_stored_value_over_the_limit(self):
        self.roundtrip([(get(b"huge"), OVERSIZED_VALUE), (get(b"huge"), OVERSIZED_VALUE),
                        (get(b"edge"), response(b"edge", b"e" * MAX_VALUE)),
                        (get(b"edge"), response(b"edge", b"e" * MAX_VALUE))])

    def test_record_file_that_cannot_be_written(self):
        sock = self.open(self.server)
        self.exchange(sock, put(b"ab", b"1"), STORAGE_ERROR)
        self.exchange(sock, delete(b"ab"), STORAGE_ERROR)
        sock.sendall(get(b"ab"))
        self.assertNotEqual(read_response(sock), response(b"ab", b"1"),
                            "a refused put must not be served from the cache")
        self.exchange(sock, put(b"abc", b"1"), SUCCESS)  # another set is not affected
        self.assertNothingMore(sock)

    def test_temporary_file_that_cannot_be_created(self):
        self.roundtrip([
            (get(b"a"), response(b"a", b"old")),
            (put(b"a", b"new"), STORAGE_ERROR),
            (get(b"a"), response(b"a", b"old")),
            (delete(b"a"), STORAGE_ERROR),
            (get(b"a"), response(b"a", b"old")),
            (put(b"e", b"2"), SUCCESS),  # no line to remove: no temporary file needed
        ])
        expected = b"a,old\ne,2\n"
        self.assertEqual(self.server.wait_for_file("kvstore_setid_1.csv",
                                                   lambda data: data == expected), expected)


def padded_put(key, value, total):
    """A put of key and value padded with a Message element to `total` bytes."""
    pad = total - len(put(key, value)) - len(element(b"Message", b""))
    return request(b"putreq", key, value, note=b"p" * pad)


class FramingTest(SharedServerTestCase):
    """How the bytes of a connection are cut into messages."""

    def test_message_split_in_two_is_answered_once(self):
        length = len(put(b"split-00", b"pieces"))
        for cut in (1, 10, 37, 38, 39, 64, length - 13, length - 12, length - 1):
            key = b"split-%02d" % (cut % 100)
            message = put(key, b"pieces")
            with self.subTest(cut=cut):
                sock = self.open(self.server)
                mark = len(self.server.out.lines())
                sock.sendall(message[:cut])
                self.server.wait_line(bytes_received(cut), since=mark)
                sock.sendall(message[cut:])
                self.assertBytes(read_response(sock, SUCCESS), SUCCESS)
                self.exchange(sock, get(key), response(key, b"pieces"))
                self.assertNothingMore(sock)

    def test_large_value_in_small_pieces(self):
        value = bytes(b"0123456789abcdef"[i % 16] for i in range(200 * 1024))
        message = put(b"pieces", value)
        sock = self.open(self.server)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(0, len(message), 1000):
            sock.sendall(message[at:at + 1000])
        self.assertBytes(read_response(sock, SUCCESS), SUCCESS)
        self.exchange(sock, get(b"pieces"), response(b"pieces", value))
        self.assertNothingMore(sock)

    def test_pipelined_requests_are_answered_in_order(self):
        requests, answers = [], []
        for i in range(10):
            key, first, second = b"pipe-%d" % i, b"first-%d" % i, b"second-%d" % i
            requests += [put(key, first), get(key), delete(key), get(key), put(key, second)]
            answers += [SUCCESS, response(key, first), SUCCESS, NOT_FOUND, SUCCESS]
        self.assertEqual(len(requests), 50)
        sock = self.open(self.server)
        self.exchange(sock, b"".join(requests), b"".join(answers))
        for i in range(10):
            self.exchange(sock, get(b"pipe-%d" % i), response(b"pipe-%d" % i, b"second-%d" % i))
        self.assertNothingMore(sock)

    def test_white_space_around_messages_is_skipped(self):
        for n, gap in enumerate((b" ", b"\r\n", b"\t\n \r", b"\n" * 100)):
            key = b"gap-%d" % n
            with self.subTest(gap=gap[:8]):
                sock = self.open(self.server)
                self.exchange(sock, gap + put(key, b"v") + gap + get(key) + gap + delete(key),
                              SUCCESS + response(key, b"v") + SUCCESS)
                sock.sendall(gap)
                self.assertNothingMore(sock)

    def test_end_tag_inside_a_value(self):
        for n, value in enumerate((b"a</KVMessage>b", b"</KVMessage>",
                                   b"x</KVMessage></KVMessage>y", b"</KVMessage><KVMessage>")):
            key = b"inner-%d" % n
            with self.subTest(value=value):
                self.roundtrip([(put(key, value), SUCCESS), (get(key), response(key, value))])

    def test_bytes_without_the_declaration_are_answered_at_once(self):
        for n, (data, answer) in enumerate((
                (b"hello", UNPARSEABLE),
                (b"GET apple\r\n", UNPARSEABLE),
                (b'<KVMessage type="getreq"><Key>apple</Key></KVMessage>', UNPARSEABLE),
                (b'<?xml version="1.1"?><KVMessage type="getreq"><Key>foreign</Key>'
                 b'</KVMessage>', NOT_FOUND))):
            key = b"after-foreign-%d" % n
            with self.subTest(data=data):
                self.roundtrip([(data, answer), (put(key, b"v"), SUCCESS),
                                (get(key), response(key, b"v"))])

    def test_message_size_limit(self):
        after = (put(b"after-limit", b"ok"), SUCCESS)
        cases = [
            ("264000 bytes", [(padded_put(b"limit-0", LONGEST_VALUE, MAX_MESSAGE), SUCCESS),
                              (get(b"limit-0"), response(b"limit-0", LONGEST_VALUE))]),
            ("264001 bytes", [(padded_put(b"limit-1", LONGEST_VALUE, MAX_MESSAGE + 1),
                               OVERSIZED_VALUE), (get(b"limit-1"), NOT_FOUND)]),
            ("a value of a megabyte", [(put(b"limit-2", b"v" * (1 << 20)), OVERSIZED_VALUE),
                                       (get(b"limit-2"), NOT_FOUND)]),
            ("a key without its end among the kept bytes",
             [(put(b"k" * 300000, b"v"), OVERSIZED_KEY)]),
            ("a long key and a long value", [(put(b"k" * 1000, b"v" * 300000), OVERSIZED_KEY)]),
            ("a key of 257 bytes and a long value",
             [(put(b"k" * (MAX_KEY + 1), b"v" * 300000), OVERSIZED_KEY)]),
        ]
        for name, steps in cases:
            with self.subTest(name):
                self.roundtrip(steps + [after], name)

    def test_incomplete_message_is_dropped_when_the_client_closes(self):
        sock = self.open(self.server)
        mark = len(self.server.out.lines())
        partial = put(b"unfinished", b"v")[:-1]
        sock.sendall(partial)
        self.server.wait_line(bytes_received(len(partial)), since=mark)
        self.assertBytes(read_to_close(sock), b"", "answer to an unfinished message")
        self.roundtrip([(get(b"unfinished"), NOT_FOUND)])


if __name__ == "__main__":
    unittest.main()
