#pragma once
// The answer of a build-time command to --version: the release's version label on standard
// output, or why it could not be read on standard error.
namespace veldan::tools {

// The exit status: 0 when the label was printed, 1 when it could not be read.
int print_version();

}  // namespace veldan::tools
