#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/seeds/<target>/.

The seeds are committed; this remakes them. It needs qpdf (PDF variants) and cjpeg from
libjpeg-turbo-progs (JPEG pictures); PNG pictures are built here with zlib.
"""
import json
import pathlib
import shutil
import struct
import subprocess
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds"
FIXTURE = HERE.parent / "fixtures" / "one-page-no-xref.pdf"


def write(target, name, data):
    path = SEEDS / target / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


# ---- Service requests: one of each type code, and the odd shapes the decoder accepts ----

def requests():
    cert = "MIIBszCCAVmgAwIBAgIUQ0VSVA=="
    pdf = "JVBERi0xLjcKJeLjz9MK"
    image = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
    cases = {
        "type-one.json": {"type": "e457cb50ed64bde0", "data": "Гэрээ №12", "cert": cert},
        "type-two.json": {"type": "055a3cb74cc69e86", "data": {"amount": 1.5e21, "to": "<b>&"}, "cert": cert},
        "type-three.json": {"type": "bb4702f31917793f", "data": "secret for a third party", "cert": cert},
        "pdf.json": {"type": "90b1e65ce10d2df8", "pdf": pdf, "cert": cert},
        "position.json": {"type": "mP8zopg3cXr1JCm6", "pdf": pdf, "cert": cert, "coverImage": True,
                          "image": image, "page": 2, "x": 10.5, "y": -3, "width": 120, "height": 40.25},
        "long-data.json": {"type": "e457cb50ed64bde0", "data": "Монгол " * 200},
    }
    for name, message in cases.items():
        write("request", name, json.dumps(message, ensure_ascii=False))
    write("request", "null.json", "null")
    write("request", "duplicate-keys.json", '{"type":"x","type":"e457cb50ed64bde0","data":[1,{"b":2,"a":1}]}')
    write("request", "page-wrap.json", '{"page":-4294967298.5,"x":1e308,"y":-0,"width":5e-324,"height":"7"}')


# ---- JSON texts, and doubles as raw bytes for EcmaNumber ----

def jsons():
    write("json", "object.json", '{"b":[1,-2.5,1e21,1e-7,-0,12345678901234567890],"a":"\\u2028<&>\\ud83d\\ude00","a":null}')
    write("json", "strings.json", '["\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000","Ωμέγα","\\u00e9\\u0301",""]')
    write("json", "deep.json", "[" * 300 + "{}" + "]" * 300)
    write("json", "scalars.json", " true ")
    write("json", "malformed-utf8.bin", b'"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80"')
    doubles = [1e21, 1e-6, 9.999999999999999e-07, 5e-324, 1.7976931348623157e308, 0.1, -123.456, 2.0 ** 53 + 2]
    write("json", "doubles.bin", b"".join(struct.pack("<d", d) for d in doubles))


# ---- PDF documents: qpdf's variants of the fixture, and a few odd files ----

def qpdf(source, out, *options):
    result = subprocess.run(["qpdf", str(source), *options, str(out)], capture_output=True)
    if result.returncode not in (0, 3):  # 3: written with warnings (the fixture has no xref)
        raise SystemExit(result.stderr.decode())


def with_update(base):
    """`base` with an incremental update that rewrites the page, reached through /Prev."""
    prev = int(base[base.rindex(b"startxref") + 9:].split()[0])
    page = b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Annots [] >>\nendobj\n"
    at = len(base)
    xref_at = at + len(page)
    tail = (f"xref\n3 1\n{at:010d} 00000 n\r\ntrailer\n<< /Size 6 /Root 1 0 R /Prev {prev} >>\n"
            f"startxref\n{xref_at}\n%%EOF\n").encode()
    return base + page + tail


FORM = b"""%PDF-1.7
1 0 obj
<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 7 0 R] /SigFlags 3 >> >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R] /Count 1 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [6 0 R 8 0 R] >>
endobj
6 0 obj
<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature 1) /V 9 0 R /Rect [0 0 0 0] /P 3 0 R >>
endobj
7 0 obj
<< /FT /Sig /T (group) /Kids [8 0 R] >>
endobj
8 0 obj
<< /Type /Annot /Subtype /Widget /Parent 7 0 R /T (inner) /V 9 0 R /Rect [0 0 0 0] /P 3 0 R >>
endobj
9 0 obj
<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 1 2 3] /Contents <00> >>
endobj
trailer
<< /Size 10 /Root 1 0 R /Info << /Title (form) >> >>
%%EOF
"""


# A document with a security store already: a certificate stream, a compressed one and an entry
# that is no stream, and a /VRI the writer keeps.
DSS = b"""%PDF-1.7
1 0 obj
<< /Type /Catalog /Pages 2 0 R /DSS 5 0 R >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R] /Count 1 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>
endobj
5 0 obj
<< /Type /DSS /Certs [6 0 R 7 0 R 8 0 R] /CRLs [] /VRI << /ABCD << /Cert [6 0 R] >> >> >>
endobj
6 0 obj
<< /Length 5 >>
stream
0\x03\x02\x01\x01
endstream
endobj
7 0 obj
<< /Length 13 /Filter /FlateDecode >>
stream
x\x9c\x33\x60\x66\x62\x64\x04\x00\x01\x20\x00\x7f
endstream
endobj
8 0 obj
(not a stream)
endobj
trailer
<< /Size 9 /Root 1 0 R >>
%%EOF
"""


def pdfs():
    shutil.copy(FIXTURE, SEEDS / "pdf_sign" / "no-xref.pdf")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        variants = {
            "classic.pdf": ["--object-streams=disable"],
            "xref-stream.pdf": ["--object-streams=generate"],
            "linearized.pdf": ["--linearize"],
            "rc4-128.pdf": ["--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"],
            "aes-128.pdf": ["--encrypt", "", "owner", "128", "--use-aes=y", "--"],
            "aes-256.pdf": ["--encrypt", "", "owner", "256", "--"],
        }
        for name, options in variants.items():
            qpdf(FIXTURE, SEEDS / "pdf_sign" / name, "--static-id", *options)
        (tmp / "form.pdf").write_bytes(FORM)
        qpdf(tmp / "form.pdf", SEEDS / "pdf_sign" / "form-with-signatures.pdf", "--static-id",
             "--object-streams=disable")
        (tmp / "dss.pdf").write_bytes(DSS)
        qpdf(tmp / "dss.pdf", tmp / "store.pdf", "--static-id", "--object-streams=disable",
             "--stream-data=preserve")
        store = (tmp / "store.pdf").read_bytes()
        # The fuzz target signs inputs whose length is not a multiple of three at B-LTA.
        write("pdf_sign", "with-security-store.pdf", store + b"\n" * (1 if len(store) % 3 == 0 else 0))
    classic = (SEEDS / "pdf_sign" / "classic.pdf").read_bytes()
    write("pdf_sign", "junk-before-header.pdf", b"GARBAGE " * 16 + classic)
    write("pdf_sign", "truncated.pdf", classic[: len(classic) * 2 // 3])
    write("pdf_sign", "incremental-update.pdf", with_update(classic))


# ---- Pictures: PNGs of each colour type, JPEGs from cjpeg ----

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, extra=b"", interlace=0):
    """`rows`: the raw scanlines (without filter bytes), or for interlaced images the passes'."""
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def adam7(pixels, width, height, bpp):
    """The Adam7 passes' scanlines of an 8-bit image given as rows of `bpp`-byte pixels."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    rows = []
    for x0, y0, dx, dy in passes:
        for y in range(y0, height, dy):
            row = b"".join(pixels[y][x * bpp:(x + 1) * bpp] for x in range(x0, width, dx))
            if row:
                rows.append(row)
    return rows


def pictures():
    rgb = [b"".join(bytes((x * 60, y * 80, 128)) for x in range(4)) for y in range(3)]
    write("picture", "rgb.png", png(4, 3, 8, 2, rgb))
    rgba = [b"".join(bytes((200, x * 60, y * 80, x * 80)) for x in range(4)) for y in range(3)]
    write("picture", "rgba.png", png(4, 3, 8, 6, rgba))
    write("picture", "grey-1bit.png", png(8, 2, 1, 0, [b"\xa5", b"\x5a"]))
    write("picture", "grey-alpha-16bit.png", png(2, 2, 16, 4, [b"\x12\x34\xff\xff" * 2, b"\xab\xcd\x00\x00" * 2]))
    palette = chunk(b"PLTE", bytes((255, 0, 0, 0, 255, 0, 0, 0, 255))) + chunk(b"tRNS", b"\xff\x80")
    write("picture", "palette-trns.png", png(3, 2, 8, 3, [b"\x00\x01\x02", b"\x02\x01\x00"], palette))
    pixels = [b"".join(bytes((x * 30, y * 30, 90)) for x in range(9)) for y in range(9)]
    write("picture", "interlaced.png", png(9, 9, 8, 2, adam7(pixels, 9, 9, 3), interlace=1))
    text = chunk(b"tEXt", b"Comment\x00seed")
    write("picture", "with-text-chunk.png", png(4, 3, 8, 2, rgb, text))

    ppm = b"P6\n16 8\n255\n" + b"".join(bytes((x * 16, y * 32, (x + y) * 8)) for y in range(8) for x in range(16))
    pgm = b"P5\n8 8\n255\n" + bytes((x * 32 + y) % 256 for y in range(8) for x in range(8))
    jpegs = {
        "baseline.jpg": (ppm, []),
        "progressive.jpg": (ppm, ["-progressive"]),
        "grey.jpg": (pgm, ["-grayscale"]),
        "restart-arithmetic.jpg": (ppm, ["-restart", "1", "-arithmetic"]),
        "rgb-no-subsampling.jpg": (ppm, ["-rgb", "-sample", "1x1"]),
    }
    for name, (source, options) in jpegs.items():
        result = subprocess.run(["cjpeg", "-quality", "50", *options], input=source, capture_output=True, check=True)
        write("picture", name, result.stdout)


def main():
    for target in ("request", "json", "pdf_sign", "picture"):
        shutil.rmtree(SEEDS / target, ignore_errors=True)
        (SEEDS / target).mkdir(parents=True)
    requests()
    jsons()
    pdfs()
    pictures()


if __name__ == "__main__":
    main()
