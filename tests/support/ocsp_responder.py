"""OCSP answers for the test CRL server, as a route {"ocsp": {...}} asks (see crl_server.py).

Normal answers come from `openssl ocsp` in its offline mode, the responder that Debian ships:
it answers from the authority's index in the test PKI (ocsp/CA.index.txt) and echoes the
request's nonce. What it will not make (an answer out of date, one with another nonce or none)
is forged here with python3-cryptography, from the same index.
"""
import datetime as dt
import glob
import os
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509 import ocsp

# responder: the certificate and key that sign, under the PKI directory.
SIGNERS = {
    "issuer": ("ca/{ca}.cert.pem", "ca/{ca}.key.pem"),
    "delegated": ("ocsp/{ca}-delegated.cert.pem", "ocsp/{ca}-delegated.key.pem"),
    "nopurpose": ("ocsp/{ca}-nopurpose.cert.pem", "ocsp/{ca}-nopurpose.key.pem"),
    "foreign": ("ocsp/{ca}-foreign.cert.pem", "ocsp/{ca}-foreign.key.pem"),
}
NEXT_UPDATE_MINUTES = 60


def failure(status):
    return ocsp.OCSPResponseBuilder.build_unsuccessful(status).public_bytes(serialization.Encoding.DER)


def answer(pki, asked, body):
    """The DER response to the DER request `body`. A request that does not parse gets
    malformedRequest; anything that goes wrong here, internalError: the server answers on."""
    try:
        request = ocsp.load_der_ocsp_request(body)
        nonce = next((e.value.nonce for e in request.extensions if isinstance(e.value, x509.OCSPNonce)), None)
    except ValueError:
        return failure(ocsp.OCSPResponseStatus.MALFORMED_REQUEST)
    except NotImplementedError:
        request = nonce = None  # several certificates in one request: openssl answers those
    try:
        cert_file, key_file = (os.path.join(pki, f.format(ca=asked["ca"])) for f in SIGNERS[asked.get("responder", "issuer")])
        if asked.get("expired") or asked.get("nonce") in ("mismatch", "none"):
            if request is None:
                return failure(ocsp.OCSPResponseStatus.MALFORMED_REQUEST)
            return forged(pki, asked, request, nonce, cert_file, key_file)
        return from_openssl(pki, asked["ca"], body, cert_file, key_file)
    except Exception:  # a test server that dies takes every later test with it
        return failure(ocsp.OCSPResponseStatus.INTERNAL_ERROR)


def from_openssl(pki, ca, body, cert_file, key_file):
    with tempfile.TemporaryDirectory() as tmp:
        request, response = os.path.join(tmp, "request.der"), os.path.join(tmp, "response.der")
        with open(request, "wb") as f:
            f.write(body)
        subprocess.run(
            ["openssl", "ocsp", "-index", os.path.join(pki, "ocsp", f"{ca}.index.txt"),
             "-CA", os.path.join(pki, "ca", f"{ca}.cert.pem"), "-rsigner", cert_file, "-rkey", key_file,
             "-reqin", request, "-respout", response, "-nmin", str(NEXT_UPDATE_MINUTES)],
            check=True, capture_output=True, timeout=20,
        )
        with open(response, "rb") as f:
            return f.read()


def load_cert(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def issued_by(pki, issuer, serial):
    """The test PKI's certificate that `issuer` issued under `serial`: this cryptography builds
    an answer's certificate ID from the certificate, not from the request's."""
    for path in glob.glob(os.path.join(pki, "users", "*.cert.pem")) + glob.glob(os.path.join(pki, "ca", "*.cert.pem")):
        cert = load_cert(path)
        if cert.serial_number == serial and cert.issuer == issuer.subject:
            return cert
    return None


def index_status(pki, ca, serial):
    """(status, revocation time) for `serial` as the authority's index has it."""
    with open(os.path.join(pki, "ocsp", f"{ca}.index.txt")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 4 and int(fields[3], 16) == serial:
                if fields[0] == "R":
                    when = dt.datetime.strptime(fields[2].split(",")[0], "%y%m%d%H%M%SZ")
                    return ocsp.OCSPCertStatus.REVOKED, when
                return ocsp.OCSPCertStatus.GOOD, None
    return ocsp.OCSPCertStatus.UNKNOWN, None


def forged(pki, asked, request, nonce, cert_file, key_file):
    issuer = load_cert(os.path.join(pki, "ca", f"{asked['ca']}.cert.pem"))
    cert = issued_by(pki, issuer, request.serial_number)
    if cert is None:
        return failure(ocsp.OCSPResponseStatus.UNAUTHORIZED)
    status, revoked_at = index_status(pki, asked["ca"], request.serial_number)
    now = dt.datetime.utcnow()
    if asked.get("expired"):
        this_update, next_update = now - dt.timedelta(days=2), now - dt.timedelta(days=1)
    else:
        this_update, next_update = now, now + dt.timedelta(minutes=NEXT_UPDATE_MINUTES)
    signer = load_cert(cert_file)
    with open(key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    b = (
        ocsp.OCSPResponseBuilder()
        .add_response(cert, issuer, request.hash_algorithm, status, this_update, next_update, revoked_at, None)
        .responder_id(ocsp.OCSPResponderEncoding.NAME, signer)
        .certificates([signer])
    )
    if asked.get("nonce") == "mismatch":
        # Every byte changed, so no client could take it for its own; one that sent none gets one.
        nonce = bytes(x ^ 0xFF for x in nonce) if nonce else os.urandom(16)
    elif asked.get("nonce") == "none":
        nonce = None
    if nonce is not None:
        b = b.add_extension(x509.OCSPNonce(nonce), critical=False)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
