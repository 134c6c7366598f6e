/*
 * Writes a roff page by walking the CLI11 declarations of the program and its subcommands and
 * setting what they yield between two blocks of ready-made roff. WriteManualPage fixes the order
 * of the sections; Usage fills the synopsis, Options the option lists, and Amounts the units from
 * the DSP tables. Descriptions, option names and units pass through Roff, directly or by way of
 * Bold and Italic, whereas the fixed blocks carry their own escapes and go out as they are.
 */
#include "ManualPage.h"

#include <string>
#include <vector>

#include "CommandLine.h"
#include "tavlin/dsp/DelayUnits.h"

namespace tavlin::host {

namespace {

// Text as roff shows it: backslashes and hyphens escaped, no line taken for a request.
std::string Roff(const std::string& text) {
  // One pass, character by character, so that a backslash added for a hyphen is not escaped in
  // turn: a-b\c becomes a\-b\ec.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // An escaped hyphen is shown as a plain minus, so options copied from the page work in a
      // shell.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A leading dot or apostrophe would make roff take the line for a request and drop it; the
  // zero-width \& in front turns ".wav" into ordinary text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Takes plain text and ends in the roman font, so calls must not be nested: the outer one would
// escape the inner one's font codes.
std::string Bold(const std::string& text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(const std::string& text) { return "\\fI" + Roff(text) + "\\fR"; }

// "-q, --quiet" or "--delay AMOUNT", as --help names the option.
std::string OptionTag(const CLI::Option& option) {
  // CLI11 keeps the names without dashes, so they are put back here, short names first; the comma
  // is added only once the tag holds something.
  std::string tag;
  for (const std::string& n : option.get_snames()) tag += (tag.empty() ? "" : ", ") + Bold("-" + n);
  for (const std::string& n : option.get_lnames()) {
    tag += (tag.empty() ? "" : ", ") + Bold("--" + n);
  }
  if (TakesValue(option)) tag += " " + Italic(ValueName(option));
  return tag;
}

void Options(const CLI::App& app, std::ostream& out) {
  for (const CLI::Option* option : app.get_options()) {
    // An option in the empty group is left out of the help too, as Main.cpp does with
    // --manual-page and --value-words.
    if (option->get_group().empty()) continue;  // hidden
    // The .TP macro takes the next line as the tag and what follows as its indented text, so the
    // tag has to stay on one line.
    out << ".TP\n";
    out << (option->get_positional() ? Italic(option->get_name()) : OptionTag(*option)) << "\n";
    out << Roff(option->get_description()) << "\n";
  }
}

void Usage(const CLI::App& sub, std::ostream& out) {
  // The quotes make program and subcommand one argument of .SY; the .YS below closes the block, so
  // each subcommand gets its own.
  out << ".SY \"tavlin-host " << sub.get_name() << "\"\n";
  for (const CLI::Option* option : sub.get_options()) {
    // Only positionals are spelled out, in brackets when they may be missing; the rest is summed
    // up, so process reads INPUT OUTPUT [options].
    if (!option->get_positional()) continue;
    const std::string name = Italic(option->get_name());
    out << (option->get_required() ? name : "[" + name + "]") << "\n";
  }
  out << "[" << Italic("options") << "]\n.YS\n";
}

// A raw string, so its backslashes reach roff unchanged and new text needs its hyphens escaped by
// hand. It opens with a request, which counts only at the start of a line: whatever is written
// before it must end in a newline.
constexpr const char* kDescription = R"(.SH DESCRIPTION
.B tavlin\-host
loads the Tavlin module (a delay effect) and runs audio files through it, as a plug\-in host
would: each channel through an effect, set up with the delay, a latency preset or a stored
state.
It reads and writes every format libsndfile does, keeps the samples bit for bit where the
encoding stays the same, carries the metadata the output can hold (and names what it cannot),
and sits in pipelines: \fB\-\fR is standard input or output.
An output is written to a temporary file beside it and takes its name only when complete.
)";

// The units an AMOUNT is written in, a line each: every spelling of a unit, and what it
// measures where its name does not say.
void Amounts(std::ostream& out) {
  out << ".SH AMOUNTS\n"
      << "A delay " << Italic("AMOUNT")
      << " is a number directly followed by its unit, in any case:\n";
  // One pass over the spellings for each unit: those of scale 1 are joined by "or", the others are
  // gathered apart with their meaning and appended, so they come last whatever their place in the
  // table.
  for (int k = 0; k < dsp::kUnitCount; ++k) {
    const dsp::UnitInfo& unit = dsp::kUnits[k];
    std::string names, scaled;
    for (const dsp::UnitSpelling& s : dsp::kUnitSpellings) {
      if (s.unit != unit.unit) continue;
      if (s.scale == 1.0) {
        names += (names.empty() ? "" : " or ") + Bold(s.name);
      } else {
        scaled += ", " + Bold(s.name) + " (" + Roff(s.meaning) + ")";
      }
    }
    names += scaled;
    // The note is a C string that is empty, not null, when a unit has nothing to add.
    if (*unit.note != 0) names += " (" + Roff(unit.note) + ")";
    // The lines form one sentence: a comma after each unit, a full stop after the last.
    out << names << (k + 1 == dsp::kUnitCount ? ".\n" : ",\n");
  }
}

// Starts with plain text, not a heading, because it continues the AMOUNTS section that Amounts has
// just written. Its exit statuses, paths and options are typed out here, not taken from the
// declarations, so a change to those must be repeated in this text.
constexpr const char* kAfter =
    R"(Every option that takes an amount (\fB\-\-delay\fR, and \fBalign\fR's \fB\-\-max\-lag\fR,
\fB\-\-start\fR and \fB\-\-duration\fR) takes these units, \fBs\fR always as seconds.
The module keeps whole samples: a time or a distance is rounded down at the file's rate.
.SH EXIT STATUS
.TP
.B 0
Done.
.TP
.B 1
The work failed: a file, the module or memory; the message names the file or option.
No output is left, and a file that was there before stays as it was.
.TP
.B 2
A mistake on the command line (an unknown option or subcommand, a bad value), said in one
line with the nearest known name where there is one.
.TP
.B 3
\fBalign\fR measured an offset it cannot vouch for (the reason is on its line): no
line\-up delays are printed.
With \fB\-\-apply\fR nothing is written and the status is 1, unless \fB\-\-force\fR
applies it anyway (status 0).
.SH ENVIRONMENT
.TP
.B TAVLIN_MODULE
The module file to run when no \fB\-\-module\fR is given, instead of the one beside the
program; a file that is not there is an error, not a reason to look elsewhere.
.TP
.B TMPDIR
Folder of the spool files that hold a stream (a pipe, standard input or output) while it is
read or written, and the decoded samples of align's compressed inputs; \fB/tmp\fR when unset.
.SH FILES
.TP
.I ../lib/tavlin/Tavlin.so
The module, found from the program's own folder (in a build folder, \fI../Tavlin.so\fR)
unless \fB\-\-module\fR or \fBTAVLIN_MODULE\fR names another;
\fBtavlin\-host \-\-version\fR says which one it runs.
.TP
.I .NAME.tavlin\-XXXXXX
A temporary beside an output \fINAME\fR while it is written; removed on every failure and
signal that can be handled, it can only be left by SIGKILL or a power cut, and may then be
deleted.
.SH EXAMPLES
Delay a file by 10 ms:
.PP
.EX
tavlin\-host process voice.wav voice\-late.wav \-\-delay 10ms
.EE
.PP
Delay the second channel of a stereo file by 343.7 cm, and keep the length:
.PP
.EX
tavlin\-host process in.flac out.flac \-\-delay 0,343.7cm \-\-keep\-length
.EE
.PP
Raw 16\-bit stereo samples at 48000 Hz in, FLAC at level 8 out:
.PP
.EX
tavlin\-host process \-t raw \-r 48000 \-c 2 \-b 16 \-e signed in.raw out.flac \-\-delay 5ms \-C 8
.EE
.PP
In a pipeline:
.PP
.EX
sox in.flac \-t wav \- | tavlin\-host process \- \- \-\-delay 10ms | sox \- out.flac
.EE
.PP
Measure how much later two microphones heard the same sound, and line them up:
.PP
.EX
tavlin\-host align close.wav far.wav \-\-apply lined\-up
.EE
.SH SEE ALSO
The guides in \fI/usr/share/doc/tavlin/\fR (\fIshare/doc/tavlin/\fR under another install
prefix): \fIREADME.md\fR, an overview and a cookbook; \fIdocs/process.md\fR, \fBprocess\fR,
\fBdemo\fR and \fBinfo\fR in full; \fIdocs/align.md\fR, \fBalign\fR; \fIdocs/formats.md\fR, what
each container keeps; \fIdocs/lv2.md\fR, the LV2 plug-ins in hosts; \fIdocs/benchmarks.md\fR,
speed and accuracy figures.
.PP
.BR sox (1),
.BR ffmpeg (1),
.BR jalv (1),
.BR lv2apply (1),
.BR ecasound (1),
.BR pipewire (1)
)";

}  // namespace

void WriteManualPage(const CLI::App& program, std::ostream& out) {
  // The empty argument is the date, left blank; the version goes through Roff, since it may
  // contain hyphens.
  out << ".TH TAVLIN\\-HOST 1 \"\" \"tavlin\\-host " << Roff(TAVLIN_VERSION)
      << "\" \"User Commands\"\n";
  out << ".SH NAME\ntavlin\\-host \\- runs audio files through the Tavlin delay module\n";
  out << ".SH SYNOPSIS\n";
  // The empty filter asks CLI11 for every declared subcommand; called without an argument,
  // get_subcommands would list only those parsed on this command line.
  for (const CLI::App* sub : program.get_subcommands({})) Usage(*sub, out);
  out << kDescription;
  out << ".SH OPTIONS\n";
  Options(program, out);
  out << ".SH COMMANDS\n";
  for (const CLI::App* sub : program.get_subcommands({})) {
    out << ".SS \"tavlin\\-host " << sub->get_name() << "\"\n";
    // The full stop is added here, so the declared descriptions are written without one.
    out << Roff(sub->get_description()) << ".\n";
    if (!sub->get_footer().empty()) out << ".PP\n" << Roff(sub->get_footer()) << "\n";
    Options(*sub, out);
  }
  Amounts(out);
  out << kAfter;
}

}  // namespace tavlin::host
