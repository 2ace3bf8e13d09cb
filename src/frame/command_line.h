// Reading Scopegate's command line into a Config.
//
// Only long flags exist ("--name=value" or "--name value"); "--" ends the flags, "@path"
// stands for the lines of an argument file, "--no-<switch>" clears a switch. Reading has two
// stages: the arguments are read left to right until the first failure (parse stage), then
// defaults are given to absent flags and the values of present ones are applied in order
// until the first failure (value stage). The outcome, in order of precedence:
//   --completion-bash set            completion candidates on out_fd, status 0
//   --help-long, --help-man,         the first one's output on out_fd, status 0
//   --completion-script-bash/-zsh
//   a parse-stage failure            "Error parsing commandline arguments: <msg>" and
//                                    "<app>: error: <msg>" on err_fd, status 1
//   --help                           usage text on err_fd, status 0
//   a value-stage failure            "Error parsing commandline arguments: <msg>" and the
//                                    usage text on err_fd, status 1
//   otherwise                        start-up continues with every Config field set
//
// The usage text is laid out for the COLUMNS environment variable when it holds a decimal
// integer, else for the width of the terminal behind the descriptor written to, else 80.
//
// Thread safety: reads the environment; call it during start-up, from one thread.
#ifndef SCOPEGATE_FRAME_COMMAND_LINE_H_
#define SCOPEGATE_FRAME_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/frame/config.h"

namespace scopegate {

// Reads `args` (the arguments after the program path) into `cfg`, which should start as
// DefaultConfig(). Returns nullopt when start-up should continue, with every field of `cfg`
// set (the log level included); otherwise the exit status (0 or 1) after the output or
// failure lines have been written. The application name in messages is the base name of
// `program_path`.
std::optional<int> ReadCommandLine(std::string_view program_path,
                                   const std::vector<std::string>& args, Config& cfg,
                                   int out_fd = 1, int err_fd = 2);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_COMMAND_LINE_H_
