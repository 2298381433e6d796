#include "pdf/verify/dss.h"

#include <algorithm>
#include <qpdf/Pipeline.hh>
#include <stdexcept>

#include "orvel/config.h"
#include "pdf/verify/signatures.h"
#include "utils/memory.h"

namespace orvel::pdf::verify {
namespace {

// A store holds a certificate or CRL per stream, for every signature of the document at most.
constexpr int kMaxStreams = 4096;

// Collects a stream's decoded bytes up to a limit; past it the decoding stops.
class CappedPipeline : public Pipeline {
 public:
  CappedPipeline(Bytes& into, size_t limit) : Pipeline("dss stream", nullptr), into_(into), limit_(limit) {}
  void write(unsigned char const* data, size_t length) override {
    if (length > limit_ - into_.size()) throw std::length_error("the stream is too large");
    into_.insert(into_.end(), data, data + length);
  }
  void finish() override {}

 private:
  Bytes& into_;
  size_t limit_;
};

std::vector<Bytes> StreamsOf(QPDFObjectHandle list) {
  std::vector<Bytes> out;
  for (int i = 0; list.isArray() && i < std::min(list.getArrayNItems(), kMaxStreams); ++i) {
    // The reader takes a refused allocation for a stream that does not decode: past the check's
    // memory, the rest are not decoded at all.
    if (MemoryCeiling::ReachedOnThisThread()) break;
    QPDFObjectHandle stream = list.getArrayItem(i);
    if (!stream.isStream()) continue;
    Bytes data;
    CappedPipeline pipe(data, ORVEL_CRL_MAX_BYTES);
    try {
      if (!stream.pipeStreamData(&pipe, nullptr, 0, qpdf_dl_generalized, true)) continue;
    } catch (const std::length_error&) {
      continue;
    }
    out.push_back(std::move(data));
  }
  return out;
}

}  // namespace

Dss ReadDss(QPDF& document) {
  Dss dss;
  QPDFObjectHandle store = KeyOf(document.getRoot(), "/DSS");
  if (!store.isDictionary()) return dss;
  dss.present = true;
  if (store.isIndirect()) dss.dictionary = store.getObjGen();
  dss.certificates = StreamsOf(KeyOf(store, "/Certs"));
  dss.crls = StreamsOf(KeyOf(store, "/CRLs"));
  dss.ocsps = StreamsOf(KeyOf(store, "/OCSPs"));
  return dss;
}

}  // namespace orvel::pdf::verify
