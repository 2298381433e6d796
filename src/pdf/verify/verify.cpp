#include "pdf/verify/verify.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QUtil.hh>
#include <set>

#include "pdf/verify/changes.h"
#include "pdf/verify/cms.h"
#include "pdf/verify/dss.h"
#include "pdf/verify/revisions.h"
#include "pdf/verify/signatures.h"
#include "pdf/verify/source.h"
#include "pdf/verify/time_stamp.h"
#include "pdf/verify/trust.h"
#include "utils/memory.h"

namespace orvel::pdf::verify {
namespace {

// More signatures than any real document holds: each costs reading its revision and comparing
// it with the whole document.
constexpr size_t kMaxSignatures = 200;
// What one check may hold at once, whatever the file makes the reader build: with the program
// itself, a check stays well under a quarter of a gigabyte.
constexpr std::size_t kCheckMemory = std::size_t{128} << 20;
// A file whose cross-reference does not hold is rebuilt by reading every byte of it; larger
// ones are not.
constexpr std::uint64_t kMaxRebuiltBytes = std::uint64_t{256} << 20;
// One check at a time: each may hold kCheckMemory, and the window's checks run beside the
// signing service.
std::mutex g_oneCheckAtATime;

std::unexpected<Error> TooLarge(std::string why) {
  return Fail(Error{std::move(why), ErrorKind::TooLarge});
}
// Blanks and line ends that may lie between where a byte range ends and where the revision it
// signs ends: the line end after "%%EOF" belongs to the revision, and signers differ on it.
constexpr std::uint64_t kMaxEndSlack = 64;

// The document as the file ends, and what every signature's check shares.
struct Document {
  const PdfFile& file;
  QPDF& current;
  bool repaired = false;  // the reader had to rebuild its cross-reference
  RevisionList revisions;
  Dss dss;
  pki::Revocations dssRevocations;
  RevocationSources sources;
};

// A signature's byte range, settled against the file: the revision it signs and the signed
// version of the document, with the gap checked to be its own signature value.
struct Located {
  ByteRange range;
  size_t revision = 0;  // in the document's revisions
  std::unique_ptr<QPDF> version;
  Bytes gap;
};

bool Blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The revision that ends where the range ends, give or take blanks and line ends.
std::optional<size_t> RevisionEndingAt(const Document& doc, std::uint64_t end) {
  const std::vector<Revision>& revisions = doc.revisions.revisions;
  for (size_t i = 0; i < revisions.size(); ++i) {
    if (!revisions[i].terminated) continue;
    const std::uint64_t lo = std::min(end, revisions[i].end), hi = std::max(end, revisions[i].end);
    std::uint8_t between[kMaxEndSlack];
    if (hi - lo > kMaxEndSlack || !doc.file.ReadInto(lo, between, static_cast<size_t>(hi - lo))) continue;
    if (std::all_of(between, between + (hi - lo), Blank)) return i;
  }
  return std::nullopt;
}

Checked<Located> Locate(const Document& doc, const SignatureField& field) {
  if (!field.value.isIndirect()) {
    return Refuse(ProblemCode::ContentsMalformed, "the signature dictionary is not an object of its own");
  }
  QPDFObjectHandle dictionary = doc.current.getObject(field.value);
  QPDFObjectHandle contents = KeyOf(dictionary, "/Contents");
  if (!contents.isString() || contents.getStringValue().empty()) return Refuse(ProblemCode::ContentsMissing);
  Located located;
  auto range = ReadByteRange(dictionary, doc.file.size());
  if (!range) return std::unexpected(range.error());
  located.range = *range;
  auto gap = ReadGap(doc.file, located.range);
  if (!gap) return std::unexpected(gap.error());
  located.gap = std::move(*gap);
  const auto revision = RevisionEndingAt(doc, located.range.end);
  if (!revision) return Refuse(ProblemCode::NotARevision);
  located.revision = *revision;
  if (!doc.revisions.revisions[*revision].parsed) {
    return Refuse(ProblemCode::RevisionUnreadable, "its cross-reference section does not read to its end");
  }
  auto version = doc.file.Read(located.range.end, false);
  if (!version) return Refuse(ProblemCode::RevisionUnreadable, version.error().message);
  located.version = std::move(*version);
  if (auto held = CheckGap(doc.file, *located.version, field.value, located.range); !held) {
    return std::unexpected(held.error());
  }
  return located;
}

// A document time stamp, checked as a token over its byte range.
struct StampFacts {
  std::uint64_t end = 0;  // where the bytes it stamps end
  bool valid = false;
  std::optional<Problem> problem;
  // The security store as the revision it stamps held it, and whether the updates after that
  // only added to it: the stamp vouches for that store's data while nothing it covered is gone.
  pki::Revocations storeRevocations;
  bool storeKept = false;
};

// The streams a security store lists under /Certs, /CRLs and /OCSPs.
std::set<QPDFObjGen> ListedStreams(QPDFObjectHandle store) {
  std::set<QPDFObjGen> listed;
  for (const char* list : {"/Certs", "/CRLs", "/OCSPs"}) {
    QPDFObjectHandle items = KeyOf(store, list);
    for (int i = 0; items.isArray() && i < items.getArrayNItems(); ++i) {
      if (items.getArrayItem(i).isIndirect()) listed.insert(items.getArrayItem(i).getObjGen());
    }
  }
  return listed;
}

// Whether the store `version` holds is still there as the file ends: every stream it lists is
// listed still, and none was redefined since. Later updates that add validation data (for the
// document time stamp itself, say) leave it kept; one that removes or replaces what it held
// does not.
bool StoreKeptSince(const Document& doc, QPDF& version) {
  QPDFObjectHandle stamped = KeyOf(version.getRoot(), "/DSS");
  if (!doc.dss.present || !stamped.isDictionary()) return false;
  const std::set<QPDFObjGen> before = ListedStreams(stamped);
  const std::set<QPDFObjGen> after = ListedStreams(KeyOf(doc.current.getRoot(), "/DSS"));
  const std::set<QPDFObjGen> changed = ChangedObjects(version, doc.current);
  return std::all_of(before.begin(), before.end(),
                     [&](const QPDFObjGen& og) { return after.count(og) > 0 && changed.count(og) == 0; });
}

// The CRLs and OCSP answers a document carries that parse; what does not is of no use.
pki::Revocations Parsed(const std::vector<Bytes>& crls, const std::vector<Bytes>& ocsps) {
  pki::Revocations parsed;
  for (const Bytes& der : crls) {
    if (auto crl = pki::ParseCrl(der)) parsed.crls.push_back(std::move(crl));
  }
  for (const Bytes& der : ocsps) {
    if (auto answer = pki::OcspResponse::Parse(der)) parsed.ocsps.push_back(std::move(answer));
  }
  return parsed;
}

// What is wrong with a document time stamp, said of the time stamp.
Problem StampProblem(const Problem& problem) {
  std::string why = problem.code == ProblemCode::TimeStampUntrusted
                        ? "its authority, " + problem.detail + ", is not trusted for time stamps"
                    : problem.code == ProblemCode::TimeStampInvalid ? problem.detail
                                                                    : ProblemText(problem);
  if (!why.empty() && why.back() == '.') why.pop_back();
  if (!why.empty() && why.front() >= 'A' && why.front() <= 'Z')
    why.front() = static_cast<char>(why.front() - 'A' + 'a');
  return {ProblemCode::DocumentTimeStampInvalid, why};
}

StampFacts CheckDocumentTimeStamp(const Document& doc, const SignatureField& field) {
  StampFacts facts;
  auto located = Locate(doc, field);
  if (!located) {
    facts.problem = StampProblem(located.error());
    return facts;
  }
  facts.end = located->range.end;
  facts.storeKept = StoreKeptSince(doc, *located->version);
  if (facts.storeKept) {
    const Dss stamped = ReadDss(*located->version);
    facts.storeRevocations = Parsed(stamped.crls, stamped.ocsps);
  }
  const auto ranges = located->range.Ranges();
  const TimeStampCheck check =
      CheckTimeStamp(located->gap, [&](const EVP_MD* md) { return doc.file.Digest(md, ranges); });
  facts.valid = check.valid;
  if (check.problem) facts.problem = StampProblem(*check.problem);
  return facts;
}

// The time the signer's computer claims: the signing-time attribute, else the dictionary's /M.
std::string ClaimedTime(const CmsSignature* cms, QPDFObjectHandle dictionary) {
  if (cms != nullptr && cms->signingTime) return IsoTime(*cms->signingTime);
  QPDFObjectHandle m = KeyOf(dictionary, "/M");
  QUtil::QPDFTime t;
  if (!m.isString() || !QUtil::pdf_time_to_qpdf_time(m.getUTF8Value(), &t)) return {};
  std::tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  return IsoTime(::timegm(&parts) + static_cast<std::time_t>(t.tz_delta) * 60);
}

CertPtr CertificateFromStore(const Document& doc, const CmsSignature& cms) {
  for (const Bytes& der : doc.dss.certificates) {
    CertPtr candidate = ParseDerCertificate(der);
    if (candidate && CMS_SignerInfo_cert_cmp(cms.signer, candidate.get()) == 0) return candidate;
  }
  return nullptr;
}

// B-T: a time stamp proves the signature's time, its own or a document time stamp after it;
// B-LT: the security store holds its chain's revocation data too (see RevocationCovers); B-LTA:
// a document time stamp after the signature stamped a store that held it, and that store is
// still whole as the file ends.
Level LevelOf(const Document& doc, bool stamped, const pki::Chain& chain, std::time_t moment, std::uint64_t signedEnd,
              const std::vector<StampFacts>& stamps) {
  const bool stampedLater =
      std::any_of(stamps.begin(), stamps.end(), [&](const StampFacts& s) { return s.valid && s.end > signedEnd; });
  if (!stamped && !stampedLater) return Level::BB;
  if (!doc.dss.present || !RevocationCovers(doc.dssRevocations, chain, moment)) return Level::BT;
  const bool archived = std::any_of(stamps.begin(), stamps.end(), [&](const StampFacts& s) {
    return s.valid && s.end > signedEnd && s.storeKept && RevocationCovers(s.storeRevocations, chain, moment);
  });
  return archived ? Level::BLTA : Level::BLT;
}

// The DocMDP permission of the document's certification signature, for the signatures that
// follow it: 0 when it has none.
struct Certification {
  std::uint64_t end = 0;
  int p = 0;
};
Certification CertificationOf(const Document& doc, const std::vector<SignatureField>& fields) {
  QPDFObjectHandle certified = KeyOf(KeyOf(doc.current.getRoot(), "/Perms"), "/DocMDP");
  if (!certified.isIndirect()) return {};
  for (const SignatureField& field : fields) {
    if (field.value != certified.getObjGen()) continue;
    auto located = Locate(doc, field);
    if (!located) return {};
    return {located->range.end, PermissionsOf(*located->version, field).docMdp};
  }
  return {};
}

class SignatureCheck {
 public:
  SignatureCheck(Document& doc, const SignatureField& field, const Certification& certification,
                 const std::vector<StampFacts>& stamps)
      : doc_(doc), field_(field), certification_(certification), stamps_(stamps), sources_(doc.sources) {}

  // The facts, and where the bytes it claims to sign end.
  SignatureFacts Run(std::optional<std::uint64_t>& signedEnd) {
    facts_.field = field_.name;
    if (field_.value.isIndirect()) {
      if (auto range = ReadByteRange(doc_.current.getObject(field_.value), doc_.file.size())) signedEnd = range->end;
    }
    if (field_.subFilter != "/adbe.pkcs7.detached" && field_.subFilter != "/ETSI.CAdES.detached") {
      Spoil({ProblemCode::UnsupportedFormat, field_.subFilter.empty() ? "no /SubFilter" : field_.subFilter});
    }
    auto located = Locate(doc_, field_);
    if (!located) {
      Spoil(located.error());
      facts_.laterChanges = LaterChanges::Disallowed;
    } else {
      if (intact_) CheckValue(*located);
      JudgeLaterChanges(*located);
    }
    const std::time_t moment = timeStamped_ ? *timeStampTime_ : std::time(nullptr);
    pki::Chain chain;
    if (certificate_) {
      TrustCheck trust = CheckTrust(certificate_.get(), moment, sources_);
      facts_.trusted = trust.trusted;
      facts_.revocation = trust.revocation;
      chain = std::move(trust.chain);
      for (Problem& p : trust.problems) facts_.problems.push_back(std::move(p));
    }
    if (located) {
      facts_.level = LevelOf(doc_, timeStamped_, chain, moment, located->range.end, stamps_);
      for (const StampFacts& stamp : stamps_) {
        if (stamp.problem && stamp.end > located->range.end) facts_.problems.push_back(*stamp.problem);
      }
    }
    facts_.intact = intact_;
    facts_.valid = intact_ && facts_.trusted && facts_.revocation == Revocation::Good &&
                   facts_.laterChanges != LaterChanges::Disallowed;
    return std::move(facts_);
  }

 private:
  void Spoil(Problem problem) {
    intact_ = false;
    facts_.problems.push_back(std::move(problem));
  }

  // The CMS signature over the byte range, and what it carries.
  void CheckValue(const Located& located) {
    auto cms = ReadCms(located.gap);
    QPDFObjectHandle dictionary = doc_.current.getObject(field_.value);
    if (!cms) {
      facts_.signingTime = ClaimedTime(nullptr, dictionary);
      Spoil(cms.error());
      return;
    }
    if (!cms->certificate) cms->certificate = CertificateFromStore(doc_, *cms);
    if (cms->certificate) {
      X509_up_ref(cms->certificate.get());
      certificate_.reset(cms->certificate.get());
      facts_.signer = CommonName(certificate_.get());
    }
    facts_.signingTime = ClaimedTime(&*cms, dictionary);
    auto digest = doc_.file.Digest(cms->digest, located.range.Ranges());
    if (!digest) {
      Spoil({ProblemCode::DigestMismatch, "the signed bytes cannot be read (" + digest.error().message + ")"});
      return;
    }
    if (auto problem = CheckCms(*cms, *digest)) Spoil(std::move(*problem));
    CheckTimeStampOf(*cms);
    sources_.carried.Add(Parsed(cms->crls, cms->ocsps));
  }

  void CheckTimeStampOf(const CmsSignature& cms) {
    if (cms.timeStampToken.empty()) return;
    const Bytes& value = cms.signatureValue;
    const TimeStampCheck check = CheckTimeStamp(cms.timeStampToken, [&value](const EVP_MD* md) -> Result<Bytes> {
      Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
      if (EVP_Digest(value.data(), value.size(), digest.data(), nullptr, md, nullptr) != 1) return Fail("digest");
      return digest;
    });
    facts_.timestamp = TimeStampFacts{check.time ? IsoTime(*check.time) : std::string(), check.authority, check.valid};
    if (check.problem) facts_.problems.push_back(*check.problem);
    if (check.valid) {
      timeStamped_ = true;
      timeStampTime_ = check.time;
    }
  }

  void JudgeLaterChanges(const Located& located) {
    const std::uint64_t size = doc_.file.size();
    facts_.coversWholeFile = intact_ && located.range.end == size;
    if (located.range.end == size) return;
    facts_.problems.push_back({ProblemCode::NotWholeFile, "it covers the first " + std::to_string(located.range.end) +
                                                              " of the file's " + std::to_string(size) + " bytes"});
    if (doc_.repaired) {
      facts_.laterChanges = LaterChanges::Disallowed;
      facts_.problems.push_back({ProblemCode::LaterUpdatesUnreadable, "the file needs repair to be read"});
      return;
    }
    const auto later = LaterUpdates(located);
    if (!later) {
      facts_.laterChanges = LaterChanges::Disallowed;
      facts_.problems.push_back(later.error());
      return;
    }
    Permissions permissions = PermissionsOf(*located.version, field_);
    if (certification_.p != 0 && certification_.end <= located.range.end) permissions.docMdp = certification_.p;
    try {
      ChangeCheck check = ClassifyChanges(*located.version, doc_.current, *later, permissions);
      facts_.laterChanges = check.disallowed ? LaterChanges::Disallowed : LaterChanges::Allowed;
      for (Problem& p : check.problems) facts_.problems.push_back(std::move(p));
    } catch (const std::exception& e) {
      facts_.laterChanges = LaterChanges::Disallowed;
      facts_.problems.push_back({ProblemCode::LaterUpdatesUnreadable, e.what()});
    }
  }

  // What the revisions after the signed one define or free; a freed number frees every object
  // the signed version has under it, whatever generation the free entry names.
  Checked<std::set<QPDFObjGen>> LaterUpdates(const Located& located) const {
    std::set<QPDFObjGen> later;
    std::set<int> freed;
    const std::vector<Revision>& revisions = doc_.revisions.revisions;
    for (size_t i = located.revision + 1; i < revisions.size(); ++i) {
      if (!revisions[i].parsed) {
        return Refuse(ProblemCode::LaterUpdatesUnreadable, "a later cross-reference section does not read to its end");
      }
      for (const DefinedObject& object : revisions[i].objects) later.emplace(object.id.number, object.id.generation);
      for (const ObjectId& id : revisions[i].freed) freed.insert(id.number);
    }
    for (const auto& [og, entry] : located.version->getXRefTable()) {
      if (freed.count(og.getObj())) later.insert(og);
    }
    return later;
  }

  Document& doc_;
  const SignatureField& field_;
  const Certification& certification_;
  const std::vector<StampFacts>& stamps_;
  SignatureFacts facts_;
  bool intact_ = true;
  bool timeStamped_ = false;
  std::optional<std::time_t> timeStampTime_;
  CertPtr certificate_;
  RevocationSources sources_;
};

struct Outcome {
  SignatureFacts facts;
  std::optional<std::uint64_t> end;  // where the bytes it claims to sign end
};

// What a signature whose objects the reader cannot read comes to.
SignatureFacts Unreadable(const SignatureField& field, const std::string& why) {
  SignatureFacts facts;
  facts.field = field.name;
  facts.laterChanges = LaterChanges::Disallowed;
  facts.problems.push_back({ProblemCode::SignatureUnreadable, why});
  return facts;
}

// Signatures that claim the same signed bytes: at most one of them is the revision's own, and
// the check of the others' gaps tells which; each is told of the others.
void MarkSameBytes(std::vector<Outcome>& checked) {
  std::map<std::uint64_t, int> count;
  for (const Outcome& c : checked) {
    if (c.end) ++count[*c.end];
  }
  for (Outcome& c : checked) {
    if (c.end && count[*c.end] > 1) c.facts.problems.push_back({ProblemCode::SameBytesClaimed, {}});
  }
}

Result<Report> CheckAll(Document& doc) {
  std::vector<SignatureField> fields = SignatureFields(doc.current);
  if (fields.size() > kMaxSignatures) {
    return TooLarge("the document has more than " + std::to_string(kMaxSignatures) + " signatures");
  }
  std::vector<StampFacts> stamps;
  for (const SignatureField& field : fields) {
    if (!field.timeStamp) continue;
    try {
      stamps.push_back(CheckDocumentTimeStamp(doc, field));
    } catch (const std::exception& e) {
      stamps.push_back({.problem = Problem{ProblemCode::DocumentTimeStampInvalid, e.what()}});
    }
  }
  Certification certification;
  try {
    certification = CertificationOf(doc, fields);
  } catch (const std::exception&) {
    // Without a readable certification each later signature is judged by its own permissions;
    // the certification's own check says what is wrong with it.
  }
  std::vector<Outcome> checked;
  for (const SignatureField& field : fields) {
    if (field.timeStamp) continue;
    if (MemoryCeiling::ReachedOnThisThread()) break;  // the check ends as too large
    Outcome c;
    try {
      c.facts = SignatureCheck(doc, field, certification, stamps).Run(c.end);
    } catch (const std::exception& e) {
      c.facts = Unreadable(field, e.what());
    }
    checked.push_back(std::move(c));
  }
  MarkSameBytes(checked);
  // In the order they were signed; those without a byte range last.
  std::stable_sort(checked.begin(), checked.end(),
                   [](const Outcome& a, const Outcome& b) { return a.end.has_value() && (!b.end || *a.end < *b.end); });
  Report report;
  for (Outcome& c : checked) report.signatures.push_back(std::move(c.facts));
  return report;
}

Result<Report> CheckFile(const std::string& path, const Options& options) {
  auto file = PdfFile::Open(path);
  if (!file) return Fail(file.error());
  // A file whose cross-reference does not hold is read as the reader rebuilds it, and said so.
  bool repaired = false;
  auto current = file->Read(file->size(), false);
  if (!current && file->size() > kMaxRebuiltBytes) {
    return TooLarge("its cross-reference does not hold (" + current.error().message + "), and rebuilding it would read all " +
                    std::to_string(file->size()) + " bytes of it");
  }
  if (!current) {
    current = file->Read(file->size(), true);
    repaired = true;
  }
  if (!current) return Fail(current.error());
  // A file whose revisions cannot be told has signatures that sign no revision of it.
  auto revisions = ReadRevisions(file->descriptor(), file->size());
  Document doc{*file, **current, repaired, revisions ? std::move(*revisions) : RevisionList{}, {}, {}, {}};
  doc.sources.crls = options.crls;
  doc.sources.ocsp = options.ocsp;
  doc.sources.since = pki::Clock::now();
  try {
    doc.dss = ReadDss(doc.current);
    doc.dssRevocations = Parsed(doc.dss.crls, doc.dss.ocsps);
    doc.sources.carried = doc.dssRevocations;
    return CheckAll(doc);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<Report> VerifyFile(const std::string& path, const Options& options) {
  std::lock_guard one(g_oneCheckAtATime);
  MemoryCeiling ceiling(kCheckMemory);
  auto report = CheckFile(path, options);
  if (ceiling.reached()) {
    report = TooLarge("checking it takes more than the " + std::to_string(kCheckMemory >> 20) +
                      " MiB of memory a check may hold");
  }
  return report;
}

int RunVerifyCommand(const std::string& path, bool json) {
  const auto report = VerifyFile(path);
  if (!report) {
    const char* what = report.error().kind == ErrorKind::TooLarge ? "is too large to check" : "cannot be read as a PDF";
    std::fprintf(stderr, "Error: %s %s: %s\n", path.c_str(), what, report.error().message.c_str());
    return 2;
  }
  const std::string text = json ? ToJson(*report) + "\n" : ToText(*report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ExitStatus(*report);
}

}  // namespace orvel::pdf::verify
