// Every threshold of align's verdict in one place: the lag meter's (each measurement) and the
// offset search's (the answer along the overlap). Chosen on the benchmark's test set
// (bench/align_bench.cpp, seeds 1 and 2) and on seed 1 of the second set (bench/align_set2.cpp)
// so that no answer more than a millisecond off comes out reliable, and checked on seed 3 of the
// first and seed 2 of the second.
#pragma once

namespace tavlin::analysis {

// One measurement (LagMeter.h tells what each number is).
inline constexpr double kMinConfidence = 0.45;
inline constexpr double kMinPeakToNoise = 9.0;
inline constexpr double kMinCoherence = 0.07;
inline constexpr double kSureConfidence = 0.7;

// The answer along the overlap.
inline constexpr double kMinAgreeing = 0.6;          // share of windows that lie on the line
inline constexpr double kRepeating = 0.5;            // REF's self-similarity that names repetition
inline constexpr double kRepeatingConfidence = 0.7;  // the confidence asked of such material
inline constexpr double kMinOverlapSeconds = 0.1;    // less in common is never reliable
// Windows with sound in both that must lie on the answer's line (two at least): a repeat of
// some of the material at another lag holds only where it repeats.
inline constexpr double kMinOnLineShare = 0.15;
// Windows with sound in both at the start or the end of the overlap that lie on no segment's line:
// more than this many are a part at a lag of its own that was not measured (the first part of a
// dropout too short to give a line of its own), and the answer does not hold there.
inline constexpr int kMostOffLineRun = 1;
// Fewer of them still refuse the answer when a weak coarse line this near its lag (seconds) holds
// them all (a dropout's part one window long; seed 1 had a repeat 5.3 s away).
inline constexpr double kMostEndJumpSeconds = 1.0;
// Of those windows only the ones at least this share of the windows' median power count: a quiet
// tail (room tone after the last word) lines up at no lag either.
inline constexpr double kLoudWindow = 0.1;
// Nor those whose curve at the answer's lag stands this far out of its spread (the window's
// peak-to-noise there): material that repeats within the window's few milliseconds (a tone) lines
// up at the answer's lag among others (4 to 7.7 in seed 1), where a part at a lag of its own has
// noise there (at most 2).
inline constexpr double kHeldAtLine = 3.0;
// A measured lag this close to the answer (seconds) and weaker than kPathStrength of it is a
// second path of the same sound, not a rival.
inline constexpr double kPathZone = 0.1;
inline constexpr double kPathStrength = 0.75;
// The largest jump of the lag between segments, as a share of REF's part measured.
inline constexpr double kMostJump = 0.25;
// Segments explain the overlap when at most this share of the windows fits none of them.
inline constexpr double kMinSegmentShare = 0.15;
inline constexpr double kVerifiedRival = 0.3;  // coarse lines this close to the best are measured

}  // namespace tavlin::analysis
