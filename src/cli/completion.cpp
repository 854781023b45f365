#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/console.h"
#include "base/text.h"

namespace vonra::cli {
namespace {

// Every script walks the words typed before the cursor the way the parser
// does: options (and the value after one that takes a value) are passed
// over, the leading words select a command from the root down, and the
// first other word ends the descent, after which only options are offered.
// After "--" nothing is: the rest are arguments (ssh's remote command).
// Commands are keyed by their words below the root, each after a blank
// (" service start"; the root is ""), which the scripts build as they walk.

struct Node {
  std::string key;
  const Command* command;
};

struct Word {
  std::string word;
  std::string description;
};

// Only words made of these reach a script unquoted (command and option
// names are ours, but a script must never run what a name holds).
bool plainWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

void collect(const Command& command, const std::string& key, std::vector<Node>& nodes) {
  nodes.push_back(Node{key, &command});
  for (const Command* child : ListedChildren(command)) {
    if (plainWord(child->Name())) collect(*child, key + " " + child->Name(), nodes);
  }
}

// The words that may come next after a command's own words: its listed
// commands with their aliases, and the words its argument may be.
std::vector<Word> nextWords(const Command& command) {
  std::vector<Word> words;
  for (const Command* child : ListedChildren(command)) {
    if (!plainWord(child->Name())) continue;
    words.push_back(Word{child->Name(), child->short_text});
    for (const std::string& alias : child->aliases) {
      if (plainWord(alias)) words.push_back(Word{alias, child->short_text});
    }
  }
  for (const std::string& arg : command.valid_args) {
    if (plainWord(arg)) words.push_back(Word{arg, ""});
  }
  std::sort(words.begin(), words.end(),
            [](const Word& a, const Word& b) { return a.word < b.word; });
  return words;
}

// The transitions of the walk: " service" + " start" leads to
// " service start", aliases to the command they name.
std::vector<std::pair<std::string, std::string>> transitions(const std::vector<Node>& nodes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Node& node : nodes) {
    for (const Command* child : ListedChildren(*node.command)) {
      if (!plainWord(child->Name())) continue;
      const std::string target = node.key + " " + child->Name();
      out.emplace_back(target, target);
      for (const std::string& alias : child->aliases) {
        if (plainWord(alias)) out.emplace_back(node.key + " " + alias, target);
      }
    }
  }
  return out;
}

// "<key> --name" and "<key> -x" for every option that takes a value,
// listed or not, so that its value is never taken for a command word.
std::vector<std::string> valueOptionKeys(const std::vector<Node>& nodes) {
  std::vector<std::string> keys;
  for (const Node& node : nodes) {
    for (const Option& option : node.command->Options()) {
      if (option.text == nullptr || !plainWord(option.name)) continue;
      keys.push_back(node.key + " --" + option.name);
      if (option.shorthand != 0 && plainWord(std::string(1, option.shorthand))) {
        keys.push_back(node.key + " -" + option.shorthand);
      }
    }
  }
  return keys;
}

// "--name" and "-x" of the listed options, with their help line.
std::vector<Word> optionWords(const Command& command) {
  std::vector<Word> words;
  for (const Option& option : ListedOptions(command)) {
    if (!plainWord(option.name)) continue;
    words.push_back(Word{"--" + option.name, option.usage});
    if (option.shorthand != 0 && plainWord(std::string(1, option.shorthand))) {
      words.push_back(Word{std::string("-") + option.shorthand, option.usage});
    }
  }
  return words;
}

// `text` in single quotes for bash and zsh.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `text` in single quotes for fish, where a backslash escapes a quote or a
// backslash.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// One line of description: help texts are single lines, but a line break
// would end the word list.
std::string oneLine(std::string_view text) {
  std::string out(text.substr(0, text.find('\n')));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return out;
}

std::string functionName(const Command& root) {
  std::string name = root.Name();
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '-' || c == '.'; }, '_');
  return "_" + name;
}

std::string joinedWords(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words)
    out += (out.empty() ? "" : " ") + w.word;
  return out;
}

// The walk over the typed words, shared by bash and zsh (same syntax):
// `first` is the index of the word after the program's name, `bound` the
// expression of the cursor's index, `word_at` the typed word at $i. After
// it, $cmd is the command's key and $descend whether the next word may
// still select a command.
std::string posixWalk(const std::vector<Node>& nodes, std::string_view first,
                      std::string_view bound, std::string_view word_at, bool split_at_equals,
                      std::string_view indent) {
  std::string s;
  auto line = [&](std::string_view text) { s += fmt::format("{}{}\n", indent, text); };
  line(fmt::format("for ((i = {}; i < {}; i++)); do", first, bound));
  line(fmt::format("    word=\"{}\"", word_at));
  if (split_at_equals) {
    // readline cuts "--name=value" at "=": the value is the word after it.
    line("    if [[ $word == = ]]; then skip=1; continue; fi");
  }
  line("    if ((skip)); then skip=0; continue; fi");
  line("    [[ $word == -- ]] && return 0");
  const std::vector<std::string> value_keys = valueOptionKeys(nodes);
  if (!value_keys.empty()) {
    std::string patterns;
    for (const std::string& key : value_keys)
      patterns += (patterns.empty() ? "\"" : "|\"") + key + "\"";
    line("    case \"$cmd $word\" in");
    line(fmt::format("    {}) skip=1; continue ;;", patterns));
    line("    esac");
  }
  line("    [[ $word == -* ]] && continue");
  line("    if ((descend)); then");
  line("        case \"$cmd $word\" in");
  for (const auto& [from, to] : transitions(nodes)) {
    line(fmt::format("        \"{}\") cmd=\"{}\" ;;", from, to));
  }
  line("        *) descend=0 ;;");
  line("        esac");
  line("    fi");
  line("done");
  return s;
}

std::string bashScript(const Command& root, const std::vector<Node>& nodes) {
  const std::string fn = functionName(root);
  std::string s = fmt::format(
      "# bash completion for {0}: source it, or let bash-completion load it.\n"
      "# Written by '{0} completion bash' from the program's own commands.\n"
      "{1}() {{\n"
      "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" cmd=\"\" word skip=0 descend=1 i words=\"\"\n"
      "    COMPREPLY=()\n",
      root.Name(), fn);
  s += posixWalk(nodes, "1", "COMP_CWORD", "${COMP_WORDS[i]}", true, "    ");
  s += "    if [[ $cur == -* ]]; then\n        case \"$cmd\" in\n";
  for (const Node& node : nodes) {
    s += fmt::format("        \"{}\") words=\"{}\" ;;\n", node.key,
                     joinedWords(optionWords(*node.command)));
  }
  s += "        esac\n    elif ((descend)); then\n        case \"$cmd\" in\n";
  for (const Node& node : nodes) {
    const std::vector<Word> next = nextWords(*node.command);
    if (!next.empty()) {
      s += fmt::format("        \"{}\") words=\"{}\" ;;\n", node.key, joinedWords(next));
    }
  }
  s += "        esac\n    fi\n";
  s += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
  s += fmt::format("complete -F {} {}\n", fn, root.Name());
  return s;
}

// zsh's _describe entries: "word:description", a colon in the word escaped.
std::string describeList(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) {
    if (!out.empty()) out += ' ';
    out += shellQuoted(w.word + (w.description.empty() ? "" : ":" + oneLine(w.description)));
  }
  return out;
}

std::string zshScript(const Command& root, const std::vector<Node>& nodes) {
  const std::string fn = functionName(root);
  // `cmd`, not `path`: zsh ties $path to $PATH.
  std::string s = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}: put it in a folder of $fpath as _{0}, or source it.\n"
      "# Written by '{0} completion zsh' from the program's own commands.\n"
      "{1}() {{\n"
      "    local cmd=\"\" word skip=0 descend=1 i\n"
      "    local -a choices\n",
      root.Name(), fn);
  s += posixWalk(nodes, "2", "CURRENT", "${words[i]}", false, "    ");
  s += "    if [[ ${words[CURRENT]} == -* ]]; then\n        case \"$cmd\" in\n";
  for (const Node& node : nodes) {
    s += fmt::format("        \"{}\") choices=({}) ;;\n", node.key,
                     describeList(optionWords(*node.command)));
  }
  s += "        esac\n        _describe -t options option choices\n";
  s += "    elif ((descend)); then\n        case \"$cmd\" in\n";
  for (const Node& node : nodes) {
    const std::vector<Word> next = nextWords(*node.command);
    if (!next.empty()) {
      s += fmt::format("        \"{}\") choices=({}) ;;\n", node.key, describeList(next));
    }
  }
  s += "        esac\n        _describe -t commands command choices\n    fi\n}\n";
  s += fmt::format(
      "if [ \"$funcstack[1]\" = \"{0}\" ]; then\n"
      "    {0} \"$@\"\n"
      "else\n"
      "    compdef {0} {1}\n"
      "fi\n",
      fn, root.Name());
  return s;
}

std::string fishScript(const Command& root, const std::vector<Node>& nodes) {
  const std::string fn = "_" + functionName(root) + "_command";
  std::string s = fmt::format(
      "# fish completion for {0}: source it, or put it in a completions folder as {0}.fish.\n"
      "# Written by '{0} completion fish' from the program's own commands.\n"
      "\n"
      "# The command the words before the cursor select (\"@ service start\", \"@\" for\n"
      "# the program itself), with \" +\" once an argument has ended the command\n"
      "# words; \"@ --\" after \"--\".\n"
      "function {1}\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    set -l cmd ''\n"
      "    set -l skip 0\n"
      "    set -l descend 1\n"
      "    for word in $tokens\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        if test \"$word\" = --\n"
      "            echo '@ --'\n"
      "            return\n"
      "        end\n",
      root.Name(), fn);
  const std::vector<std::string> value_keys = valueOptionKeys(nodes);
  if (!value_keys.empty()) {
    std::string patterns;
    for (const std::string& key : value_keys)
      patterns += " " + fishQuoted(key);
    s += fmt::format(
        "        switch \"$cmd $word\"\n"
        "            case{}\n"
        "                set skip 1\n"
        "                continue\n"
        "        end\n",
        patterns);
  }
  s += "        if string match -q -- '-*' \"$word\"\n"
       "            continue\n"
       "        end\n"
       "        if test $descend -eq 1\n"
       "            switch \"$cmd $word\"\n";
  for (const auto& [from, to] : transitions(nodes)) {
    s += fmt::format("                case {}\n                    set cmd {}\n", fishQuoted(from),
                     fishQuoted(to));
  }
  s += "                case '*'\n"
       "                    set descend 0\n"
       "            end\n"
       "        end\n"
       "    end\n"
       "    if test $descend -eq 0\n"
       "        set cmd \"$cmd +\"\n"
       "    end\n"
       "    echo \"@$cmd\"\n"
       "end\n"
       "\n";
  s += fmt::format("complete -c {} -f\n", root.Name());
  for (const Node& node : nodes) {
    const std::string here = fmt::format("-n \"test ({}) = '@{}'\"", fn, node.key);
    for (const Word& w : nextWords(*node.command)) {
      s += fmt::format("complete -c {} {} -a {}", root.Name(), here, fishQuoted(w.word));
      if (!w.description.empty()) s += " -d " + fishQuoted(oneLine(w.description));
      s += "\n";
    }
    // Options stay on offer after the command's arguments have begun.
    const std::string anywhere =
        fmt::format("-n \"contains -- ({}) '@{}' '@{} +'\"", fn, node.key, node.key);
    for (const Option& option : ListedOptions(*node.command)) {
      if (!plainWord(option.name)) continue;
      s += fmt::format("complete -c {} {} -l {}", root.Name(), anywhere, option.name);
      if (option.shorthand != 0 && plainWord(std::string(1, option.shorthand))) {
        s += fmt::format(" -s {}", option.shorthand);
      }
      if (option.text != nullptr) s += " -r";
      s += " -d " + fishQuoted(oneLine(option.usage)) + "\n";
    }
  }
  return s;
}

constexpr const char* kCompletionLong =
    "Prints a script that completes vonra's commands, their aliases and flags in\n"
    "the shell named (bash, zsh or fish). To load it into the shell you are in:\n"
    "\n"
    "  bash:  source <(vonra completion bash)\n"
    "  zsh:   source <(vonra completion zsh)\n"
    "  fish:  vonra completion fish | source\n"
    "\n"
    "The Debian package installs all three where each shell looks for them.";

}  // namespace

Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  if (shell == "bash") return bashScript(root, nodes);
  if (shell == "zsh") return zshScript(root, nodes);
  if (shell == "fish") return fishScript(root, nodes);
  return Fail(Errorf("unsupported shell {}: bash, zsh or fish", Quote(shell)));
}

std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
  auto command = std::make_unique<Command>();
  command->use = "completion <bash|zsh|fish>";
  command->short_text = "Print the shell completion script for bash, zsh or fish";
  command->long_text = kCompletionLong;
  for (std::string_view shell : kCompletionShells)
    command->valid_args.emplace_back(shell);
  command->args_rule = OneValidArg(*command);
  command->handler = [&root](const Args& args) -> Result<void> {
    auto script = CompletionScript(root, args.front());
    if (!script) return Fail(script.error());
    Outf("{}", *script);
    return Ok();
  };
  return command;
}

}  // namespace vonra::cli
