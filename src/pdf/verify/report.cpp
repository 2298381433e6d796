#include "pdf/verify/report.h"

#include <cstdio>

#include "utils/json.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace orvel::pdf::verify {
namespace {

struct CodeWords {
  ProblemCode code;
  std::string_view name;
  std::string_view sentence;
};

constexpr CodeWords kCodes[] = {
    {ProblemCode::ByteRangeMissing, "byte-range-missing",
     "The signature does not say which bytes it signs (its /ByteRange is missing or empty)"},
    {ProblemCode::ByteRangeMalformed, "byte-range-malformed",
     "The signature's byte range is not two ranges of the file around a gap, starting at its first byte"},
    {ProblemCode::ContentsMissing, "contents-missing",
     "The signature holds no signature value (its /Contents is missing or empty)"},
    {ProblemCode::ContentsMalformed, "contents-malformed", "The signature value is not of its expected form"},
    {ProblemCode::HoleNotContents, "gap-not-signature-value",
     "The bytes the signature leaves out are not exactly its own signature value"},
    {ProblemCode::NotARevision, "not-a-revision", "The signed bytes do not end where a version of the document ends"},
    {ProblemCode::RevisionUnreadable, "signed-revision-unreadable",
     "The signed version of the document cannot be read: its cross-reference table does not parse"},
    {ProblemCode::SameBytesClaimed, "same-bytes-claimed",
     "Another signature claims to have signed the same version of the document"},
    {ProblemCode::UnsupportedFormat, "unsupported-format", "The signature is of a kind this program cannot check"},
    {ProblemCode::CmsUnreadable, "signature-value-unreadable", "The signature value cannot be read"},
    {ProblemCode::SignerCertificateMissing, "signer-certificate-missing",
     "The signature does not carry its signer's certificate"},
    {ProblemCode::WeakAlgorithm, "weak-algorithm", "The signature uses an algorithm that is no longer safe"},
    {ProblemCode::DigestMismatch, "digest-mismatch", "The signed bytes were changed after they were signed"},
    {ProblemCode::SignatureInvalid, "signature-invalid", "The signature does not verify with its signer's certificate"},
    {ProblemCode::CertificateMismatch, "certificate-mismatch",
     "The signed reference to the signer's certificate names another certificate"},
    {ProblemCode::IssuerNotTrusted, "issuer-not-trusted",
     "The signer's certificate was not issued by a trusted certificate authority"},
    {ProblemCode::ChainInvalid, "chain-invalid", "The signer's certificate chain does not hold"},
    {ProblemCode::Revoked, "revoked", "A certificate of the signer's chain is revoked"},
    {ProblemCode::RevocationUnknown, "revocation-unknown",
     "Whether a certificate of the signer's chain is revoked cannot be told"},
    {ProblemCode::TimeStampInvalid, "timestamp-invalid",
     "The signature's time stamp does not verify, so the signature is judged without it"},
    {ProblemCode::TimeStampUntrusted, "timestamp-untrusted",
     "The signature's time stamp comes from an authority not trusted for time stamps, so the signature is "
     "judged without it"},
    {ProblemCode::NotWholeFile, "not-whole-file", "The signature does not cover the whole file"},
    {ProblemCode::LaterChangeDisallowed, "later-change-disallowed",
     "The document was changed after it was signed in a way the signature does not allow"},
    {ProblemCode::HiddenContentShown, "hidden-content-shown",
     "A later change shows content that the signed version held without showing it"},
    {ProblemCode::LaterUpdatesUnreadable, "later-updates-unreadable",
     "The changes made after the signature cannot be read, so they cannot be told harmless"},
    {ProblemCode::DocumentTimeStampInvalid, "document-timestamp-invalid",
     "A document time stamp added after the signature does not verify"},
    {ProblemCode::SignatureUnreadable, "signature-unreadable", "The signature's objects cannot be read"},
};

const CodeWords& WordsOf(ProblemCode code) {
  for (const auto& words : kCodes) {
    if (words.code == code) return words;
  }
  return kCodes[0];
}

std::string_view RevocationName(Revocation r) {
  switch (r) {
    case Revocation::Good: return "good";
    case Revocation::Revoked: return "revoked";
    case Revocation::Unknown: break;
  }
  return "unknown";
}

std::string_view LaterChangesName(LaterChanges c) {
  switch (c) {
    case LaterChanges::None: return "none";
    case LaterChanges::Allowed: return "allowed";
    case LaterChanges::Disallowed: break;
  }
  return "disallowed";
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::BB: return "B-B";
    case Level::BT: return "B-T";
    case Level::BLT: return "B-LT";
    case Level::BLTA: break;
  }
  return "B-LTA";
}

void WriteSignature(JsonWriter& json, const SignatureFacts& s) {
  json.BeginObject().Member("field", s.field).Member("signer", s.signer).Key("signingTime");
  if (s.signingTime.empty()) {
    json.Null();
  } else {
    json.String(s.signingTime);
  }
  json.Key("timestamp");
  if (s.timestamp) {
    json.BeginObject().Key("time");
    if (s.timestamp->time.empty()) {
      json.Null();
    } else {
      json.String(s.timestamp->time);
    }
    json.Member("authority", s.timestamp->authority).Member("valid", s.timestamp->valid).EndObject();
  } else {
    json.Null();
  }
  json.Member("intact", s.intact)
      .Member("trusted", s.trusted)
      .Member("revocation", RevocationName(s.revocation))
      .Member("coversWholeFile", s.coversWholeFile)
      .Member("laterChanges", LaterChangesName(s.laterChanges))
      .Member("level", LevelName(s.level))
      .Member("valid", s.valid)
      .Key("problems")
      .BeginArray();
  for (const Problem& p : s.problems) {
    json.BeginObject().Member("code", CodeName(p.code)).Member("text", ProblemText(p)).EndObject();
  }
  json.EndArray().EndObject();
}

std::string YesNo(bool value) {
  return value ? "yes" : "no";
}

// Text from the document as a terminal may show it: what would hide, move or reorder text
// (a line end in a field's name could forge a line of the report) is written as its code.
std::string Readable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = DecodeUtf8(text, i);
    char code[16];
    if (c == kReplacementCharacter && length == 1) {
      std::snprintf(code, sizeof code, "<0x%02X>", static_cast<unsigned char>(text[i]));
      out += code;
    } else if (IsInvisible(c) && c != U' ') {
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string_view CodeName(ProblemCode code) {
  return WordsOf(code).name;
}

std::string ProblemText(const Problem& problem) {
  std::string text(WordsOf(problem.code).sentence);
  if (!problem.detail.empty()) text += ": " + problem.detail;
  return text + ".";
}

void WriteJson(JsonWriter& json, const Report& report) {
  json.BeginObject().Key("signatures").BeginArray();
  for (const auto& s : report.signatures) WriteSignature(json, s);
  json.EndArray().EndObject();
}

std::string ToJson(const Report& report) {
  JsonWriter json;
  WriteJson(json, report);
  return json.Take();
}

std::string ToText(const Report& report) {
  std::string out;
  const size_t count = report.signatures.size();
  size_t valid = 0;
  for (size_t i = 0; i < count; ++i) {
    const SignatureFacts& s = report.signatures[i];
    valid += s.valid ? 1 : 0;
    out += "Signature " + std::to_string(i + 1) + " of " + std::to_string(count) + ", field \"" + Readable(s.field) +
           "\": " + (s.valid ? "VALID" : "NOT VALID") + "\n";
    out += "  Signed by:          " + (s.signer.empty() ? std::string("(unknown)") : Readable(s.signer)) + "\n";
    out += "  Signing time:       " +
           (s.signingTime.empty() ? std::string("(not given)") : s.signingTime + " (as the signer's computer said)") +
           "\n";
    if (s.timestamp) {
      out += "  Time stamp:         " + (s.timestamp->time.empty() ? std::string("(unreadable)") : s.timestamp->time) +
             " by " + (s.timestamp->authority.empty() ? std::string("(unknown)") : Readable(s.timestamp->authority)) +
             (s.timestamp->valid ? "" : " (not valid)") + "\n";
    } else {
      out += "  Time stamp:         none\n";
    }
    out += "  Unchanged:          " + YesNo(s.intact) + "\n";
    out += "  Trusted signer:     " + YesNo(s.trusted) + "\n";
    out += "  Revocation:         " + std::string(RevocationName(s.revocation)) + "\n";
    out += "  Covers whole file:  " + YesNo(s.coversWholeFile) + "\n";
    out += "  Later changes:      " + std::string(LaterChangesName(s.laterChanges)) + "\n";
    out += "  Level:              " + std::string(LevelName(s.level)) + "\n";
    for (const Problem& p : s.problems) out += "  - " + Readable(ProblemText(p)) + "\n";
    out += "\n";
  }
  if (count == 0) {
    out += "The document has no signatures.\n";
  } else if (valid == count) {
    out += count == 1 ? "The signature is valid.\n" : "All " + std::to_string(count) + " signatures are valid.\n";
  } else {
    out += std::to_string(count - valid) + " of " + std::to_string(count) + " signatures " +
           (count - valid == 1 ? "is" : "are") + " not valid.\n";
  }
  return out;
}

int ExitStatus(const Report& report) {
  if (report.signatures.empty()) return 1;
  for (const auto& s : report.signatures) {
    if (!s.valid) return 1;
  }
  return 0;
}

}  // namespace orvel::pdf::verify
