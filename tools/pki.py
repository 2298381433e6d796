#!/usr/bin/python3
"""Makes certificate authorities in the shape of the deployed trust set: one root, two
second-level authorities A and B, a third-level C under B, and five issuing authorities.

  pki.py public-chains DIR
      The repository's default trusted chains: public certificates only. Every private key
      is thrown away, so nobody (the repository's readers included) can mint a certificate
      that the built program accepts. Each authority below the root names its issuer's CRL
      and an OCSP responder, as the deployed ones do.

  pki.py test DIR --crl-base http://127.0.0.1:PORT
      A test PKI with its keys: the chain files for the build, user certificates (RSA and
      ECDSA, with and without Authority Key Identifier or CRL distribution points), their
      keys, CRLs in the variants tests need (fresh, empty, stale, without next-update, listing
      a serial, signed by a wrong key; DER and PEM), an issuing authority of its own that the
      root's CRL lists as revoked, with a signer under it, and two time-stamping authorities,
      each with a chain of its own (its root, the authority that issued it, its certificate and
      key): tsa/, whose root (tsa/roots/) the test build trusts for time stamps, and
      tsa/untrusted/, whose root nobody trusts. A user's CRL distribution point is
      {crl-base}/crl/{user}.crl; tests decide what the server answers there. An authority's
      certificate names its issuer's CRL at {crl-base}/crl/{issuer}.crl, which the server
      answers with that issuer's fresh CRL, and no OCSP responder.
      Beside them, the OCSP family, shaped like a qualified authority that answers by OCSP
      alone: an EC P-384 root, ecroot, and under it ecia (EC P-256; table entry entry9-ecia),
      whose certificate names its responder at {crl-base}/ocsp/ca/ecia and no CRL. ecia's users
      (EC P-256 and P-384 keys, RSA, one revoked, one its responder never heard of) name theirs
      at {crl-base}/ocsp/user/{user}, as do two of ia1's, one with a CRL as well; the server
      answers there for the issuer. ocsp/ holds, for each authority that answers (ecia, ecroot,
      ia1), its index in the form of `openssl ca`'s index.txt and three responder certificates
      with their keys: delegated (issued by it for OCSP signing, needing no check), nopurpose
      (the same without that purpose) and foreign (for OCSP signing, issued by another
      authority).

  pki.py demo DIR --crl-base http://127.0.0.1:PORT
      The demo's PKI with its keys: the chain files for the demo build, the demo token's two
      signers (one valid, one revoked), the recipient whose certificate the demo page encrypts
      for, and the issuers' CRLs. Run again on the same DIR and --crl-base, it keeps the
      authorities and people (the built program trusts those chains) and issues fresh CRLs.
"""
import argparse
import base64
import datetime as dt
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

UTC = dt.timezone.utc


def day(text):
    return dt.datetime.strptime(text, "%Y-%m-%d").replace(tzinfo=UTC)


def name(cn, ou=None, extra=(), org="ORVEL Test Trust"):
    attrs = [x509.NameAttribute(NameOID.COUNTRY_NAME, "MN"), x509.NameAttribute(NameOID.ORGANIZATION_NAME, org)]
    if ou:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou))
    attrs.extend(extra)
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


def rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


KEYS = {
    "rsa": rsa_key,
    "ecdsa": lambda: ec.generate_private_key(ec.SECP256R1()),
    "ecdsa-p384": lambda: ec.generate_private_key(ec.SECP384R1()),
}


def key_like(key):
    """A new key of `key`'s type and size: a responder's is its issuer's kind."""
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return ec.generate_private_key(key.curve)
    return rsa_key(key.key_size)


def digest_for(key):
    # A P-384 signer signs with SHA-384, as such authorities do; everything else with SHA-256.
    if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.key_size >= 384:
        return hashes.SHA384()
    return hashes.SHA256()


def ocsp_access(url):
    return x509.AuthorityInformationAccess(
        [x509.AccessDescription(x509.oid.AuthorityInformationAccessOID.OCSP, x509.UniformResourceIdentifier(url))]
    )


class Authority:
    def __init__(self, label, cert, key):
        self.label, self.cert, self.key = label, cert, key

    @property
    def ski(self):
        return self.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest


def make_ca(label, cn, key, issuer, not_before, not_after, urls_base, crl=True, ocsp=None):
    """An authority's certificate; one issued by another names its issuer's CRL when `crl` is
    set, and the OCSP responder at the URL `ocsp` when one is given."""
    subject = name(cn, ou="Certificate Authorities")
    b = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer.cert.subject if issuer else subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    signer = issuer.key if issuer else key
    if issuer:
        b = b.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                issuer.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
            ),
            critical=False,
        )
    if issuer and crl:
        b = b.add_extension(
            x509.CRLDistributionPoints(
                [x509.DistributionPoint([x509.UniformResourceIdentifier(f"{urls_base}/crl/{issuer.label}.crl")], None, None, None)]
            ),
            critical=False,
        )
    if issuer and ocsp:
        b = b.add_extension(ocsp_access(ocsp), critical=False)
    return Authority(label, b.sign(signer, digest_for(signer)), key)


# The deployed shape: entries in table order, each naming its chain from issuing authority to root.
ENTRIES = [
    ("entry1-ia1", ["ia1", "a", "root"]),
    ("entry2-ia2", ["ia2", "b", "root"]),
    ("entry3-ia3", ["ia3", "a", "root"]),
    ("entry4-ia4", ["ia4", "b", "root"]),
    ("entry5-ia5", ["ia5", "c", "b", "root"]),
    ("entry6-a", ["a", "root"]),
]
# label: (issuer label, common name, validity in the deployed set)
AUTHORITIES = {
    "root": (None, "ORVEL Root CA", ("2021-02-01", "2031-02-01")),
    "a": ("root", "ORVEL Authority A", ("2021-02-01", "2026-02-01")),
    "b": ("root", "ORVEL Authority B", ("2022-04-13", "2031-01-31")),
    "c": ("b", "ORVEL Authority C", ("2022-05-27", "2030-12-31")),
    "ia1": ("a", "ORVEL Issuing Authority 1", ("2021-04-04", "2026-01-31")),
    "ia2": ("b", "ORVEL Issuing Authority 2", ("2024-08-13", "2031-01-30")),
    "ia3": ("a", "ORVEL Issuing Authority 3", ("2021-02-05", "2026-01-31")),
    "ia4": ("b", "ORVEL Issuing Authority 4", ("2024-01-26", "2030-12-31")),
    "ia5": ("c", "ORVEL Issuing Authority 5", ("2024-01-24", "2029-01-22")),
}


def make_authorities(deployed_dates, urls_base, ocsp=None):
    """The deployed shape; `ocsp`, when given, is the responder URL that every authority but the
    root names beside its issuer's CRL, as the deployed ones do."""
    now = dt.datetime.now(UTC)
    made = {}
    for label, (issuer, cn, (start, end)) in AUTHORITIES.items():  # parents come first
        if deployed_dates:
            nb, na = day(start), day(end)
        else:
            nb, na = now - dt.timedelta(days=30), now + dt.timedelta(days=3650)
        made[label] = make_ca(label, cn, rsa_key(), made.get(issuer), nb, na, urls_base, ocsp=ocsp)
    return made


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def write_chains(out, cas, entries=ENTRIES):
    for file_name, labels in entries:
        write(os.path.join(out, f"{file_name}.pem"), "".join(pem(cas[l].cert) for l in labels))


# --- user certificates -----------------------------------------------------------------

# name: (issuing authority, key kind (one of KEYS), options). "crl" names what the test CRL
# server answers at the user's distribution point: one of the issuer's CRL files ("fresh",
# "fresh-pem", "stale", "nonext", "wrongkey") or a behaviour ("missing": 404, "redirect": 302 to
# alice's, "stall": no answer for a long time, "garbage": 200 with a body that is no CRL).
# "ocsp": the certificate names an OCSP responder, which the server answers for its issuer: as
# that authority itself, or as "ocsp_route" says (the route's fields: "responder", "expired",
# "nonce"; or a behaviour such as "stall").
USERS = {
    "alice": ("ia1", "rsa", {}),
    "bob": ("ia5", "rsa", {}),
    "carol": ("a", "rsa", {}),
    "dave": ("b", "rsa", {}),  # B has no entry of its own: unknown issuer
    "noaki": ("ia1", "rsa", {"aki": False}),
    "nocdp": ("ia1", "rsa", {"cdp": False}),
    "twodp": ("ia1", "rsa", {"first_dp_unreachable": True}),
    "revoked": ("ia1", "rsa", {}),
    "eve": ("ia2", "ecdsa", {}),
    # DER serial 00 FB ...: a leading sign byte the serial text must drop; its Base64 has "+" and "/"
    "signbyte": ("ia1", "rsa", {"serial": 0xFBEFFF0123456789ABCDEF}),
    "pemcrl": ("ia1", "rsa", {"crl": "fresh-pem"}),
    "stalecrl": ("ia1", "rsa", {"crl": "stale"}),
    "nonextcrl": ("ia1", "rsa", {"crl": "nonext"}),
    "wrongkeycrl": ("ia1", "rsa", {"crl": "wrongkey"}),
    "missingcrl": ("ia1", "rsa", {"crl": "missing"}),
    "redirectcrl": ("ia1", "rsa", {"crl": "redirect"}),
    "stallcrl": ("ia1", "rsa", {"crl": "stall"}),
    "garbagecrl": ("ia1", "rsa", {"crl": "garbage"}),
    "underrevokedca": ("revokedca", "rsa", {}),  # its issuing authority is revoked by the root
    "underquietca": ("quietca", "rsa", {}),  # its issuing authority names no revocation source
    # The OCSP family: users of an authority that answers by OCSP alone.
    "ecp256": ("ecia", "ecdsa", {"cdp": False, "ocsp": True}),
    "ecp384": ("ecia", "ecdsa-p384", {"cdp": False, "ocsp": True}),
    "ecrsa": ("ecia", "rsa", {"cdp": False, "ocsp": True}),
    "ecrevoked": ("ecia", "ecdsa", {"cdp": False, "ocsp": True}),  # revoked in ecia's OCSP index
    "ecunknown": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "indexed": False}),  # not in ecia's index
    # One of ecia's users for each way its responder may answer.
    "ocspdelegated": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"responder": "delegated"}}),
    "ocspnopurpose": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"responder": "nopurpose"}}),
    "ocspforeign": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"responder": "foreign"}}),
    "ocspexpired": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"expired": True}}),
    "ocspnonce": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"nonce": "mismatch"}}),
    "ocspnononce": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"nonce": "none"}}),
    "ocspsilent": ("ecia", "ecdsa", {"cdp": False, "ocsp": True, "ocsp_route": {"stall": True}}),
    # Under an authority of the CRL family, naming a responder beside its CRL, or instead of one.
    "ocspandcrl": ("ia1", "rsa", {"ocsp": True}),
    # Its responder is gone (404): its CRL answers instead.
    "ocspgonecrl": ("ia1", "rsa", {"ocsp": True, "ocsp_route": {"missing": True}}),
    "ocsponly": ("ia1", "rsa", {"cdp": False, "ocsp": True}),
}

# The test PKI's additions to the deployed shape, each with a table entry of its own: an issuing
# authority under the root whose certificate the root's CRL lists, one whose certificate names
# no revocation source (its users' certificates name their CRL as usual), and the OCSP family:
# an EC root and an issuing authority under it, shaped like a qualified authority that answers
# by OCSP alone. label: (issuer label, common name, options); options: "key" (one of KEYS,
# default "rsa"), "crl": false (the certificate names no CRL), "ocsp": true (it names the
# responder at {crl-base}/ocsp/ca/{label}, which the server answers for its issuer).
TEST_AUTHORITIES = {
    "revokedca": ("root", "ORVEL Revoked Issuing Authority", {}),
    "quietca": ("root", "ORVEL Quiet Issuing Authority", {"crl": False}),
    "ecroot": (None, "ORVEL EC Root CA", {"key": "ecdsa-p384"}),
    "ecia": ("ecroot", "ORVEL EC Issuing Authority", {"key": "ecdsa", "crl": False, "ocsp": True}),
}
TEST_ENTRIES = [
    ("entry7-revokedca", ["revokedca", "root"]),
    ("entry8-quietca", ["quietca", "root"]),
    ("entry9-ecia", ["ecia", "ecroot"]),
]
# Authorities that their issuer's CRL lists as revoked.
REVOKED_AUTHORITIES = {"revokedca"}
# Authorities that publish no CRL: what they issued is answered for by OCSP only.
OCSP_ONLY_AUTHORITIES = {"ecroot", "ecia"}

CRL_FILES = {"fresh": "fresh.der", "fresh-pem": "fresh.pem", "stale": "stale.der", "nonext": "nonext.der", "wrongkey": "wrongkey.der"}


def route_for(user, issuer, opts):
    kind = opts.get("crl", "fresh")
    if kind in CRL_FILES:
        return {"file": f"crls/{issuer}-{CRL_FILES[kind]}"}
    if kind == "redirect":
        return {"redirect": "/crl/alice.crl"}
    return {kind: True}


def make_user(user, issuer, kind, opts, crl_base):
    key = KEYS[kind]()
    now = dt.datetime.now(UTC)
    given, surname = opts.get("given", user.capitalize()), opts.get("surname", "Testuser")
    subject = name(
        f"{given} {surname}",
        ou=opts.get("unit", "Signing"),
        extra=[
            x509.NameAttribute(NameOID.SURNAME, surname),
            x509.NameAttribute(NameOID.GIVEN_NAME, given),
            x509.NameAttribute(NameOID.TITLE, opts.get("title", "Engineer")),
        ],
        org=opts.get("org", "ORVEL Test Trust"),
    )
    b = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer.cert.subject)
        .public_key(key.public_key())
        .serial_number(opts.get("serial", x509.random_serial_number()))
        .not_valid_before(now - dt.timedelta(days=1))
        .not_valid_after(now + dt.timedelta(days=730))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(True, True, False, False, False, False, False, False, False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    if opts.get("aki", True):
        b = b.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                issuer.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
            ),
            critical=False,
        )
    if opts.get("cdp", True):
        uris = [f"{crl_base}/crl/{user}.crl"]
        if opts.get("first_dp_unreachable"):
            uris.insert(0, "http://127.0.0.1:9/crl/unreachable.crl")
        b = b.add_extension(
            x509.CRLDistributionPoints(
                [x509.DistributionPoint([x509.UniformResourceIdentifier(u)], None, None, None) for u in uris]
            ),
            critical=False,
        )
    if opts.get("ocsp"):
        b = b.add_extension(ocsp_access(f"{crl_base}/ocsp/user/{user}"), critical=False)
    return b.sign(issuer.key, digest_for(issuer.key)), key


# --- CRLs ------------------------------------------------------------------------------

def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_elements(data):
    """Splits concatenated DER elements into (tag, whole element) pairs."""
    out, i = [], 0
    while i < len(data):
        tag, length = data[i], data[i + 1]
        j = i + 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[j : j + count], "big")
            j += count
        out.append((tag, data[i : j + length]))
        i = j + length
    return out


def der_content(element):
    header = 2 + (element[1] & 0x7F if element[1] & 0x80 else 0)
    return element[header:]


def without_next_update(crl, key):
    """Re-signs `crl` with its nextUpdate removed (the builder insists on one)."""
    tbs = crl.tbs_certlist_bytes
    parts = der_elements(der_content(tbs))
    # version, signature, issuer, thisUpdate, [nextUpdate], ...: times are UTCTime or GeneralizedTime
    times = [k for k, (tag, _) in enumerate(parts) if tag in (0x17, 0x18)]
    if len(times) >= 2:
        del parts[times[1]]
    body = b"".join(e for _, e in parts)
    new_tbs = b"\x30" + der_length(len(body)) + body
    sig = key.sign(new_tbs, padding.PKCS1v15(), hashes.SHA256())
    alg = der_elements(der_content(crl.public_bytes(serialization.Encoding.DER)))[1][1]
    bitstring = b"\x03" + der_length(len(sig) + 1) + b"\x00" + sig
    body = new_tbs + alg + bitstring
    return b"\x30" + der_length(len(body)) + body


def make_crl(issuer, signing_key, revoked_serials, next_update_days):
    now = dt.datetime.now(UTC)
    b = (
        x509.CertificateRevocationListBuilder()
        .issuer_name(issuer.cert.subject)
        .last_update(now - dt.timedelta(days=2))
        .next_update(now + dt.timedelta(days=next_update_days))
    )
    for serial in revoked_serials:
        b = b.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now - dt.timedelta(days=1)).build()
        )
    return b.sign(signing_key, hashes.SHA256())


def write_crls(out, issuer, wrong_key, revoked_serials):
    der = serialization.Encoding.DER
    fresh = make_crl(issuer, issuer.key, revoked_serials, 7)
    write(f"{out}/crls/{issuer.label}-fresh.der", fresh.public_bytes(der))
    write(f"{out}/crls/{issuer.label}-empty.der", make_crl(issuer, issuer.key, [], 7).public_bytes(der))
    write(f"{out}/crls/{issuer.label}-fresh.pem", fresh.public_bytes(serialization.Encoding.PEM))
    write(f"{out}/crls/{issuer.label}-stale.der", make_crl(issuer, issuer.key, [], -1).public_bytes(der))
    write(f"{out}/crls/{issuer.label}-nonext.der", without_next_update(fresh, issuer.key))
    write(f"{out}/crls/{issuer.label}-wrongkey.der", make_crl(issuer, wrong_key, [], 7).public_bytes(der))


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


def serial_bytes(serial):
    return serial.to_bytes((serial.bit_length() + 7) // 8, "big")


def authority_routes(issuers):
    """The distribution points that authorities' certificates name: each issuer's fresh CRL."""
    return {f"/crl/{label}.crl": {"file": f"crls/{label}-fresh.der"} for label in sorted(issuers)}


def authority_issuers(authorities):
    """The labels of the authorities that issued others (label: (issuer label, ...))."""
    return {issuer for issuer, *_ in authorities.values() if issuer}


def make_pki(out, crl_base, users, extra_authorities=None, extra_entries=()):
    """Writes the authorities, their chain files and the users; returns the authorities, the
    users' certificates and the manifest that the CRL server and the token makers read.
    `extra_authorities` (as TEST_AUTHORITIES) and `extra_entries` add to the deployed shape."""
    extra_authorities = extra_authorities or {}
    cas = make_authorities(False, crl_base)
    now = dt.datetime.now(UTC)
    validity = (now - dt.timedelta(days=30), now + dt.timedelta(days=3650))
    ocsp_routes = {}
    for label, (issuer, cn, opts) in extra_authorities.items():  # parents come first
        ocsp = f"{crl_base}/ocsp/ca/{label}" if opts.get("ocsp") else None
        key = KEYS[opts.get("key", "rsa")]()
        cas[label] = make_ca(label, cn, key, cas[issuer] if issuer else None, *validity, crl_base, opts.get("crl", True), ocsp)
        if ocsp:
            ocsp_routes[f"/ocsp/ca/{label}"] = {"ocsp": {"ca": issuer}}
    write_chains(os.path.join(out, "chains"), cas, ENTRIES + list(extra_entries))
    for label, ca in cas.items():
        write(f"{out}/ca/{label}.cert.pem", pem(ca.cert))
        write(f"{out}/ca/{label}.key.pem", key_pem(ca.key), 0o600)

    # Only the issuers that some authority's certificate names a CRL of need that CRL served.
    named = {issuer for issuer, _, opts in extra_authorities.values() if issuer and opts.get("crl", True)}
    issuers = authority_issuers(AUTHORITIES) | named
    manifest = {"crl_base": crl_base, "users": {}, "routes": {**authority_routes(issuers), **ocsp_routes}}
    made = {}
    for user, (issuer, kind, opts) in users.items():
        cert, key = make_user(user, cas[issuer], kind, opts, crl_base)
        made[user] = cert
        write(f"{out}/users/{user}.cert.pem", pem(cert))
        write(f"{out}/users/{user}.cert.der", cert.public_bytes(serialization.Encoding.DER))
        write(f"{out}/users/{user}.key.pem", key_pem(key), 0o600)
        manifest["users"][user] = {
            "issuer": issuer,
            "serial": base64.b64encode(serial_bytes(cert.serial_number)).decode(),
            "key": kind,
            "name": cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
            **{flag: True for flag in ("revoked", "recipient", "ocsp") if opts.get(flag)},
        }
        if opts.get("cdp", True):
            manifest["routes"][f"/crl/{user}.crl"] = route_for(user, issuer, opts)
        if opts.get("ocsp"):
            route = dict(opts.get("ocsp_route", {}))
            behaviours = {k: route.pop(k) for k in ("stall", "missing", "garbage") if k in route}
            manifest["routes"][f"/ocsp/user/{user}"] = behaviours or {"ocsp": {"ca": issuer, **route}}
    return cas, made, manifest


def make_tsa(out, crl_base, manifest, folder, cn, label):
    """A time-stamping authority with a chain of its own, as a public one has: a root, an
    authority under it whose certificate names the root's CRL, and the time-stamping
    certificate under that authority, naming its CRL; time stamping is that certificate's only
    use. {folder}/chain.pem holds what the authority's replies carry besides its certificate,
    {folder}/roots/root.pem the root that checking its time stamps starts from."""
    now = dt.datetime.now(UTC)
    validity = (now - dt.timedelta(days=30), now + dt.timedelta(days=3650))
    root = make_ca(f"{label}-root", f"{cn} Root", rsa_key(), None, *validity, crl_base)
    ca = make_ca(f"{label}-ca", f"{cn} CA", rsa_key(), root, *validity, crl_base)
    key = rsa_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name(f"{cn} Authority", ou="Time Stamping"))
        .issuer_name(ca.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - dt.timedelta(days=1))
        .not_valid_after(now + dt.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.TIME_STAMPING]), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                ca.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
            ),
            critical=False,
        )
        .add_extension(
            x509.CRLDistributionPoints(
                [x509.DistributionPoint([x509.UniformResourceIdentifier(f"{crl_base}/crl/{ca.label}.crl")], None, None, None)]
            ),
            critical=False,
        )
        .sign(ca.key, hashes.SHA256())
    )
    write(f"{out}/{folder}/root.cert.pem", pem(root.cert))
    write(f"{out}/{folder}/roots/root.pem", pem(root.cert))
    write(f"{out}/{folder}/ca.cert.pem", pem(ca.cert))
    write(f"{out}/{folder}/chain.pem", pem(ca.cert) + pem(root.cert))
    write(f"{out}/{folder}/tsa.cert.pem", pem(cert))
    write(f"{out}/{folder}/tsa.key.pem", key_pem(key), 0o600)
    for authority in (root, ca):
        crl = make_crl(authority, authority.key, [0x1234567], 7)
        write(f"{out}/crls/{authority.label}-fresh.der", crl.public_bytes(serialization.Encoding.DER))
    manifest["routes"].update(authority_routes({root.label, ca.label}))


# --- OCSP ------------------------------------------------------------------------------

# The authorities whose responder the test server plays, each with the authority that issues its
# "foreign" responder certificate: one fit for OCSP signing, but not on this authority's behalf.
OCSP_AUTHORITIES = {"ecia": "ecroot", "ecroot": "ecia", "ia1": "a"}


def index_time(when):
    return when.strftime("%y%m%d%H%M%SZ")


def index_line(cert, revoked_at=None):
    """`cert`'s line in the index.txt form of `openssl ca`, which `openssl ocsp` answers from."""
    serial = f"{cert.serial_number:X}"
    serial = "0" * (len(serial) % 2) + serial  # whole bytes, as openssl looks serials up
    subject = "".join(f"/{a.rfc4514_attribute_name}={a.value}" for a in cert.subject)
    revoked = index_time(revoked_at) if revoked_at else ""
    return "\t".join(["R" if revoked_at else "V", index_time(cert.not_valid_after), revoked, serial, "unknown", subject]) + "\n"


def make_responder(cn, issuer, purpose):
    """A responder's certificate that `issuer` signs; with `purpose`, fit for OCSP signing. Either
    way it says that its own status needs no check, as delegated responders' certificates do."""
    key = key_like(issuer.key)
    now = dt.datetime.now(UTC)
    b = (
        x509.CertificateBuilder()
        .subject_name(name(cn, ou="OCSP Responders"))
        .issuer_name(issuer.cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - dt.timedelta(days=1))
        .not_valid_after(now + dt.timedelta(days=730))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
        .add_extension(x509.OCSPNoCheck(), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                issuer.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
            ),
            critical=False,
        )
    )
    if purpose:
        b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.OCSP_SIGNING]), critical=False)
    return b.sign(issuer.key, digest_for(issuer.key)), key


def write_ocsp(out, cas, issuers, users, made, revoked):
    """Each answering authority's index (what it issued, `revoked` serials as revoked, users with
    "indexed": false left out) and its responder certificates: delegated, nopurpose, foreign."""
    revoked_at = dt.datetime.now(UTC) - dt.timedelta(days=1)
    for label, foreign in OCSP_AUTHORITIES.items():
        ca = cas[label]
        issued = [made[u] for u, (issuer, _, opts) in users.items() if issuer == label and opts.get("indexed", True)]
        issued += [cas[a].cert for a, issuer in issuers.items() if issuer == label]
        lines = [index_line(c, revoked_at if c.serial_number in revoked else None) for c in issued]
        write(f"{out}/ocsp/{label}.index.txt", "".join(lines))
        for variant, issuer, purpose in (("delegated", ca, True), ("nopurpose", ca, False), ("foreign", cas[foreign], True)):
            cert, key = make_responder(f"ORVEL Test OCSP Responder {label} {variant}", issuer, purpose)
            write(f"{out}/ocsp/{label}-{variant}.cert.pem", pem(cert))
            write(f"{out}/ocsp/{label}-{variant}.key.pem", key_pem(key), 0o600)


def make_test_pki(out, crl_base):
    cas, made, manifest = make_pki(out, crl_base, USERS, TEST_AUTHORITIES, TEST_ENTRIES)
    wrong = rsa_key()
    revoked = [made["revoked"].serial_number, 0x1234567]
    issuers = {label: issuer for label, (issuer, *_) in {**AUTHORITIES, **TEST_AUTHORITIES}.items()}
    for label, ca in cas.items():
        if label in OCSP_ONLY_AUTHORITIES:
            continue
        listed = revoked + [cas[r].cert.serial_number for r in REVOKED_AUTHORITIES if issuers[r] == label]
        write_crls(out, ca, wrong, listed)
        # The distribution point of the CRL that this authority's users' certificates may name.
        manifest["routes"][f"/crl/{label}.crl"] = {"file": f"crls/{label}-fresh.der"}
    write_ocsp(out, cas, issuers, USERS, made, {made["revoked"].serial_number, made["ecrevoked"].serial_number})
    # Time stamps' own authorities: one whose root the test build trusts for time stamps, and
    # one whose root nobody trusts.
    make_tsa(out, crl_base, manifest, "tsa", "ORVEL Test Time-Stamping", "tsa")
    make_tsa(out, crl_base, manifest, "tsa/untrusted", "ORVEL Untrusted Time-Stamping", "untrusted-tsa")
    write(f"{out}/manifest.json", json.dumps(manifest, indent=2))


# --- the demo ---------------------------------------------------------------------------

# The demo token's signers, and the party that sign-and-encrypt writes to (kept off the token).
DEMO_ORG = "ORVEL Demo"
DEMO_USERS = {
    "saraa": ("ia1", "rsa", {"given": "Saraa", "surname": "Bat", "title": "Accountant", "unit": "Finance", "org": DEMO_ORG}),
    "bold": ("ia1", "rsa", {"given": "Bold", "surname": "Dorj", "title": "Former clerk", "unit": "Finance", "org": DEMO_ORG, "revoked": True}),
    "recipient": ("ia2", "rsa", {"given": "Tax", "surname": "Office", "title": "Records", "unit": "Archive", "org": DEMO_ORG, "recipient": True}),
}


def load_authority(out, label):
    with open(f"{out}/ca/{label}.cert.pem", "rb") as c, open(f"{out}/ca/{label}.key.pem", "rb") as k:
        return Authority(label, x509.load_pem_x509_certificate(c.read()), serialization.load_pem_private_key(k.read(), None))


def demo_issuers(manifest):
    """The authorities whose CRLs the demo's chains name: the signers' issuers and theirs."""
    return {u["issuer"] for u in manifest["users"].values()} | authority_issuers(AUTHORITIES)


def write_demo_crls(out, manifest):
    users = manifest["users"]
    revoked = [int.from_bytes(base64.b64decode(u["serial"]), "big") for u in users.values() if u.get("revoked")]
    for label in sorted(demo_issuers(manifest)):
        issuer = load_authority(out, label)
        crl = make_crl(issuer, issuer.key, revoked, 7)
        write(f"{out}/crls/{label}-fresh.der", crl.public_bytes(serialization.Encoding.DER))


def make_demo_pki(out, crl_base):
    manifest_path = os.path.join(out, "manifest.json")
    try:
        with open(manifest_path) as f:
            manifest = json.load(f)
    except FileNotFoundError:
        manifest = None
    if manifest is None or manifest["crl_base"] != crl_base:
        _, _, manifest = make_pki(out, crl_base, DEMO_USERS)
    # A PKI made before the authorities' own CRLs were served gains their routes.
    manifest["routes"].update(authority_routes(authority_issuers(AUTHORITIES)))
    write(manifest_path, json.dumps(manifest, indent=2))
    # CRLs go out of date within days; the authorities and people stay.
    write_demo_crls(out, manifest)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    pub = sub.add_parser("public-chains")
    pub.add_argument("dir")
    test = sub.add_parser("test")
    test.add_argument("dir")
    test.add_argument("--crl-base", required=True)
    demo = sub.add_parser("demo")
    demo.add_argument("dir")
    demo.add_argument("--crl-base", required=True)
    args = p.parse_args()
    if args.command == "public-chains":
        cas = make_authorities(True, "http://pki.orvel.example", "http://pki.orvel.example/ocsp")
        write_chains(args.dir, cas)
    elif args.command == "test":
        make_test_pki(args.dir, args.crl_base.rstrip("/"))
    else:
        make_demo_pki(args.dir, args.crl_base.rstrip("/"))


if __name__ == "__main__":
    sys.exit(main())
