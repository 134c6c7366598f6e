// The host side of one effect inside the LV2 bridge: what its callback answers, without
// allocating, locking or waiting, so that the audio thread may drive the effect.
#pragma once

#include <cstdint>

#include "PinTypeRecord.h"
#include "QVEffect.h"
#include "StateChunk.h"

namespace tavlin::lv2 {

// Requests that effects made while the bridge was inside run(). Written by the audio thread
// only; read by a test host between two run() calls. The playing effects keep a pointer to
// these from the time they play; only requests made while inRun is set count.
struct RunCounters {
  bool inRun = false;            // set by the bridge around run() and work_response()
  uint64_t requests = 0;         // every request of the module's effects during run()
  uint64_t rebuilds = 0;         // OpGetPinType during run(): a delay line rebuilt (an allocation)
  uint64_t processRequests = 0;  // requests from inside Process
  bool inProcess = false;        // set by the bridge around its Process calls
};

// One per effect, at a fixed address from before LoadEffect until after Destroy; the effect's
// hostContext holds its address. Used by one thread at a time: the worker while it prepares an
// effect, the audio thread once the effect plays, the worker again to destroy it.
struct HostContext {
  static constexpr uint32_t kMagic = 0x3276734c;  // "Lsv2"
  uint32_t magic = kMagic;

  int32_t sampleRate = 48000;  // OpGetSampleRate: the rate the plug-in was instantiated at
  int32_t inputLatency = 0;    // OpGetLatency 0, from the input latency port [samples]
  int32_t outputLatency = 0;   // OpGetLatency 1, from the output latency port [samples]
  bool active = false;         // OpIsActive: set by the bridge around Activate .. Deactivate
  PinTypeRecord pinType{};     // OpGetPinType: 32-bit float elements

  // The state stream of one SaveState or LoadState: OpWriteState fills `written`, OpReadState
  // reads `toRead` from its start. Both are reset by the bridge before each operation.
  uint8_t written[16] = {};
  int32_t writtenCount = 0;
  uint8_t toRead[kStateChunkBytes] = {};
  int32_t toReadCount = 0;
  int32_t readPosition = 0;

  int32_t bracketDepth = 0;  // OpBeginChange .. OpEndChange
  uint32_t refreshed = 0;    // bit id: OpRefreshParameter or OpReportParameter of that id

  RunCounters* run = nullptr;  // set while the effect plays (the audio thread drives it)

  HostContext();
};

// The callback handed to LoadEffect. Finds its HostContext through the effect's hostContext
// field. Never throws, allocates, locks or waits.
int32_t HostCallbackFor(QVEffect* effect, int32_t opcode, int32_t index, intptr_t data) noexcept;

}  // namespace tavlin::lv2
