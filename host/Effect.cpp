/*
 * Drives one effect object through its function table and answers the requests the effect sends
 * back. Control goes out through Effect::Run to a table slot; while that slot runs, the effect may
 * re-enter through EffectHost::Callback, which finds the host by hostContext and hands the request
 * to Serve. Both directions meet in the EffectHost: settings, state stream, bracket count,
 * registry and fault list. Calls by parameter name need RegisterParameters first, because the
 * registry is filled by the requests it triggers. Interface breaches by the effect are mostly
 * collected as faults, while failures the caller must handle throw HostError.
 */
#include "Effect.h"

#include <algorithm>
#include <cstring>

#include "EffectInfo.h"
#include "HostCallback.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "StateChunk.h"

namespace tavlin::host {

// --- the host side -------------------------------------------------------------------------

EffectHost::EffectHost(const HostSettings& s) : settings(s) { SetSampleType(s.sampleType); }

// Rebuilds the whole pin record, so a record the effect stored earlier through OpSetPinTypeA or
// OpSetPinTypeB is lost.
void EffectHost::SetSampleType(SampleType type) {
  settings.sampleType = type;
  pinType = PinTypeRecord{};
  pinType.hostWord0 = ElementBytes(type);  // ours: the element width, for our own reading
  pinType.formatFlags = static_cast<int32_t>(PinFlagsFor(type));
}

// The prefix is the operation current at the time, giving lines such as "LoadState: OpReadState of
// -1 bytes". Once 100 entries are held, later ones are dropped.
void EffectHost::Fault(const std::string& what) {
  // A module that faults on every block must not make the list grow without end.
  if (faults.size() < 100) faults.push_back(std::string(operation) + ": " + what);
}

int32_t EffectHost::Callback(QVEffect* effect, int32_t opcode, int32_t index,
                             intptr_t data) noexcept {
  if (effect == nullptr || effect->hostContext == 0) return 0;
  auto* host = reinterpret_cast<EffectHost*>(effect->hostContext);
  if (host->magic_ != kMagic) return 0;
  try {
    if (host->recordRequests) host->requests.push_back({opcode, index, data});
    // The request is still served after the fault is noted. Process does not set the operation
    // name, so the line normally starts with "idle", the name Finish left behind.
    if (host->inProcess) host->Fault("host request " + std::to_string(opcode) + " from Process");
    return host->Serve(opcode, index, data);
  } catch (...) {
    // Out of memory while copying a record: the request fails, the effect goes on.
    return 0;
  }
}

int32_t EffectHost::Serve(int32_t opcode, int32_t index, intptr_t data) {
  void* pointer = reinterpret_cast<void*>(data);
  // There is no default case: an opcode without a label leaves the switch and reaches the fault at
  // the end. A new case must therefore return, or its request is also reported as unknown.
  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::OpGetSampleRate:
      return settings.sampleRate;
    case HostOpcode::OpGetLatency:
      if (index == 0) return settings.inputLatency;
      if (index == 1) return settings.outputLatency;
      Fault("OpGetLatency with index " + std::to_string(index));
      return 0;
    case HostOpcode::OpGetPinType:
      if (pointer == nullptr) {
        Fault("OpGetPinType without a record");
        return 0;
      }
      std::memcpy(pointer, &pinType, sizeof pinType);
      return 1;
    case HostOpcode::OpSetPinTypeA:
    case HostOpcode::OpSetPinTypeB:
      if (pointer == nullptr) {
        Fault("OpSetPinType without a record");
        return 0;
      }
      // Replaces only the record; settings.sampleType keeps its value, so the two can differ
      // afterwards.
      std::memcpy(&pinType, pointer, sizeof pinType);
      return 1;
    case HostOpcode::OpWriteState: {
      // Zero bytes with a null pointer is a valid empty write. A negative count has to stop here,
      // since it would put the end of the inserted range before its start.
      if (index < 0 || (index > 0 && pointer == nullptr)) {
        Fault("OpWriteState of " + std::to_string(index) + " bytes");
        return 0;
      }
      const auto* bytes = static_cast<const uint8_t*>(pointer);
      stateStream.insert(stateStream.end(), bytes, bytes + index);
      return index;
    }
    case HostOpcode::OpReadState: {
      if (index < 0 || (index > 0 && pointer == nullptr)) {
        Fault("OpReadState of " + std::to_string(index) + " bytes");
        return 0;
      }
      // Relies on readPosition never passing the stream's size, as the unsigned subtraction would
      // otherwise wrap to a huge count. With 10 bytes stored and 6 read, a request for 8 copies 4,
      // moves the position to 10 and answers 4; the next one answers 0.
      const size_t available = stateStream.size() - readPosition;
      const size_t count = std::min(available, static_cast<size_t>(index));
      if (count > 0) std::memcpy(pointer, stateStream.data() + readPosition, count);
      readPosition += count;
      return static_cast<int32_t>(count);
    }
    case HostOpcode::OpIsActive:
      return active ? 1 : 0;
    case HostOpcode::OpRegisterParameter:
      if (pointer == nullptr) {
        Fault("OpRegisterParameter without a descriptor");
        return 0;
      }
      registry.Register(*static_cast<const ParameterDescriptor*>(pointer), faults);
      return 1;
    case HostOpcode::OpRefreshParameter:
      refreshes.push_back(index);
      return 1;
    case HostOpcode::OpReportParameter:
      reports.push_back(index);
      return 1;
    case HostOpcode::OpBeginChange:
      ++bracketDepth;
      // A high-water mark that Finish leaves alone: two begins and one end give a depth of 1 and a
      // deepest of 2.
      deepestBracket = std::max(deepestBracket, bracketDepth);
      return 1;
    case HostOpcode::OpEndChange:
      // Keeps the depth from going negative; at -1 a later unclosed begin would bring it back to 0
      // and pass as balanced.
      if (bracketDepth == 0) {
        Fault("OpEndChange without OpBeginChange");
        return 0;
      }
      --bracketDepth;
      return 1;
    case HostOpcode::OpRequest2:
    case HostOpcode::OpRequest3:
    case HostOpcode::OpRequest129:
    case HostOpcode::OpRequest130:
      return 0;  // requests this host gives no meaning
  }
  Fault("unknown host request " + std::to_string(opcode));
  return 0;
}

// --- the effect handle ----------------------------------------------------------------------

Effect::Effect(LoadEffectFn load, const HostSettings& settings, uintptr_t hostTag)
    : host_(std::make_unique<EffectHost>(settings)) {
  // The host must exist before this call, because its address goes in as the context and the
  // effect may send requests while it is being made.
  effect_ = load(&EffectHost::Callback, reinterpret_cast<uintptr_t>(host_.get()), hostTag);
  if (effect_ == nullptr) throw HostError("LoadEffect made no effect");
  if (effect_->table == nullptr) throw HostError("LoadEffect made an effect without a table");
  if (effect_->hostContext != reinterpret_cast<uintptr_t>(host_.get())) {
    host_->Fault("hostContext not kept");
  }
  Finish();
}

Effect::Effect(const Module& module, const HostSettings& settings, uintptr_t hostTag)
    : Effect(module.loadEffect, settings, hostTag) {}

Effect::~Effect() {
  if (effect_ == nullptr) return;
  // Deactivation needs the live object, so it comes before Destroy. Members are released after
  // this body, which keeps host_ available for requests made during either call.
  if (host_->active) Deactivate();
  host_->operation = "Destroy";
  effect_->table->Destroy(effect_, 1);
}

// Closes each Run and the construction. Clearing the depth charges an open bracket to the
// operation that left it, and the fault must be recorded before the name changes to "idle".
void Effect::Finish() {
  if (host_->bracketDepth != 0) {
    host_->Fault("returned with " + std::to_string(host_->bracketDepth) +
                 " change bracket(s) open");
    host_->bracketDepth = 0;
  }
  host_->operation = "idle";
}

std::string Effect::Name() {
  // The extra zeroed byte and the bounded strnlen allow a name that fills the field with no
  // terminator.
  char name[kEffectNameBytes + 1] = {};
  Run("GetName", [&](const EffectTable& t) { return t.GetName(effect_, name); });
  return std::string(name, strnlen(name, kEffectNameBytes));
}

bool Effect::PinName(int32_t pin, std::string& name) {
  char buffer[kParameterTextBytes + 1] = {};
  const bool answer = Run("GetPinName", [&](const EffectTable& t) {
    return t.GetPinName(effect_, 0, pin, buffer) != 0;
  });
  name.assign(buffer, strnlen(buffer, kParameterTextBytes));
  return answer;
}

int32_t Effect::GetPinFormat(int32_t pin, PinFormat& format) {
  const int32_t result = Run("GetPinFormat", [&](const EffectTable& t) {
    return t.GetPinFormat(effect_, 0, pin, &format);
  });
  return result;
}

void Effect::RegisterParameters() {
  Run("RegisterParameters", [&](const EffectTable& t) { return t.RegisterParameters(effect_); });
}

// Passes the pointer on unchecked: value must point to as many bytes as the parameter with this id
// holds. The setters by name establish that through Expect.
void Effect::SetParameter(int32_t id, const void* value, int32_t quiet) {
  Run("SetParameter", [&](const EffectTable& t) {
    return t.SetParameter(effect_, id, const_cast<void*>(value), quiet);
  });
}

int32_t Effect::GetParameter(int32_t id, void* destination) {
  const int32_t result = Run("GetParameter", [&](const EffectTable& t) {
    return t.GetParameter(effect_, id, destination);
  });
  return result;
}

const ParameterInfo& Effect::Parameter(std::string_view name) const {
  const ParameterInfo* p = host_->registry.FindName(name);
  if (p == nullptr) throw HostError("the module has no parameter \"" + std::string(name) + "\"");
  return *p;
}

namespace {

// Guards the untyped pointers used by the callers below. Without it, GetInt on an 8-byte number
// would let the effect write 8 bytes into a 4-byte local.
const ParameterInfo& Expect(const ParameterInfo& p, ParameterKind kind, int32_t size) {
  if (p.Kind() != kind || p.valueSize != size) {
    throw HostError("parameter \"" + p.name + "\" is a " + KindName(p.kind) + " of " +
                    std::to_string(p.valueSize) + " bytes, expected a " + KindName(int32_t(kind)) +
                    " of " + std::to_string(size));
  }
  return p;
}

}  // namespace

void Effect::SetChoice(std::string_view parameter, std::string_view choice, int32_t quiet) {
  const ParameterInfo& p = Expect(Parameter(parameter), ParameterKind::KindEnum, 4);
  const auto value = p.ChoiceValue(choice);
  if (!value) {
    throw HostError("parameter \"" + p.name + "\" has no choice \"" + std::string(choice) + "\"");
  }
  const int32_t v = *value;
  SetParameter(p.id, &v, quiet);
}

void Effect::SetNumber(std::string_view parameter, double value, int32_t quiet) {
  const ParameterInfo& p = Expect(Parameter(parameter), ParameterKind::KindNumber, 8);
  SetParameter(p.id, &value, quiet);
}

void Effect::SetSwitch(std::string_view parameter, bool on, int32_t quiet) {
  const ParameterInfo& p = Expect(Parameter(parameter), ParameterKind::KindSwitch, 1);
  const uint8_t v = on ? 1 : 0;
  SetParameter(p.id, &v, quiet);
}

int32_t Effect::GetInt(std::string_view parameter) {
  const ParameterInfo& p = Expect(Parameter(parameter), ParameterKind::KindEnum, 4);
  // The starting 0 is what the caller gets if the effect writes nothing, since GetParameter's
  // answer is not looked at.
  int32_t v = 0;
  GetParameter(p.id, &v);
  return v;
}

double Effect::GetNumber(std::string_view parameter) {
  const ParameterInfo& p = Expect(Parameter(parameter), ParameterKind::KindNumber, 8);
  double v = 0;
  GetParameter(p.id, &v);
  return v;
}

uint8_t Effect::GetByte(std::string_view parameter) {
  const ParameterInfo& p = Expect(Parameter(parameter), ParameterKind::KindSwitch, 1);
  uint8_t v = 0;
  GetParameter(p.id, &v);
  return v;
}

void Effect::Activate() {
  // OpIsActive answers true from here on, Activate's own requests included.
  host_->active = true;
  Run("Activate", [&](const EffectTable& t) { return t.Activate(effect_); });
}

void Effect::Deactivate() {
  Run("Deactivate", [&](const EffectTable& t) { return t.Deactivate(effect_); });
  // Cleared only after the slot returns, so OpIsActive still answers 1 to requests made during
  // Deactivate.
  host_->active = false;
}

std::vector<uint8_t> Effect::SaveState() {
  // The stream may already hold bytes, so the result starts at the old end: with 10 bytes present
  // and 24 written, the last 24 are returned.
  const size_t start = host_->stateStream.size();
  Run("SaveState", [&](const EffectTable& t) { return t.SaveState(effect_); });
  return std::vector<uint8_t>(host_->stateStream.begin() + static_cast<ptrdiff_t>(start),
                              host_->stateStream.end());
}

size_t Effect::LoadState(const std::vector<uint8_t>& bytes) {
  EffectHost& h = *host_;
  // Whatever an earlier load left unread is not part of this state.
  h.stateStream.assign(bytes.begin(), bytes.end());
  // Goes with the replaced contents: starting from 0 makes the final position equal the number of
  // bytes the effect took.
  h.readPosition = 0;
  Run("LoadState", [&](const EffectTable& t) { return t.LoadState(effect_); });
  return h.readPosition;
}

int64_t Effect::StoredLengthSamples() {
  const std::vector<uint8_t> chunk = SaveState();
  // Emptied before the size check, so the probe leaves no bytes behind even when it throws. This
  // also discards whatever the stream held before the call.
  host_->stateStream.clear();
  host_->readPosition = 0;
  // DecodeStateChunk receives a bare pointer without a length, so the size has to be settled
  // first.
  if (chunk.size() != size_t(kStateChunkBytes)) {
    throw HostError("SaveState wrote " + std::to_string(chunk.size()) + " bytes, expected " +
                    std::to_string(kStateChunkBytes));
  }
  return DecodeStateChunk(chunk.data()).lengthSamples;
}

void Effect::SampleRateChanged(int32_t rate) {
  // Stored before the call so that an OpGetSampleRate sent from inside it gets the new rate.
  host_->settings.sampleRate = rate;
  Run("SampleRateChanged",
      [&](const EffectTable& t) { return t.SampleRateChanged(effect_, rate, 1); });
}

// Passes no latency figures; set inputLatency and outputLatency in the host's settings beforehand
// so OpGetLatency answers the new ones.
void Effect::LatencyChanged() {
  Run("LatencyChanged", [&](const EffectTable& t) { return t.LatencyChanged(effect_, 0, 1); });
}

}  // namespace tavlin::host
