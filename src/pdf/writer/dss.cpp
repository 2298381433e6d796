#include "pdf/writer/dss.h"

#include <algorithm>
#include <set>

#include "pdf/writer/syntax.h"

namespace orvel::pdf {
namespace {

// The data of the streams an existing /Certs or /CRLs array holds, to add none of them twice.
// One that does not decode is only not compared.
std::set<std::string> StreamsIn(QPDFObjectHandle array) {
  std::set<std::string> held;
  if (!array.isArray()) return held;
  for (int i = 0; i < array.getArrayNItems(); ++i) {
    QPDFObjectHandle item = array.getArrayItem(i);
    if (!item.isStream()) continue;
    try {
      const auto data = item.getStreamData(qpdf_dl_generalized);
      held.emplace(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    } catch (const std::exception&) {
    }
  }
  return held;
}

}  // namespace

Result<Plan> PlanDss(QPDF& reader, const StringCrypt& crypt, const ValidationData& data) {
  Plan plan;
  QPDFObjectHandle root = reader.getRoot();
  if (!root.isIndirect()) return Fail("pdf: the document catalog is not an indirect object");
  auto first = FirstNewObject(reader);
  if (!first) return Fail(first.error());
  int next = *first;
  QPDFObjectHandle existing = root.getKey("/DSS");
  const bool inPlace = existing.isDictionary() && existing.isIndirect();
  const QPDFObjGen dssId = inPlace ? existing.getObjGen() : QPDFObjGen(next++, 0);

  // Each value a stream of its own, encrypted as the document's streams are.
  const auto streams = [&](QPDFObjectHandle array, const std::vector<ByteView>& values) {
    const std::set<std::string> held = StreamsIn(array);
    std::string refs;
    for (const ByteView value : values) {
      const std::string bytes = ToString(value);
      if (held.count(bytes) > 0) continue;
      const QPDFObjGen id(next++, 0);
      const std::string stored = crypt.ApplyToStream(id, bytes);
      plan.objects.push_back(
          {id, "<</Length " + std::to_string(stored.size()) + ">>\nstream\n" + stored + "\nendstream"});
      refs += (refs.empty() ? "" : " ") + Ref(id);
    }
    return ArrayWith(array, refs, crypt, dssId);
  };
  std::vector<ByteView> certificates(data.certificates.begin(), data.certificates.end());
  std::vector<ByteView> crls;
  for (const auto& crl : data.crls) crls.push_back(crl->der);
  const DictionaryChanges changes = {
      {"/Type", "/DSS"},
      {"/Certs", streams(existing.getKey("/Certs"), certificates)},
      {"/CRLs", streams(existing.getKey("/CRLs"), crls)},
  };
  plan.objects.push_back({dssId, DictionaryWith(existing, changes, crypt, dssId)});
  if (!inPlace) {
    plan.objects.push_back({root.getObjGen(), DictionaryWith(root, {{"/DSS", Ref(dssId)}}, crypt, root.getObjGen())});
  }
  plan.trailerEntries = TrailerEntries(reader);
  plan.size = next;
  return plan;
}

}  // namespace orvel::pdf
