// A test signal whose delay can be seen and measured: clicks in silence.
#pragma once

#include <vector>

namespace tavlin::host {

// Half a second at `rate` Hz, mono: silence with three clicks (at 1/20, 1/5 and 7/20 of a
// second), each a full step that rings down over 48 samples.
std::vector<float> ClickSignal(int rate);

}  // namespace tavlin::host
