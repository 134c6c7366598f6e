// The SVG of align's correlation curves: one panel per OTHER around its peak.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "AlignReadout.h"

namespace tavlin::host {

namespace {

using analysis::LagCurve;

// The lag in samples where the segment stops. The drift is in parts per million of REF's frames,
// so 5 ppm over 2,000,000 frames turns a lag of 10.0 at the start into 20.0.
double LagEnd(const analysis::LagSegment& s) {
  return s.lagAtStart + s.driftPpm * 1e-6 * double(s.refEnd - s.refStart);
}

// Text for SVG: the five characters XML reserves escaped, and the control characters XML does
// not allow (all below 0x20 but tab, line feed and carriage return) shown as U+FFFD.
std::string Xml(const std::string& text) {
  std::string out;
  for (char c : AsUtf8(text)) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative, compare below 0x20 and be replaced one by one.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xef\xbf\xbd";
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The curve over lags from .. to as a path: per pixel column the lowest and highest value.
template <class Y>
std::string Envelope(const LagCurve& curve, int64_t from, int64_t to, int columns, double left,
                     const Y& y) {
  std::string path;
  for (int c = 0; c < columns; ++c) {
    // Integer arithmetic shares the lags out with no gap between columns. With fewer lags than
    // columns b would fall below a, and the max makes the column show the single lag a: over 96
    // lags and 810 columns, columns 0 to 8 repeat the first.
    const int64_t a = from + (to - from) * c / columns;
    const int64_t b = std::max(a, from + (to - from) * (c + 1) / columns - 1);
    double lo = 1e300, hi = -1e300;
    for (int64_t j = a; j <= b && j <= to; ++j) {
      const double v = curve.values[size_t(j - curve.firstLag)];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double px = left + c + 0.5;
    // High, then low, then a line to the next column's high: the curve is one stroke, and a narrow
    // peak stays visible however many lags share its column.
    path += (c ? " L" : "M") + Number(px, "%.1f") + "," + Number(y(hi), "%.1f") + " L" +
            Number(px, "%.1f") + "," + Number(y(lo), "%.1f");
  }
  return path;
}

// Ticks for an axis from `lo` to `hi`: a step of 1, 2 or 5 times a power of ten giving about
// `count` of them.
std::vector<double> Ticks(double lo, double hi, int count) {
  std::vector<double> ticks;
  // Written so that NaN ends here too; an empty range would put zero into the logarithm below.
  if (!(hi > lo)) return ticks;
  const double raw = (hi - lo) / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  // From -1 to 1 with a count of 8, raw is 0.25 and power 0.1. Steps of 0.1 and 0.2 are too small,
  // so it becomes 0.5, with ticks at -1, -0.5, 0, 0.5 and 1.
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= raw) break;
  }
  // Repeated adding gathers rounding error: the small allowance keeps a last tick that should
  // equal hi, and the next line turns a near-zero remainder into a plain 0.
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
    ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  }
  return ticks;
}

// "2", "0.5", "-12.25": a tick's value with no more places than it needs.
std::string TickText(double v) {
  // The six places give a point at which the stripping stops, so 10 goes through "10.000000" and
  // "10." to "10" and keeps its own zero.
  std::string text = Number(v, "%.6f");
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text == "-0" ? "0" : text;
}

constexpr double kWidth = 900, kLeft = 70, kRight = 20;
// Margins included: 26 above the plot for the heading, 170 for the plot, 44 below for ticks and
// axis title.
constexpr double kPanel = 240;  // the correlation panel of one OTHER
constexpr double kTrack = 200;  // its lag along REF, when the lag moves

std::string Line(double x1, double y1, double x2, double y2, const char* colour, double width = 1) {
  return "<line x1=\"" + Number(x1, "%.1f") + "\" y1=\"" + Number(y1, "%.1f") + "\" x2=\"" +
         Number(x2, "%.1f") + "\" y2=\"" + Number(y2, "%.1f") + "\" stroke=\"" + colour +
         "\" stroke-width=\"" + Number(width, "%.1f") + "\"/>\n";
}

// `text` goes in unescaped, so a file name must pass through Xml first, as CurvePanel does.
std::string Label(double x, double y, const std::string& text, const char* anchor = "start",
                  const char* colour = "black") {
  return "<text x=\"" + Number(x, "%.1f") + "\" y=\"" + Number(y, "%.1f") + "\" text-anchor=\"" +
         anchor + "\" fill=\"" + colour + "\">" + text + "</text>\n";
}

// The correlation around the peak, against the lag in ms from the peak: ticks, the peak's own
// line at 0 and its value, the next peak marked where it falls on the panel.
void CurvePanel(std::ostringstream& svg, const AlignedInput& in, int rate, double top) {
  const analysis::OffsetResult& m = in.offset;
  const LagCurve& curve = m.curve;
  svg << Label(kLeft, top + 16,
               Xml(Name(in, true)) + ": lag " + std::to_string(m.lag) + ", confidence " +
                   Number(m.confidence, "%.2f") + ", " + (m.reliable ? "reliable" : "unreliable"));
  // With no curve the panel keeps its heading. Going on would put `last` below `first`, which
  // clamp does not allow.
  if (curve.values.empty()) return;
  const int64_t first = curve.firstLag;
  const int64_t last = curve.firstLag + int64_t(curve.values.size()) - 1;
  // Kept on the curve, since the peak serves as a subscript below.
  const int64_t peak = std::clamp(m.lag, first, last);
  int64_t next = peak;  // the strongest other path on the curve
  // Takes the first candidate that lies on the curve, so the candidates must come strongest first.
  // With none there, next stays equal to peak and is not marked.
  for (const analysis::Candidate& c : m.candidates) {
    if (c.lag >= first && c.lag <= last) {
      next = c.lag;
      break;
    }
  }
  // A millisecond each way at least, the next peak too while it is within 10 ms.
  const double ms = rate / 1000.0;
  int64_t half = int64_t(std::ceil(ms));
  const int64_t away = std::llabs(next - peak);
  // At 48 kHz half starts at 48 lags. A next peak 200 away is within 480 and widens it to 200 + 50
  // + 2 = 252, leaving room beyond the mark; one 600 away leaves it at 48.
  if (away > 0 && away <= int64_t(10 * ms)) half = std::max(half, away + away / 4 + 2);
  const int64_t from = std::max(first, peak - half), to = std::min(last, peak + half);
  // A single lag has no width, and x below divides by to - from.
  if (to <= from) return;
  const double plotTop = top + 26, plotHeight = kPanel - 70, plotWidth = kWidth - kLeft - kRight;
  // The largest magnitude in view fills half the plot's height, so heights compare within a panel
  // but not between panels.
  double scale = 0;
  for (int64_t j = from; j <= to; ++j) {
    scale = std::max(scale, double(std::fabs(curve.values[size_t(j - first)])));
  }
  // A flat zero curve would divide by zero in y.
  if (!(scale > 0)) scale = 1;
  const auto x = [&](double lag) {
    return kLeft + (lag - double(from)) / double(to - from) * plotWidth;
  };
  const auto y = [&](double v) { return plotTop + plotHeight / 2 - v / scale * plotHeight / 2; };
  svg << "<rect x=\"" << kLeft << "\" y=\"" << plotTop << "\" width=\"" << plotWidth
      << "\" height=\"" << plotHeight << "\" fill=\"none\" stroke=\"#999\"/>\n";
  svg << Line(kLeft, y(0), kLeft + plotWidth, y(0), "#ccc");
  const double bottom = plotTop + plotHeight;
  const double lo = double(from - peak) / ms, hi = double(to - peak) / ms;
  for (const double t : Ticks(lo, hi, 8)) {
    const double px = x(double(peak) + t * ms);
    svg << Line(px, bottom, px, bottom + 5, "#333");
    svg << Label(px, bottom + 18, TickText(t), "middle");
  }
  svg << Label(kLeft + plotWidth / 2, bottom + 34, "lag from the peak (ms)", "middle");
  svg << Line(x(double(peak)), plotTop, x(double(peak)), bottom, "#e8a0a0");  // the peak's zero
  const int columns = static_cast<int>(plotWidth);
  svg << "<path d=\"" << Envelope(curve, from, to, columns, kLeft, y)
      << "\" fill=\"none\" stroke=\"#1f4e9c\" stroke-width=\"1\"/>\n";
  const auto mark = [&](int64_t lag, const char* colour, const std::string& label) {
    const double v = curve.values[size_t(lag - first)];
    // The label goes below a negative value and above others, and is held inside the plot where a
    // full-height peak would push it out.
    svg << "<circle cx=\"" << Number(x(double(lag)), "%.1f") << "\" cy=\"" << Number(y(v), "%.1f")
        << "\" r=\"4\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n"
        << Label(x(double(lag)) + 6,
                 std::clamp(y(v) + (v < 0 ? 14 : -6), plotTop + 12, plotTop + plotHeight - 4),
                 label, "start", colour);
  };
  if (next != peak && next >= from && next <= to) {
    mark(
        next, "#d98200",
        "next " + std::to_string(next) + " (" + Number(double(next - peak) / ms, "%+.3f") + " ms)");
  }
  mark(peak, "#c00000",
       "peak " + std::to_string(peak) + " samples = " + Number(double(peak) / ms, "%.3f") + " ms");
}

// The lag along REF (s) in ms, each segment's line: shown when the lag moves (drift) or jumps.
void TrackPanel(std::ostringstream& svg, const AlignedInput& in, int rate, int64_t refFrames,
                double top) {
  const std::vector<analysis::LagSegment> segments = SegmentsOf(in.offset, refFrames);
  const double ms = rate / 1000.0;
  double lo = 1e300, hi = -1e300, t0 = 1e300, t1 = -1e300;
  for (const analysis::LagSegment& s : segments) {
    const double a = s.lagAtStart / ms, b = LagEnd(s) / ms;
    lo = std::min({lo, a, b});
    hi = std::max({hi, a, b});
    t0 = std::min(t0, double(s.refStart) / rate);
    t1 = std::max(t1, double(s.refEnd) / rate);
  }
  // At least 0.05 ms each way: a steady lag of 2 ms gets an axis from 1.95 to 2.05, where y would
  // otherwise divide by zero.
  const double pad = std::max((hi - lo) * 0.1, 0.05);
  lo -= pad;
  hi += pad;
  // REF without length would make x divide by zero.
  if (!(t1 > t0)) t1 = t0 + 1;
  const double plotTop = top + 26, plotHeight = kTrack - 70, plotWidth = kWidth - kLeft - kRight;
  const double bottom = plotTop + plotHeight;
  const auto x = [&](double s) { return kLeft + (s - t0) / (t1 - t0) * plotWidth; };
  const auto y = [&](double v) { return bottom - (v - lo) / (hi - lo) * plotHeight; };
  svg << Label(kLeft, top + 16,
               "lag along " + std::string("REF") + ": " + Number(in.offset.driftPpm, "%+.2f") +
                   " ppm, " + std::to_string(segments.size()) + " segment" +
                   (segments.size() == 1 ? "" : "s"));
  svg << "<rect x=\"" << kLeft << "\" y=\"" << plotTop << "\" width=\"" << plotWidth
      << "\" height=\"" << plotHeight << "\" fill=\"none\" stroke=\"#999\"/>\n";
  for (const double t : Ticks(t0, t1, 10)) {
    svg << Line(x(t), bottom, x(t), bottom + 5, "#333")
        << Label(x(t), bottom + 18, TickText(t), "middle");
  }
  svg << Label(kLeft + plotWidth / 2, bottom + 34, "REF time (s)", "middle");
  for (const double v : Ticks(lo, hi, 5)) {
    svg << Line(kLeft - 5, y(v), kLeft, y(v), "#333")
        << Label(kLeft - 8, y(v) + 4, TickText(v), "end");
  }
  svg << Label(14, plotTop + plotHeight / 2, "ms", "middle");
  for (const analysis::LagSegment& s : segments) {
    // Segments are drawn apart, so a jump shows as a break between two lines.
    svg << Line(x(double(s.refStart) / rate), y(s.lagAtStart / ms), x(double(s.refEnd) / rate),
                y(LagEnd(s) / ms), "#1f4e9c", 2);
  }
}

}  // namespace

std::string Plot(const std::string& reference, const std::vector<AlignedInput>& results, int rate,
                 int64_t refFrames) {
  // Decided before drawing, since the height stands in the opening tag. An OTHER takes 240, or 440
  // with its track, on top of 60 for title and bottom margin: one drifting input gives 500.
  std::vector<bool> tracks;
  double height = 40 + 20;
  for (const AlignedInput& in : results) {
    tracks.push_back(!in.offset.silent &&
                     (in.offset.driftPpm != 0.0 || in.offset.segments.size() > 1));
    height += kPanel + (tracks.back() ? kTrack : 0);
  }
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"14\">Correlation against "
      << Xml(reference) << " (" << rate << " Hz)</text>\n";
  // Starts below the title and must advance by the same amounts as height did, or the panels
  // overlap or run out of the picture.
  double top = 40;
  for (size_t p = 0; p < results.size(); ++p) {
    CurvePanel(svg, results[p], rate, top);
    top += kPanel;
    if (tracks[p]) {
      TrackPanel(svg, results[p], rate, refFrames, top);
      top += kTrack;
    }
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace tavlin::host
