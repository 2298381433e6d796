#include "pdf/writer/dss.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string_view>

#include "pdf/writer/syntax.h"

namespace orvel::pdf {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data) {
  Digest digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// The digests of the streams an existing /Certs or /CRLs array holds that could be one of ours
// (unfiltered, no longer than `longest`), to add none of ours twice. The document is outside
// input: nothing larger is read, nothing is decoded, and one that cannot be read is only not
// compared.
std::set<Digest> StreamsIn(QPDFObjectHandle array, size_t longest) {
  std::set<Digest> held;
  for (int i = 0; array.isArray() && i < array.getArrayNItems(); ++i) {
    QPDFObjectHandle item = array.getArrayItem(i);
    if (!item.isStream()) continue;
    QPDFObjectHandle dict = item.getDict();
    QPDFObjectHandle length = dict.getKey("/Length");
    if (!dict.getKey("/Filter").isNull() || !length.isInteger() || length.getIntValue() < 0 ||
        static_cast<std::uint64_t>(length.getIntValue()) > longest) {
      continue;
    }
    try {
      const auto data = item.getRawStreamData();
      held.insert(Sha256(std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())));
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

  // Each value a stream of its own, encrypted as the document's streams are (which adds at most
  // an AES block and its IV to the length).
  const auto streams = [&](QPDFObjectHandle array, const std::vector<ByteView>& values) {
    size_t longest = 0;
    for (const ByteView value : values) longest = std::max(longest, value.size() + 32);
    const std::set<Digest> held = StreamsIn(array, longest);
    std::string refs;
    for (const ByteView value : values) {
      const std::string bytes = ToString(value);
      if (held.count(Sha256(bytes)) > 0) continue;
      const QPDFObjGen id(next++, 0);
      const std::string stored = crypt.ApplyToStream(id, bytes);
      plan.objects.push_back(
          {id, "<</Length " + std::to_string(stored.size()) + ">>\nstream\n" + stored + "\nendstream"});
      if (!refs.empty()) refs += ' ';
      refs += Ref(id);
    }
    return ArrayWith(array, refs, crypt, dssId);
  };
  std::vector<ByteView> certificates(data.certificates.begin(), data.certificates.end());
  std::vector<ByteView> crls, ocsps;
  for (const auto& crl : data.revocations.crls) crls.push_back(crl->der);
  for (const auto& answer : data.revocations.ocsps) ocsps.push_back(answer->der());
  DictionaryChanges changes = {
      {"/Type", "/DSS"},
      {"/Certs", streams(existing.getKey("/Certs"), certificates)},
      {"/CRLs", streams(existing.getKey("/CRLs"), crls)},
  };
  if (!ocsps.empty()) changes.push_back({"/OCSPs", streams(existing.getKey("/OCSPs"), ocsps)});
  plan.objects.push_back({dssId, DictionaryWith(existing, changes, crypt, dssId)});
  if (!inPlace) {
    plan.objects.push_back({root.getObjGen(), DictionaryWith(root, {{"/DSS", Ref(dssId)}}, crypt, root.getObjGen())});
  }
  plan.trailerEntries = TrailerEntries(reader);
  plan.size = next;
  return plan;
}

}  // namespace orvel::pdf
