#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/seeds/<target>/.

The seeds are committed; this remakes them. It needs qpdf (PDF variants), cjpeg from
libjpeg-turbo-progs (JPEG pictures) and Python's cryptography (signed PDFs, with a key made for
the run); PNG pictures are built here with zlib.
"""
import datetime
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


# ---- Signed PDFs for the signature checker: signatures, the updates after them, forgeries ----

def signed_pdfs():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives.serialization import pkcs7
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Seed Signer")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))

    def stream(entries, data):
        return b"<<%s /Length %d>>\nstream\n%s\nendstream" % (entries, len(data), data)

    base_objects = {
        1: b"<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [7 0 R]>>>>",
        2: b"<</Type /Pages /Kids [3 0 R] /Count 1>>",
        3: b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
           b"/Resources <</Font <</F1 5 0 R>>>> /Annots [7 0 R]>>",
        4: stream(b"", b"BT /F1 12 Tf 20 150 Td (Pay 100 MNT) Tj ET"),
        5: b"<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
        6: stream(b"/Type /XObject /Subtype /Form /BBox [0 0 300 200]", b"BT /F1 12 Tf (Pay 100000 MNT) Tj ET"),
        7: b"<</Type /Annot /Subtype /Widget /FT /Tx /T (amount) /V (100) /Rect [20 50 120 70] /P 3 0 R "
           b"/AP <</N 8 0 R>>>>",
        8: stream(b"/Type /XObject /Subtype /Form /BBox [0 0 100 20]", b"BT /F1 10 Tf (100) Tj ET"),
    }

    def section(pdf, objects, size, prev):
        offsets = {}
        for number in sorted(objects):
            offsets[number] = len(pdf)
            pdf += b"%d 0 obj\n%s\nendobj\n" % (number, objects[number])
        xref = len(pdf)
        pdf += b"xref\n" if prev is not None else b"xref\n0 1\n0000000000 65535 f\r\n"
        for number in sorted(offsets):
            pdf += b"%d 1\n%010d 00000 n\r\n" % (number, offsets[number])
        pdf += b"trailer\n<</Size %d /Root 1 0 R%s>>\nstartxref\n%d\n%%%%EOF\n" % (
            size, b"" if prev is None else b" /Prev %d" % prev, xref)
        return pdf, xref

    class Doc:
        def __init__(self):
            self.pdf, self.xref = section(b"%PDF-1.7\n", base_objects, 9, None)
            self.size, self.annots, self.fields, self.catalog = 9, [b"7 0 R"], [b"7 0 R"], b""

        def update(self, objects):
            self.pdf, self.xref = section(self.pdf, objects, self.size, self.xref)

        def add(self, body, objects):
            objects[self.size] = body
            self.size += 1
            return self.size - 1

        def page(self):
            return (b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
                    b"/Resources <</Font <</F1 5 0 R>>>> /Annots [%s]>>" % b" ".join(self.annots))

        def root(self):
            return b"<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [%s] /SigFlags 3>>%s>>" % (
                b" ".join(self.fields), self.catalog)

        def sign(self, kind=b"/Sig", subfilter=b"/adbe.pkcs7.detached", docmdp=None, forge=None):
            objects = {}
            reference = b""
            if docmdp:
                reference = (b" /Reference [<</TransformMethod /DocMDP /TransformParams <</P %d /V /1.2>>>>]" % docmdp)
            sig = self.add(b"<</Type %s /Filter /Adobe.PPKLite /SubFilter %s /ByteRange [0 0000000000 0000000000 "
                           b"0000000000] /Contents <%s>%s>>" % (kind, subfilter, b"0" * 8192, reference), objects)
            field = self.add(b"<</Type /Annot /Subtype /Widget /FT /Sig /T (S%d) /V %d 0 R /Rect [0 0 0 0] /P 3 0 R>>"
                             % (sig, sig), objects)
            self.annots.append(b"%d 0 R" % field)
            self.fields.append(b"%d 0 R" % field)
            if docmdp:
                self.catalog += b" /Perms <</DocMDP %d 0 R>>" % sig
            objects[3], objects[1] = self.page(), self.root()
            start = len(self.pdf)
            self.update(objects)
            pdf = self.pdf
            range_at = pdf.index(b"/ByteRange [0 0000000000", start)
            gap_start = pdf.index(b"/Contents <", range_at) + 10
            gap_end = pdf.index(b">", gap_start) + 1
            pdf = pdf[:range_at] + b"/ByteRange [0 %010d %010d %010d]" % (gap_start, gap_end, len(pdf) - gap_end) + \
                pdf[range_at + 47:]
            signed = pdf[:gap_start] + pdf[gap_end:]
            value = pkcs7.PKCS7SignatureBuilder().set_data(signed).add_signer(cert, key, hashes.SHA256()).sign(
                serialization.Encoding.DER, [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary])
            hexed = value.hex().encode()
            pdf = pdf[:gap_start + 1] + hexed + pdf[gap_start + 1 + len(hexed):]
            if forge:
                pdf = forge(pdf, gap_start, gap_end)
            self.pdf = pdf

    def make(name, *steps):
        doc = Doc()
        for step in steps:
            step(doc)
        write("verify", name, doc.pdf)

    def annotate(doc):
        objects = {}
        note = doc.add(b"<</Type /Annot /Subtype /Text /Rect [200 150 220 170] /Contents (note) /P 3 0 R>>", objects)
        doc.annots.append(b"%d 0 R" % note)
        objects[3] = doc.page()
        doc.update(objects)

    def replace(number, body):
        return lambda doc: doc.update({number: body})

    def store(doc):
        objects = {}
        certs = doc.add(stream(b"", cert.public_bytes(serialization.Encoding.DER)), objects)
        dss = doc.add(b"<</Certs [%d 0 R] /CRLs [%d 0 R]>>" % (certs, certs), objects)
        doc.catalog += b" /DSS %d 0 R" % dss
        objects[1] = doc.root()
        doc.update(objects)

    def blank(text):
        return lambda pdf, start, end: pdf.replace(text, b" " * len(text), 1)

    def hide_in_gap(pdf, start, end):
        page = b"3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 6 0 R>>\nendobj\n"
        filler = b"<30> /Z (" + page
        return pdf[:start] + filler + b" " * (end - start - len(filler) - 1) + b")" + pdf[end:]

    make("signed.pdf", lambda d: d.sign())
    make("two-signatures.pdf", lambda d: d.sign(), lambda d: d.sign(subfilter=b"/ETSI.CAdES.detached"))
    make("certified-then-annotated.pdf", lambda d: d.sign(docmdp=1), annotate)
    make("approved-then-annotated.pdf", lambda d: d.sign(), annotate)
    make("content-replaced.pdf", lambda d: d.sign(), replace(4, stream(b"", b"BT /F1 12 Tf (Pay 900 MNT) Tj ET")))
    make("shadow.pdf", lambda d: d.sign(), replace(7, b"<</Type /Annot /Subtype /Widget /FT /Tx /T (amount) "
                                                      b"/V (100) /Rect [20 50 120 70] /P 3 0 R /AP <</N 6 0 R>>>>"))
    make("store.pdf", lambda d: d.sign(), store)
    make("document-time-stamp.pdf", lambda d: d.sign(), lambda d: d.sign(b"/DocTimeStamp", b"/ETSI.RFC3161"))
    make("no-contents.pdf", lambda d: d.sign(forge=blank(b"/Contents <")))
    make("null-byte-range.pdf", lambda d: d.sign(forge=lambda pdf, s, e: pdf.replace(b"/ByteRange [0 ", b"/ByteRange null [", 1)))
    make("objects-in-the-gap.pdf", lambda d: d.sign(forge=hide_in_gap))
    # The signer's documents, unsigned: every way of reading a file the checker meets first.
    for source in sorted((SEEDS / "pdf_sign").glob("*.pdf")):
        shutil.copy(source, SEEDS / "verify" / ("unsigned-" + source.name))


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
    for target in ("request", "json", "pdf_sign", "picture", "verify"):
        shutil.rmtree(SEEDS / target, ignore_errors=True)
        (SEEDS / target).mkdir(parents=True)
    requests()
    jsons()
    pdfs()
    pictures()
    signed_pdfs()


if __name__ == "__main__":
    main()
