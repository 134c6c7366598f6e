// Small text steps the host's layers share: lower case, and the extension of a file name.
#pragma once

#include <cctype>
#include <string>

namespace tavlin::host {

// ASCII letters in lower case, every other byte as it is.
inline std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extension of a path's last component as written ("" for none, or for a name that is only
// a dot and an extension, as ".wav").
inline std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= start) return "";
  return path.substr(dot + 1);
}

}  // namespace tavlin::host
