// What align shows of its measurements: a line per OTHER and the line-up delays, one JSON object,
// and the SVG of the correlation curves. Each reads the search's result (AlignedInput::offset)
// as it is; nothing here measures or writes files.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "Align.h"

namespace tavlin::host {

// A file name is any bytes but '/' and NUL; JSON and XML text is UTF-8. Bytes that do not form
// UTF-8 are shown as U+FFFD.
std::string AsUtf8(const std::string& s);

// `v` printed by `format`.
std::string Number(double v, const char* format = "%.6f");

// "FILE" or "FILE channel N", noting a channel chosen because the mix was weak (not for the
// channels of one file, which are always measured one by one).
std::string Name(const AlignedInput& m, bool channelsOfOne);

// The delays that line every input (or channel) up with the latest: REF first.
std::vector<int64_t> LineUpDelays(const std::vector<AlignedInput>& results);

// A line per OTHER against `ref`, then the `process --delay` line that lines them up (none when
// any answer is unreliable).
void PrintText(const std::string& ref, const std::vector<AlignedInput>& results, int rate,
               bool channelsOfOne, std::ostream& out);

// The segments of an answer, in REF's order: one from its line over REF's `refFrames` frames
// when the search gives none.
std::vector<analysis::LagSegment> SegmentsOf(const analysis::OffsetResult& r, int64_t refFrames);

void PrintJson(const std::string& reference, const std::vector<AlignedInput>& results, int rate,
               int64_t refFrames, std::ostream& out);

// One panel per OTHER: its curve around the peak against the lag in ms from it (AlignPlot.cpp),
// and, where the lag moves or jumps, a panel of the lag along REF's time.
std::string Plot(const std::string& reference, const std::vector<AlignedInput>& results, int rate,
                 int64_t refFrames);

}  // namespace tavlin::host
