// The option parser every command shares: each option declared once with its help, which gives
// the command its --help and one wording for every refusal.
#include "Tool/Options.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Base/Util.h"
#include "Tool/Tool.h"

namespace vb::tool {

namespace {

// The usage is laid out for a terminal: lines of at most kWidth columns, option help from
// column kHelpColumn.
constexpr size_t kWidth = 85;
constexpr size_t kHelpColumn = 23;

// Options are declared as "--name" or "name"; both mean --name on the command line.
std::string OptionName(std::string_view name) {
  // The stored name keeps its leading dashes because Find compares it whole with what stands
  // before any "=" on the command line.
  return name.starts_with("--") ? std::string(name) : "--" + std::string(name);
}

std::string Join(const std::vector<std::string>& words, const char* between) {
  std::string text;
  for (const auto& word : words)
    text += (text.empty() ? "" : between) + word;
  return text;
}

// Splits at spaces, keeping a bracketed group ("[--kind ...]") in one piece.
std::vector<std::string> Tokens(std::string_view text) {
  // "read [--kind a b] REG" gives "read", "[--kind a b]" and "REG". Depth counts nested brackets,
  // so a space splits only where the count is zero.
  std::vector<std::string> tokens;
  std::string token;
  int depth = 0;
  for (char c : text) {
    if (c == ' ' && depth == 0) {
      if (!token.empty())
        tokens.push_back(std::move(token));
      // A moved-from string has no guaranteed content, so it is cleared before the next token is
      // built in it.
      token.clear();
      continue;
    }
    depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    token += c;
  }
  if (!token.empty())
    tokens.push_back(std::move(token));
  return tokens;
}

// Words split at spaces.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    // With no further space, find returns npos and the minimum turns that into the end of the
    // text. In a run of spaces the position found equals `at`, so no empty word is added.
    const size_t space = std::min(text.find(' ', at), text.size());
    if (space > at)
      words.emplace_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// `text`, then `words` as many to a line as fit, further lines indented by `indent`.
std::string Wrap(std::string text, const std::vector<std::string>& words, size_t indent) {
  // `column` counts the characters on the current line, starting with those `text` already has, so
  // a padded option or a usage lead counts toward the width.
  size_t column = text.size();
  bool lineStart = text.empty();
  for (const std::string& word : words) {
    // The test against `indent` keeps the first word beside its lead. "usage: board pmic" is 17
    // long with indent 18, so the first word never moves down. A word wider than the line is not
    // split: it gets a line of its own and runs over.
    if (!lineStart && column > indent && column + 1 + word.size() > kWidth) {
      text += '\n' + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
    lineStart = false;
  }
  return text;
}

// One line of the option list: the option, then its help from kHelpColumn on.
std::string OptionLine(const std::string& option, std::string_view help) {
  std::string text = "  " + option;
  // Padding stops one short of the help column because Wrap adds a space before the first word. An
  // option of 11 characters is filled to 22 and its help starts at offset 23, where further lines
  // are indented too. A longer option is not padded, and its help follows after one space.
  if (text.size() + 1 < kHelpColumn)
    text.resize(kHelpColumn - 1, ' ');
  return Wrap(std::move(text), Words(help), kHelpColumn) + '\n';
}

} // namespace

// The empty value name is what marks a flag: Parse then takes no value for it and refuses
// "--name=x". The target is held by reference, here and in the other declaring methods, so it must
// live until Parse has returned.
Options& Options::Flag(std::string name, std::string help, bool& target) {
  options_.push_back(
      {OptionName(name), "", std::move(help), false, run_, [&target](std::string_view) {
         target = true;
         return std::optional<std::string>{};
       }});
  return *this;
}

Options& Options::Value(std::string name, std::string value, std::string help,
                        std::function<std::optional<std::string>(std::string_view)> parse) {
  // Parse tells flags from options with a value by this name alone, so an empty one would make the
  // option a flag and `parse` would never see its text.
  if (value.empty())
    throw std::logic_error("option " + name + " takes a value: it needs a name for it");
  options_.push_back(
      {OptionName(name), std::move(value), std::move(help), false, run_, std::move(parse)});
  return *this;
}

Options& Options::Text(std::string name, std::string value, std::string help, std::string& target) {
  return Value(std::move(name), std::move(value), std::move(help),
               [&target](std::string_view text) -> std::optional<std::string> {
                 // "--out=" arrives here as empty text and is refused with the target left as it
                 // was.
                 if (text.empty())
                   return std::string("needs a value");
                 target = std::string(text);
                 return std::nullopt;
               });
}

Options& Options::Number(std::string name, std::string value, std::string help,
                         std::optional<uint64_t>& target, Range range) {
  // `range` is copied into the closure, which is called from Parse long after this call has
  // returned.
  return Value(std::move(name), std::move(value), std::move(help),
               [&target, range](std::string_view text) {
                 // The target stays nullopt when the option is not given, so a command can tell
                 // that from a given 0. If the option is repeated, the last number stands.
                 target = ParseNumber(text, range);
                 return target ? std::nullopt : std::optional<std::string>(NotANumber(text, range));
               });
}

Options& Options::Only(std::initializer_list<std::string_view> forms) {
  if (options_.empty())
    throw std::logic_error("Only() before any option");
  // The names are only stored here. Forms() checks them against the command's forms, so a misspelt
  // one throws at the first Parse or Usage that gets there.
  options_.back().only.assign(forms.begin(), forms.end());
  return *this;
}

Options& Options::Required(std::initializer_list<std::string_view> forms) {
  if (options_.empty())
    throw std::logic_error("Required() before any option");
  options_.back().required = true;
  options_.back().requiredIn.assign(forms.begin(), forms.end());
  return *this;
}

Options& Options::Positional(std::vector<std::string>& target) {
  positional_ = &target;
  return *this;
}

Options& Options::RunOptions(bool on) {
  // Each option copies this setting when it is declared, so changing it later leaves the earlier
  // options as they were.
  run_ = on;
  return *this;
}

// The pointer leads into options_, so declaring another option may invalidate it. If two options
// share a name, the first declared is found.
const Options::Option* Options::Find(std::string_view name) const {
  for (const Option& option : options_)
    if (option.name == name)
      return &option;
  return nullptr;
}

std::vector<Options::Form> Options::Forms() const {
  std::vector<Form> forms;
  // A command without forms gets a single form with no words, which matches whatever arguments are
  // given.
  if (command_.forms.empty())
    forms.emplace_back();
  for (const std::string& text : command_.forms) {
    // "write REG VALUE..." becomes words {"write"} and placeholders {"REG", "VALUE..."}. After the
    // first placeholder even a lower-case token is a placeholder, so the naming words are always a
    // leading run.
    Form form;
    for (const std::string& token : Tokens(text)) {
      if (token.starts_with("--") || token.starts_with("[--"))
        throw std::logic_error(Str("board %s: the form \"%s\" names %s: an option says which "
                                   "forms take it (Only, Required)",
                                   command_.name.c_str(), text.c_str(), token.c_str()));
      // The words that name the form come first, in lower case; REG, VALUE... stand for the
      // command's own arguments.
      if (form.placeholders.empty() &&
          std::all_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        form.words.push_back(token);
      else
        form.placeholders.push_back(token);
    }
    forms.push_back(std::move(form));
  }
  // An empty list stands for every form; otherwise the form's words, joined by spaces, must equal
  // one of the names.
  const auto named = [&](const std::vector<std::string>& names, const Form& form) {
    return names.empty() ||
           std::find(names.begin(), names.end(), Join(form.words, " ")) != names.end();
  };
  // With forms, a form shows the command's own options first, then those of every run;
  // without, the one form shows them all in the order declared.
  std::vector<const Option*> order;
  for (const Option& option : options_)
    if (command_.forms.empty() || !option.run)
      order.push_back(&option);
  if (!command_.forms.empty())
    for (const Option& option : options_)
      if (option.run)
        order.push_back(&option);
  for (const Option* declared : order) {
    const Option& option = *declared;
    // A name that matches no form would silently drop the option or its requirement, so it is
    // treated as a mistake in the declaration. Without forms the single form's name is empty, so
    // Only({"read"}) throws there.
    for (const auto* names : {&option.only, &option.requiredIn})
      for (const std::string& name : *names)
        if (std::none_of(forms.begin(), forms.end(),
                         [&](const Form& form) { return Join(form.words, " ") == name; }))
          throw std::logic_error(Str("board %s: %s names the form \"%s\", which it does not have",
                                     command_.name.c_str(), option.name.c_str(), name.c_str()));
    // An option limited to "read" gets an entry in that form and none in "write". Required()
    // without names asks for it just where it is taken, so only a requirement naming a form
    // outside Only() is an error.
    for (Form& form : forms)
      if (named(option.only, form))
        form.options.push_back({&option, option.required && named(option.requiredIn, form)});
      else if (option.required && !option.requiredIn.empty() && named(option.requiredIn, form))
        throw std::logic_error(Str("board %s: %s is required in a form that does not take it",
                                   command_.name.c_str(), option.name.c_str()));
  }
  return forms;
}

// Works in two passes: the loop applies options as they come, then the collected words choose the
// form that says which options were allowed or missing. Targets may therefore already be written
// when an error is returned.
std::optional<int> Options::Parse(std::span<const std::string> args) {
  std::vector<const Option*> given;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends parsing at once, so later arguments are not checked, while a mistake before it is
    // reported first.
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage();
      return kExitOk;
    }
    // A single dash does not make an option, so "-5" counts as a plain argument.
    if (!std::string_view(arg).starts_with("--")) {
      if (positional_ == nullptr)
        return UsageError(command_, Str("unexpected argument '%s'", arg.c_str()));
      words.push_back(arg);
      continue;
    }
    // Only the first "=" splits: "--out=a=b" gives name "--out" and value "a=b". Without one,
    // substr up to npos keeps the whole argument.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Option* option = Find(name);
    if (option == nullptr)
      return UsageError(command_, Str("unknown option '%s' (see board %s --help)", name.c_str(),
                                      command_.name.c_str()));
    std::string value;
    if (!option->value.empty()) {
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, even "--help", and the increment
        // keeps the loop from reading it again.
        value = args[++i];
      } else {
        return UsageError(command_, Str("option %s needs a value", name.c_str()));
      }
    } else if (equals != std::string::npos) {
      return UsageError(command_, Str("option %s takes no value", name.c_str()));
    }
    if (auto problem = option->apply(value))
      return UsageError(command_, Str("option %s: %s", name.c_str(), problem->c_str()));
    given.push_back(option);
  }
  if (positional_ != nullptr)
    positional_->insert(positional_->end(), words.begin(), words.end());

  // The form the leading words name, and what it takes.
  const std::vector<Form> forms = Forms();
  const Form* form = nullptr;
  std::vector<std::string> named;
  // The size test keeps std::equal from reading past the end of `words`. The search goes on after
  // a match, so if one form's words begin another's, the later declared match wins.
  for (const Form& candidate : forms) {
    if (!candidate.words.empty())
      named.push_back(Join(candidate.words, " "));
    if (candidate.words.size() <= words.size() &&
        std::equal(candidate.words.begin(), candidate.words.end(), words.begin()))
      form = &candidate;
  }
  // A form without words would have matched, so here each form has a name and `named` is not
  // empty. Three names read "a, b or c".
  if (form == nullptr) {
    std::string choice;
    for (size_t i = 0; i < named.size(); ++i)
      choice += (i == 0 ? "" : i + 1 == named.size() ? " or " : ", ") + named[i];
    return UsageError(command_,
                      Str("say %s (see board %s --help)", choice.c_str(), command_.name.c_str()));
  }
  const std::string which = form->words.empty() ? std::string() : Join(form->words, " ") + " ";
  // Both sides point into options_, so comparing addresses is enough to recognise an option.
  for (const Option* option : given)
    if (std::none_of(form->options.begin(), form->options.end(),
                     [&](const auto& entry) { return entry.option == option; }))
      return UsageError(command_, Str("%stakes no %s (see board %s --help)", which.c_str(),
                                      option->name.c_str(), command_.name.c_str()));
  for (const auto& entry : form->options)
    if (entry.required && std::find(given.begin(), given.end(), entry.option) == given.end())
      return UsageError(command_,
                        form->words.empty()
                            ? Str("%s is required (see board %s --help)",
                                  entry.option->Shown().c_str(), command_.name.c_str())
                            : Str("%sneeds %s", which.c_str(), entry.option->Shown().c_str()));
  return std::nullopt;
}

std::string Options::Synopsis() const {
  std::vector<std::vector<std::string>> shown;
  for (const Form& form : Forms()) {
    shown.emplace_back(form.words);
    // The command's own arguments stand where the form has them: after the form's words.
    shown.back().insert(shown.back().end(), form.placeholders.begin(), form.placeholders.end());
    // Each option with its value and brackets is one word to Wrap, so "[--count N]" is never
    // broken across lines.
    for (const auto& entry : form.options)
      shown.back().push_back(entry.required ? entry.option->Shown()
                                            : "[" + entry.option->Shown() + "]");
  }
  const std::string lead = "usage: board " + command_.name;
  // Seven spaces match the length of "usage: ", so the command name lines up under the first
  // form's.
  const std::string again = "       board " + command_.name;
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i)
    text += Wrap(i == 0 ? lead : again, shown[i], lead.size() + 1) + '\n';
  return text;
}

std::string Options::Usage() const {
  std::string text = Synopsis();
  // The description's paragraphs, filled to the width.
  std::string_view description = command_.description;
  while (!description.empty()) {
    // A blank line ends a paragraph; single line breaks become spaces, so the breaks in the
    // description's source do not show. The last paragraph has no blank line after it, hence the
    // limits on `end` and on the prefix removed.
    const size_t end = std::min(description.find("\n\n"), description.size());
    std::string paragraph(description.substr(0, end));
    std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
    if (const auto words = Words(paragraph); !words.empty())
      text += "\n" + Wrap("", words, 0) + "\n";
    description.remove_prefix(std::min(end + 2, description.size()));
  }
  text += "\nOptions:\n";
  // The list follows the order of declaration and ignores forms, unlike the synopsis, which moves
  // run options to the end.
  for (const Option& option : options_)
    text += OptionLine(option.Shown(), option.help);
  // --help is not in options_, since Parse handles it before looking up names, so its line is
  // added by hand.
  return text + OptionLine("--help", "show this text");
}

int UsageError(const Command& command, const std::string& message) {
  std::cerr << "board " << command.name << ": " << message << '\n';
  return kExitUsage;
}

} // namespace vb::tool
