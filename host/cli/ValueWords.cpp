/*
 * Gathers the words from the tables afresh on each call: containers and units are walked entry by
 * entry, while encodings and bit depths arrive as comma-separated text that is cut back into
 * words.
 */
#include "ValueWords.h"

#include <algorithm>
#include <sstream>

#include "AudioFormat.h"
#include "CommandLine.h"
#include "Text.h"
#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::host {

namespace {

// Cuts at commas and drops the spaces before a word, so "a, b" gives "a" and "b"; spaces after a
// word stay, and an empty text gives no words.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> words;
  std::istringstream items(list);
  for (std::string w; std::getline(items, w, ',');) {
    w.erase(0, w.find_first_not_of(' '));
    words.push_back(w);
  }
  return words;
}

}  // namespace

std::vector<std::string> TypeHelpNames() {
  std::vector<std::string> names;
  for (const ContainerFacts& c : Containers()) {
    if (c.names[0] == nullptr) continue;
    const std::string own = LowerCase(c.title);
    std::string shown = c.names[0];
    for (const char* n : c.names) {
      if (n == nullptr) break;
      // Compares characters, not pointers, as `own` is a std::string; without a match the first
      // name stands.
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

std::vector<std::string> ValueWords(const std::string& kind) {
  std::vector<std::string> words;
  if (kind == kType) {
    for (const ContainerFacts& c : Containers()) {
      for (const char* n : c.names) {
        // A null ends the names early, so a container without names adds nothing.
        if (n == nullptr) break;
        words.push_back(n);
      }
    }
  } else if (kind == kEncoding) {
    words = Split(EncodingNamesText());
  } else if (kind == kBits) {
    words = Split(BitsText());
  } else if (kind == kAmount) {
    for (const dsp::UnitSpelling& s : dsp::kUnitSpellings) words.push_back(s.name);
  }
  return words;
}

}  // namespace tavlin::host
