#pragma once
// The envelope {"status","error","result"} in which every bound method answers the page.
#include <functional>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/result.h"

namespace orvel {

inline void WriteJson(JsonWriter& w, const std::string& text) {
  w.String(text);
}
inline void WriteJson(JsonWriter& w, const std::vector<std::string>& texts) {
  w.Strings(texts);
}

// Writes the envelope. With an error, "result" is null whatever `writeResult` would give;
// without one, a null `writeResult` also gives a null "result" (a success without a value).
std::string BuildAppResponse(const std::function<void(JsonWriter&)>& writeResult, const Error* error);

// Any Result whose value has a WriteJson overload; Result<void> answers a null "result".
template <class T>
std::string BuildAppResponse(const Result<T>& result) {
  if (!result) return BuildAppResponse(nullptr, &result.error());
  if constexpr (std::is_void_v<T>) {
    return BuildAppResponse(nullptr, nullptr);
  } else {
    return BuildAppResponse([&](JsonWriter& w) { WriteJson(w, *result); }, nullptr);
  }
}

// Stores a document a web page sent as a new file in the home directory, named by a fresh
// random UUID (version 4) and ".pdf". The file is created exclusively and readable by the
// user alone: it holds someone's document. Fails with "файл хадгалах алдаа (home dir): ..."
// when there is no home directory, "файл бичих алдаа: ..." when the file cannot be written.
Result<std::string> SaveTmpFile(ByteView bytes);

// Removes from the home directory what requests left there: an earlier run's, when it was
// killed, or this run's own that were still under way when it had to end. That is the
// documents SaveTmpFile made and the files signing makes from them (only the user's own regular
// files whose names are exactly of those forms). Gives how many went. Only the one copy of the
// program that serves web pages may call it: another one's requests are its own.
int RemoveStaleTmpFiles();

}  // namespace orvel
