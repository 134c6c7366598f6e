// The words the value of an option may be, taken from the tables whose facts they are: the file
// types and encodings of host/audio's format tables, the bit depths, the units of dsp's unit
// table. Help lists them from here, and so the manual (made from help's declarations).
#pragma once

#include <string>
#include <vector>

namespace tavlin::host {

// One name for each container --type names, in the table's order: the container's own name
// where it is one of its names ("aiff"), else its first ("ogg").
std::vector<std::string> TypeHelpNames();

// "a, b, c".
std::string JoinWords(const std::vector<std::string>& words);

}  // namespace tavlin::host
