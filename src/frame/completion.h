// Shell completion: the candidates the program offers for a partly typed command line, and
// the bash and zsh scripts that ask the program for them.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_FRAME_COMPLETION_H_
#define SCOPEGATE_FRAME_COMPLETION_H_

#include <string>
#include <string_view>
#include <vector>

namespace scopegate {

// The candidates for `args`, the raw arguments starting with the completion switch; the
// last one is the word being completed and the one before it the previous word. When a
// flag is being completed (the current word starts with "--", or the previous one does)
// and its name is not complete, every visible flag is offered as "--name"; otherwise there
// is nothing to offer (no flag takes value hints, and there are no positional arguments).
// Candidates are joined by line ends, without one after the last.
std::string CompletionCandidates(const std::vector<std::string>& args);

// A bash script defining _<app>_bash_autocomplete and registering it for `app`.
std::string BashCompletionScript(std::string_view app);

// The same function for zsh, through its bash completion emulation.
std::string ZshCompletionScript(std::string_view app);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_COMPLETION_H_
