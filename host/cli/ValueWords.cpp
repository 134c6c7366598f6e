#include "ValueWords.h"

#include "AudioFormat.h"
#include "Text.h"

namespace tavlin::host {

std::vector<std::string> TypeHelpNames() {
  std::vector<std::string> names;
  for (const ContainerFacts& c : Containers()) {
    if (c.names[0] == nullptr) continue;
    const std::string own = LowerCase(c.title);
    std::string shown = c.names[0];
    for (const char* n : c.names) {
      if (n == nullptr) break;
      if (own == n) shown = n;
    }
    names.push_back(shown);
  }
  return names;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

}  // namespace tavlin::host
