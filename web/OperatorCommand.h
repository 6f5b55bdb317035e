#pragma once

#include <cstdio>
#include <string>

namespace kx {

// Whether the command line asks for the operators file (kx_faq_server --operator ...): then no
// window opens and no display is needed. Any thread.
bool IsOperatorCommand(int argc, const char* const* argv);

// Exit codes of the --operator commands.
enum OperatorExit {
    kOperatorOk = 0,
    kOperatorBadArguments = 2, // unknown form, bad name, unusable password, no terminal to ask on
    kOperatorFileProblem = 3, // the operators file cannot be read or written
    kOperatorNameProblem = 4, // add: the name exists already; remove: no such name
};

// kx_faq_server --operator add NAME [--password-stdin] | remove NAME | list, on the operators file in
// folder (with its trailing '/'). add asks for the password twice on the terminal `in` (echo off),
// or reads one line from `in` with --password-stdin. Messages go to err, the list to out. Returns
// the exit code. Main thread.
int RunOperatorCommand(
    int argc, const char* const* argv, const std::string& folder, std::FILE* in, std::FILE* out, std::FILE* err);

} // namespace kx
