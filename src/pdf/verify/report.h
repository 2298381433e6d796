#pragma once
// What the check of a document's signatures finds: the facts of each signature, and the problems
// behind each fact that does not hold. The command line prints it for people or as JSON; the
// window shows the same JSON, and translates each problem by its code, which never changes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace orvel::pdf::verify {

enum class ProblemCode {
  ByteRangeMissing,
  ByteRangeMalformed,
  ContentsMissing,
  ContentsMalformed,
  HoleNotContents,
  NotARevision,
  RevisionUnreadable,
  SameBytesClaimed,
  UnsupportedFormat,
  CmsUnreadable,
  SignerCertificateMissing,
  WeakAlgorithm,
  DigestMismatch,
  SignatureInvalid,
  CertificateMismatch,
  IssuerNotTrusted,
  ChainInvalid,
  Revoked,
  RevocationUnknown,
  TimeStampInvalid,
  TimeStampUntrusted,
  NotWholeFile,
  LaterChangeDisallowed,
  HiddenContentShown,
  LaterUpdatesUnreadable,
  DocumentTimeStampInvalid,
  SignatureUnreadable,
};

struct Problem {
  ProblemCode code;
  std::string detail;  // what the case adds to the code's sentence; may be empty
};

// A step's outcome, or the problem that stopped it.
template <class T>
using Checked = std::expected<T, Problem>;
inline std::unexpected<Problem> Refuse(ProblemCode code, std::string detail = {}) {
  return std::unexpected<Problem>(Problem{code, std::move(detail)});
}

// The code's stable name, e.g. "byte-range-missing".
std::string_view CodeName(ProblemCode code);
// The problem in words a person understands.
std::string ProblemText(const Problem& problem);

enum class Revocation { Good, Revoked, Unknown };
enum class LaterChanges { None, Allowed, Disallowed };
enum class Level { BB, BT, BLT, BLTA };

struct TimeStampFacts {
  std::string time;  // "2026-12-01T10:00:00Z"; empty when the token has none that reads
  std::string authority;
  bool valid = false;
};

struct SignatureFacts {
  std::string field;        // the signature field's full name
  std::string signer;       // the signer certificate's common name, else its subject
  std::string signingTime;  // as the signature claims it; empty when it claims none
  std::optional<TimeStampFacts> timestamp;
  bool intact = false;
  bool trusted = false;
  Revocation revocation = Revocation::Unknown;
  bool coversWholeFile = false;
  LaterChanges laterChanges = LaterChanges::None;
  Level level = Level::BB;
  bool valid = false;
  std::vector<Problem> problems;
};

struct Report {
  std::vector<SignatureFacts> signatures;
};

// {"signatures":[{"field",...,"problems":[{"code","text"}]}]}, as text or into `json`.
std::string ToJson(const Report& report);
void WriteJson(JsonWriter& json, const Report& report);
// The report for people: one block per signature naming its signer, and a closing line.
std::string ToText(const Report& report);
// 0 when there is at least one signature and every one is valid, 1 otherwise.
int ExitStatus(const Report& report);

}  // namespace orvel::pdf::verify
