#include "src/frame/completion.h"

#include "src/frame/flags.h"

namespace scopegate {
namespace {

bool IsLong(std::string_view word) { return word.starts_with("--"); }

// The completion function. It runs the command being completed with the completion switch
// and the words up to the cursor, and keeps the candidates that extend the current word.
std::string Function(std::string_view app) {
  const std::string name(app);
  return "_" + name + R"(_bash_autocomplete() {
    local cur opts
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    opts=$("${COMP_WORDS[0]}" --completion-bash "${COMP_WORDS[@]:1:$COMP_CWORD}")
    COMPREPLY=( $(compgen -W "${opts}" -- "${cur}") )
    return 0
}
complete -F _)" + name + "_bash_autocomplete " + name + "\n";
}

}  // namespace

std::string CompletionCandidates(const std::vector<std::string>& args) {
  const std::string_view current = args.size() >= 2 ? std::string_view(args.back()) : "";
  const std::string_view previous = args.size() >= 3 ? std::string_view(args[args.size() - 2]) : "";
  if (!(IsLong(current) || IsLong(previous))) return "";

  const std::string_view name =
      IsLong(previous) && !IsLong(current) ? previous.substr(2) : current.substr(2);
  if (FindFlag(name) != nullptr) return "";
  std::string out;
  for (const Flag& f : Flags()) {
    if (f.hidden) continue;
    if (!out.empty()) out += '\n';
    out += "--" + std::string(f.name);
  }
  return out;
}

std::string BashCompletionScript(std::string_view app) { return "\n" + Function(app) + "\n"; }

std::string ZshCompletionScript(std::string_view app) {
  return "\n#compdef " + std::string(app) +
         "\nautoload -U compinit && compinit\nautoload -U bashcompinit && bashcompinit\n\n" +
         Function(app);
}

}  // namespace scopegate
