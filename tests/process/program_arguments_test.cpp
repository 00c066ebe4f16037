// Every installed program answers --help and --version and refuses an argument it does not know,
// without starting any of its work: nothing appears in the machine folder or the user's folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

struct Program {
  const char* name;
  int usage_exit;  // the exit for an argument it does not know
};
constexpr Program kPrograms[] = {
    {"norvex", 2},
    {"corvzeltosrv", 2},
    {"zelto-vbusd", 64},  // EX_USAGE, as the bus driver's other command-line faults
    {"corvaudioctl", 2},
};

struct Row {
  std::vector<std::string> args;
  bool usage_fault;
  // What the output starts with; "@" stands for the program's name.
  std::string starts;
};

std::string with_name(std::string text, const std::string& name) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, name);
  return text;
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

TEST(ProgramArguments, HelpAndVersionAnswerAndUnknownArgumentsAreRefusedWithNothingStarted) {
  const Row rows[] = {
      {{"--help"}, false, "usage: @"},
      {{"--version"}, false, "@ 4.4.0.0\n"},
      {{"--no-such-switch"}, true, "@: unknown argument"},
      {{"--verison"}, true, "@: unknown argument"},
  };
  for (const Program& p : kPrograms) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(p.name) + " " + r.args[0]);
      TempDir dir;
      const std::string root = dir / "machine";
      const std::string home = dir / "home";
      std::filesystem::create_directories(root);
      std::filesystem::create_directories(home);
      std::vector<std::string> argv = {std::string(ZELTO_TOOLS_DIR) + "/" + p.name};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      const std::string out = dir / "out.txt";
      ChildProcess child(argv,
                         {{"ZELTO_ROOT", root},
                          {"HOME", home},
                          {"LOCALAPPDATA", ""},
                          {"XDG_RUNTIME_DIR", dir / "run-user"},
                          {"XDG_STATE_HOME", ""},
                          {"XDG_CONFIG_HOME", ""},
                          {"NOTIFY_SOCKET", ""}},
                         out);
      EXPECT_EQ(child.wait(), r.usage_fault ? p.usage_exit : 0);
      const std::string text = read_file(out);
      EXPECT_EQ(text.rfind(with_name(r.starts, p.name), 0), 0u) << text;
      if (r.usage_fault) {
        EXPECT_NE(text.find(r.args[0]), std::string::npos) << "names the argument: " << text;
      }
      EXPECT_TRUE(files_below(root).empty()) << "nothing started in the machine folder";
      EXPECT_TRUE(files_below(home).empty()) << "nothing started in the home folder";
      EXPECT_FALSE(std::filesystem::exists(dir / "run-user")) << "no runtime files";
    }
  }
}

}  // namespace
