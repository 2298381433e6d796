// The signature checker, run as people and web sites run it: `orvel-client -verify FILE -json`
// without a display, on a corpus each test makes: signatures by other tools (openssl cms over a
// hand-built signature dictionary, pdfsig), by this program's CMS writer, and the known attacks
// on PDF signatures: universal signature forgery, incremental saving, signature wrapping and
// the shadow attacks. Every case gives the exit status and the facts it must.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/servers.h"
#include "support/softhsm.h"
#include "verify/corpus.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each case: how to make the file, then the exit status and, per signature, the fields that
// must hold and the problem codes that must be among its problems.
struct Case {
  // Expect puts this text into each failure message through SCOPED_TRACE. The cases of a test run
  // in one loop, so it is what tells them apart.
  const char* what;
  // Called by Expect and not while the table is built, so a maker that throws fails its own case
  // and the loop goes on with the next one.
  std::function<std::string()> make;
  // In the tables below 0 goes with signatures that are all valid and 1 with at least one that is
  // not. Status 2, for a file that could not be checked, comes with no report and so is tested
  // outside Expect.
  int status;
  // One object per signature, in the order of the report; the counts must match exactly. A field
  // left out of an object is not compared, so a case names only what it is about.
  std::vector<json> signatures;
};

// Gives each test a directory of its own and the path from a maker to a verdict: Expect calls the
// maker, Check writes the bytes to a new file and runs the checker on it, and Expect compares the
// JSON report with the case.
class Checker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvel-verify-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a mutable
    // string and is copied to dir_ only after the call has succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Runs after the test body has returned, so a local such as the TsaServer, whose directory lies
  // inside dir_, is destroyed before its files go.
  void TearDown() override { fs::remove_all(dir_); }

  CheckerRun Check(const std::string& pdf, bool asJson = true) {
    // The counter gives case1.pdf, case2.pdf and so on, so no run overwrites the input of an
    // earlier one in the same test.
    const fs::path file = dir_ / ("case" + std::to_string(++files_) + ".pdf");
    WriteFile(file, pdf);
    return RunChecker(file, dir_, asJson);
  }
  // Reads the file again at each call, so ask for it right after the run it is about and before
  // the next one.
  std::string Stderr() { return ReadFile(dir_ / "stderr"); }

  // The fatal checks in here return from Expect alone, not from the test that called it: one
  // failed case does not keep the later ones from running.
  void Expect(const Case& c) {
    SCOPED_TRACE(c.what);
    std::string pdf;
    try {
      // Makers run outside tools and throw when these give no file; the pdfsig lambda, for one,
      // throws the tool's output, which then becomes the failure text.
      pdf = c.make();
    } catch (const std::exception& e) {
      FAIL() << "the case could not be made: " << e.what();
    }
    const CheckerRun out = Check(pdf);
    EXPECT_EQ(out.status, c.status) << out.output;
    // Fatal, because the lines below index into the report. When the checker gave no JSON object,
    // its output and its error text are the useful part of the message.
    ASSERT_TRUE(out.report.is_object()) << out.output << Stderr();
    const json& found = out.report["signatures"];
    // Fatal as well: the loop uses one index for both lists, so they must have the same length
    // before it starts.
    ASSERT_EQ(found.size(), c.signatures.size()) << out.output;
    for (size_t i = 0; i < c.signatures.size(); ++i) {
      const json& s = found[i];
      // Walks the expected keys, not the reported ones. Each key named in a case must be one the
      // report has, even if its value is null, because operator[] on a const json does not add a
      // missing key.
      for (const auto& [key, value] : c.signatures[i].items()) {
        // "codes" is no field of the report but a list for the search below.
        if (key == "codes") continue;
        EXPECT_EQ(s[key], value) << "signature " << i + 1 << " " << key << ": " << s.dump();
      }
      std::vector<std::string> codes;
      for (const auto& p : s["problems"]) codes.push_back(p["code"]);
      // A subset test: each expected code must be present, while further problems may stand beside
      // it. A case without "codes" gets the empty array and checks nothing here.
      for (const auto& code : c.signatures[i].value("codes", json::array())) {
        EXPECT_NE(std::find(codes.begin(), codes.end(), code.get<std::string>()), codes.end())
            << "signature " << i + 1 << " lacks " << code << ": " << s.dump();
      }
      // A signature that is not valid says why, in words.
      if (!s["valid"].get<bool>()) {
        // Fatal, since the next line reads the first problem.
        ASSERT_FALSE(s["problems"].empty()) << s.dump();
        // More than 20 characters rules out an empty text or a bare word such as "revoked", which
        // has 7.
        EXPECT_GT(s["problems"][0]["text"].get<std::string>().size(), 20u);
      }
    }
  }

  // Signed by openssl cms over a hand-built signature dictionary.
  std::string Signed(const std::string& pdf, const std::string& user = "alice", SignatureSpec spec = {}) {
    // The last argument is called with a string and returns the bytes of the signature value.
    // Other cases pass a different maker there, such as WriterCms, or a lambda that returns plain
    // text.
    return Sign(pdf, spec, OpenSslCms(user, dir_));
  }
  // Keeps document and signer the same, so that the spec is the only difference between the cases
  // that use it. An entry set to the empty string stands for one that is left out.
  std::string SignedWith(SignatureSpec spec) { return Signed(BaseDocument(), "alice", spec); }

  static Bytes Pki(const std::string& path) { return CertificateDer(PkiDir() / path); }
  static Bytes Crl(const std::string& authority) {
    // Crl("ia1") reads crls/ia1-fresh.der. The bytes are DER and are passed on as they are, to be
    // put into a signature or a security store.
    return ToBytes(ReadFile(PkiDir() / "crls" / (authority + "-fresh.der")));
  }

  fs::path dir_;
  int files_ = 0;
};

// The baseline for a signature with nothing to object to. Signer, level and time stamp are not in
// it because they differ from case to case; With adds them where they matter.
const json kValid = {{"intact", true},          {"trusted", true},        {"revocation", "good"},
                     {"coversWholeFile", true}, {"laterChanges", "none"}, {"valid", true}};

// Takes the base by value, so kValid and the other shared expectations stay as they are. Keys are
// replaced whole, not merged: With(disallowed, {{"codes", {"hidden-content-shown"}}}) no longer
// asks for "later-change-disallowed".
json With(json base, const json& changes) {
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return base;
}
// Asks nothing about trust, revocation or later changes: once the signature is not intact, the
// case is about the one code that says why.
json Broken(const std::string& code) {
  return {{"intact", false}, {"valid", false}, {"codes", {code}}};
}

// `pdf` with byte `at` of the text `what` changed.
std::string Tampered(std::string pdf, const std::string& what, const std::string& with) {
  // Overwrites as many bytes as `with` has, from the first place `what` occurs, so the length and
  // every offset stay the same: "Pay 100 MNT" with "Pay 900" becomes "Pay 900 MNT", one byte
  // changed. If `what` does not occur, find gives npos and replace throws, which Expect reports as
  // a case that could not be made.
  pdf.replace(pdf.find(what), with.size(), with);
  return pdf;
}

// Each lambda captures by reference and uses the fixture, so the table has to be run before the
// test returns, as the loop at its end does.
TEST_F(Checker, SignaturesOfOtherToolsAndForgeriesOfThem) {
  const Case cases[] = {
      {"openssl cms over a hand-built dictionary",
       [&] { return Signed(BaseDocument()); },
       0,
       {With(kValid, {{"signer", "Alice Testuser"}, {"level", "B-B"}, {"timestamp", nullptr}})}},
      {"openssl cms with SHA-512",
       [&] { return Sign(BaseDocument(), {}, OpenSslCms("alice", dir_, "sha512")); },
       0,
       {kValid}},
      {"openssl cms with SHA-1",
       [&] { return Sign(BaseDocument(), {}, OpenSslCms("alice", dir_, "sha1")); },
       1,
       {Broken("weak-algorithm")}},
      {"a tampered byte",
       [&] { return Tampered(Signed(BaseDocument()), "Pay 100 MNT", "Pay 900"); },
       1,
       {Broken("digest-mismatch")}},
      {"USF: no /Contents", [&] { return SignedWith({.contents = ""}); }, 1, {Broken("contents-missing")}},
      {"USF: empty /Contents",
       [&] { return SignedWith({.contents = "/Contents <>"}); },
       1,
       {Broken("contents-missing")}},
      {"USF: null /Contents",
       [&] { return SignedWith({.contents = "/Contents null"}); },
       1,
       {Broken("contents-missing")}},
      {"USF: no /ByteRange", [&] { return SignedWith({.byteRange = ""}); }, 1, {Broken("byte-range-missing")}},
      {"USF: empty /ByteRange",
       [&] { return SignedWith({.byteRange = "/ByteRange []"}); },
       1,
       {Broken("byte-range-missing")}},
      {"USF: null /ByteRange",
       [&] { return SignedWith({.byteRange = "/ByteRange null"}); },
       1,
       {Broken("byte-range-missing")}},
      {"USF: a /ByteRange of zeros",
       [&] { return SignedWith({.byteRange = "/ByteRange [0 0 0 0]"}); },
       1,
       {Broken("byte-range-malformed")}},
      {"USF: a /ByteRange past the file",
       [&] { return SignedWith({.byteRange = "/ByteRange [0 10 20 999999999]"}); },
       1,
       {Broken("byte-range-malformed")}},
      {"USF: a negative /ByteRange",
       [&] { return SignedWith({.byteRange = "/ByteRange [0 -10 20 30]"}); },
       1,
       {Broken("byte-range-malformed")}},
      {"a signature value that is not a CMS signature",
       [&] { return Sign(BaseDocument(), {}, [](const std::string&) { return ToBytes("not a signature"); }); },
       1,
       {Broken("signature-value-unreadable")}},
      {"a byte range that ends inside a revision",
       [&] {
         std::string pdf = Signed(BaseDocument());
         // As used in these cases, the first signed part is the bytes from 0 up to r.a and the
         // second starts at r.b and is r.c bytes long. The gap between them, from r.a to r.b,
         // holds the signature value.
         const Range r = LastByteRange(pdf);
         char shorter[64];
         // Ten digits with leading zeros give the text a fixed length of 47 characters, so
         // Tampered lays it over the old array without moving a byte. Taking 40 from the last
         // length makes the signed bytes stop 40 short of where they did.
         std::snprintf(shorter, sizeof shorter, "/ByteRange [0 %010zu %010zu %010zu]", r.a, r.b, r.c - 40);
         return Tampered(pdf, "/ByteRange [0 ", shorter);
       },
       1,
       {Broken("not-a-revision")}},
      {"SWA: objects hidden in the gap, shown by a later update",
       [&] {
         std::string pdf = Signed(BaseDocument());
         const Range r = LastByteRange(pdf);
         // The whole value with its angle brackets and the zeros that fill it up. These bytes are
         // outside the signed parts, so changing them leaves the digest as it was.
         const std::string gap = pdf.substr(r.a, r.b - r.a);
         // Cuts off the closing bracket and the trailing zeros: "<30a0000>" becomes "<30a". The
         // opening bracket stays, and in a PDF a hex string with an odd number of digits reads as
         // if a 0 followed.
         const std::string cmsHex = gap.substr(0, gap.find_last_not_of("0>") + 1);
         const std::string hidden =
             "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
             "/Resources <</XObject <</H 6 0 R>>>>>>\nendobj\n";
         // Ends the hex string early and opens a text string under a made-up key. A reader of the
         // signature dictionary sees the hidden page object as the content of that string.
         std::string wrapped = cmsHex + "> /Z (" + hidden;
         // Pads with spaces so that the new gap, with its closing parenthesis, is exactly as long
         // as the old one; otherwise the second signed part would move and the digest would fail
         // for another reason. The hidden object has to fit: the subtraction is unsigned, and a
         // wrapped count makes the string constructor throw.
         wrapped += std::string(gap.size() - wrapped.size() - 1, ' ') + ")";
         pdf.replace(r.a, gap.size(), wrapped);
         Update update(pdf);
         // The 6 is the length of "> /Z (", so the offset is that of "3 0 obj" inside the gap. The
         // update then sends readers of object 3, the page, to the hidden copy.
         update.Point(3, r.a + cmsHex.size() + 6);
         return update.Finish();
       },
       1,
       {{{"intact", false}, {"valid", false}, {"laterChanges", "disallowed"}, {"codes", {"gap-not-signature-value"}}}}},
      {"SWA: a later update redefines the signature dictionary, its byte range moved over the new page",
       [&] {
         const std::string pdf = Signed(BaseDocument());
         Update update(pdf);
         // The form's first field is the text field, object 7, and the signature field comes after
         // it, hence index 1.
         QPDFObjectHandle field = update.document().getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(1);
         QPDFObjectHandle signature = field.getKey("/V");
         // Object 4 is the content stream of page 3, so replacing it changes what the page shows.
         update.Set(4, StreamObject("", "BT /F1 12 Tf 20 150 Td (Pay 900 MNT) Tj ET"));
         const Range r = LastByteRange(pdf);
         // Rewritten takes the entries to leave out and the text of those to put in. Start and gap
         // stay the same, but the last part grows by 400 bytes, so it reaches past the revision
         // that was signed into the bytes of this update.
         update.Set(signature.getObjectID(),
                    Rewritten(signature, {"/ByteRange"},
                              "/ByteRange [0 " + std::to_string(r.a) + " " + std::to_string(r.b) + " " +
                                  std::to_string(r.c + 400) + "]"));
         return update.Finish();
       },
       1,
       {{{"intact", false}, {"valid", false}, {"laterChanges", "disallowed"}, {"codes", {"not-a-revision"}}}}},
      {"a later update redefines the signature dictionary, its byte range kept, and the page",
       [&] {
         const std::string pdf = Signed(BaseDocument());
         Update update(pdf);
         QPDFObjectHandle signature =
             update.document().getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(1).getKey("/V");
         update.Set(4, StreamObject("", "BT /F1 12 Tf 20 150 Td (Pay 900 MNT) Tj ET"));
         // Only /M differs; /ByteRange and /Contents still fit the old bytes. That is why the case
         // expects the signature to be intact and yet not valid: what rules it out is the change
         // made after it.
         update.Set(signature.getObjectID(), Rewritten(signature, {"/M"}, "/M (D:20300101000000Z)"));
         return update.Finish();
       },
       1,
       {{{"intact", true}, {"valid", false}, {"laterChanges", "disallowed"}, {"codes", {"later-change-disallowed"}}}}},
      {"a second signature claiming the first one's bytes",
       [&] {
         const std::string pdf = Signed(BaseDocument());
         Update update(pdf);
         QPDFObjectHandle original = update.document().getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(1);
         // unparseResolved writes out the dictionary itself, where unparse would give only a
         // reference to it. The result is a second object with the same /ByteRange and /Contents
         // as the first.
         const int copy = update.Add(original.getKey("/V").unparseResolved());
         const int field = update.Add("<</Type /Annot /Subtype /Widget /FT /Sig /T (Copy) /V " + std::to_string(copy) +
                                      " 0 R /Rect [0 0 0 0] /P 3 0 R>>");
         QPDFObjectHandle root = update.document().getRoot();
         // The new list names the text field, the original signature and the copy, in that order,
         // and the report follows it. The copy claims a gap that holds the first signature's value
         // and not its own, so it must carry the second code too.
         update.Set(1, Rewritten(root, {"/AcroForm"},
                                 "/AcroForm <</Fields [7 0 R " + original.unparse() + " " + std::to_string(field) +
                                     " 0 R] /SigFlags 3>>"));
         return update.Finish();
       },
       1,
       {{{"codes", {"same-bytes-claimed"}}},
        {{"intact", false}, {"valid", false}, {"codes", {"same-bytes-claimed", "gap-not-signature-value"}}}}},
      {"a signed revision whose cross-reference does not parse",
       [&] {
         const std::string base = BaseDocument();
         // Steps over the 10 characters of "startxref\n" to the number behind it. With a 9 put in
         // front, an offset of 812 would read 9812. The damage is done before signing, so the
         // digest still matches and the unreadable revision is what the case is left to find.
         const size_t at = base.rfind("startxref\n") + 10;
         return Signed(base.substr(0, at) + "9" + base.substr(at));
       },
       1,
       {Broken("signed-revision-unreadable")}},
  };
  for (const Case& c : cases) Expect(c);
}

TEST_F(Checker, PdfsigSignaturesHoldAloneAndAfterOneOfOurs) {
  const fs::path nss = dir_ / "nss";
  fs::create_directories(nss);
  const fs::path pki = PkiDir();
  // Makes an NSS database with an empty password, packs alice's certificate and key into a PKCS#12
  // file and imports that. The -W of pk12util must repeat the password given to openssl. Joined by
  // &&, the commands stop at the first that fails and its status is the one seen.
  const auto setup = RunCommand(
      "certutil -N -d sql:" + nss.string() + " --empty-password && openssl pkcs12 -export -passout pass:x -in " +
      (pki / "users/alice.cert.pem").string() + " -inkey " + (pki / "users/alice.key.pem").string() + " -out " +
      (dir_ / "alice.p12").string() + " && pk12util -i " + (dir_ / "alice.p12").string() + " -d sql:" + nss.string() +
      " -W x");
  ASSERT_EQ(setup.status, 0) << setup.text;
  const auto pdfsig = [&](const std::string& pdf) {
    WriteFile(dir_ / "in.pdf", pdf);
    // Whether out.pdf exists is the test of success below, so the result of an earlier call has to
    // go first or it would be taken for this one.
    fs::remove(dir_ / "out.pdf");
    const auto r =
        RunCommand("pdfsig -nssdir sql:" + nss.string() + " -add-signature -nick 'Alice Testuser - ORVEL Test Trust' " +
                   (dir_ / "in.pdf").string() + " " + (dir_ / "out.pdf").string());
    if (!fs::exists(dir_ / "out.pdf")) throw std::runtime_error(r.text);
    return ReadFile(dir_ / "out.pdf");
  };
  // What the first of two signatures must report once the second is added: its bytes end before
  // the file does, which is named as a problem, but the later signature is an allowed change and
  // it stays valid.
  const json first =
      With(kValid, {{"coversWholeFile", false}, {"laterChanges", "allowed"}, {"codes", {"not-whole-file"}}});
  const Case cases[] = {
      {"pdfsig alone", [&] { return pdfsig(BaseDocument()); }, 0, {With(kValid, {{"signer", "Alice Testuser"}})}},
      {"pdfsig after the program's writer",
       [&] { return pdfsig(Sign(BaseDocument(), {}, WriterCms(User("alice").certificateDer, "alice"))); },
       0,
       {first, kValid}},
      {"the program's writer after pdfsig",
       [&] {
         return Sign(pdfsig(BaseDocument()), {.name = "Signature2"}, WriterCms(User("alice").certificateDer, "alice"));
       },
       0,
       {first, kValid}},
  };
  for (const Case& c : cases) Expect(c);
}

TEST_F(Checker, LaterUpdatesAreJudgedByWhatTheyChange) {
  // Returns a maker. The spec and the change are captured by copy because Expect calls the maker
  // later, when the arguments of the table row no longer exist.
  const auto changed = [&](SignatureSpec spec, const std::function<void(Update&)>& change) {
    return [this, spec, change] {
      // Signs first and changes afterwards, so whatever the change does lies in an update behind
      // the signed bytes.
      Update update(SignedWith(spec));
      change(update);
      return update.Finish();
    };
  };
  const auto annotate = [](Update& u) {
    const int note = u.Add("<</Type /Annot /Subtype /Text /Rect [200 150 220 170] /Contents (Looks fine) /P 3 0 R>>");
    // Keeps the annotations the page already has and appends the new one. Writing an array with
    // the note alone would also drop the existing ones, and the case would then test a removal as
    // well.
    u.Set(3, Rewritten(u.Object(3), {"/Annots"},
                       "/Annots " + ArrayWith(u.Object(3).getKey("/Annots"), std::to_string(note) + " 0 R")));
  };
  const auto fillIn = [](Update& u) {
    const int look =
        u.Add(StreamObject("/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources <</Font <</F1 5 0 R>>>>",
                           "BT /F1 10 Tf 2 5 Td (900) Tj ET"));
    // Sets the value and the appearance together, and both say 900, so that what the field holds
    // and what it shows agree.
    u.Set(7, Rewritten(u.Object(7), {"/V", "/AP"}, "/V (900) /AP <</N " + std::to_string(look) + " 0 R>>"));
  };
  // The allowed cases still expect "valid" from kValid, and with it status 0.
  const json allowed = With(kValid, {{"coversWholeFile", false}, {"laterChanges", "allowed"}});
  // The signed bytes verify, so "intact" is true; the later change alone makes the signature not
  // valid.
  const json disallowed = {
      {"intact", true}, {"laterChanges", "disallowed"}, {"valid", false}, {"codes", {"later-change-disallowed"}}};
  const Case cases[] = {
      {"ISA: the page's content replaced",
       changed({}, [](Update& u) { u.Set(4, StreamObject("", "BT /F1 12 Tf 20 150 Td (Pay 900 MNT) Tj ET")); }),
       1,
       {disallowed}},
      {"ISA: a new page",
       changed({},
               [](Update& u) {
                 const int page = u.Add("<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R>>");
                 // The tree has to list the new page and count it, or the added object would be
                 // reachable from nowhere.
                 u.Set(2, "<</Type /Pages /Kids [3 0 R " + std::to_string(page) + " 0 R] /Count 2>>");
               }),
       1,
       {disallowed}},
      {"ISA: the page tree replaced",
       changed({},
               [](Update& u) {
                 // The tree and its page refer to each other, so the number of the tree is taken
                 // before either is written.
                 const int tree = u.Reserve();
                 const int page = u.Add("<</Type /Page /Parent " + std::to_string(tree) +
                                        " 0 R /MediaBox [0 0 300 200] /Contents 4 0 R>>");
                 u.Set(tree, "<</Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1>>");
                 // The old tree stays unchanged in the file; only the catalog, object 1, now
                 // points elsewhere.
                 u.Set(1, Rewritten(u.document().getRoot(), {"/Pages"}, "/Pages " + std::to_string(tree) + " 0 R"));
               }),
       1,
       {disallowed}},
      {"shadow hide-and-replace through an allowed entry: the field shows the hidden object",
       changed({}, [](Update& u) { u.Set(7, Rewritten(u.Object(7), {"/AP"}, "/AP <</N 6 0 R>>")); }),
       1,
       {With(disallowed, {{"codes", {"hidden-content-shown"}}})}},
      {"shadow hide-and-replace through a disallowed entry: the page draws the hidden object",
       changed({},
               [](Update& u) {
                 // Draws object 6, which the signed revision already holds. The update brings no
                 // new text of its own, only the instruction to show what was there.
                 const int draw = u.Add(StreamObject("", "q /H Do Q"));
                 // /Resources is replaced as a whole, so the font the original content uses has to
                 // be named again next to the new /XObject entry.
                 u.Set(3, Rewritten(u.Object(3), {"/Contents", "/Resources"},
                                    "/Contents [4 0 R " + std::to_string(draw) +
                                        " 0 R] /Resources <</Font <</F1 5 0 R>> /XObject <</H 6 0 R>>>>"));
               }),
       1,
       {disallowed}},
      {"shadow: the signed page draws an object that does not exist yet, a later update adds it",
       [&] {
         Update draft(BaseDocument());
         // A reference to an object that does not exist counts as null in PDF, so the signed page
         // shows only stream 4. This draft is finished before Signed sees it, which puts the
         // dangling reference inside the signed bytes.
         draft.Set(3, Rewritten(draft.Object(3), {"/Contents"}, "/Contents [4 0 R 50 0 R]"));
         Update update(Signed(draft.Finish()));
         // Gives object 50 its first definition. The page object itself is not touched, so a check
         // that looked only at changed pages would not notice.
         update.Set(50, StreamObject("", "BT /F1 12 Tf 20 100 Td (Pay 100000 MNT) Tj ET"));
         return update.Finish();
       },
       1,
       {disallowed}},
      {"an annotation after an approval signature", changed({}, annotate), 0, {allowed}},
      {"an annotation after a certification with P=1", changed({.docMdp = 1}, annotate), 1, {disallowed}},
      {"an annotation after a certification with P=2", changed({.docMdp = 2}, annotate), 1, {disallowed}},
      {"an annotation after a certification with P=3", changed({.docMdp = 3}, annotate), 0, {allowed}},
      {"a form field filled in after an approval signature", changed({}, fillIn), 0, {allowed}},
      {"a form field filled in after a certification with P=2", changed({.docMdp = 2}, fillIn), 0, {allowed}},
      {"a form field filled in after a certification with P=1", changed({.docMdp = 1}, fillIn), 1, {disallowed}},
      {"a form field filled in that the signature locks", changed({.lockAll = true}, fillIn), 1, {disallowed}},
      {"an approval signature after a certification with P=2",
       [&] { return Signed(SignedWith({.docMdp = 2}), "alice", {.name = "Signature2"}); },
       0,
       {allowed, kValid}},
      {"an approval signature after a certification with P=1",
       [&] { return Signed(SignedWith({.docMdp = 1}), "alice", {.name = "Signature2"}); },
       1,
       {disallowed, kValid}},
      {"a security store after a certification with P=1",
       [&] { return AddStore(SignedWith({.docMdp = 1}), {Pki("ca/ia1.cert.pem")}, {Crl("ia1")}); },
       0,
       {allowed}},
  };
  for (const Case& c : cases) Expect(c);
}

TEST_F(Checker, SignersHoldThroughTheTrustedIssuersAndTheirCrls) {
  const std::string crlBase = json::parse(ReadFile(PkiDir() / "manifest.json"))["crl_base"].get<std::string>();
  // Trust and revocation are separate answers: a revoked signer is still expected to be trusted,
  // since the chain leads to a known issuer. A status that cannot be found out does not pass
  // either; "unknown" makes the signature not valid, just as "revoked" does.
  const Case cases[] = {
      {"a revoked signer",
       [&] { return Signed(BaseDocument(), "revoked"); },
       1,
       {{{"intact", true}, {"trusted", true}, {"revocation", "revoked"}, {"valid", false}, {"codes", {"revoked"}}}}},
      {"a signer under a revoked issuing authority",
       [&] {
         // Issued by revokedca for this case, with that authority's list under crlBase as the CRL
         // address. The signature below is then made with alice's key, which must be the key this
         // certificate was issued for.
         const Bytes cert = IssueUserCertificate("revokedca", "alice", 0x5eed31, crlBase + "/crl/revokedca.crl");
         return Sign(BaseDocument(), {}, WriterCms(cert, "alice"));
       },
       1,
       {{{"intact", true}, {"trusted", true}, {"revocation", "revoked"}, {"valid", false}, {"codes", {"revoked"}}}}},
      {"a signer of an issuer outside the trusted table",
       [&] { return Signed(BaseDocument(), "dave"); },
       1,
       {{{"intact", true}, {"trusted", false}, {"valid", false}, {"codes", {"issuer-not-trusted"}}}}},
      {"a signer whose CRL cannot be fetched",
       [&] { return Signed(BaseDocument(), "missingcrl"); },
       1,
       {{{"trusted", true}, {"revocation", "unknown"}, {"valid", false}, {"codes", {"revocation-unknown"}}}}},
      {"a revoked signer whose signature carries the CRL that lists it",
       [&] { return Sign(BaseDocument(), {}, WriterCms(User("revoked").certificateDer, "revoked", {Crl("ia1")})); },
       1,
       {{{"revocation", "revoked"}, {"valid", false}, {"codes", {"revoked"}}}}},
  };
  for (const Case& c : cases) Expect(c);
}

TEST_F(Checker, TimeStampsProveTheMomentAndSetTheLevel) {
  // Has to outlive the loop and the check after it: the lambdas ask it for time stamps only when
  // their case is made.
  TsaServer tsa(dir_ / "tsa");
  const Bytes alice = User("alice").certificateDer;
  const auto stamped = [&](const std::string& path) {
    // The path picks the authority: "/tsa" is the one the checker trusts and "/untrusted" the one
    // it does not. The rest of the signature is the same for both.
    return Sign(BaseDocument(), {}, WriterCms(alice, "alice", {Crl("ia1")}, tsa.Url(path)));
  };
  const auto withStore = [&](const std::string& pdf) {
    // Holds the signer's certificate and those of ia1 and a, with the CRLs of ia1, a and root.
    return AddStore(pdf, {alice, Pki("ca/ia1.cert.pem"), Pki("ca/a.cert.pem")}, {Crl("ia1"), Crl("a"), Crl("root")});
  };
  const auto archived = [&](const std::string& pdf) {
    // A document time stamp is written like a signature, with its own type and subfilter and a
    // token from the authority as its value. The cases below still expect one entry in the report,
    // so it must not be listed as a signature of its own.
    return Sign(pdf, {.name = "Archive", .type = "/DocTimeStamp", .subFilter = "/ETSI.RFC3161"},
                DocumentTimeStamp(tsa.Url("/tsa")));
  };
  const json later = {{"coversWholeFile", false}, {"laterChanges", "allowed"}, {"valid", true}};
  // The levels build on each other: no time stamp gives B-B, a trusted one B-T, a store in
  // addition B-LT, and a document time stamp over that store B-LTA. A store without a time stamp
  // therefore stays at B-B, and a document time stamp without a store gives B-T.
  const Case cases[] = {
      {"B-T: the signature's own time stamp", [&] { return stamped("/tsa"); }, 0, {With(kValid, {{"level", "B-T"}})}},
      {"a time stamp from an authority nobody trusts: judged without it",
       [&] { return stamped("/untrusted"); },
       0,
       {With(kValid, {{"level", "B-B"}, {"codes", {"timestamp-untrusted"}}})}},
      {"B-LT: a security store with the chain's CRLs",
       [&] { return withStore(stamped("/tsa")); },
       0,
       {With(later, {{"level", "B-LT"}})}},
      {"B-LTA: a document time stamp over the store",
       [&] { return archived(withStore(stamped("/tsa"))); },
       0,
       {With(later, {{"level", "B-LTA"}})}},
      {"B-LTA as other writers end it: a later store update adds the document time stamp's own validation data",
       [&] { return AddStore(archived(withStore(stamped("/tsa"))), {Pki("tsa/ca.cert.pem")}, {Crl("tsa-ca")}, true); },
       0,
       {With(later, {{"level", "B-LTA"}})}},
      {"a later store update that replaces what the document time stamp covered: B-LT",
       [&] {
         // The same certificates and CRLs as withStore, but without the final `true` of the case
         // above, so this store takes the place of the one the time stamp covered instead of
         // adding to it. The signature stays valid and loses only the highest level.
         return AddStore(archived(withStore(stamped("/tsa"))), {alice, Pki("ca/ia1.cert.pem"), Pki("ca/a.cert.pem")},
                         {Crl("ia1"), Crl("a"), Crl("root")});
       },
       0,
       {With(later, {{"level", "B-LT"}})}},
      {"a store without a time stamp stays B-B",
       [&] { return withStore(Signed(BaseDocument())); },
       0,
       {With(later, {{"level", "B-B"}})}},
      {"a document time stamp after a certification with P=1, which allows it",
       [&] { return archived(SignedWith({.docMdp = 1})); },
       0,
       {With(later, {{"level", "B-T"}})}},
      {"a document time stamp that does not verify",
       [&] {
         std::string pdf = archived(stamped("/tsa"));
         const Range r = LastByteRange(pdf);
         // Position r.a is the opening bracket, so this is a digit inside the value. A 0 becomes 1
         // and anything else becomes 0, so it changes in each case and stays a hex digit. The
         // bytes the time stamp covers are not touched, and the signature's own time stamp keeps
         // the level at B-T.
         pdf[r.a + 200] = pdf[r.a + 200] == '0' ? '1' : '0';
         return pdf;
       },
       0,
       {With(later, {{"level", "B-T"}, {"codes", {"document-timestamp-invalid"}}})}},
  };
  for (const Case& c : cases) Expect(c);
  // The authority's name and the time it proves.
  const CheckerRun out = Check(stamped("/tsa"));
  const json& timestamp = out.report["signatures"][0]["timestamp"];
  EXPECT_EQ(timestamp["authority"], "ORVEL Test Time-Stamping Authority");
  EXPECT_EQ(timestamp["valid"], true);
  // The moment differs with each run, so only the length is compared: 20 characters, as in
  // 2030-01-01T00:00:00Z.
  EXPECT_EQ(timestamp["time"].get<std::string>().size(), 20u) << timestamp;
}

// Every signature value of the form is reported, however broken the field that holds it.
TEST_F(Checker, BrokenFieldsStillReportTheirSignatures) {
  const auto ownKid = [&] {
    Update update(Signed(BaseDocument()));
    QPDFObjectHandle fields = update.document().getRoot().getKey("/AcroForm").getKey("/Fields");
    // The signature field was added last, so it is the last item of the list.
    QPDFObjectHandle widget = fields.getArrayItem(fields.getArrayNItems() - 1);
    const std::string self = widget.unparse();
    // Leaves nothing out and adds the two entries, both pointing back at the field. A walk up the
    // parents or down the kids that does not remember where it has been would never end here.
    update.Set(widget.getObjectID(), Rewritten(widget, {}, "/Kids [" + self + "] /Parent " + self));
    return update.Finish();
  };
  // The first name holds raw control bytes, among them the start of a terminal colour sequence,
  // and a PDF octal escape for a zero byte. None of it may upset the JSON or the verdict.
  const Case cases[] = {
      {"a field name of control bytes",
       [&] { return SignedWith({.name = "Sig\x01\x1b[31m\x7f\\000end"}); },
       0,
       {kValid}},
      {"a field that is its own parent and kid",
       ownKid,
       1,
       {{{"intact", true}, {"laterChanges", "disallowed"}, {"valid", false}}}},
  };
  for (const Case& c : cases) Expect(c);
}

// What passes a limit of the checker is said to be too large to check, with status 2, never taken
// for a file that does not read, and never allowed to hold more memory than a check may.
TEST_F(Checker, WhatPassesTheCheckersLimitsIsTooLargeToCheck) {
  const auto withFields = [](int count) {
    Update update(BaseDocument());
    std::string fields;
    for (int i = 0; i < count; ++i) {
      // Enough of a signature to be counted, not to be verified; the limit should be met before
      // the values matter.
      const int value = update.Add("<</Type /Sig /SubFilter /adbe.pkcs7.detached /ByteRange [0 1 2 3] /Contents <00>>>");
      // The value is added first because the field needs its object number.
      fields += std::to_string(update.Add("<</FT /Sig /T (S" + std::to_string(i) + ") /V " + std::to_string(value) +
                                          " 0 R>>")) +
                " 0 R ";
    }
    QPDFObjectHandle root = update.document().getRoot();
    // Replaces the whole form, so the count passed in is the exact number of fields: 201 is one
    // above the limit of 200.
    update.Set(root.getObjectID(), Rewritten(root, {"/AcroForm"}, "/AcroForm <</Fields [" + fields + "]>>"));
    return update.Finish();
  };
  const auto longRange = [&] {
    Update update(Signed(BaseDocument()));
    QPDFObjectHandle fields = update.document().getRoot().getKey("/AcroForm").getKey("/Fields");
    QPDFObjectHandle value = fields.getArrayItem(fields.getArrayNItems() - 1).getKey("/V");
    std::string numbers;
    // A million times "1 " makes about two megabytes of file, so it is what the numbers take once
    // parsed, not the size of the file, that passes the limit.
    for (int i = 0; i < 1'000'000; ++i) numbers += "1 ";
    update.Set(value.getObjectID(), Rewritten(value, {"/ByteRange"}, "/ByteRange [" + numbers + "]"));
    return update.Finish();
  };
  // Case has no place for these: there is no report to compare, only the reason on the error
  // output.
  const struct {
    const char* what;
    std::function<std::string()> make;
    const char* reason;
  } cases[] = {
      {"more signatures than a document holds", [&] { return withFields(201); }, "more than 200 signatures"},
      {"a byte range of a million numbers", longRange, "MiB of memory a check may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckerRun out = Check(c.make());
    EXPECT_EQ(out.status, 2);
    // Even with JSON asked for, nothing is printed, so a caller cannot take a cut-off check for a
    // report without signatures.
    EXPECT_EQ(out.output, "");
    EXPECT_NE(Stderr().find(" is too large to check: "), std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find(c.reason), std::string::npos) << Stderr();
  }
  // A gigabyte that is a PDF only in its header is not read whole to rebuild what it lacks (a
  // sparse file: the disk holds next to nothing of it).
  const fs::path header = dir_ / "header-only.pdf";
  WriteFile(header, "%PDF-1.7\n");
  // 1 << 30 is 1073741824, the number the message below must name. The file has no
  // cross-reference, so reading it would mean rebuilding one from all its bytes.
  fs::resize_file(header, std::uintmax_t{1} << 30);
  // Runs the checker directly, since Check would need the gigabyte as a string in memory.
  EXPECT_EQ(RunChecker(header, dir_).status, 2);
  EXPECT_NE(Stderr().find("rebuilding it would read all 1073741824 bytes"), std::string::npos) << Stderr();
  // Up to its limits, the same check reads a file whose cross-reference needs rebuilding.
  std::string small = Signed(BaseDocument());
  // Swaps the last keyword for one of the same 9 letters' length, so no offset moves but the
  // cross-reference is no longer found. The changed bytes are signed ones, which is why the next
  // line asks only that the signature is reported, not that it is valid.
  small.replace(small.rfind("startxref"), 9, "startxrex");
  EXPECT_EQ(Check(small).report["signatures"].size(), 1u) << Stderr();
}

TEST_F(Checker, TheCommandLineAnswersWithoutADisplayOrAService) {
  // An unsigned PDF: no signatures, status 1.
  const CheckerRun unsigned_ = Check(BaseDocument());
  // A script that takes status 0 for "signed and valid" must not accept a file without signatures.
  EXPECT_EQ(unsigned_.status, 1);
  // Compared as a whole, with the line end, so the empty report has exactly this form.
  EXPECT_EQ(unsigned_.output, "{\"signatures\":[]}\n");

  // The report for people names the signer.
  const CheckerRun text = Check(Signed(BaseDocument()), false);
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Signed by:          Alice Testuser"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("The signature is valid."), std::string::npos) << text.output;

  // A field's name cannot forge a line of the report: its line end is shown as what it is.
  const CheckerRun forged =
      Check(Signed(BaseDocument(), "dave", {.name = "Signature1\\nSignature 2 of 2, field Seal: VALID"}), false);
  // dave's issuer is not trusted, so the true verdict is NOT VALID while the name claims VALID.
  // The \n in the name is a PDF escape that reads as a line feed; printed raw, it would start a
  // line that looks like a second, valid signature.
  EXPECT_EQ(forged.status, 1);
  EXPECT_NE(forged.output.find("field \"Signature1<U+000A>Signature 2 of 2, field Seal: VALID\": NOT VALID"),
            std::string::npos)
      << forged.output;

  // What cannot be read as a PDF: status 2 and the reason.
  for (const std::string& file : {std::string("not a pdf at all"), std::string("%PDF-1.7\ntruncated")}) {
    // The first text has no PDF header; the second has one but ends before any object. Both must
    // end the same way.
    const CheckerRun broken = Check(file);
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.output, "");
    EXPECT_NE(Stderr().find("cannot be read as a PDF: "), std::string::npos) << Stderr();
  }
  EXPECT_EQ(RunChecker(dir_ / "missing.pdf", dir_).status, 2);
  EXPECT_NE(Stderr().find("No such file"), std::string::npos) << Stderr();
  // The directory itself is given as the file: it exists, so the reason must differ from that of a
  // missing one.
  EXPECT_EQ(RunChecker(dir_, dir_).status, 2);
  EXPECT_NE(Stderr().find("not a regular file"), std::string::npos) << Stderr();
  // The program itself never started: no log was opened in its home.
  EXPECT_FALSE(fs::exists(dir_ / ".orvel-client.log"));
}

}  // namespace
}  // namespace orvel::test
