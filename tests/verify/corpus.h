#pragma once
// The signature checker's corpus, made by the tests themselves: a small base document, updates
// appended by hand as an attacker or another program would write them, and signatures whose CMS
// comes from the openssl tool, from this program's own CMS writer, or from a time-stamp
// authority (document time stamps).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace orvel::test {

// One page that reads "Pay 100 MNT" (object 4, font 5), a text field "amount" whose widget
// (7) shows its value through appearance 8, and a form XObject (6) reading "Pay 100000 MNT"
// that nothing shows: what a shadow attack hides in the signed version.
std::string BaseDocument();

// An incremental update written on top of a document that qpdf reads from memory.
class Update {
 public:
  explicit Update(std::string pdf);

  QPDF& document() { return *reader_; }
  QPDFObjectHandle Object(int number) { return reader_->getObjectByID(number, 0); }
  QPDFObjectHandle FirstPage() { return reader_->getAllPages().front(); }

  // A new object with `body` ("<<...>>", or a dictionary and its stream); its number.
  int Add(std::string body);
  // A number for an object that Set gives its body later.
  int Reserve() { return next_++; }
  // Object `number` as the update redefines it.
  void Set(int number, std::string body);
  // Object `number` as found at `offset` of the document, where someone put it already.
  void Point(int number, size_t offset);

  // The document with the update: its objects, a cross-reference table and a trailer whose
  // /Prev names the last section before.
  std::string Finish();

 private:
  std::string pdf_;
  std::unique_ptr<QPDF> reader_;
  std::map<int, std::string> objects_;
  std::map<int, size_t> pointed_;
  int next_ = 0;
};

// An object's text for a stream: its dictionary's entries, and its data.
std::string StreamObject(const std::string& entries, const std::string& data);

// The numbers of the file's last "/ByteRange [0 a b c]".
struct Range {
  size_t a = 0, b = 0, c = 0;
};
Range LastByteRange(const std::string& pdf);

// An array's text with `item` (PDF syntax) added at its end; an array of it alone for what is
// no array.
std::string ArrayWith(QPDFObjectHandle array, const std::string& item);

// A dictionary's text without `keys`, with `entries` (PDF syntax) added.
std::string Rewritten(QPDFObjectHandle dictionary, const std::vector<std::string>& keys, const std::string& entries);

// Makes the DER CMS (or time-stamp token) for the bytes a byte range signs.
using CmsMaker = std::function<Bytes(const std::string& signedBytes)>;

struct SignatureSpec {
  std::string name = "Signature1";
  std::string type = "/Sig";  // "/DocTimeStamp" for a document time stamp
  std::string subFilter = "/adbe.pkcs7.detached";
  int docMdp = 0;        // a certification with this P
  bool lockAll = false;  // FieldMDP /Action /All on the field
  size_t room = 24000;   // bytes reserved for the CMS
  // What replaces "/Contents <...>" or "/ByteRange [...]" once signed, blank-padded to the same
  // length so that nothing moves: the forms of a universal signature forgery.
  std::optional<std::string> contents;
  std::optional<std::string> byteRange;
};

// `pdf` with an incremental update holding an invisible signature field on the first page, its
// signature dictionary and the CMS that `cms` makes over the byte range.
std::string Sign(const std::string& pdf, const SignatureSpec& spec, const CmsMaker& cms);

// openssl cms -sign over the signed bytes with the test PKI user's key and certificate, the
// certificate of its issuer, and the digest `md`; `work` is a folder for its files.
CmsMaker OpenSslCms(const std::string& user, const std::filesystem::path& work, const std::string& md = "sha256");

// This program's CMS writer (signed attributes, signed data) with the key of `keyOwner` for the
// certificate `certificate` (DER) and its issuer's table chain; `crls` go into the revocation
// attribute, and with `tsaUrl` an RFC 3161 time stamp over the signature value.
CmsMaker WriterCms(Bytes certificate, const std::string& keyOwner, std::vector<Bytes> crls = {},
                   std::string tsaUrl = {});

// A time-stamp token over the signed bytes from the authority at `url`: a document time stamp.
CmsMaker DocumentTimeStamp(std::string url);

// `pdf` with a document security store holding `certificates` and `crls` (DER each): a new
// store in place of the old one, or with `keepListed`, the old one's streams and these.
std::string AddStore(const std::string& pdf, const std::vector<Bytes>& certificates, const std::vector<Bytes>& crls,
                     bool keepListed = false);

// The DER of a PEM certificate file, or of a DER file as it is.
Bytes CertificateDer(const std::filesystem::path& pem);

// What `orvel-client -verify` answered: its status, its standard output and, with -json, the
// report read from it (a discarded value when it is no JSON).
struct CheckerRun {
  int status = -1;
  std::string output;
  nlohmann::json report;
};
// Runs the program on `file` as people and web sites run it, with no display to reach and
// `home` as its home; its standard error goes to `home`/stderr. `offline`: every download it
// tries fails (a proxy nobody serves), so that it can rely on what the file carries alone.
CheckerRun RunChecker(const std::filesystem::path& file, const std::filesystem::path& home, bool asJson = true,
                      bool offline = false);

}  // namespace orvel::test
