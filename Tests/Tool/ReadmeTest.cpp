// The README as a user reads it: well-formed Markdown (what a Markdown linter would refuse, and
// the marks a C++ formatter leaves when run over it), a layout that names every build file, and
// every command it shows (`board ...`, `./x ...`) one that the tool's own usage takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/ToolRun.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream in(text);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// Characters, not bytes: the README has a few dashes and a multiplication sign.
size_t Width(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line)
    n += (c & 0xC0) != 0x80;
  return n;
}

// What is wrong with a Markdown text, one line each ("line 3: ..."); empty when nothing is.
std::vector<std::string> MarkdownProblems(const std::string& text) {
  std::vector<std::string> problems;
  auto at = [&](size_t line, const std::string& what) {
    problems.push_back("line " + std::to_string(line + 1) + ": " + what);
  };
  const std::vector<std::string> lines = Lines(text);
  if (text.empty() || text.back() != '\n' || text.ends_with("\n\n"))
    problems.push_back("the file ends otherwise than with one line break");
  if (lines.empty() || !lines[0].starts_with("# "))
    problems.push_back("the first line is not a top-level heading");
  bool fenced = false;
  int level = 0, topLevel = 0;
  size_t tableCells = 0;
  std::string paragraph; // backticks pair up within a paragraph
  size_t paragraphStart = 0;
  auto endParagraph = [&] {
    size_t ticks = 0;
    for (char c : paragraph)
      ticks += c == '`';
    if (ticks % 2)
      at(paragraphStart, "a code span is not closed");
    paragraph.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool blankBefore = i == 0 || lines[i - 1].empty();
    const bool blankAfter = i + 1 == lines.size() || lines[i + 1].empty();
    if (line.find('\t') != std::string::npos)
      at(i, "a tab");
    if (!line.empty() && line.back() == ' ')
      at(i, "trailing spaces");
    if (line.starts_with("```")) {
      if (!fenced && !blankBefore)
        at(i, "no blank line before a code block");
      if (fenced && !blankAfter)
        at(i, "no blank line after a code block");
      fenced = !fenced;
      endParagraph();
      continue;
    }
    if (fenced)
      continue;
    if (line.empty() && i > 0 && lines[i - 1].empty())
      at(i, "two blank lines");
    if (line.starts_with("#")) {
      const size_t hashes = line.find_first_not_of('#');
      if (hashes == std::string::npos || line[hashes] != ' ')
        at(i, "no space after the heading's #");
      const int depth = static_cast<int>(hashes == std::string::npos ? line.size() : hashes);
      if (depth > level + 1)
        at(i, "a heading more than one level below the one before");
      level = depth;
      topLevel += depth == 1;
      if (!blankBefore && i > 0)
        at(i, "no blank line before a heading");
      if (!blankAfter)
        at(i, "no blank line after a heading");
      endParagraph();
      continue;
    }
    if (line.starts_with("|")) {
      size_t cells = 0;
      for (size_t c = 1; c < line.size(); ++c)
        cells += line[c] == '|' && line[c - 1] != '\\';
      if (blankBefore)
        tableCells = cells;
      else if (cells != tableCells)
        at(i, "a table row with another number of cells than its header");
      continue;
    }
    if (line.empty()) {
      endParagraph();
      continue;
    }
    if (Width(line) > 100)
      at(i, "longer than 100 characters");
    if (paragraph.empty())
      paragraphStart = i;
    paragraph += line + "\n";
  }
  endParagraph();
  if (fenced)
    problems.push_back("a code block is not closed");
  if (topLevel != 1)
    problems.push_back("not exactly one top-level heading");
  return problems;
}

TEST(Markdown, TheCheckFindsWhatALinterWouldRefuse) {
  const struct {
    const char* text;
    const char* problem; // nullptr: none
  } cases[] = {
      {"# Title\n\nText with `code`.\n", nullptr},
      {"#Title\n", "no space after the heading's #"},
      {"Text\n", "the first line is not a top-level heading"},
      {"# T\n\n### Deep\n", "a heading more than one level below"},
      {"# T\n\n## A\n\n# Again\n", "not exactly one top-level heading"},
      {"# T\nText\n", "no blank line after a heading"},
      {"# T\n\ntext\n```\ncode\n```\n", "no blank line before a code block"},
      {"# T\n\n```\ncode\n", "a code block is not closed"},
      {"# T\n\nan `open span\nover lines\n", "a code span is not closed"},
      {"# T\n\nend  \n", "trailing spaces"},
      {"# T\n\n\n\ntext\n", "two blank lines"},
      {"# T\n\ntext", "ends otherwise than with one line break"},
      {"# T\n\n| a | b |\n|---|---|\n| 1 |\n", "another number of cells"},
      {"# T\n\n"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "01234567890123456789012345678901\n",
       "longer than 100 characters"},
      // Long lines inside code blocks and tables are what they show.
      {"# T\n\n```\n"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "01234567890123456789012345678901\n```\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> problems = MarkdownProblems(c.text);
    if (!c.problem) {
      EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
      continue;
    }
    bool found = false;
    for (const std::string& p : problems)
      found |= p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(problems);
  }
}

TEST(Readme, IsWellFormedMarkdown) {
  const std::vector<std::string> problems = MarkdownProblems(ReadText(VB_SOURCE_DIR "/README.md"));
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// The layout names each build file, each folder of the board and each tool of the kit.
TEST(Readme, TheLayoutNamesEveryBuildFileAndFolder) {
  const std::string readme = ReadText(VB_SOURCE_DIR "/README.md");
  const size_t start = readme.find("## Layout\n");
  ASSERT_NE(start, std::string::npos);
  const std::string layout = readme.substr(start, readme.find("\n## ", start + 1) - start);
  const fs::path root = VB_SOURCE_DIR;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "cmake"))
    names.push_back(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(root / "VirtualBoard"))
    if (entry.is_directory())
      names.push_back(entry.path().filename().string() + "/");
  for (const auto& entry : fs::directory_iterator(root / "KitPkg" / "Tools"))
    if (entry.path().extension() == ".cpp")
      names.push_back(entry.path().stem().string());
  // The tool's sources besides its commands (a command file is named by the pattern shown).
  for (const auto& entry : fs::directory_iterator(root / "VirtualBoard" / "Tool"))
    if (const std::string stem = entry.path().stem().string();
        !stem.ends_with("Command") && entry.path().extension() != ".h")
      names.push_back(stem);
  for (const std::string& name : names)
    EXPECT_NE(layout.find(name), std::string::npos) << name << " is missing from the layout";
}

// The table of names per component: each name it gives is one the tree has, and every image
// the build ships has its row.
TEST(Readme, TheNamingTableNamesWhatTheTreeHas) {
  const std::string readme = ReadText(VB_SOURCE_DIR "/README.md");
  const size_t start = readme.find("| Component | Image |");
  ASSERT_NE(start, std::string::npos);
  const fs::path root = VB_SOURCE_DIR;
  std::string socHeaders;
  for (const auto& entry : fs::directory_iterator(root / "VirtualBoard" / "Soc"))
    if (entry.path().extension() == ".h")
      socHeaders += ReadText(entry.path());
  const auto exists = [&](size_t column, const std::string& name) {
    switch (column) {
    case 1: // image
      return fs::exists(fs::path(VB_IMAGE_DIR) / (name + ".efi"));
    case 2: // driver
      return fs::is_directory(root / "BoardPkg" / name);
    case 3: // model: its header, or a class in one
      return fs::exists(root / "VirtualBoard" / "Soc" / (name + ".h")) ||
             socHeaders.find("class " + name + " ") != std::string::npos;
    case 4: // client
      return fs::exists(root / "VirtualBoard" / "Clients" / (name + ".h"));
    case 5: // command, or the run option that stands for it
      return name.starts_with("--")
                 ? RunTool("boot", {"--help"}).out.find(name + " ") != std::string::npos
                 : tool::Registry::Find(name) != nullptr;
    default: // tests
      return fs::is_directory(root / "Tests" / name);
    }
  };
  std::set<std::string> images;
  size_t rows = 0;
  for (const std::string& line : Lines(readme.substr(start))) {
    if (!line.starts_with("|"))
      break;
    if (line.starts_with("| Component") || line.starts_with("|---"))
      continue;
    ++rows;
    size_t column = 0;
    for (size_t at = 1; at < line.size();) {
      const size_t bar = line.find('|', at);
      const std::string cell = line.substr(at, bar - at);
      const std::regex code("`([^`]+)`");
      for (std::sregex_iterator m(cell.begin(), cell.end(), code), end; m != end; ++m) {
        const std::string name = (*m)[1];
        EXPECT_TRUE(exists(column, name)) << "column " << column << ": " << name << " in " << line;
        if (column == 1)
          images.insert(name);
      }
      ++column;
      at = bar + 1;
    }
  }
  EXPECT_GE(rows, 7u);
  for (const auto& entry : fs::directory_iterator(VB_IMAGE_DIR))
    if (entry.path().extension() == ".ffs")
      EXPECT_TRUE(images.count(entry.path().stem().string()))
          << entry.path().stem() << " has no row in the naming table";
}

// A word that stands for what the user types: FILE, N, [SECONDS].
bool IsPlaceholder(const std::string& word) {
  return word.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos ||
         word.find_first_of("[]") != std::string::npos;
}

// The usage of `board NAME --help` as forms of words: "mmc", "read", "--card", "FILE", ...
// An option's value is the word after it in the form.
struct Form {
  std::vector<std::string> words;            // literal words first, then the rest
  std::set<std::string> required;            // options shown without brackets
  std::map<std::string, std::string> values; // option -> its value's name ("" for a flag)
  std::vector<std::string> positionals;      // REG, VALUE..., in order
};

std::vector<Form> FormsOf(const std::string& command) {
  const ToolOutput help = RunTool(command, {"--help"});
  // Every option the command takes, with its value's name, as its list of options gives them.
  std::map<std::string, std::string> listed;
  std::stringstream list(help.out.substr(std::min(help.out.find("\nOptions:\n"), help.out.size())));
  for (std::string line; std::getline(list, line);)
    if (line.starts_with("  --")) {
      const std::vector<std::string> words = Words(line);
      listed[words[0]] = words.size() > 1 && IsPlaceholder(words[1]) ? words[1] : "";
    }
  std::string usage = help.out.substr(0, help.out.find("\n\n"));
  if (usage.starts_with("usage: "))
    usage = usage.substr(7);
  std::vector<Form> forms;
  for (const std::string& word : Words(usage)) {
    if (word == "board") {
      forms.emplace_back();
      continue;
    }
    if (forms.empty())
      continue;
    forms.back().words.push_back(word);
  }
  std::map<std::string, std::string> known; // values given in full in some form
  for (Form& form : forms) {
    std::vector<std::string> words;
    bool leading = true; // the command and its form's name: "mmc", "read"
    for (size_t i = 0; i < form.words.size(); ++i) {
      const std::string& word = form.words[i];
      std::string bare = word;
      std::erase(bare, '[');
      std::erase(bare, ']');
      if (bare.starts_with("--")) {
        leading = false;
        std::string value;
        if (!word.ends_with("]") && i + 1 < form.words.size() &&
            !form.words[i + 1].starts_with("[") && !form.words[i + 1].starts_with("--")) {
          value = form.words[++i];
          std::erase(value, ']');
        }
        form.values[bare] = value;
        if (!word.starts_with("["))
          form.required.insert(bare);
        if (!value.empty() && value != "...")
          known[bare] = value;
      } else if (leading && bare == word &&
                 bare.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        words.push_back(bare);
      } else {
        leading = false;
        form.positionals.push_back(bare);
      }
    }
    form.words = words;
  }
  for (Form& form : forms)
    for (auto& [option, value] : form.values)
      if (value == "..." && known.count(option))
        value = known[option];
  // An option no form shows (a run option the synopses leave out) is taken by every form.
  for (const auto& [option, value] : listed) {
    bool shown = false;
    for (const Form& form : forms)
      shown |= form.values.count(option) != 0;
    if (!shown)
      for (Form& form : forms)
        form.values[option] = value;
  }
  return forms;
}

// Why the words of a README command are not one of the tool's forms; empty when they are.
std::string Refusal(const std::vector<std::string>& args) {
  if (!tool::Registry::Find(args[0]))
    return "there is no board command '" + args[0] + "'";
  std::string why = "no form of 'board " + args[0] + "' takes these";
  for (const Form& form : FormsOf(args[0])) {
    size_t i = 0;
    bool fits = true;
    for (; i < form.words.size(); ++i)
      if (i >= args.size() || args[i] != form.words[i])
        fits = false;
    if (!fits)
      continue;
    std::set<std::string> given;
    size_t positional = 0;
    for (; i < args.size() && fits; ++i) {
      std::string option = args[i], value;
      if (option.starts_with("--")) {
        if (const size_t eq = option.find('='); eq != std::string::npos) {
          value = option.substr(eq + 1);
          option = option.substr(0, eq);
        }
        const auto shown = form.values.find(option);
        if (shown == form.values.end()) {
          why = "'board " + args[0] + "' takes no " + option + " there";
          fits = false;
          break;
        }
        given.insert(option);
        if (shown->second.empty())
          continue;
        if (value.empty()) {
          if (i + 1 >= args.size()) {
            why = option + " needs its value";
            fits = false;
            break;
          }
          value = args[++i];
        }
        // A value out of a list of choices ("arm|native") must be one of them.
        if (shown->second.find('|') != std::string::npos &&
            ("|" + shown->second + "|").find("|" + value + "|") == std::string::npos) {
          why = value + " is not one of " + shown->second;
          fits = false;
        }
        continue;
      }
      if (positional < form.positionals.size()) {
        if (!form.positionals[positional].ends_with("..."))
          ++positional;
        continue;
      }
      if (!form.positionals.empty() && form.positionals.back().ends_with("..."))
        continue;
      why = "'" + args[i] + "' is not an argument of 'board " + args[0] + "'";
      fits = false;
    }
    if (!fits)
      continue;
    for (const std::string& option : form.required)
      if (!given.count(option)) {
        why = "'board " + args[0] + "' needs " + option;
        fits = false;
      }
    if (fits)
      return "";
  }
  return why;
}

// The commands ./x has: a function x_NAME each.
std::set<std::string> XCommands() {
  std::set<std::string> names;
  static const std::regex definition(R"(^x_([a-z0-9]+)\(\) \{$)");
  for (const std::string& line : Lines(ReadText(VB_SOURCE_DIR "/x"))) {
    std::smatch m;
    if (std::regex_match(line, m, definition))
      names.insert(m[1]);
  }
  return names;
}

// Every code span and every line of a code block that reads as a command.
std::vector<std::string> ShownCommands(const std::string& readme) {
  std::vector<std::string> commands;
  bool fenced = false;
  std::string prose;
  for (const std::string& line : Lines(readme)) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      std::string command = line;
      if (command.starts_with("$ "))
        command = command.substr(2);
      if (command.starts_with("./x ") || command.starts_with("board "))
        commands.push_back(command);
      continue;
    }
    prose += line + " ";
  }
  for (size_t open = prose.find('`'); open != std::string::npos;) {
    const size_t close = prose.find('`', open + 1);
    if (close == std::string::npos)
      break;
    const std::string span = prose.substr(open + 1, close - open - 1);
    if (span.starts_with("./") || span.starts_with("board "))
      commands.push_back(span);
    open = prose.find('`', close + 1);
  }
  return commands;
}

// Why a command the README shows is not one the tool takes; empty when it is.
std::string CommandRefusal(const std::string& shown, const std::set<std::string>& x) {
  std::vector<std::string> words = Words(shown);
  if (words[0].starts_with("./")) {
    if (words[0] != "./x")
      return "not the project's entry point ./x";
    if (words.size() == 1 || IsPlaceholder(words[1]))
      return "";
    if (!x.count(words[1]))
      return "./x has no command '" + words[1] + "'";
    if (words[1] != "board" && words[1] != "debug")
      return "";
    words.erase(words.begin(), words.begin() + 2);
    // ./x debug -o CMD ... COMMAND: lldb's commands come first.
    while (words.size() >= 2 && words[0] == "-o")
      words.erase(words.begin(), words.begin() + 2);
  } else {
    words.erase(words.begin());
  }
  if (words.empty() || IsPlaceholder(words[0]) || words[0].starts_with("-"))
    return "";
  // "board mmc write: write takes no --count" is the tool's message, not a command.
  for (const std::string& word : words)
    if (word.ends_with(":"))
      return "";
  // A sketch (a synopsis, or "..." for what does not matter there): the command and each
  // option it names must exist.
  bool sketch = false;
  for (const std::string& word : words)
    sketch |= word == "..." || word.find_first_of("[]|") != std::string::npos ||
              (IsPlaceholder(word) && !word.starts_with("0x") && !word.starts_with("--") &&
               word.find_first_of("0123456789") == std::string::npos);
  if (!sketch)
    return Refusal(words);
  if (!tool::Registry::Find(words[0]))
    return "there is no board command '" + words[0] + "'";
  const std::vector<Form> forms = FormsOf(words[0]);
  for (std::string word : words) {
    std::erase(word, '[');
    std::erase(word, ']');
    if (!word.starts_with("--"))
      continue;
    word = word.substr(0, word.find('='));
    bool known = false;
    for (const Form& form : forms)
      known |= form.values.count(word) != 0;
    if (!known)
      return "'board " + words[0] + "' has no option " + word;
  }
  return "";
}

TEST(Readme, EveryCommandItShowsIsOneTheToolTakes) {
  const std::set<std::string> x = XCommands();
  ASSERT_TRUE(x.count("test") && x.count("board")) << "the commands of ./x were not found";
  const std::vector<std::string> commands = ShownCommands(ReadText(VB_SOURCE_DIR "/README.md"));
  ASSERT_GT(commands.size(), 20u);
  for (const std::string& command : commands)
    EXPECT_EQ(CommandRefusal(command, x), "") << command;
}

// The check itself: commands a user would type wrongly, or a formatter would mangle.
TEST(Readme, TheCommandCheckRefusesWhatTheToolWouldRefuse) {
  const std::set<std::string> x = XCommands();
  const struct {
    const char* command;
    const char* refusal; // "" when taken
  } cases[] = {
      {"./x test", ""},
      {"./x fuzz NAME [SECONDS]", ""},
      {"./ x fuzz-- all SECONDS", "not the project's entry point"},
      {"./x fuzzing --all", "./x has no command 'fuzzing'"},
      {"./x board pmic read 0x489A --fault i2c.nack@1", ""},
      {"./x board pmic read 0x489A --count", "--count needs its value"},
      {"board pmic read 0x489A --card x", "takes no --card"},
      {"board pmic write 0x489A 1 --count 2", "takes no --count there"},
      {"board pmic read 0x489A --wave w.vcd --wave-signals i2c1", ""}, // listed, not shown
      {"board pmic read", ""}, // the register is checked when the command runs
      {"board mmc info --engine arm", ""},
      {"board mmc info --engine amr", "amr is not one of arm|native"},
      {"board mmc read --card c.img --lba 0 --out o", ""},
      {"board mmc read --card c.img --lba 0", "needs --out"},
      {"board display --pattern", "needs --mode"},
      {"board mmc write ... --fault card.program@19", ""},
      {"board mmc write ... --faults x", "has no option --faults"},
      {"board nope", "there is no board command 'nope'"},
      {"./x debug -o bt pmic read 0x489A", ""},
      {"board mmc write: write takes no --count", ""}, // a message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string refusal = CommandRefusal(c.command, x);
    if (*c.refusal == '\0')
      EXPECT_EQ(refusal, "");
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
}

} // namespace
} // namespace vb::test
