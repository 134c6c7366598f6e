// Standard error belongs to the whole program, and the libraries behind libsndfile (the MP3
// decoder) print their own warnings on it, on whatever thread decodes. So the program's
// standard error runs through a pipe that one thread of its own reads and passes on in order:
// the program's own lines (those that begin "tavlin-host") as they are, every other line as a
// warning of this program's naming the input being read, where one is.
#pragma once

#include <string>

namespace tavlin::host::error_lines {

// Routes standard error through the pipe from now on. Once, at the start of main, before any
// other thread starts; nothing is routed when standard error is not open.
void Start();

// Everything written to standard error so far reaches it, and from now on what is written goes
// there directly. No allocation and no lock: for the way out in any form (the end of main, a
// failure with no memory left). Waits at most 2 s for a standard error that takes nothing.
void Finish();

// Writes `text`, a line that a carriage return begins and the next one overwrites (the progress
// line), or the sequence that clears it: what another thread writes after it then begins a
// line of its own.
void WriteInPlace(const std::string& text);

// Whether the standard error that the program was given is a terminal.
bool IsTerminal();

// While one lives, other lines than the program's are said to be about the input `name`
// (where only one such input is being read at the time). Its end waits until what was written
// before reaches standard error, so that a last line still names the input.
class Reading {
 public:
  explicit Reading(const std::string& name);
  ~Reading();
  Reading(Reading&& other) noexcept;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  Reading& operator=(Reading&&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace tavlin::host::error_lines
