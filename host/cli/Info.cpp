/*
 * Loads a module, creates one effect and registers its parameters, then prints its name, its two
 * pins and each registered parameter with its current value. DeclareInfo ties this to the command
 * line: the parsed path lies in shared storage that the returned callback reads once parsing is
 * over. Description words what a parameter declares, while CurrentValue fetches its bytes from the
 * effect and decodes them by kind. Faults the effect has collected are looked at last, so the
 * listing is already written when they end the run with an error.
 */
#include "Info.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "Commands.h"
#include "Effect.h"
#include "HostError.h"
#include "ModuleLoader.h"
#include "ProcessFile.h"

namespace tavlin::host {

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  return quoted.append(text).append("\"");
}

// Seventeen significant digits identify a double exactly, so 0.5 prints as 0.5 but 0.1 as
// 0.10000000000000001.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string Description(const ParameterInfo& p) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "text" + std::string temporaries.
  std::string text = KindName(p.kind);
  text.append(", ")
      .append(std::to_string(p.valueSize))
      .append(p.valueSize == 1 ? " byte" : " bytes");
  if (!p.choices.empty()) {
    text.append("; choices");
    for (const EnumChoice& c : p.choices) {
      text.append(" ").append(Quoted(c.name)).append("=").append(std::to_string(c.value));
    }
  }
  if (p.switchLabels) {
    text.append("; ").append(p.switchLabels->first).append("/").append(p.switchLabels->second);
  }
  if (p.range) {
    text.append("; range ").append(Number(p.range->minValue)).append(" to ");
    text.append(Number(p.range->maxValue));
  }
  return text;
}

std::string CurrentValue(Effect& effect, const ParameterInfo& p) {
  // The size is bounded before it becomes an allocation; past this check the buffer has at least
  // one byte, which the switch case relies on for value[0].
  if (p.valueSize <= 0 || p.valueSize > 4096) return "?";
  std::vector<uint8_t> value(static_cast<size_t>(p.valueSize), 0);
  effect.GetParameter(p.id, value.data());
  // Gives 0 instead of reading past a short value: with 4 bytes, offset 0 is read and offset 4
  // yields 0.
  auto int32At = [&](size_t offset) {
    int32_t v = 0;
    if (value.size() >= offset + 4) std::memcpy(&v, value.data() + offset, 4);
    return v;
  };
  switch (p.Kind()) {
    case ParameterKind::KindEnum: {
      const int32_t v = int32At(0);
      // ChoiceName gives null for a number that matches no choice; then the number stands alone,
      // as in "(7)".
      const std::string* name = p.ChoiceName(v);
      return (name ? Quoted(*name) + " " : std::string()) + "(" + std::to_string(v) + ")";
    }
    case ParameterKind::KindNumber: {
      double v = 0;
      if (value.size() >= 8) std::memcpy(&v, value.data(), 8);
      return Number(v);
    }
    case ParameterKind::KindSwitch:
      if (p.switchLabels) return value[0] != 0 ? p.switchLabels->first : p.switchLabels->second;
      return std::to_string(value[0]);
    case ParameterKind::KindPinType: {
      char text[32];
      std::snprintf(text, sizeof text, "FormatFlags 0x%02x", static_cast<unsigned>(int32At(4)));
      return text;
    }
  }
  return "?";
}

}  // namespace

void PrintInfo(const std::string& modulePath, std::ostream& out) {
  Module module(modulePath);
  const ModuleInfo info = module.Info();
  HostSettings settings;  // 48000 Hz, 32-bit float
  Effect effect(module, settings);
  effect.RegisterParameters();

  out << "module      " << modulePath << "\n";
  out << "name        " << info.name << " (interface " << info.interfaceNumber << ")\n";
  out << "effect      " << effect.Name() << ", host at " << settings.sampleRate << " Hz with "
      << SampleTypeName(settings.sampleType) << " pins\n";
  out << "pins\n";
  for (int32_t pin = 0; pin < 2; ++pin) {
    std::string name;
    effect.PinName(pin, name);
    PinFormat format{};
    effect.GetPinFormat(pin, format);
    out << "  " << pin << "  " << Quoted(name) << "  format " << format.kind << ", flag "
        << int(format.flag) << ", " << format.sampleRate << " Hz\n";
  }
  out << "parameters (in the order registered)\n";
  for (const ParameterInfo& p : effect.Registry().All()) {
    out << "  id " << p.id << "  " << Quoted(p.name) << "  " << Description(p) << "\n"
        << "        current: " << CurrentValue(effect, p) << "\n";
  }
  if (!effect.Faults().empty()) {
    throw HostError("module " + modulePath + " broke the interface: " + effect.Faults().front());
  }
}

}  // namespace tavlin::host

namespace tavlin::host {

Subcommand DeclareInfo(CLI::App& program) {
  // The option writes into this string during parsing, after this function has returned; the
  // callback's copy of the pointer keeps it alive until then.
  auto modulePath = std::make_shared<std::string>();
  CLI::App* app = program.add_subcommand("info", "Describe the module: name, pins, parameters");
  app->allow_extras();
  AddModuleOption(app, *modulePath);
  return {app, [app, modulePath] {
            // Extras are let through by the parser, so they are checked here, before the module is
            // loaded.
            CheckLeftovers(*app);
            PrintInfo(*modulePath, std::cout);
            return 0;
          }};
}

}  // namespace tavlin::host
