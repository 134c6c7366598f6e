// Inputs and outputs a run can trust, at the level of the file layer: which outputs are
// refused, how several are put in place together or not at all, what a signal leaves behind,
// and how a state file is read from things that are not files. Everything happens in a scratch
// folder; device nodes, FIFOs and links are made there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "HostError.h"
#include "ProgramText.h"
#include "SafeFiles.h"

namespace fs = std::filesystem;
using namespace tavlin::host;

namespace {

using tavlin::testing_support::Slurp;

void Put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void WriteText(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Runs `body` in a child process with a time limit, so that a hang or a signal shows as the
// child's status rather than stopping the tests. Answers the raw wait status.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a hang, never a slow machine
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

class SafeFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavlin-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir);
    // Nothing here may ever reach the system's nodes.
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  fs::path Path(const std::string& name) const { return dir / name; }
  std::vector<std::string> Listing() const { return tavlin::testing_support::FolderListing(dir); }
  fs::path dir;
};

// --- what an output may not be --------------------------------------------------------------

TEST_F(SafeFiles, AnInputIsRefusedAsAnOutputByEveryName) {
  Put(Path("in.wav"), "input");
  Put(Path("state.bin"), "state");
  fs::create_hard_link(Path("in.wav"), Path("hard.wav"));
  fs::create_symlink("in.wav", Path("soft.wav"));
  fs::create_symlink("soft.wav", Path("softer.wav"));
  fs::create_directory(Path("sub"));
  fs::create_symlink("../state.bin", Path("sub/state-link"));
  InputFile input = InputFile::Open(Path("in.wav"), "INPUT");
  InputFile state = InputFile::Open(Path("state.bin"), "--load-state");

  struct {
    std::string path;
    const char* message;
  } refused[] = {
      {Path("in.wav"), "same file as INPUT"},
      {Path("hard.wav"), "same file as INPUT"},
      {Path("soft.wav"), "same file as INPUT"},
      {Path("softer.wav"), "same file as INPUT"},
      {(dir / "sub" / ".." / "in.wav").string(), "same file as INPUT"},
      {Path("sub/state-link"), "same file as --load-state"},
      {Path("sub"), "is a folder"},
      {Path("missing/out.wav"), "No such file or directory"},
  };
  for (const auto& r : refused) {
    OutputSet outputs({input.Identity(), state.Identity()},
                      {"INPUT " + input.Name(), "--load-state " + state.Name()});
    const std::string error = ErrorOf([&] { outputs.Add(r.path, "--save-state"); });
    EXPECT_NE(error.find(r.message), std::string::npos) << r.path << ": " << error;
    EXPECT_NE(error.find("--save-state " + r.path), std::string::npos) << error;
  }
  EXPECT_EQ(Slurp(Path("in.wav")), "input");
  EXPECT_EQ(Slurp(Path("state.bin")), "state");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"hard.wav", "in.wav", "soft.wav", "softer.wav",
                                                 "state.bin", "sub"}));
}

TEST_F(SafeFiles, TwoOutputsMayNotBeOneFile) {
  Put(Path("old.wav"), "old");
  fs::create_symlink("new.wav", Path("to-new.wav"));
  OutputSet outputs({});
  outputs.Add(Path("new.wav"), "OUTPUT");
  outputs.Add(Path("old.wav"), "OUTPUT");
  EXPECT_NE(ErrorOf([&] { outputs.Add(Path("to-new.wav"), "--save-state"); }).find("same file"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] { outputs.Add(Path("old.wav"), "--save-state"); }).find("same file"),
            std::string::npos);
}

TEST_F(SafeFiles, AFileTheCallerMayNotWriteIsRefusedThoughItsFolderIsWritable) {
  Put(Path("locked.wav"), "keep");
  fs::permissions(Path("locked.wav"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir, fs::perms::all);
  const std::string target = Path("locked.wav");
  // Root may write anything: the check runs as an ordinary user.
  const int status = InChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    OutputSet outputs({});
    const std::string error = ErrorOf([&] { outputs.Add(target, "OUTPUT"); });
    return error.find("OUTPUT " + target + ": Permission denied") != std::string::npos ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(Path("locked.wav")), "keep");
  EXPECT_EQ(Listing(), std::vector<std::string>{"locked.wav"});
}

// --- all or nothing -------------------------------------------------------------------------

TEST_F(SafeFiles, NothingTakesItsFinalNameUnlessAllCan) {
  // The second output's name is taken by another file during the run: the first, already
  // traded into place, goes back, and the file that appeared stays as it is.
  for (bool existingFirst : {true, false}) {
    SCOPED_TRACE(existingFirst ? "existing first" : "new first");
    fs::remove_all(dir);
    fs::create_directory(dir);
    Put(Path("audio.wav"), "old audio");
    {
      OutputSet outputs({});
      const size_t a = outputs.Add(Path(existingFirst ? "audio.wav" : "fresh.wav"), "OUTPUT");
      const size_t s = outputs.Add(Path("state.bin"), "--save-state");
      WriteText(outputs.Descriptor(a), "new audio");
      WriteText(outputs.Descriptor(s), "new state");
      Put(Path("state.bin"), "someone else's");
      const std::string error = ErrorOf([&] { outputs.CommitAll(); });
      EXPECT_NE(error.find("--save-state " + Path("state.bin").string()), std::string::npos)
          << error;
    }
    EXPECT_EQ(Slurp(Path("audio.wav")), "old audio");
    EXPECT_EQ(Slurp(Path("state.bin")), "someone else's");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"audio.wav", "state.bin"}));
  }
}

TEST_F(SafeFiles, WithoutCommitOnlyTheOldFilesRemain) {
  Put(Path("audio.wav"), "old audio");
  {
    OutputSet outputs({});
    WriteText(outputs.Descriptor(outputs.Add(Path("audio.wav"), "OUTPUT")), "partial");
    WriteText(outputs.Descriptor(outputs.Add(Path("new.bin"), "--save-state")), "partial");
    EXPECT_EQ(Listing().size(), 3u);  // the old file and two temporaries
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{"audio.wav"});
  EXPECT_EQ(Slurp(Path("audio.wav")), "old audio");
}

TEST_F(SafeFiles, AFileSizeLimitFailsTheWriteInsteadOfKillingTheProcess) {
  const std::string target = Path("big.wav");
  const int status = InChild([&] {
    InstallCleanupHandlers();
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    OutputSet outputs({});
    const int fd = outputs.Descriptor(outputs.Add(target, "OUTPUT"));
    const std::vector<char> block(8192, 'x');
    return write(fd, block.data(), block.size()) == 4096 &&
                   write(fd, block.data(), block.size()) < 0 && errno == EFBIG
               ? 0
               : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Listing(), std::vector<std::string>{});
}

// --- signals --------------------------------------------------------------------------------

TEST_F(SafeFiles, ASignalRemovesEveryTemporaryAndEndsTheProcessAsItWould) {
  Put(Path("audio.wav"), "old audio");
  for (int signal : kCleanupSignals) {
    SCOPED_TRACE(strsignal(signal));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps the faults for its own report and lets no handler take them.
    if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL) continue;
#endif
    const int status = InChild([&] {
      const rlimit noCore{0, 0};  // the crash signals would leave core files
      setrlimit(RLIMIT_CORE, &noCore);
      InstallCleanupHandlers();
      OutputSet outputs({});
      WriteText(outputs.Descriptor(outputs.Add(Path("audio.wav"), "OUTPUT")), "partial");
      WriteText(outputs.Descriptor(outputs.Add(Path("state.bin"), "--save-state")), "partial");
      if (signal == SIGPIPE) {
        // As in a pipeline whose reader has gone.
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return 4;
        close(pipeEnds[0]);
        WriteText(pipeEnds[1], "x");
      } else if (signal == SIGSEGV) {
        // A real fault, not a raised signal: the handler must return into it and die of it.
        *static_cast<volatile int*>(nullptr) = 1;
      } else {
        raise(signal);
      }
      return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(Listing(), std::vector<std::string>{"audio.wav"});
    EXPECT_EQ(Slurp(Path("audio.wav")), "old audio");
  }
}

// Under nohup, or in a background job, the caller ignores SIGHUP (or SIGINT): the run goes on.
TEST_F(SafeFiles, ASignalTheCallerIgnoresStaysIgnored) {
  for (int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const int status = InChild([&] {
      ::signal(signal, SIG_IGN);
      InstallCleanupHandlers();
      OutputSet outputs({});
      WriteText(outputs.Descriptor(outputs.Add(Path("out.wav"), "OUTPUT")), "whole");
      raise(signal);
      outputs.CommitAll();
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp(Path("out.wav")), "whole");
  }
}

// --- what an output is made as --------------------------------------------------------------

// A new file gets the mode any new file gets (0666 less the umask); a replaced file keeps its own.
TEST_F(SafeFiles, ANewOutputGetsTheUmasksModeAndAReplacedOneKeepsItsMode) {
  Put(Path("old.wav"), "old");
  fs::permissions(Path("old.wav"), static_cast<fs::perms>(0640));
  for (mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    fs::remove(Path("new.wav"));
    const int status = InChild([&] {
      umask(mask);
      OutputSet outputs({});
      WriteText(outputs.Descriptor(outputs.Add(Path("new.wav"), "OUTPUT")), "new");
      WriteText(outputs.Descriptor(outputs.Add(Path("old.wav"), "--save-state")), "new");
      outputs.CommitAll();
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fs::status(Path("new.wav")).permissions(), static_cast<fs::perms>(0666 & ~mask));
    EXPECT_EQ(fs::status(Path("old.wav")).permissions(), static_cast<fs::perms>(0640));
  }
}

// A regular file reached through an open descriptor's name (as /dev/stdout or /dev/fd/N, here
// links of the scratch folder to /proc/self/fd/N) is what a shell's redirection opened: written
// into from its start, the same file after the run, and nothing of its old content left.
TEST_F(SafeFiles, AFileReachedThroughADescriptorsNameIsWrittenIntoFromTheStart) {
  for (int fd : {STDOUT_FILENO, 5}) {
    SCOPED_TRACE(fd);
    const fs::path target = Path("redirected.txt");
    Put(target, "an old and longer content");
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    const fs::path link = Path("fd-link");
    fs::remove(link);
    fs::create_symlink("/proc/self/fd/" + std::to_string(fd), link);
    const int status = InChild([&] {
      const int opened = open(target.c_str(), O_WRONLY);  // as `>>` would, not truncated
      if (opened < 0 || dup2(opened, fd) != fd) return 3;
      OutputSet outputs({});
      const size_t i = outputs.Add(link.string(), "OUTPUT");
      WriteText(outputs.Descriptor(i), "new");
      outputs.CommitAll();
      return outputs.IsStream(i) ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written into";
    EXPECT_EQ(Slurp(target), "new");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A name as long as the file system allows: the temporary beside it is made shorter.
TEST_F(SafeFiles, AnOutputNameOfTheLongestLengthWorks) {
  const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 20);
  for (size_t length : {size_t{244}, static_cast<size_t>(longest)}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    OutputSet outputs({});
    WriteText(outputs.Descriptor(outputs.Add(Path(name), "OUTPUT")), "long");
    ASSERT_EQ(Listing().size(), 1u);
    EXPECT_EQ(Listing().front().substr(0, 2), ".n");
    outputs.CommitAll();
    EXPECT_EQ(Listing(), std::vector<std::string>{name});
    fs::remove(Path(name));
  }
}

// --- inputs ---------------------------------------------------------------------------------

TEST_F(SafeFiles, StateFilesAreReadWithinTheirLimitFromAnythingWithoutHanging) {
  ASSERT_EQ(mknod(Path("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  Put(Path("long.bin"), std::string(14, 'x'));
  Put(Path("exact.bin"), std::string(13, 'x'));
  fs::create_directory(Path("folder"));

  struct {
    const char* name;
    const char* error;  // "" when it reads
    size_t bytes;
  } cases[] = {
      {"zero", "larger than 13 bytes", 0},  // endless: stops one byte past the limit
      {"fifo", "", 0},                      // no writer: empty at once, no wait in open
      {"long.bin", "larger than 13 bytes", 0},
      {"exact.bin", "", 13},
      {"folder", "is a folder", 0},
      {"missing", "No such file or directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    const int status = InChild([&] {
      std::vector<uint8_t> bytes;
      const std::string error = ErrorOf([&] { bytes = ReadSmallFile(path, 13, "--load-state"); });
      if (*c.error == '\0') return error.empty() && bytes.size() == c.bytes ? 0 : 1;
      return error.find(std::string("--load-state ") + path + ": " + c.error) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "hung or crashed: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(SafeFiles, AFifoInputIsAStreamAndReadsWhatItsWriterSends) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const int writer = open(Path("fifo").c_str(), O_RDWR);  // a writer that never blocks
  ASSERT_GE(writer, 0);
  WriteText(writer, "abc");
  InputFile in = InputFile::Open(Path("fifo"), "INPUT");
  close(writer);
  EXPECT_FALSE(in.Seekable());
  EXPECT_EQ(fcntl(in.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  char buffer[8];
  EXPECT_EQ(read(in.Descriptor(), buffer, sizeof buffer), 3);
  Put(Path("file"), "x");
  EXPECT_TRUE(InputFile::Open(Path("file"), "INPUT").Seekable());
}

}  // namespace
