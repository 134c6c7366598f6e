// `tavlin-host process`: its options, read into ProcessOptions, and the run.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include "AudioFormat.h"
#include "Commands.h"
#include "DelayAmount.h"
#include "ProcessFile.h"
#include "Text.h"
#include "ValueWords.h"

namespace tavlin::host {

namespace {

// The options' text as given, before it is checked.
struct ProcessText {
  // INPUT, OUTPUT and the options that need no conversion are parsed straight into this;
  // ReadOptions adds the rest from the texts below.
  ProcessOptions options;
  // Converted by ReadOptions. An empty text counts as not given, except for delay, where the
  // option's count decides.
  std::string delay, preset, block, inputLatency, outputLatency, compression;
  // -t, -b, -e, -r, -c, --endian: where each was given matters, so they are read from the
  // parse order; -L and -B are --endian little and big.
  std::string type, bits, encoding, rate, channels, endian;
  bool little = false, big = false;
  // The option pointers serve to ask whether an option was given and to recognise it in the parse
  // order by its address.
  CLI::Option* inputOption = nullptr;
  // In the order type, bits, encoding, rate, channels, endian. DeclareProcess fills the array and
  // SplitFormatOptions maps its indexes to fields, so both must keep to it.
  CLI::Option* formatOptions[6] = {};
  CLI::Option* endianFlags[2] = {};
  CLI::Option* delayOption = nullptr;
  CLI::Option* presetOption = nullptr;
  CLI::Option* latencyOptions[2] = {};
};

// The format options of one file, INPUT or OUTPUT, still as text; empty where not given.
struct FormatText {
  std::string type, bits, encoding, rate, channels, endian;
};

// The format options before INPUT describe INPUT (sox's way: options before a file are that
// file's); those after it, OUTPUT.
void SplitFormatOptions(const CLI::App& app, const ProcessText& text, FormatText& input,
                        FormatText& output) {
  bool afterInput = false;
  // How many values of each option have been used so far. The parse order names an option once per
  // occurrence, while its results hold the values of all of them. For "-r 44100 INPUT OUTPUT -r
  // 48000" the first -r takes value 0 for the input, the second value 1 for the output.
  size_t seen[6] = {};
  for (const CLI::Option* option : app.parse_order()) {
    if (option == text.inputOption) afterInput = true;
    FormatText& side = afterInput ? output : input;
    // These flags carry no value, so the word is supplied here. They share a field with --endian:
    // on the same side of INPUT, the later one wins.
    if (option == text.endianFlags[0] || option == text.endianFlags[1]) {
      side.endian = option == text.endianFlags[0] ? "little" : "big";
      continue;
    }
    const auto* found =
        std::find(std::begin(text.formatOptions), std::end(text.formatOptions), option);
    if (found == std::end(text.formatOptions)) continue;
    const size_t k = static_cast<size_t>(found - std::begin(text.formatOptions));
    const std::string& value = option->results().at(seen[k]++);
    // Same order as formatOptions, so the index found there picks the field of the current side; a
    // repeated option overwrites the earlier value of that side.
    std::string* fields[6] = {&side.type, &side.bits,     &side.encoding,
                              &side.rate, &side.channels, &side.endian};
    *fields[k] = value;
  }
}

// The latency presets by the names --preset takes.
constexpr std::pair<const char*, LatencyPreset> kPresets[] = {
    {"input", LatencyPreset::Input},
    {"output", LatencyPreset::Output},
    {"input+output", LatencyPreset::InputOutput},
};

// "{input,output,input+output}" (`open`, `between`, `last`, `close` "{", ",", ",", "}"), or
// "input, output or input+output".
std::string PresetNames(const std::string& open, const std::string& between,
                        const std::string& last, const std::string& close) {
  std::string text = open;
  for (size_t k = 0; k < std::size(kPresets); ++k) {
    if (k > 0) text += k + 1 == std::size(kPresets) ? last : between;
    text += kPresets[k].first;
  }
  return text + close;
}

int ParseCount(const std::string& text, const std::string& option, int64_t min, int64_t max) {
  // Zero stands for not given, which is unambiguous where min is 1; for the latencies it equals an
  // explicit 0. The cast relies on callers passing a max that fits an int.
  return text.empty() ? 0 : static_cast<int>(ParseWholeNumber(text, option, min, max));
}

// SF_ENDIAN_LITTLE or SF_ENDIAN_BIG for --endian's text; 0 when not given.
int EndianOf(const std::string& text) {
  if (text.empty()) return 0;
  if (text == "little") return SF_ENDIAN_LITTLE;
  if (text == "big") return SF_ENDIAN_BIG;
  throw UsageError("--endian " + text + ": expected little or big");
}

FormatRequest RequestOf(const FormatText& text) {
  FormatRequest request;
  request.type = text.type;
  request.bits = ParseCount(text.bits, "--bits", 1, 64);
  request.encoding = text.encoding;
  // Applied to each file's request on its own, even one with nothing set; type and encoding are
  // still the words as typed.
  CheckFormatRequest(request);
  return request;
}

double ParseCompression(const std::string& text) {
  double value = 0;
  // from_chars ignores the locale, so the decimal point is a dot everywhere. It stops at the first
  // character it cannot use, hence the test that it reached the end: "5x" is refused, not read as
  // 5.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size() || error != std::errc{}) {
    throw UsageError("--compression " + text + ": not a number");
  }
  return value;
}

// An OUTPUT whose extension names no container is a mistake, unless --type says what to write.
void CheckOutputName(const std::string& output, const FormatRequest& request) {
  // Standard output has no extension to judge, and a given --type settles the matter whatever the
  // name says.
  if (!request.type.empty() || output == "-") return;
  const std::string extension = ExtensionOf(output);
  // A name without an extension passes here, since there is nothing in it to contradict.
  if (extension.empty()) return;
  // Looked up in lower case, so OUT.WAV is treated like out.wav.
  if (ContainerForName(LowerCase(extension))) return;
  throw UsageError(output + ": no file type has the extension ." + extension +
                   " (known: " + KnownTypes() + "); give --type to write one anyway");
}

// "--delay 10 ms": a unit as a word of its own after a number, which would be read as an
// argument too many (or as INPUT, when the options come first).
void CheckUnitApart(const CLI::App& app, const ProcessText& text) {
  if (text.delayOption->count() == 0) return;
  // Only the last delay of a list can be followed by a stray word, so it alone is examined:
  // "2ms,10" gives "10", and without a comma the whole text is taken.
  const size_t comma = text.delay.rfind(',');
  const std::string last = text.delay.substr(comma == std::string::npos ? 0 : comma + 1);
  // Anything besides digits and dots, as in "10ms", means that the number already has its unit or
  // is wrong in another way, which ParseDelayList is left to judge.
  if (last.empty() || last.find_first_not_of("0123456789.") != std::string::npos) return;
  std::vector<std::string> words = app.remaining();
  // With the options first, "--delay 10 ms in.wav out.wav" makes ms the INPUT and leaves out.wav
  // over, so INPUT is examined as well. A file that really bears a unit's name is left alone.
  if (IsUnitName(text.options.input) && access(text.options.input.c_str(), F_OK) != 0) {
    words.insert(words.begin(), text.options.input);
  }
  for (const std::string& word : words) {
    if (!IsUnitName(word)) continue;
    // For "--delay 10 ms" the message suggests "--delay 10ms".
    throw UsageError("--delay " + text.delay + " " + word +
                     ": the unit goes with its number, as in --delay " + text.delay + word);
  }
}

// Turns the texts into ProcessOptions and refuses combinations that make no sense, all before a
// file is opened for processing. The format options must be split by side first, since the numbers
// and requests below are read from the two halves.
void ReadOptions(const CLI::App& app, ProcessText& text) {
  ProcessOptions& options = text.options;
  FormatText input, output;
  SplitFormatOptions(app, text, input, output);
  options.inputFormat.request = RequestOf(input);
  options.inputFormat.rate = ParseCount(input.rate, "--rate", 1, std::numeric_limits<int>::max());
  options.inputFormat.channels = ParseCount(input.channels, "--channels", 1, 1024);
  options.inputFormat.endian = EndianOf(input.endian);
  options.outputEndian = EndianOf(output.endian);
  options.format = RequestOf(output);
  options.outputRate = ParseCount(output.rate, "--rate", 1, std::numeric_limits<int>::max());
  options.outputChannels = ParseCount(output.channels, "--channels", 1, 1024);
  // Needs options.format from above, because a given --type lifts the check.
  CheckOutputName(options.output, options.format);
  if (!text.compression.empty()) options.compression = ParseCompression(text.compression);

  // Decided by the count, not by the text: an explicitly empty --delay still reaches
  // ParseDelayList instead of passing for absent.
  if (text.delayOption->count() > 0) options.delays = ParseDelayList(text.delay, "--delay");
  if (text.delayOption->count() > 0 && text.presetOption->count() > 0) {
    throw UsageError("--delay and --preset both give the length: choose one");
  }
  if (!text.preset.empty()) {
    for (const auto& [name, preset] : kPresets) {
      if (text.preset == name) options.preset = preset;
    }
    // Still None after the loop means that no name matched; the message lists the names from the
    // same table.
    if (options.preset == LatencyPreset::None) {
      throw UsageError("--preset " + text.preset + ": expected " +
                       PresetNames("", ", ", " or ", ""));
    }
  }
  for (const CLI::Option* latency : text.latencyOptions) {
    // A latency has no use without a preset. The count is tested, so even "--input-latency 0" is
    // refused.
    if (latency->count() > 0 && options.preset == LatencyPreset::None) {
      throw UsageError(latency->get_name() + " is the host's latency for --preset: give one");
    }
  }
  constexpr int64_t kMaxLatency = std::numeric_limits<int32_t>::max();
  options.inputLatency = ParseCount(text.inputLatency, "--input-latency", 0, kMaxLatency);
  options.outputLatency = ParseCount(text.outputLatency, "--output-latency", 0, kMaxLatency);
  if (!text.block.empty()) {
    // The upper limit is 1 << 20, the 1048576 that the help text names; without --block the
    // default in ProcessOptions stays.
    options.block = static_cast<int32_t>(ParseWholeNumber(text.block, "--block", 1, 1 << 20));
  }
  // Something has to set the delay. A stored state may be combined with --delay or --preset; only
  // those two exclude each other.
  if (options.delays.empty() && options.preset == LatencyPreset::None &&
      options.loadState.empty()) {
    throw UsageError("process needs --delay AMOUNT, --preset P or --load-state FILE");
  }
}

}  // namespace

Subcommand DeclareProcess(CLI::App& program) {
  // The parser writes into these fields after this function has returned, so they live in a shared
  // object that the callback below holds on to; o is only a shorthand for its options.
  auto text = std::make_shared<ProcessText>();
  ProcessOptions& o = text->options;
  CLI::App* app = program.add_subcommand("process", "Delay an audio file");
  app->allow_extras();
  text->inputOption =
      app->add_option("INPUT", o.input, "Audio file to read; - is standard input")->required();
  app->add_option("OUTPUT", o.output,
                  "Audio file to write; its extension (or --type) gives the type; - is standard "
                  "output")
      ->required();
  text->delayOption = AddValue(
      app, "--delay", text->delay, kAmount,
      "Delay with its unit (" + UnitExamplesText(", ") + "), or one per channel: 2ms,0,343.7cm");
  text->presetOption = AddValue(app, "--preset", text->preset, PresetNames("{", ",", ",", "}"),
                                "Take the delay from the host's latency");
  text->latencyOptions[0] = AddValue(app, "--input-latency", text->inputLatency, kNumber,
                                     "The host's input latency for --preset, in samples");
  text->latencyOptions[1] = AddValue(app, "--output-latency", text->outputLatency, kNumber,
                                     "The host's output latency for --preset, in samples");
  AddValue(app, "--load-state", o.loadState, kFile,
           "Restore the effect's stored state from FILE before processing");
  AddValue(app, "--save-state", o.saveState, kFile,
           "Write the effect's stored state to FILE after processing");
  AddCount(app, "--stream", o.stream,
           "Audio stream N of a camera or phone file (default: the first)");
  AddFlag(app, "--bypass", o.bypass, "Switch the effect to bypass: the output is the input");
  AddFlag(app, "--keep-length", o.keepLength,
          "Output as long as the input (default: longer by the delay)");
  AddFlag(app, "--no-dither", o.noDither,
          "Round samples to an output of fewer bits, float to 24 or fewer (default: TPDF dither, "
          "then round)");
  AddValue(app, "--block", text->block, kNumber,
           "Elements per Process call, 1 to 1048576 (default 4096)");
  AddModuleOption(app, o.modulePath);
  AddFlag(app, "-q,--quiet", o.quiet, "Print neither the delay applied nor progress");
  // The indexes from here to 5 must match the field order in SplitFormatOptions; two swapped
  // entries would put a value into the wrong field.
  text->formatOptions[0] = AddValue(app, "-t,--type", text->type, kType,
                                    "File type: " + JoinWords(TypeHelpNames()) + ", ...");
  text->formatOptions[1] =
      AddValue(app, "-b,--bits", text->bits, kBits, "Bits per sample: " + BitsText());
  text->formatOptions[2] =
      AddValue(app, "-e,--encoding", text->encoding, kEncoding, "Encoding: " + EncodingNamesText());
  text->formatOptions[3] =
      AddValue(app, "-r,--rate", text->rate, kNumber, "Sample rate in Hz (a raw input needs it)");
  text->formatOptions[4] =
      AddValue(app, "-c,--channels", text->channels, kNumber, "Channels (raw input: default 1)");
  text->formatOptions[5] = AddValue(app, "--endian", text->endian, "{little,big}",
                                    "Byte order of the samples, where the type has a choice");
  // Index 0 is little and 1 is big, as SplitFormatOptions reads them.
  text->endianFlags[0] = AddFlag(app, "-L", text->little, "--endian little");
  text->endianFlags[1] = AddFlag(app, "-B", text->big, "--endian big");
  AddValue(app, "-C,--compression", text->compression, kNumber,
           "OUTPUT's compression: FLAC level 0-8, Vorbis quality 0-10, MP3 and Opus kbps");
  app->footer(
      "Format options (-t, -b, -e, -r, -c, -L, -B) before INPUT describe INPUT (a raw input needs "
      "-r "
      "and -b or -e); after INPUT they ask for OUTPUT.");
  return {app, [app, text] {
            // Runs before CheckLeftovers, which would otherwise report the lone unit as just
            // another surplus argument and hide the helpful message.
            CheckUnitApart(*app, *text);
            CheckLeftovers(*app);
            try {
              ReadOptions(*app, *text);
            } catch (const UsageError&) {
              // Caught ahead of HostError and passed on unchanged, so a usage error is not wrapped
              // a second time.
              throw;
            } catch (const HostError& e) {
              throw UsageError(e.what());  // what the command line alone shows to be wrong
            }
            // Outside the try block on purpose of status: a HostError raised while processing
            // stays one and ends in exit status 1, while those from ReadOptions become usage
            // errors with status 2.
            ProcessFile(text->options);
            return 0;
          }};
}

}  // namespace tavlin::host
