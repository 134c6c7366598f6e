/*
 * Turns measured lags into a line of text per input, a list of delays ready to paste, and one JSON
 * object. PrintText writes the readings first and adds the delays when the answers are reliable
 * and none is split into several segments, while PrintJson writes the answers whatever their
 * standing. Lags are in samples at `rate`, positive when an input is later than REF, and
 * LineUpDelays turns them round into delays that are not negative. The functions keep no state
 * between calls and leave the results unchanged.
 */
#include "AlignReadout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "MetadataFormats.h"
#include "tavlin/dsp/DelayUnits.h"
#include "tavlin/dsp/Limits.h"

namespace tavlin::host {

std::string AsUtf8(const std::string& s) {
  bool repaired = false;
  return metadata::ValidUtf8(s, false, repaired);
}

namespace {

std::string JsonString(const std::string& text) {
  const std::string s = AsUtf8(text);
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string Number(double v, const char* format) {
  char text[64];
  // At most 63 characters are kept; `format` must take exactly one double.
  std::snprintf(text, sizeof text, format, v);
  return text;
}
namespace {

// Milliseconds that, given back as a delay, come to the same whole samples (a delay in ms is
// floored to samples): the value to three places when that does it, else rounded up, with as
// many places as it takes.
std::string PastableMs(int64_t samples, int rate) {
  const double exact = std::fabs(dsp::conversion::SamplesToMsec(double(samples), rate));
  // Converts the text the way a delay given in ms would be and compares it with the count wanted,
  // without its sign: Reading puts the direction into words.
  const auto back = [&](const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    const auto whole = dsp::WholeLength(dsp::ValueToSamples(dsp::Unit::Msec, value, rate));
    return whole && int64_t(*whole) == std::llabs(samples);
  };
  std::string text = Number(exact, "%.3f");
  if (back(text)) return text;
  // At 48 kHz, 4 samples are 0.08333 ms. "0.083" gives 3.984, floored to 3, so the loop rounds up
  // to "0.084", which gives 4.032 and so 4. The second `up` goes one step higher where rounding
  // error leaves the first just short.
  for (int places = 3; places <= 9; ++places) {
    const double scale = std::pow(10.0, places);
    for (int up = 1; up <= 2; ++up) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.*f", places,
                    (std::ceil(exact * scale) + up - 1) / scale);
      if (back(buffer)) return buffer;
    }
  }
  return Number(exact, "%.9f");
}

// The unit is written out except for zero, where it makes no difference.
std::string DelayItem(int64_t samples) {
  return samples == 0 ? "0" : std::to_string(samples) + "samples";
}

std::string Reading(const AlignedInput& in, const std::string& ref, int rate) {
  const analysis::OffsetResult& m = in.offset;
  const char* where = m.lag > 0 ? "later than" : m.lag < 0 ? "earlier than" : "in line with";
  std::string line = std::to_string(std::llabs(m.lag)) + " samples (" + PastableMs(m.lag, rate) +
                     " ms, " +
                     Number(std::fabs(dsp::conversion::SamplesToCm(double(m.lag), rate)), "%.1f") +
                     " cm) " + where + " " + ref;
  line += m.polarity < 0 ? ", inverted" : ", same polarity";
  if (m.driftPpm != 0.0) {
    line += ", drifting " + Number(m.driftPpm, "%+.2f") + " ppm (the lag moves " +
            Number(m.lagChange, "%+.1f") + " samples over the overlap, " +
            Number(m.lagAtStart, "%.1f") + " at the first frame of " + ref + ")";
  }
  line += ", confidence " + Number(m.confidence, "%.2f");
  std::string close;
  for (const analysis::Candidate& c : m.candidates) {
    // Weaker paths are left out of the line but still listed by PrintJson.
    if (c.strength < 0.5) continue;
    close += (close.empty() ? "" : ", ") + std::to_string(c.lag) + " samples (strength " +
             Number(c.strength, "%.2f") + ")";
  }
  if (!close.empty()) line += "; other paths: " + close;
  if (m.segments.size() > 1) {
    line += "; in " + std::to_string(m.segments.size()) + " segments:";
    for (size_t s = 0; s < m.segments.size(); ++s) {
      const analysis::LagSegment& g = m.segments[s];
      line += std::string(s ? "," : "") + " REF " + Number(double(g.refStart) / rate, "%.3f") +
              "-" + Number(double(g.refEnd) / rate, "%.3f") + " s at " +
              Number(g.lagAtStart, "%.1f");
    }
  }
  line += m.reliable ? ", reliable" : ", UNRELIABLE: " + m.reason;
  return line;
}

}  // namespace

std::vector<int64_t> LineUpDelays(const std::vector<AlignedInput>& results) {
  // REF's own 0 comes first, so the latest is at least 0 and no delay is negative. Lags 480 and
  // -96 make 0, 480, -96; taking them from 480 gives the delays 480, 0 and 576. A silent input
  // counts as in line with REF.
  std::vector<int64_t> lags{0};
  for (const AlignedInput& in : results) lags.push_back(in.offset.silent ? 0 : in.offset.lag);
  const int64_t latest = *std::max_element(lags.begin(), lags.end());
  for (int64_t& l : lags) l = latest - l;
  return lags;
}

std::string Name(const AlignedInput& m, bool channelsOfOne) {
  if (m.channel == 0) return m.file;
  std::string name = m.file + " channel " + std::to_string(m.channel);
  if (m.channelChosen && !channelsOfOne) name += " (the strongest: the channels' mix is weaker)";
  return name;
}

void PrintText(const std::string& ref, const std::vector<AlignedInput>& results, int rate,
               bool channelsOfOne, std::ostream& out) {
  for (const AlignedInput& m : results) {
    out << Name(m, channelsOfOne) << ": ";
    // A silent input has no lag worth reading out, so just its reason is shown.
    if (m.offset.silent) {
      out << "no offset, UNRELIABLE: " << m.offset.reason << " against " << ref << "\n";
    } else {
      out << Reading(m, ref, rate) << "\n";
    }
  }
  for (const AlignedInput& m : results) {
    if (!m.offset.reliable) return;  // no delays to paste for an answer that is not one
  }
  for (const AlignedInput& m : results) {
    if (m.offset.segments.size() > 1) {  // one delay lines up one segment only
      out << "line up: the lag of " << Name(m, channelsOfOne)
          << " jumps within the overlap, which no delay follows: align --apply DIR edits it\n";
      return;
    }
  }
  std::string list;
  for (int64_t d : LineUpDelays(results)) {
    if (!list.empty()) list += ',';
    list += DelayItem(d);
  }
  out << "line up: process --delay " << list
      << (channelsOfOne ? "  (one per channel)" : "  (REF first, then each OTHER)") << "\n";
}

std::vector<analysis::LagSegment> SegmentsOf(const analysis::OffsetResult& r, int64_t refFrames) {
  // Reading looks at the search's own segments; this fallback gives the JSON and the plot at least
  // one, so they need no separate case for a plain answer.
  if (!r.segments.empty()) return r.segments;
  return {{0, refFrames, r.lagAtStart, r.driftPpm}};
}

void PrintJson(const std::string& reference, const std::vector<AlignedInput>& results, int rate,
               int64_t refFrames, std::ostream& out) {
  out << "{\"reference\": " << JsonString(reference) << ", \"files\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    // The lag_fraction written here is lagAtStart, the lag at REF's first frame, whereas a
    // candidate's is its own `fraction`. Unreliable answers are written too, with their reason, so
    // a reader of the JSON must check `reliable`.
    const analysis::OffsetResult& m = results[i].offset;
    const int channel = results[i].channel;
    out << (i ? ", " : "") << "{\"file\": " << JsonString(results[i].file)
        << ", \"channel\": " << (channel > 0 ? std::to_string(channel) : "null")
        << ", \"lag_samples\": " << m.lag
        << ", \"lag_ms\": " << Number(dsp::conversion::SamplesToMsec(double(m.lag), rate), "%.6f")
        << ", \"lag_seconds\": " << Number(double(m.lag) / rate, "%.9f")
        << ", \"lag_cm\": " << Number(dsp::conversion::SamplesToCm(double(m.lag), rate), "%.4f")
        << ", \"confidence\": " << Number(m.confidence, "%.4f") << ", \"polarity\": " << m.polarity
        << ", \"reliable\": " << (m.reliable ? "true" : "false")
        << ", \"lag_fraction\": " << Number(m.lagAtStart, "%.4f")
        << ", \"drift_ppm\": " << Number(m.driftPpm, "%.4f") << ", \"candidates\": [";
    for (size_t c = 0; c < m.candidates.size(); ++c) {
      const analysis::Candidate& k = m.candidates[c];
      out << (c ? ", " : "") << "{\"lag_samples\": " << k.lag
          << ", \"lag_fraction\": " << Number(k.fraction, "%.4f")
          << ", \"strength\": " << Number(k.strength, "%.4f") << "}";
    }
    out << "], \"reason\": " << JsonString(m.reason) << ", \"segments\": [";
    const std::vector<analysis::LagSegment> segments = SegmentsOf(m, refFrames);
    for (size_t s = 0; s < segments.size(); ++s) {
      const analysis::LagSegment& g = segments[s];
      out << (s ? ", " : "") << "{\"ref_start\": " << g.refStart << ", \"ref_end\": " << g.refEnd
          << ", \"lag_at_start\": " << Number(g.lagAtStart, "%.4f")
          << ", \"drift_ppm\": " << Number(g.driftPpm, "%.4f") << "}";
    }
    out << "]}";
  }
  out << "]}\n";
}

}  // namespace tavlin::host
