// The SVG of align's correlation curves: one panel per OTHER around its peak.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "AlignReadout.h"

namespace tavlin::host {

namespace {

using analysis::LagCurve;

// Text for SVG: the five characters XML reserves escaped, and the control characters XML does
// not allow (all below 0x20 but tab, line feed and carriage return) shown as U+FFFD.
std::string Xml(const std::string& text) {
  std::string out;
  for (char c : AsUtf8(text)) {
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
    const int64_t a = from + (to - from) * c / columns;
    const int64_t b = std::max(a, from + (to - from) * (c + 1) / columns - 1);
    double lo = 1e300, hi = -1e300;
    for (int64_t j = a; j <= b && j <= to; ++j) {
      const double v = curve.values[size_t(j - curve.firstLag)];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double px = left + c + 0.5;
    path += (c ? " L" : "M") + Number(px, "%.1f") + "," + Number(y(hi), "%.1f") + " L" +
            Number(px, "%.1f") + "," + Number(y(lo), "%.1f");
  }
  return path;
}

// One panel per OTHER: the curve over the lags around the peak and the next-highest peak,
// drawn as a min/max envelope per pixel column, both peaks marked.
}  // namespace

std::string Plot(const std::string& reference, const std::vector<AlignedInput>& results, int rate) {
  constexpr double kWidth = 900, kPanel = 220, kLeft = 60, kRight = 20, kTop = 40;
  std::ostringstream svg;
  const double height = kTop + kPanel * double(results.size()) + 20;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"14\">Correlation against "
      << Xml(reference) << " (lag in samples, " << rate << " Hz)</text>\n";
  for (size_t p = 0; p < results.size(); ++p) {
    const analysis::OffsetResult& m = results[p].offset;
    const LagCurve& curve = m.curve;
    const int64_t first = curve.firstLag;
    const int64_t last = curve.firstLag + int64_t(curve.values.size()) - 1;
    int64_t next = m.lag;  // the strongest other path on the curve
    for (const analysis::Candidate& c : m.candidates) {
      if (c.lag >= first && c.lag <= last) {
        next = c.lag;
        break;
      }
    }
    const double top = kTop + kPanel * double(p);
    const double plotTop = top + 24, plotHeight = kPanel - 60;
    int64_t from = std::min(m.lag, next), to = std::max(m.lag, next);
    const int64_t margin = std::max<int64_t>((to - from) / 8, rate / 500 + 8);
    from = std::max(first, from - margin);
    to = std::min(last, to + margin);
    if (to <= from) to = from + 1;
    if (curve.values.empty() || from < first || to > last) continue;
    double scale = 0;
    for (int64_t j = from; j <= to; ++j) {
      scale = std::max(scale, double(std::fabs(curve.values[size_t(j - first)])));
    }
    if (!(scale > 0)) scale = 1;
    const double plotWidth = kWidth - kLeft - kRight;
    auto x = [&](double lag) {
      return kLeft + (lag - double(from)) / double(to - from) * plotWidth;
    };
    auto y = [&](double v) { return plotTop + plotHeight / 2 - v / scale * plotHeight / 2; };
    svg << "<text x=\"" << kLeft << "\" y=\"" << top + 16 << "\">" << Xml(Name(results[p], true))
        << ": lag " << m.lag << ", confidence " << Number(m.confidence, "%.2f") << ", "
        << (m.reliable ? "reliable" : "unreliable") << "</text>\n";
    svg << "<rect x=\"" << kLeft << "\" y=\"" << plotTop << "\" width=\"" << plotWidth
        << "\" height=\"" << plotHeight << "\" fill=\"none\" stroke=\"#999\"/>\n";
    svg << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plotWidth << "\" y1=\"" << y(0)
        << "\" y2=\"" << y(0) << "\" stroke=\"#ccc\"/>\n";
    const std::string path = Envelope(curve, from, to, static_cast<int>(plotWidth), kLeft, y);
    svg << "<path d=\"" << path << "\" fill=\"none\" stroke=\"#1f4e9c\" stroke-width=\"1\"/>\n";
    auto mark = [&](int64_t lag, const char* colour, const std::string& label) {
      if (lag < from || lag > to) return;
      const double v = curve.values[size_t(lag - first)];
      svg << "<circle cx=\"" << Number(x(double(lag)), "%.1f") << "\" cy=\"" << Number(y(v), "%.1f")
          << "\" r=\"4\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n<text x=\""
          << Number(x(double(lag)) + 6, "%.1f") << "\" y=\""
          << Number(std::clamp(y(v) + (v < 0 ? 14 : -6), plotTop + 12, plotTop + plotHeight - 4),
                    "%.1f")
          << "\" fill=\"" << colour << "\">" << label << "</text>\n";
    };
    if (next != m.lag) mark(next, "#d98200", "next " + std::to_string(next));
    mark(m.lag, "#c00000", "peak " + std::to_string(m.lag));
    svg << "<text x=\"" << kLeft << "\" y=\"" << plotTop + plotHeight + 16 << "\">" << from
        << "</text><text x=\"" << kLeft + plotWidth << "\" y=\"" << plotTop + plotHeight + 16
        << "\" text-anchor=\"end\">" << to << "</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace tavlin::host
