#include "app/app.h"

#include <algorithm>
#include <cctype>

#include "utils/app.h"

namespace orvel::app {

bool HasPdfExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".pdf";
}

std::string App::OpenPdfFile() {
  const Result<std::string> path = WaitForContext().OpenFileDialog();
  if (!path) return BuildAppResponse(Result<std::string>(Fail("Файлыг нээж чадсангүй.")));
  if (path->empty()) return BuildAppResponse(Result<std::string>(Fail("")));
  if (!HasPdfExtension(*path)) return BuildAppResponse(Result<std::string>(Fail("PDF файл сонгоно уу.")));
  return BuildAppResponse(path);
}

}  // namespace orvel::app
