// Small helpers of the tests that run programs through the shell: a word quoted for it, and a
// file's whole content.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavlin::testing_support {

// `s` as one shell word: in single quotes, each quote inside written as '\''.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavlin::testing_support
