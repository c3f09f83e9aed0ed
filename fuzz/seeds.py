#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Seeds are small, hand-made inputs that reach each parser's main paths; the
fuzzers grow their own corpora from them (kept in build-fuzz/, not here).
Run again after changing a target's input layout.
"""
import base64
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIG = b"\x89PNG\r\n\x1a\n"


def png(w, h, extra=b""):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    chunk = struct.pack(">I", 13) + b"IHDR" + ihdr
    chunk += struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))
    return SIG + chunk + extra + b"\x00\x00\x00\x00IEND\xaeB`\x82"


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def ws_frame(opcode, payload, fin=True, rsv1=False, length_form=None):
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    n = len(payload)
    form = length_form or ("7" if n < 126 else "16" if n < 65536 else "64")
    if form == "7":
        head = bytes([b0, n])
    elif form == "16":
        head = bytes([b0, 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 127]) + struct.pack(">Q", n)
    return head + payload


def deflate(data):
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


def main():
    # splitter: 4 bytes of read-size seed, 1 mode byte, then the stream.
    three = b"junk" + png(2, 2) + png(3, 1, b"tail") + png(1, 1)
    write("splitter", "three_images_small_reads", b"\x01\x00\x00\x00\x00" + three)
    write("splitter", "three_images_ragged", b"\x07\x00\x00\x00\x43" + three)
    write("splitter", "error_with_last_bytes", b"\x02\x00\x00\x00\x81" + png(1, 1) + SIG[:5])
    write("splitter", "signature_only", b"\x03\x00\x00\x00\x00" + SIG)
    write("splitter", "no_signature", b"\x03\x00\x00\x00\x01" + b"\x89PNG\r\n\x1a" * 5)
    write("splitter", "big_image", b"\x05\x00\x00\x00\x03" + png(640, 480, b"\x00" * 5000) + png(1, 1))

    # png: the bytes themselves.
    write("png", "valid", png(1920, 1080))
    write("png", "max_width", png(0xFFFFFFFF, 1))
    write("png", "short", png(1, 1)[:23])
    write("png", "idat_first", SIG + b"\x00\x00\x00\x0dIDAT" + b"\x00" * 8)
    write("png", "bad_magic", b"\x88" + png(1, 1)[1:])

    # json_stream: 4 bytes of feed-size seed, then the stream.
    stream = (b'{"id":1,"result":{}}{"method":"E.a","params":{"x":[1,2.5e3,"\\u00e9"]}}\n'
              b' 17 "text" [true,false,null] {"nested":{"a":{"b":[{}]}}}')
    write("json_stream", "mixed", b"\x05\x00\x00\x00" + stream)
    write("json_stream", "escapes", b"\x01\x00\x00\x00" + b'"<script>&\\u2028\xe2\x80\xa9 \\ud83d\\ude00"')
    write("json_stream", "invalid_tail", b"\x02\x00\x00\x00" + b'{"a":1}{"b":}')
    write("json_stream", "numbers", b"\x09\x00\x00\x00" + b"1 -0 1e400 123456789012345678901234 0.1 ")
    write("json_stream", "bad_utf8", b"\x03\x00\x00\x00" + b'{"a":"\xff\xfe"}')

    # conn: 4 bytes of read-size seed, then what the browser sends.
    conn = (b'{"method":"E.a","params":{"n":1}}{"id":2,"result":{"v":2}}'
            b'{"method":"E.b","params":{"n":2}}{"id":1,"error":{"code":-32000,"message":"M","data":"D"}}'
            b'{"id":2,"result":{"late":true}}{"method":"E.a"}{"ID":3,"Result":[1]}')
    write("conn", "replies_and_events", b"\x03\x00\x00\x00" + conn)
    write("conn", "unknown_id_then_bad", b"\x01\x00\x00\x00" + b'{"id":99,"result":{}}{"method":"E.b","params":1}[1]{"id":1}')
    write("conn", "wrong_member_type", b"\x01\x00\x00\x00" + b'{"method":"E.a","params":{}}{"id":"1","result":{}}')
    write("conn", "method_and_id", b"\x04\x00\x00\x00" + b'{"id":1,"method":"E.b","result":{}}{"id":1,"method":"","result":5}')

    # pipe_record: 4 bytes of read-size seed, 1 byte of limit (0: the real one), then the bytes.
    write("pipe_record", "records", b"\x05\x00\x00\x00\x00" + b'{"id":1,"result":{}}\x00{"method":"E.a","sessionId":"S1"}\x00')
    write("pipe_record", "mid_record_end", b"\x01\x00\x00\x00\x00" + b'{"id":2}\x00{"id":3,"res')
    write("pipe_record", "over_small_limit", b"\x03\x00\x00\x00\x08" + b'{"a":1}\x00{"b":22222}\x00')
    write("pipe_record", "endless_over_limit", b"\x02\x00\x00\x00\x04" + b"\x00\x00" + b"x" * 40)
    write("pipe_record", "large", b"\x07\x00\x00\x00\x00" + b'"' + b"A" * 150000 + b'"\x00\x00')

    # cdp_decode: call, envelope, JSON text.
    write("cdp_decode", "evaluate_object", b"\x00\x00" + b'{"result":{"type":"object","objectId":"42"}}')
    write("cdp_decode", "evaluate_exception",
          b"\x00\x00" + b'{"result":{},"exceptionDetails":{"exception":{"description":"Boom"}}}')
    write("cdp_decode", "callfunction_wrong_type", b"\x01\x00" + b'{"result":{"objectId":7}}')
    write("cdp_decode", "closetarget", b"\x02\x00" + b'{"success":true}')
    write("cdp_decode", "error_reply", b"\x03\x01" + b'{"code":-32000,"message":"Not allowed"}')
    write("cdp_decode", "binding_event", b"\x04\x00" + b'{"name":"sendWebMChunk","payload":"{}","executionContextId":3}')
    write("cdp_decode", "binding_event_bad", b"\x04\x00" + b'{"NAME":1}')
    write("cdp_decode", "no_result", b"\x00\x03" + b'"other":1}')

    # binding: payloads, each 1 byte of length then the text.
    def payloads(*ps):
        out = b""
        for p in ps:
            p = p.encode() if isinstance(p, str) else p
            assert len(p) < 256
            out += bytes([len(p)]) + p
        return out
    chunk = base64.b64encode(b"\x1aE\xdf\xa3webm").decode()
    write("binding", "chunks_then_done", payloads(
        json.dumps({"data": chunk, "done": False}), '{"data":"","done":false}',
        json.dumps({"DATA": base64.b64encode(b"x").decode()}), '{"data":"","done":true}', '{"data":"QQ=="}'))
    write("binding", "bad_base64", payloads('{"data":"QQ="}', '{"data":"AAAA"}'))
    write("binding", "not_object", payloads('[]', '{"data":"AAAA"}'))
    write("binding", "wrong_type", payloads('{"data":"AAAA","done":"yes"}'))
    write("binding", "raw_base64", b"QUJDRA==")
    write("binding", "segment_ends", payloads(
        '{"data":"","done":false,"segmentEnd":true}', json.dumps({"data": chunk, "done": False}),
        '{"segmentEnd":true,"data":"QQ=="}', '{"data":"","done":true}'))

    # websocket: mode byte, then the server's bytes.
    text = ws_frame(1, b'{"id":1,"result":{}}')
    frag = ws_frame(1, b'{"id":', fin=False) + ws_frame(9, b"ping") + ws_frame(0, b'2}', fin=True)
    write("websocket", "text", b"\x00" + text)
    write("websocket", "together", b"\x02" + text + ws_frame(2, b"\x00\x01"))
    write("websocket", "fragmented_with_ping", b"\x00" + frag)
    write("websocket", "length_forms", b"\x00" + ws_frame(1, b"a" * 200) + ws_frame(1, b"b", length_form="64")
          + ws_frame(1, b"", length_form="16"))
    write("websocket", "close", b"\x00" + text + ws_frame(8, struct.pack(">H", 1000) + b"bye"))
    write("websocket", "violations", b"\x00" + ws_frame(0, b"x"))
    write("websocket", "masked", b"\x00" + bytes([0x81, 0x81, 1, 2, 3, 4, 5]))
    write("websocket", "cut_mid_frame", b"\x00" + ws_frame(1, b"0123456789")[:6])
    # A header that declares 1 TiB, then four bytes and the end.
    write("websocket", "declares_a_terabyte", b"\x00\x81\x7f" + struct.pack(">Q", 1 << 40) + b"abcd")
    write("websocket", "deflate", b"\x01" + ws_frame(1, deflate(b'{"id":1,"result":{}}'), rsv1=True)
          + ws_frame(1, b"plain"))
    write("websocket", "deflate_fragmented", b"\x01" + ws_frame(1, deflate(b"x" * 300)[:3], fin=False, rsv1=True)
          + ws_frame(0, deflate(b"x" * 300)[3:]))

    # vmodule: selector, pattern piece, name piece, then the text.
    def vm(sel, pat, name, text):
        return bytes([sel, len(pat)]) + pat.encode() + bytes([len(name)]) + name.encode() + text.encode()
    write("vmodule", "vmodule", vm(0, "rec*", "recorder", "recorder=2,zorvex3/base/*=1,,x?y=-3"))
    write("vmodule", "vmodule_bad", vm(0, "*/log", "zorvex3/base/log", "a=1,b"))
    write("vmodule", "backtrace_at", vm(1, "?a*", "ba", "main.cc:40,recorder.cc:120"))
    write("vmodule", "backtrace_at_bad", vm(1, "**", "", "main.cc:-1"))

    for name, text in [("bool", "true"), ("hex", "0x_1F"), ("octal", "-0o17"), ("binary", "0b1_0"),
                       ("range", "9223372036854775808"), ("neg_min", "-9223372036854775808"),
                       ("list", "a,,b,"), ("leading_zero", "017")]:
        write("flag_value", name, text)

    for name, text in [("v3", "zorvex3_1base_1log.F"), ("v3_escapes", "a_0b_x41_u00e9_U0001f600"),
                       ("v2", "zorvex3..z2fbase..z2flog.F"), ("v2_latin1", b"caf\xe9..u00e9"),
                       ("v1", "github_com_x.F"), ("v2_cut", "a..U0001f6")]:
        write("demangle", name, text)

    with open(os.path.join(HERE, "..", "recording", "recorder_script.js"), "rb") as f:
        script = f.read()
    with open(os.path.join(HERE, "..", "recording", "page_image.js"), "rb") as f:
        image_part = f.read()
    write("recorder_template", "recorder_script", script + b"\0page_image.js\n" + image_part)
    write("recorder_template", "includes", b'a{{template "x"}}b\0x\n[{{.A}}{{template "y"}}]\0y\n{{.B}}')
    write("recorder_template", "cycle", b'{{template "x"}}\0x\n{{template "y"}}\0y\n{{template "x"}}')
    write("recorder_template", "fields", "a={{.A}}; b='{{ .B }}'; again {{.A}}")
    write("recorder_template", "unclosed", "x\n{{.A")
    write("recorder_template", "pipeline", "{{.A | html}}")

    # webm_reader, webm_roundtrip: 4 bytes seed the piece sizes, 1 byte the
    # mode (roundtrip: bit 0 live, the rest the frame rate); then the stream.
    for name in ("opaque", "alpha"):
        with open(os.path.join(HERE, "..", "recording", "webm", "testdata", name + ".webm"), "rb") as f:
            stream = f.read()
        write("webm_reader", name, b"\x01\x00\x00\x00\x01" + stream)
        write("webm_roundtrip", name + "_seekable_30", b"\x01\x00\x00\x00\x02" + stream)
        write("webm_roundtrip", name + "_live", b"\x02\x00\x00\x00\x01" + stream)
    made = webm_by_hand()
    write("webm_reader", "by_hand", b"\x03\x00\x00\x00\x00" + made)
    write("webm_roundtrip", "by_hand", b"\x03\x00\x00\x00\x04" + made)

    # peer_uid: 1 byte of kind (0 any bytes, 1 built), 4 of the request's
    # number, 1 of the port; then the datagram, or (kind, 4 bytes of value)
    # per message and a byte placing the cut.
    head = lambda kind: bytes([kind]) + struct.pack("<I", 7) + b"\x05"
    write("peer_uid", "answer", head(0) + nl_answer(7, 40005, 8080, 1000))
    write("peer_uid", "late_then_answer",
          head(0) + nl_answer(6, 40005, 8080, 0) + nl_error(7, 0) + nl_answer(7, 40005, 8080, 1000))
    write("peer_uid", "no_such_socket", head(0) + nl_error(7, -2))
    write("peer_uid", "cut_short", head(0) + nl_answer(7, 40005, 8080, 1000)[:50])
    msgs = lambda *km: b"".join(bytes([k]) + struct.pack("<I", v) for k, v in km)
    write("peer_uid", "built_mixed", head(1) + msgs((1, 3), (2, 0), (5, 0), (8, 1000), (0, 5)) + b"\xff")
    write("peer_uid", "built_errors", head(1) + msgs((3, 2), (3, 1), (4, 0)) + b"\xff")
    write("peer_uid", "built_cut", head(1) + msgs((6, 1), (7, 30), (0, 1)) + b"\x80")


def nl_message(kind, seq, body):
    """A netlink message: its header (length, type, flags, seq, port) and body, padded to 4."""
    out = struct.pack("<IHHII", 16 + len(body), kind, 0, seq, 0) + body
    return out + b"\x00" * (-len(out) % 4)


def nl_answer(seq, sport, dport, uid):
    """The kernel's inet_diag answer about 127.0.0.1:sport -> 127.0.0.1:dport."""
    addr = bytes([127, 0, 0, 1]) + bytes(12)
    sockid = struct.pack(">HH", sport, dport) + addr + addr + struct.pack("<III", 0, 0, 0)
    msg = bytes([2, 1, 0, 0]) + sockid + struct.pack("<IIIII", 0, 0, 0, uid, 12345)
    return nl_message(20, seq, msg)


def nl_error(seq, code):
    return nl_message(2, seq, struct.pack("<i", code) + struct.pack("<IHHII", 0, 0, 0, 0, 0))


def ebml(id_hex, body, unknown=False):
    """One EBML element: its ID (hex, with its marker), size and body."""
    head = bytes.fromhex(id_hex)
    if unknown:
        return head + b"\x01" + b"\xff" * 7 + body
    n = len(body)
    length = 1
    while n >= (1 << (7 * length)) - 1:
        length += 1
    size = (n | (1 << (7 * length))).to_bytes(length, "big")
    return head + size + body


def uint(id_hex, value):
    return ebml(id_hex, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def webm_by_hand():
    """A live stream with every form the reader knows: unknown and known
    sizes, SimpleBlocks, a BlockGroup with an addition, skipped elements."""
    video = ebml("e0", uint("b0", 8) + uint("ba", 8) + uint("53c0", 1))
    track = ebml("ae", uint("d7", 1) + uint("83", 1) + ebml("86", b"V_VP9") + uint("55ee", 1) + video)
    def block(rel, flags, data):
        return b"\x81" + rel.to_bytes(2, "big", signed=True) + bytes([flags]) + data
    group = ebml("a0", ebml("a1", block(10, 0, b"delta")) + uint("fb", 1)
                 + ebml("75a1", ebml("a6", uint("ee", 1) + ebml("a5", b"alpha"))))
    return (ebml("1a45dfa3", ebml("4282", b"webm"))
            + ebml("18538067",
                   ebml("1549a966", uint("2ad7b1", 1000000)) + ebml("1654ae6b", track)
                   + ebml("1f43b675", uint("e7", 0) + ebml("a3", block(0, 0x80, b"key")) + group
                          + ebml("ec", b"\x00" * 3), unknown=True)
                   + ebml("1f43b675", uint("e7", 40) + ebml("a3", block(-5, 0, b"late"))),
                   unknown=True))


if __name__ == "__main__":
    main()
