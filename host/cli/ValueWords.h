// The words the value of an option may be, taken from the tables whose facts they are: the file
// types and encodings of host/audio's format tables, the bit depths, the units of dsp's unit
// table. Help lists them from here (and so the manual, made from help's declarations), and the
// completion asks the program for them by the kind of value help shows.
#pragma once

#include <string>
#include <vector>

namespace tavlin::host {

// Kinds of value whose words are known, as help shows them beside the option.
inline constexpr const char* kType = "TYPE";
inline constexpr const char* kEncoding = "ENCODING";
inline constexpr const char* kBits = "BITS";

// One name for each container --type names, in the table's order: the container's own name
// where it is one of its names ("aiff"), else its first ("ogg").
std::vector<std::string> TypeHelpNames();

// "a, b, c".
std::string JoinWords(const std::vector<std::string>& words);

// The words a value of `kind` may be ("TYPE": every name --type takes; "ENCODING", "BITS";
// "AMOUNT": every spelling of a unit, which follows a number), or none for a kind without a
// list of its own (a number, a file, a range).
std::vector<std::string> ValueWords(const std::string& kind);

}  // namespace tavlin::host
