// A test's own scratch folder, removed after it, and tavlin-host (TAVLIN_HOST_PROGRAM) or any
// shell command line run in it with its exit status, standard output and standard error.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProgramText.h"

namespace tavlin::testing_sound {

struct Result {
  int status;
  std::string out;
  std::string err;
};

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tavlin-audio-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string Path(const std::string& name) const { return (dir / name).string(); }

  // A shell command line, run in the scratch folder, with its output captured.
  Result Shell(const std::string& line) const {
    using testing_support::Quote;
    using testing_support::Slurp;
    const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
    const std::string command = "cd " + Quote(dir.string()) + " && { " + line + " ; } >" +
                                Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
    const int raw = std::system(command.c_str());
    Result run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
  }
  Result Host(const std::vector<std::string>& args) const {
    std::string line = testing_support::Quote(TAVLIN_HOST_PROGRAM);
    for (const std::string& a : args) line.append(" ").append(testing_support::Quote(a));
    return Shell(line);
  }

  std::filesystem::path dir;
};

}  // namespace tavlin::testing_sound
